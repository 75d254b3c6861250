import { useLayoutEffect } from 'preact/hooks';
import { html, Heading, useSource } from './html.js';
import { DnsSection } from './dns.js';
import { MODE_NAMES, isObject } from '../logic/util.js';
import { mode_allowed, multihop_policy_message, multihop_eligible, wireguard_note_shown, rotation_chip_locked } from '../logic/settings.js';

function Switch({ label, description, checked, disabled, onChange }) {
  return html`<div class="setting-row">
    <div><p class="setting-name">${label}</p><p class="muted small">${description}</p></div>
    <button type="button" role="switch" class=${`switch${checked ? ' on' : ''}`} aria-checked=${checked ? 'true' : 'false'}
      aria-label=${label} disabled=${disabled} onClick=${() => onChange(!checked)}><span class="knob"></span></button>
  </div>`;
}

const SectionHead = ({ eyebrow, title }) => html`<header class="section-head"><p class="eyebrow">${eyebrow}</p><h2>${title}</h2></header>`;

function MultiHop({ state, settings }) {
  const m = useSource(settings.multihop);
  const s = state.snapshot;
  if (!m.shown) return null;
  const message = multihop_policy_message(s.transportPolicy);
  const eligible = multihop_eligible(s.transportPolicy, s.settings);
  const candidates = s.locations.filter((l) => l.id !== s.selectedLocationId);
  const byId = (id) => s.locations.find((l) => l.id === id);
  const entry = byId(m.entryId);
  const exit = byId(s.selectedLocationId);
  return html`<section class="card settings-section multihop">
    <${SectionHead} eyebrow="TWO VPN LOCATIONS" title="Multi-Hop" />
    <p class="muted">Route your connection through two VPN locations.</p>
    ${message && html`<p class="warning" role="alert">${message}</p>`}
    <div class="setting-row">
      <div><p class="setting-name">Entry</p><p class="muted small">Same country is allowed; entry and exit must differ.</p></div>
      <select aria-label="Multi-Hop entry" disabled=${m.enabled || m.busy || !m.known} value=${m.entryId ?? ''}
        onChange=${(e) => settings.choose_entry(e.currentTarget.value)}>
        ${candidates.map((l) => html`<option key=${l.id} value=${l.id}>${`${l.country} · ${l.city}`}</option>`)}
      </select>
    </div>
    <div class="multihop-path">
      <span><span class="eyebrow">Entry</span>${entry ? `${entry.country} · ${entry.city}` : '—'}</span>
      <span aria-hidden="true">→</span>
      <span><span class="eyebrow">Exit</span>${exit ? `${exit.country} · ${exit.city}` : '—'}</span>
    </div>
    <button type="button" class="button primary" disabled=${m.busy || !m.known || (!m.enabled && !eligible)}
      onClick=${() => settings.toggle_multihop()}>${m.enabled ? 'Disable Multi Hop' : 'Enable Multi Hop'}</button>
    ${!eligible && html`<p class="muted small">Use Automatic with the default port. Multi-Hop uses Automatic with the default port.</p>`}
  </section>`;
}

const MODES = ['Automatic', 'WireGuard', 'UDP', 'TCP'];

function Everyday({ s, settings }) {
  const e = isObject(s.everyday) ? s.everyday : null;
  const locked = !e || e.pending;
  return html`<section class="card settings-section">
    <${SectionHead} eyebrow="01 / GENERAL" title="Everyday behavior" />
    ${e && e.pending && html`<p class="muted" role="status">Applying setting…</p>`}
    ${e && e.error && html`<p class="form-alert" role="alert">${e.error}</p>`}
    <${Switch} label="Launch on startup" description="Start VUVO when you sign in to Windows. This does not connect the VPN."
      checked=${s.settings.launchOnStartup} disabled=${locked || !e.startupAvailable} onChange=${(v) => settings.update_settings({ launchOnStartup: v })} />
    <${Switch} label="Auto-connect" description="Connect once at a new VUVO start, with a valid session and your saved location."
      checked=${s.settings.autoConnect} disabled=${locked} onChange=${(v) => settings.update_settings({ autoConnect: v })} />
    <${Switch} label="Auto-reconnect" description="Restore a wanted connection after interruption. Turning this off keeps protection active."
      checked=${s.settings.autoReconnect} disabled=${locked} onChange=${(v) => settings.update_settings({ autoReconnect: v })} />
  </section>`;
}

