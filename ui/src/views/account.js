import { html, Heading } from './html.js';
import { format_expiry } from '../logic/session.js';

export function AccountPage({ state, app }) {
  const { account } = state.snapshot;
  return html`<div class="page">
    <${Heading} page="account" />
    <section class="card account-card">
      <div class="account-mark" aria-hidden="true">${account.username.slice(0, 1).toUpperCase()}</div>
      <div>
        <p class="eyebrow">VPN ACCOUNT</p>
        <h2 class="account-name">${account.username}</h2>
        <p class="muted">Your VPN account is ready to use with supported Windows features.</p>
      </div>
      <span class=${`badge ${account.status === 'active' ? 'good' : 'warn'}`}>${account.status.toUpperCase()}</span>
    </section>
    <dl class="card fields">
      <div><dt>Account status</dt><dd>${account.status}</dd></div>
      <div><dt>Expiry</dt><dd>${format_expiry(account.expiry, Date.now())}</dd></div>
    </dl>
    <div class="actions">
      <button type="button" class="button" onClick=${() => app.open_maker_site()}>Visit VUVO</button>
      <button type="button" class="button danger" onClick=${() => app.sign_out()}>Sign out</button>
    </div>
  </div>`;
}
