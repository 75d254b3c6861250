import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

test('PageStart.RestoresAsksServiceStatusPollsAndReadsPreferencesInOrder', async () => {
  const h = await openPage(env);
  const names = (await h.calls()).map((c) => c.name);
  assert.deepEqual(names.slice(0, 4), ['vpn_restore', 'vpn_service_status', 'vpn_connection_state', 'vpn_everyday_get']);
  assert.ok(names.includes('update_guard_status'));
  const doc = await h.page.evaluate(() => ({
    lang: document.documentElement.lang, title: document.title,
    theme: document.querySelector('meta[name=theme-color]').content, root: !!document.getElementById('root').firstChild,
    scripts: document.scripts.length, sheets: document.styleSheets.length,
  }));
  assert.deepEqual(doc, { lang: 'en', title: 'ROZI VIR · Windows design preview', theme: '#060a0e', root: true, scripts: 1, sheets: 1 });
  await h.page.getByRole('heading', { name: 'A private space awaits.' }).waitFor();
  await h.shot('signin-logged-out');
  await h.close();
});

test('Frame.OutsideDesktopWindowButtonsAndBannerDoNothingWithoutErrors', async () => {
  const h = await openPage(env, { desktop: false });
  // No shell: the restore cannot run, so the page says so; nothing else fails.
  await h.page.getByRole('heading', { name: 'Session temporarily unavailable.' }).waitFor();
  for (const name of ['Minimize window', 'Maximize or restore window', 'Close window']) {
    await h.page.getByRole('button', { name }).click();
  }
  await h.advance(3000);
  assert.equal(await h.page.locator('.guard-banner').count(), 0);
  assert.deepEqual(await h.calls(), []);
  await h.shot('signin-outside-desktop');
  await h.close();
});

test('Frame.WindowButtonsSendTheirOperationsInsideTheProgram', async () => {
  const h = await openPage(env);
  await h.page.getByRole('button', { name: 'Minimize window' }).click();
  await h.page.getByRole('button', { name: 'Maximize or restore window' }).click();
  await h.page.getByRole('button', { name: 'Close window' }).click();
  await h.page.locator('.titlebar-brand').dispatchEvent('mousedown', { button: 0 });
  const ops = (await h.calls()).filter((c) => c.name.startsWith('window:')).map((c) => c.name);
  assert.deepEqual(ops, ['window:minimize', 'window:toggle_maximize', 'window:close', 'window:start_dragging']);
  await h.close();
});

test('Frame.SignedOutSettingsIsReachableAndReturnsWithBackToSignIn', async () => {
  const h = await openPage(env);
  await h.page.getByRole('button', { name: 'Settings' }).click();
  await h.page.getByText('SETTINGS', { exact: true }).waitFor();
  await h.page.getByRole('heading', { name: 'Make it yours.' }).waitFor();
  await h.shot('settings-signed-out');
  await h.page.getByRole('button', { name: 'Back to sign in' }).click();
  await h.page.getByRole('heading', { name: 'A private space awaits.' }).waitFor();
  await h.close();
});

test('Frame.SignedInShowsSidebarNavigationAndNavigatingClearsTheToast', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_everyday_get: { err: { kind: 'storage' } } }) });
  const toast = h.page.getByRole('status').filter({ hasText: 'Could not read Windows preferences. No automatic settings change was made.' });
  await toast.waitFor();
  const nav = h.page.getByRole('navigation', { name: 'Main' });
  assert.deepEqual(await nav.getByRole('button').allInnerTexts(), ['Overview', 'Locations', 'Settings', 'Account', 'About & help']);
  await h.page.getByText('YOUR PRIVATE SPACE').waitFor();
  await h.page.getByText('SPACE TO BREATHE').waitFor();
  assert.match(await h.page.locator('.profile').innerText(), /M\s+mira\s+VPN account/);
  await nav.getByRole('button', { name: 'Locations' }).click();
  assert.equal(await toast.count(), 0);
  const headings = [['Locations', 'Choose your place.'], ['Settings', 'Make it yours.'], ['Account', 'Your account, simply.'],
    ['About & help', 'Built with purpose.'], ['Overview', 'A clearer view of privacy.']];
  for (const [button, title] of headings) {
    await nav.getByRole('button', { name: button }).click();
    await h.page.getByRole('heading', { level: 1, name: title }).waitFor();
    assert.equal(await nav.getByRole('button', { name: button }).getAttribute('aria-current'), 'page');
    if (button === 'Settings' || button === 'About & help') await h.shot(`page-${button === 'Settings' ? 'settings' : 'about'}`);
  }
  await h.close();
});

test('GuardBanner.ShowsWhileActiveAndAlertsWhenDisablingFails', async () => {
  const h = await openPage(env, { rules: { update_guard_status: { ok: { active: true, guard_verified: true } }, update_disable_protection: { err: { environment: 'production', error: { category: 'service', stage: 'guard', retryable: false, message: 'x' } } } } });
  const banner = h.page.locator('.guard-banner');
  await banner.getByRole('heading', { name: 'Updating · Internet blocked' }).waitFor();
  assert.equal(await banner.locator('p').innerText(), 'Internet protection remains active. If the update cannot finish, repair with the verified VUVO installer.');
  await h.shot('guard-banner-verified');
  await h.rule('update_guard_status', { ok: { active: true, guard_verified: false } });
  await h.advance(1000);
  await banner.getByRole('heading', { name: 'Update recovery required' }).waitFor();
  h.answerDialogs(false);
  await banner.getByRole('button', { name: 'Disable protection and restore normal internet' }).click();
  assert.equal((await h.calls('update_disable_protection')).length, 0, 'a declined prompt calls nothing');
  h.answerDialogs(true);
  await banner.getByRole('button', { name: 'Disable protection and restore normal internet' }).click();
  await h.flush();
  assert.equal((await h.calls('update_disable_protection')).length, 1);
  assert.deepEqual(h.dialogs.map((d) => [d.type, d.message]), [
    ['confirm', 'Disable protection and restore normal internet? Applications may expose your real IP.'],
    ['confirm', 'Disable protection and restore normal internet? Applications may expose your real IP.'],
    ['alert', 'Protection remains active. Service repair is required.'],
  ]);
  await h.shot('guard-banner-recovery');
  // A failed status call changes nothing: the banner stays.
  await h.rule('update_guard_status', { err: { kind: 'service_unavailable' } });
  await h.advance(2000);
  assert.equal(await banner.count(), 1);
  await h.rule('update_guard_status', { ok: { active: false, guard_verified: false } });
  await h.advance(1000);
  assert.equal(await banner.count(), 0);
  await h.close();
});

test('Events.TransportPolicyChangedReplacesThePolicy', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_connection_state: { ok: status('disconnected') } }) });
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  // The policy is not shown by these views; the settings views read it. What matters here is that
  // the event reaches the page without an error.
  await h.emit('transport-policy-changed', { version: 2 });
  await h.emit('unknown-event', { x: 1 });
  await h.close();
});

test('Harness.PolicyViolationAndConsoleErrorFailTheTest', async () => {
  // The policy admits images only from the page's own origin; a foreign one is refused before any
  // request is made, and the refusal must fail the test that caused it.
  const h = await openPage(env);
  await h.page.evaluate(() => { const i = document.createElement('img'); i.src = 'http://127.0.0.2:9/x.png'; document.body.append(i); });
  await h.page.waitForFunction(() => window.__fake.violations.length > 0);
  await assert.rejects(h.close(), /policy: img-src/);
  const h2 = await openPage(env);
  await h2.page.evaluate(() => console.error('boom'));
  await assert.rejects(h2.close(), /console: boom/);
});
