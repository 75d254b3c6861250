import { useLayoutEffect } from 'preact/hooks';
import { html, Heading, useSource } from './html.js';
import { MakerLinks } from './settings.js';
import { phase_view, BUSY_PHASES } from '../logic/update.js';

function UpdateSection({ updates }) {
  const u = useSource(updates.cell);
  if (u.version === null) return null;
  const v = phase_view(u.state, navigator.language);
  const busy = BUSY_PHASES.includes(u.state.phase);
  return html`<section class="card update-section" aria-labelledby="update-heading">
    <p class="eyebrow">UPDATES</p>
    <h2 id="update-heading">Check for updates</h2>
    <p class="muted">Secure updates. Windows asks for permission before installation.</p>
    <div class="update-state">
      ${v.lines.map((line) => html`<p key=${line}>${line}</p>`)}
      ${v.progress && html`<progress aria-label="Download in progress"></progress>`}
      ${v.notes.length > 0 && html`<div class="release-notes">${v.notes.map((n, i) => html`<p key=${i}>${n}</p>`)}</div>`}
      ${v.alert !== null && html`<p class="form-alert" role="alert">${v.alert}</p>`}
      ${v.button && html`<button type="button" class="button primary" onClick=${() => updates.run(v.button.action)}>${v.button.label}</button>`}
    </div>
    <button type="button" class="button" disabled=${busy} onClick=${() => updates.check()}>Check for updates</button>
  </section>`;
}

export function AboutPage({ state, app, updates }) {
  const u = useSource(updates.cell);
  useLayoutEffect(() => {
    updates.show();
    return () => updates.hide();
  }, [updates]);
  const ready = state.snapshot.serviceStatus === 'ready';
  return html`<div class="page page-about">
    <${Heading} page="about" />
    <section class="card about-card">
      <img class="about-icon" src="icon.svg" alt="ROZI VIR app icon" width="72" height="72" />
      <div>
        <p class="eyebrow">ROZI VIR</p>
        <h2>Private. Secure. Connected.</h2>
        <p class="muted">Windows desktop. VPN connection requires the ROZI VIR Service.</p>
      </div>
    </section>
    <dl class="card fields">
      <div><dt>Version</dt><dd>${`${u.version ?? '0.1.0'} · Windows desktop`}</dd></div>
      <div><dt>Platform</dt><dd>Windows 11</dd></div>
      <div><dt>VPN backend</dt><dd>${ready ? 'Service ready' : 'Unavailable'}</dd></div>
      <div><dt>Privileged service</dt><dd>${ready ? 'Ready' : 'Unavailable'}</dd></div>
    </dl>
    <${MakerLinks} app=${app} />
    <${UpdateSection} updates=${updates} />
  </div>`;
}
