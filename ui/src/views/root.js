import { ArrowLeft } from 'lucide';
import { html, Icon, Heading, useSource } from './html.js';
import { TitleBar, GuardBanner, Sidebar, Toast, Watermark } from './frame.js';
import { SignIn } from './signin.js';
import { AccountPage } from './account.js';
import { HomePage } from './home.js';
import { LocationsPage } from './locations.js';

// The settings and about pages show their heading here; their sections are built with their own
// views.
const SettingsPage = () => html`<div class="page"><${Heading} page="settings" /></div>`;
const AboutPage = () => html`<div class="page"><${Heading} page="about" /></div>`;

function Page({ state, app, scan }) {
  switch (state.page) {
    case 'locations': return html`<${LocationsPage} state=${state} app=${app} scan=${scan} />`;
    case 'settings': return html`<${SettingsPage} state=${state} app=${app} />`;
    case 'account': return html`<${AccountPage} state=${state} app=${app} />`;
    case 'about': return html`<${AboutPage} state=${state} app=${app} />`;
    default: return html`<${HomePage} state=${state} app=${app} />`;
  }
}

export function Root({ store, app, scan }) {
  const state = useSource(store);
  const signedIn = state.snapshot.auth === 'signedIn';
  let body;
  if (signedIn) {
    body = html`<div class="frame"><${Sidebar} state=${state} app=${app} />
      <main class="main">
        <${Page} key=${state.page} state=${state} app=${app} scan=${scan} />
      </main></div>`;
  } else if (state.page === 'settings') {
    body = html`<div class="signed-out-settings">
      <div class="toolbar">
        <button type="button" class="button ghost" onClick=${() => app.navigate('home')}><${Icon} node=${ArrowLeft} size=${16} /><span>Back to sign in</span></button>
        <span class="eyebrow">SETTINGS</span>
      </div>
      <main class="main"><${SettingsPage} state=${state} app=${app} /></main>
    </div>`;
  } else {
    body = html`<main class="main signin-main"><${SignIn} state=${state} app=${app} /></main>`;
  }
  return html`<div class=${`app ${signedIn ? 'signed-in' : 'signed-out'}`}>
    <${TitleBar} app=${app} />
    <${GuardBanner} app=${app} />
    ${body}
    <${Toast} state=${state} app=${app} />
    <${Watermark} />
  </div>`;
}
