import { html, useSource } from './html.js';
import { CATEGORIES, filter_badge } from '../logic/dns.js';
import { DNS_TEXT } from '../logic/dns.js';
import { isObject } from '../logic/util.js';

function FilterPanel({ state, settings, mode }) {
  const f = useSource(settings.filter);
  if (!f.enabled) return null;
  const s = state.snapshot;
  const filtering = isObject(f.filtering) ? f.filtering : {};
  const profile = typeof filtering.profile_id === 'string' && filtering.profile_id !== '';
  const applied = isObject(filtering.applied) ? filtering.applied : null;
  const vuvo = mode === 'vuvo';
  const badge = filter_badge({ mode, dirty: f.dirty, updating: f.updating, filtering, connection: s.connection });
  const status = f.message ?? (typeof filtering.error === 'string' && filtering.error !== '' ? filtering.error
    : s.connection !== 'protected' && vuvo ? 'Filtering is verified when the VPN is protected.' : null);
  const retry = vuvo && (f.message !== null || filtering.status === 'error');
  return html`<div class="filter-panel">
    <div class="filter-head"><h3>Content filtering</h3><span class=${`badge ${badge === 'Applied · Verified' ? 'good' : 'warn'}`}>${badge}</span></div>
    <p class="muted small">DNS filtering blocks known domains at the DNS level. It cannot remove every ad or tracker.</p>
    ${!vuvo && html`<p class="note">VUVO DNS filters are unavailable while using Custom DNS.</p>`}
    <div class="filter-rows">
      ${CATEGORIES.map(([key, name, description]) => {
        const on = f.categories[key] === true;
        const differs = vuvo && applied !== null && (applied[key] === true) !== on;
        return html`<div class="setting-row" key=${key}>
          <div><p class="setting-name">${name}</p><p class="muted small">${description}${differs ? ' · Not applied' : ''}</p></div>
          <button type="button" role="switch" class=${`switch${on ? ' on' : ''}`} aria-checked=${on ? 'true' : 'false'} aria-label=${name}
            disabled=${!vuvo || !profile} onClick=${() => settings.toggle_category(key)}><span class="knob"></span></button>
        </div>`;
      })}
    </div>
    ${status !== null && html`<p class="status-line" role="status">${status}</p>`}
    ${retry && html`<button type="button" class="button" disabled=${f.updating} onClick=${() => settings.retry_filter()}>${profile ? 'Retry update' : 'Retry profile load'}</button>`}
  </div>`;
}

export function DnsSection({ state, settings }) {
  const d = useSource(settings.dns);
  if (!d.shown) return null;
  const s = state.snapshot;
  const editable = ['disconnected', 'internetBlocked'].includes(s.connection) && !d.busy;
  const p = s.protection;
  const badge = s.connection === 'protected' && isObject(p) && p.dns_protected === true ? 'Protected'
    : s.connection === 'issue' ? 'Unavailable' : 'Not verified';
  const choice = (mode, label, extra) => html`<label class=${`dns-choice${d.mode === mode ? ' on' : ''}`}>
    <input type="radio" name="dns-mode" value=${mode} checked=${d.mode === mode} disabled=${!editable}
      onChange=${() => settings.set_dns_mode(mode)} />
    <span>${label}</span>${extra}</label>`;
  return html`<section class="card settings-section dns">
    <header class="section-head filter-head"><div><h2>DNS</h2><p class="muted">Protect how domain names are resolved.</p></div>
      <span class=${`badge ${badge === 'Protected' ? 'good' : 'warn'}`}>${badge}</span></header>
    <div class="dns-choices" role="radiogroup" aria-label="DNS">
      ${choice('vuvo', 'VUVO DNS ', html`<span class="badge good">Recommended</span>`)}
      ${choice('custom', 'Custom DNS', null)}
    </div>
    ${d.mode === 'custom' && html`<div class="dns-fields">
      <label>Primary DNS<input type="text" inputmode="decimal" maxlength="15" placeholder="IPv4 address" value=${d.primary}
        disabled=${!editable} onInput=${(e) => settings.set_dns_field('primary', e.currentTarget.value)} /></label>
      <label>Secondary DNS<input type="text" inputmode="decimal" maxlength="15" placeholder="Optional" value=${d.secondary}
        disabled=${!editable} onInput=${(e) => settings.set_dns_field('secondary', e.currentTarget.value)} /></label>
    </div>`}
    ${d.mode === 'vuvo'
      ? html`<p class="muted small">Uses VUVO's privacy-focused DNS resolver through the VPN.</p>`
      : html`<p class="muted small">Custom DNS requests remain routed through the VPN.</p>
        <p class="muted small">When you use a custom DNS provider, DNS queries are handled by that provider instead of VUVO DNS.</p>`}
    ${!editable && html`<p class="note">${DNS_TEXT.disconnectFirst}</p>`}
    <div class="actions">
      <button type="button" class="button primary" disabled=${!editable} onClick=${() => settings.save_dns()}>Save DNS</button>
      <button type="button" class="button" disabled=${d.busy} onClick=${() => settings.test_dns()}>Test DNS</button>
    </div>
    ${d.status && html`<p class="status-line" role="status">${d.status}</p>`}
    <${FilterPanel} state=${state} settings=${settings} mode=${d.mode} />
  </section>`;
}
