import { Shield, ShieldCheck, ShieldAlert, ShieldOff, Loader, ArrowRight, ChevronDown, RefreshCw, Shuffle } from 'lucide';
import { html, Icon, Flag, Heading } from './html.js';
import { Picker } from './picker.js';
import { WorldMap } from './map.js';
import { state_heading, state_line, main_button, footnote, figures, detail_rows, details_warning, rotation_text,
  entry_location, picker_locked } from '../logic/status.js';
import { isObject } from '../logic/util.js';

const TONE_ICON = { success: ShieldCheck, warning: ShieldAlert, progress: Loader, neutral: ShieldOff };

function ConnectionPanel({ s, app }) {
  const head = state_heading(s.connection, s.protection);
  const button = main_button(s.connection);
  const entry = entry_location(s.protection, s.locations);
  const selected = s.locations.find((l) => l.id === s.selectedLocationId);
  const run = () => (button.action === 'disconnect' ? app.disconnect() : button.action === 'retry' ? app.retry() : app.connect());
  return html`<section class=${`card connection tone-${head.tone}`} aria-live="polite">
    <div class="connection-state">
      <p class="eyebrow state-eyebrow"><${Icon} node=${TONE_ICON[head.tone] ?? Shield} size=${16} /><span>${head.eyebrow}</span></p>
      <h2>${head.title}</h2>
      <p class="muted">${state_line(s.connection)}</p>
    </div>
    <div class="connection-body">
      <div class="connection-controls">
        ${entry && html`<div class="entry-row"><span class="eyebrow">ENTRY</span>
          <span>${entry.missing ? 'Entry unavailable' : `${entry.country} · ${entry.city}`}</span><${Icon} node=${ArrowRight} size=${16} /></div>`}
        <${Picker} label=${entry ? 'Exit location' : 'Selected location'} locations=${s.locations} currentId=${s.selectedLocationId}
          unavailableId=${entry && !entry.missing ? entry.id : null}
          disabled=${picker_locked(s.connection) || s.locations.length === 0} onChange=${(id) => app.select_location(id)} />
        <div class="connection-buttons">
          <button type="button" class=${`button ${button.action === 'connect' ? 'primary' : ''} big`} disabled=${button.disabled} onClick=${run}>${button.label}</button>
          ${s.connection === 'issue' && html`<button type="button" class="link" onClick=${() => app.disconnect()}>Disconnect VPN</button>`}
        </div>
        <p class="footnote">${footnote(s.connection, s.protection)}</p>
      </div>
      <div class="connection-map">
        <${WorldMap} snapshot=${s} />
        ${selected && html`<p class="selected-location"><${Flag} location=${selected} /><span>${selected.country}</span><span class="muted">${selected.city}</span></p>`}
      </div>
    </div>
    <dl class="figures">
      ${figures(s).map((f) => html`<div key=${f.label}><dt>${f.label}</dt><dd>${f.value}</dd></div>`)}
    </dl>
  </section>`;
}

function Details({ state, app }) {
  const s = state.snapshot;
  const open = state.detailsOpen;
  return html`<section class="card details">
    <button type="button" class="details-toggle" aria-expanded=${open ? 'true' : 'false'} aria-controls="protection-details"
      onClick=${() => app.toggle_details()}>
      <span><span class="details-title">Protection details</span><span class="muted">See verified and pending protection signals.</span></span>
      <${Icon} node=${ChevronDown} size=${18} cls=${open ? 'flip' : ''} />
    </button>
    ${open && html`<div id="protection-details">
      <p class="details-warning">${details_warning(s.connection, s.protection)}</p>
      <dl class="detail-rows">
        ${detail_rows(s.connection, s.protection).map((r) => html`<div key=${r.label}><dt>${r.label}</dt><dd class=${r.muted ? 'muted' : ''}>${r.value}</dd></div>`)}
      </dl>
    </div>`}
  </section>`;
}

export function HomePage({ state, app }) {
  const s = state.snapshot;
  return html`<div class="page">
    <${Heading} page="home" />
    <${ConnectionPanel} s=${s} app=${app} />
    <${Details} state=${state} app=${app} />
    <p class="honest"><b>Built to be honest.</b> Service measurements control Protected. Dual-stack and transition acceptance tests remain pending.</p>
    <div class="cards">
      <button type="button" class="card summary" onClick=${() => app.navigate('settings')}>
        <${Icon} node=${RefreshCw} size=${20} /><span class="eyebrow">CONNECTION</span><span class="summary-title">Auto-reconnect</span>
        <span class="muted">${s.settings.autoReconnect ? 'Automatic recovery on' : 'Manual recovery'}</span>
      </button>
      <button type="button" class="card summary" onClick=${() => app.navigate('settings')}>
        <${Icon} node=${Shuffle} size=${20} /><span class="eyebrow">PRIVACY</span><span class="summary-title">VPN rotation</span>
        <span class="muted">${rotation_text(isObject(s.rotation) ? s.rotation : null)}</span>
      </button>
    </div>
  </div>`;
}
