import { useRef, useState } from 'preact/hooks';
import { Eye, EyeOff, Settings } from 'lucide';
import { html, Icon } from './html.js';
import { AppMark } from './mark.js';

// The key lives only in the input element: it is read at submit and never put into the store.
export function SignIn({ state, app }) {
  const { auth } = state.snapshot;
  const input = useRef(null);
  const [shown, setShown] = useState(false);
  const loading = auth === 'loading';
  const heading = auth === 'restoreUnavailable' ? 'Session temporarily unavailable.'
    : auth === 'expired' ? 'Your session expired.' : 'A private space awaits.';
  const line = auth === 'restoreUnavailable'
    ? 'Your saved session remains on this device. Check your network and try again.' : 'Sign in with your ROZI VIR Key.';

  const submit = async (e) => {
    e.preventDefault();
    // The element is held across the call: a successful sign-in unmounts this view before the
    // reply is handled, and the key must not stay behind in the detached field.
    const field = input.current;
    const ok = await app.sign_in(field.value);
    if (ok) {
      field.value = '';
      field.type = 'password';
      setShown(false);
    }
  };

  return html`<div class="signin">
    <section class="signin-picture">
      <div class="signin-brand"><${AppMark} size=${34} /><span>ROZI VIR</span></div>
      <div class="signin-art" aria-hidden="true"></div>
      <p class="eyebrow">A MORE INTENTIONAL CONNECTION</p>
      <h2>Privacy starts with clarity.</h2>
      <p class="muted">A premium desktop experience for ROZI VIR.</p>
    </section>
    <section class="signin-panel">
      <div class="signin-top">
        <p class="eyebrow">WELCOME TO ROZI VIR</p>
        <button type="button" class="button ghost" onClick=${() => app.navigate('settings')}><${Icon} node=${Settings} size=${16} /><span>Settings</span></button>
      </div>
      <h1>${heading}</h1>
      <p class="muted">${line}</p>
      ${auth === 'restoreUnavailable'
        ? html`<button type="button" class="button primary" onClick=${() => app.restore()}>Retry session restore</button>`
        : html`<form class="signin-form" onSubmit=${submit} novalidate>
          <label for="vuvo-vpn-key">ROZI VIR Key</label>
          <div class="key-row">
            <input id="vuvo-vpn-key" ref=${input} type=${shown ? 'text' : 'password'} autocomplete="off" autocapitalize="off"
              autocorrect="off" spellcheck=${false} placeholder="VUVO-…" aria-describedby="vuvo-key-help" disabled=${loading} />
            <button type="button" class="button icon-button" disabled=${loading}
              aria-label=${shown ? 'Hide ROZI VIR Key' : 'Show ROZI VIR Key'} onClick=${() => setShown(!shown)}>
              <${Icon} node=${shown ? EyeOff : Eye} size=${18} /></button>
          </div>
          <p id="vuvo-key-help" class="muted small">Copy your ROZI VIR Key from Your VPNs in VUVO. Enter it once on this device.</p>
          ${auth === 'failed' && html`<p class="form-alert" role="alert">${state.loginError || 'Unable to sign in.'}</p>`}
          <button type="submit" class="button primary wide" disabled=${loading}>${loading ? 'Activating…' : 'Activate ROZI VIR'}</button>
        </form>`}
      <p class="signin-footer">Don't have a VPN account? <button type="button" class="link" onClick=${() => app.open_maker_site()}>Get ROZI VIR</button></p>
    </section>
  </div>`;
}
