import { useLayoutEffect } from 'preact/hooks';
import { html, Flag, useSource } from './html.js';
import { Picker } from './picker.js';
import { COMPARISON_TEXT, status_text, comparison_verdict, verdict_text, result_lines, measurements_of } from '../logic/comparison.js';

export function ComparisonPanel({ state, app, comparison }) {
  const c = useSource(comparison.cell);
  useLayoutEffect(() => {
    comparison.show();
    return () => comparison.hide();
  }, [comparison]);
  const s = state.snapshot;
  const running = comparison.running();
  const disconnected = s.connection === 'disconnected';
  const { test, pair } = c;
  const now = Math.floor(c.now / 1000);
  const byId = new Map(s.locations.map((l) => [l.id, l]));
  const rows = measurements_of(test).filter((m) => byId.has(m.location_id));
  const completed = Number.isFinite(test.completed) ? test.completed : 0;
  const button = running
    ? html`<button type="button" class="button" onClick=${() => comparison.cancel()}>Cancel</button>`
    : html`<button type="button" class="button primary" disabled=${!comparison.can_start()} onClick=${() => comparison.start()}>${test.status === 'idle' ? 'Test 2 locations' : 'Retest'}</button>`;
  return html`<section class="card comparison" aria-labelledby="comparison-heading">
    <div class="scan-head">
      <div><p class="eyebrow">MEASURED DOWNLOAD</p><h2 id="comparison-heading">Download comparison</h2></div>
      ${button}
    </div>
    <p class="muted small">Only test traffic uses these VPN connections. Other apps are not protected by this comparison.</p>
    <p class="muted small">One download stream per location. Up to 256 MiB payload per comparison, plus protocol overhead. Results can vary and do not predict OpenVPN or Multi-Hop throughput.</p>
    <div class="comparison-pickers">
      ${[0, 1].map((i) => html`<${Picker} key=${i} label=${`Location ${i + 1}`} locations=${s.locations} currentId=${pair[i]}
        unavailableId=${pair[1 - i] || null} disabled=${running || s.locations.length === 0} onChange=${(id) => comparison.choose(i, id)} />`)}
    </div>
    <div class="comparison-status" role="status">
      ${!disconnected && html`<p class="scan-note">${COMPARISON_TEXT.notDisconnected}</p>`}
      ${c.unavailable && html`<p class="scan-message">${COMPARISON_TEXT.serviceUnavailable}</p>`}
      ${c.message && html`<p class="scan-message">${c.message}</p>`}
      ${test.status !== 'idle' && html`<p>${`${status_text(test.status)} · ${completed}/2`}</p>`}
      ${c.history.entries.length > 0 && html`<p class="verdict">${verdict_text(comparison_verdict(c.history.entries, now), s.locations)}</p>`}
    </div>
    ${rows.length > 0 && html`<ul class="comparison-results">
      ${rows.map((m, i) => {
        const l = byId.get(m.location_id);
        const [first, ...rest] = result_lines(m, test.incomplete === true, now);
        return html`<li key=${`${m.location_id}-${i}`}>
          <${Flag} location=${l} />
          <div class="result-body"><p class="result-place">${`${l.country} · ${l.city}`}</p>
            <p class="result-speed">${first}</p>${rest.map((line) => html`<p class="muted small">${line}</p>`)}</div>
          <button type="button" class="button small" aria-label=${`Connect to ${l.country} ${l.city}`}
            disabled=${running || !disconnected} onClick=${() => app.connect(l.id)}>Connect</button>
        </li>`;
      })}
    </ul>`}
  </section>`;
}