function Connection({ s, settings, intent }) {
  const e = isObject(s.everyday) ? s.everyday : null;
  const policy = s.transportPolicy;
  const multihopActive = isObject(s.protection) && isObject(s.protection.multihop);
  const mode = s.settings.mode;
  const modeLocked = !e || e.pending || intent || multihopActive;
  const portLocked = s.auth !== 'signedIn' || mode !== 'UDP' || intent || multihopActive;
  const onPort = (ev) => {
    const digits = ev.currentTarget.value.replace(/\D/g, '').slice(0, 5);
    ev.currentTarget.value = digits;
    if (digits !== s.settings.explicitUdpPort) settings.update_settings({ explicitUdpPort: digits });
  };
  return html`<section class="card settings-section">
    <${SectionHead} eyebrow="02 / CONNECTION" title="Connection preferences" />
    <div class="setting-row">
      <div><p class="setting-name">Connection mode</p><p class="muted small">Uses VUVO’s recommended connection method automatically. Applies to the next connection.</p></div>
      <select aria-label="Connection mode" value=${mode} disabled=${modeLocked} onChange=${(ev) => settings.update_settings({ mode: ev.currentTarget.value })}>
        ${MODES.map((m) => {
          const allowed = mode_allowed(policy, m);
          const name = m === 'Automatic' ? 'Automatic — Recommended' : MODE_NAMES[m];
          return html`<option key=${m} value=${m} disabled=${!allowed}>${allowed ? name : `${name} — temporarily unavailable`}</option>`;
        })}
      </select>
    </div>
    ${mode === 'WireGuard' && wireguard_note_shown(policy) && html`<p class="note">WireGuard on multiple devices can conflict when the same VPN Key uses the same VPN server at the same time. For multiple simultaneous devices, Automatic is recommended.</p>`}
    ${!mode_allowed(policy, mode) && html`<p class="warning" role="alert">This connection method is temporarily unavailable. Choose another method explicitly.</p>`}
    <div class="setting-row">
      <div><p class="setting-name">Explicit UDP port</p><p class="muted small">Optional advertised port for OpenVPN UDP. Default uses the normal OpenVPN UDP port.</p></div>
      <input type="text" inputmode="numeric" class="port-field" aria-label="Explicit UDP port" placeholder="Default" maxlength="5"
        value=${s.settings.explicitUdpPort} disabled=${portLocked} onInput=${onPort} />
    </div>
  </section>`;
}

function Protection({ s, settings, app }) {
  const e = isObject(s.everyday) ? s.everyday : null;
  const desired = e && isObject(e.desired) ? e.desired : s.settings;
  const p = s.protection;
  const guard = !isObject(p) ? 'UNKNOWN' : p.guard_active === true ? 'GUARD ACTIVE' : 'NOT ACTIVE';
  const dnsOk = s.connection === 'protected' && isObject(p) && p.dns_protected === true;
  const disconnecting = s.connection === 'disconnecting';
  return html`<section class="card settings-section">
    <${SectionHead} eyebrow="03 / PRIVACY & SECURITY" title="Protection controls" />
    <${Switch} label="Maximum Leak Protection" description="Keep normal internet blocked even without a VPN tunnel. Turn this off explicitly to restore normal internet."
      checked=${desired.maximumLeakProtection === true} disabled=${!e || e.pending}
      onChange=${(v) => settings.update_settings({ maximumLeakProtection: v })} />
    <div class="setting-row">
      <div><p class="setting-name">Disconnect ROZI VIR</p><p class="muted small">Stop the VUVO connection and release its connection guard. Turn Maximum Leak Protection off above if you want normal internet without VUVO.</p></div>
      <button type="button" class="button" disabled=${disconnecting} onClick=${() => app.disconnect()}>${disconnecting ? 'Disconnecting…' : 'Disconnect VUVO'}</button>
    </div>
    <p class="note">VUVO only removes its own connection protection. If another VPN is also blocking traffic, change its protection settings in that app. An active VUVO update guard remains protected.</p>
    <div class="setting-row">
      <div><p class="setting-name">Kill switch</p><p class="muted small">Blocks traffic outside the VPN during connection changes and failures.</p></div>
      <span class=${`badge ${guard === 'GUARD ACTIVE' ? 'good' : 'warn'}`}>${guard}</span>
    </div>
    <div class="setting-row">
      <div><p class="setting-name">DNS protection</p><p class="muted small">Tunnel resolver match from the last service verification.</p></div>
      <span class=${`badge ${dnsOk ? 'good' : 'warn'}`}>${dnsOk ? 'MATCHED' : 'NOT VERIFIED'}</span>
    </div>
  </section>`;
}

