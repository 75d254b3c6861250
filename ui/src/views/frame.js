import { Minus, Square, X, LayoutDashboard, MapPin, Settings, UserRound, Info, ShieldAlert } from 'lucide';
import { html, Icon, useSource } from './html.js';
import { AppMark } from './mark.js';

export function TitleBar({ app }) {
  // The bar replaces the system title bar: a press on it (not on a button) moves the window.
  const drag = (e) => {
    if (e.button === 0 && !e.target.closest('button')) app.window_op('start_dragging');
  };
  return html`<div class="titlebar" onMouseDown=${drag}>
    <span class="titlebar-brand"><${AppMark} size=${20} /><span>VUVO </span><b>VPN</b></span>
    <span class="titlebar-buttons">
      <button type="button" aria-label="Minimize window" onClick=${() => app.window_op('minimize')}><${Icon} node=${Minus} size=${16} /></button>
      <button type="button" aria-label="Maximize or restore window" onClick=${() => app.window_op('toggle_maximize')}><${Icon} node=${Square} size=${14} /></button>
      <button type="button" class="close" aria-label="Close window" onClick=${() => app.window_op('close')}><${Icon} node=${X} size=${16} /></button>
    </span>
  </div>`;
}

export function GuardBanner({ app }) {
  const guard = useSource(app.guard);
  if (!guard) return null;
  return html`<section class="guard-banner" role="alert">
    <${Icon} node=${ShieldAlert} size=${22} />
    <div>
      <h2>${guard.verified ? 'Updating · Internet blocked' : 'Update recovery required'}</h2>
      <p>${guard.verified ? 'Internet protection remains active.' : 'Protection has not been confirmed. Repair the service before continuing.'}${' If the update cannot finish, repair with the verified VUVO installer.'}</p>
    </div>
    <button type="button" class="button danger" onClick=${() => app.disable_guard_protection()}>Disable protection and restore normal internet</button>
  </section>`;
}

const NAV = [
  ['home', 'Overview', LayoutDashboard],
  ['locations', 'Locations', MapPin],
  ['settings', 'Settings', Settings],
  ['account', 'Account', UserRound],
  ['about', 'About & help', Info],
];

export function Sidebar({ state, app }) {
  const name = state.snapshot.account.username;
  return html`<aside class="sidebar">
    <div class="sidebar-head">
      <p class="eyebrow">YOUR PRIVATE SPACE</p>
      <h2>Control, without complexity.</h2>
      <p class="muted">A clear view of your connection and protection.</p>
    </div>
    <nav aria-label="Main">
      ${NAV.map(([id, label, icon]) => html`<button type="button" key=${id} class=${`nav-item${state.page === id ? ' current' : ''}`}
        aria-current=${state.page === id ? 'page' : undefined} onClick=${() => app.navigate(id)}>
        <${Icon} node=${icon} size=${18} /><span>${label}</span></button>`)}
    </nav>
    <div class="sidebar-picture" aria-hidden="true"><span>SPACE TO BREATHE</span></div>
    <button type="button" class="profile" onClick=${() => app.navigate('account')}>
      <span class="profile-initial" aria-hidden="true">${name.slice(0, 1).toUpperCase()}</span>
      <span class="profile-text"><span class="profile-name">${name}</span><span class="muted">VPN account</span></span>
    </button>
  </aside>`;
}

export function Toast({ state, app }) {
  if (state.notice === null) return null;
  return html`<div class="toast" role="status">
    <p>${state.notice}</p>
    <button type="button" aria-label="Dismiss message" onClick=${() => app.dismiss_notice()}><${Icon} node=${X} size=${16} /></button>
  </div>`;
}

export const Watermark = () => html`<div class="watermark" aria-hidden="true">VUVO / WINDOWS / <b>DESKTOP</b></div>`;