function Rotation({ s, settings }) {
  const st = s.settings;
  const chosen = st.rotationLocationIds;
  const toggle = (id) => {
    const on = chosen.includes(id);
    if (rotation_chip_locked(on, chosen.length)) return;
    settings.update_settings({ rotationLocationIds: on ? chosen.filter((x) => x !== id) : [...chosen, id] });
  };
  return html`<section class="card settings-section">
    <${SectionHead} eyebrow="04 / ROTATION" title="Change locations automatically" />
    <${Switch} label="VPN Rotation" description="Service-owned location changes; each target requires fresh verification."
      checked=${st.rotationEnabled} disabled=${false} onChange=${(v) => settings.update_settings({ rotationEnabled: v })} />
    <div class="setting-row">
      <div><p class="setting-name">Interval</p><p class="muted small">Countdown starts after verified protection and pauses during recovery.</p></div>
      <select aria-label="Rotation interval" value=${String(st.rotationInterval)} disabled=${!st.rotationEnabled}
        onChange=${(e) => settings.update_settings({ rotationInterval: Number(e.currentTarget.value) })}>
        ${[15, 30, 45, 60].map((m) => html`<option key=${m} value=${String(m)}>${`${m} minutes`}</option>`)}
      </select>
    </div>
    <div>
      <p class="setting-name">Selected locations</p>
      <p class="muted small">${`Choose 2–10 locations for rotation. ${chosen.length} selected.`}</p>
      <div class="chips">
        ${s.locations.map((l) => {
          const on = chosen.includes(l.id);
          return html`<button type="button" key=${l.id} class=${`chip${on ? ' on' : ''}`} role="checkbox" aria-checked=${on ? 'true' : 'false'}
            disabled=${rotation_chip_locked(on, chosen.length)} onClick=${() => toggle(l.id)}>${l.city}</button>`;
        })}
      </div>
    </div>
  </section>`;
}

function Aside({ s, app }) {
  const p = s.protection;
  return html`<aside class="card settings-aside">
    <p class="eyebrow">DESIGNED FOR CLARITY</p>
    <h2>Know what is real.</h2>
    <p class="muted small">Protection settings are confirmed by the VUVO service. Review any warning before connecting.</p>
    <dl class="fields">
      <div><dt>VPN backend</dt><dd>${s.serviceStatus === 'ready' ? 'Service ready' : 'Service unavailable'}</dd></div>
      <div><dt>System protection</dt><dd>${!isObject(p) ? 'Unknown' : p.guard_active === true ? 'Guard active' : 'Not active'}</dd></div>
      <div><dt>Preferences</dt><dd>Service-confirmed settings</dd></div>
    </dl>
    <p class="eyebrow">VUVO RESOURCES</p>
    <${MakerLinks} app=${app} />
  </aside>`;
}

export const MakerLinks = ({ app }) => html`<div class="maker-links">
  <button type="button" class="link" onClick=${() => app.open_maker_page('site')}>Visit VUVO</button>
  <button type="button" class="link" onClick=${() => app.open_maker_page('privacy')}>Privacy Policy</button>
  <button type="button" class="link" onClick=${() => app.open_maker_page('notices')}>Open Source Notices</button>
</div>`;

export function SettingsPage({ state, app, settings }) {
  const s = state.snapshot;
  const signedIn = s.auth === 'signedIn';
  const m = useSource(settings.multihop);
  // The page's polls and reads belong to it: they start as it is shown and stop as it goes.
  useLayoutEffect(() => {
    settings.show();
    return () => settings.hide();
  }, [settings, signedIn]);
  const intent = signedIn && m.shown && m.intent;
  return html`<div class="page page-settings">
    <div class="settings-main">
      <${Heading} page="settings" />
      ${signedIn && html`<${MultiHop} state=${state} settings=${settings} />`}
      <${Everyday} s=${s} settings=${settings} />
      <${Connection} s=${s} settings=${settings} intent=${intent} />
      <${Protection} s=${s} settings=${settings} app=${app} />
      ${signedIn && html`<${DnsSection} state=${state} settings=${settings} />`}
      ${signedIn && html`<${Rotation} s=${s} settings=${settings} />`}
      ${!signedIn && html`<p class="note">Local settings and network recovery work without signing in. Sign in to configure locations, Multi-Hop, DNS and rotation.</p>`}
    </div>
    <${Aside} s=${s} app=${app} />
  </div>`;
}
