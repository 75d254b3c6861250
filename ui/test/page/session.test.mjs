import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const keyField = (h) => h.page.getByLabel('ROZI VIR Key', { exact: true });
const activate = (h) => h.page.getByRole('button', { name: 'Activate ROZI VIR' });

test('SignIn.BlankKeyAsksForTheKeyWithoutACallAndAPaddedKeyIsSentAsTyped', async () => {
  const h = await openPage(env, { rules: { vpn_login: { ok: session() } } });
  await keyField(h).fill('   ');
  await activate(h).click();
  await h.page.getByRole('alert').filter({ hasText: 'Enter your ROZI VIR Key.' }).waitFor();
  assert.equal((await h.calls('vpn_login')).length, 0);
  await h.shot('signin-failed-empty-key');
  await keyField(h).fill('  VUVO-ABCD-1234  ');
  await activate(h).click();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  assert.deepEqual((await h.calls('vpn_login')).map((c) => c.args), [{ vuvoKey: '  VUVO-ABCD-1234  ' }]);
  // The key is not kept anywhere the page can show it.
  assert.equal(await h.page.evaluate(() => document.body.innerHTML.includes('VUVO-ABCD-1234')), false);
  await h.close();
});

test('SignIn.ShowsTheTextOfEachRejectionKind', async () => {
  const cases = [
    [{ kind: 'invalid_credentials' }, 'Invalid ROZI VIR Key. Check the key in Your VPNs.'],
    [{ kind: 'account_expired' }, 'VPN subscription expired. Renew your VPN subscription before signing in.'],
    [{ kind: 'account_disabled' }, 'VPN account unavailable. Contact VUVO support for help with this account.'],
    [{ kind: 'rate_limited' }, 'Too many attempts. Wait a moment before trying again.'],
    [{ kind: 'transient' }, 'ROZI VIR is temporarily unavailable. Try again later.'],
    [{ kind: 'storage' }, 'Unable to reach VUVO. Try again later.'],
    ['vpn_login: missing key vuvoKey', 'Unable to reach VUVO. Try again later.'],
  ];
  const h = await openPage(env);
  for (const [error, text] of cases) {
    await h.rule('vpn_login', { err: error });
    await keyField(h).fill('VUVO-KEY');
    await activate(h).click();
    await h.page.getByRole('alert').filter({ hasText: text }).waitFor();
  }
  // A session whose locations are all invalid counts as an unreachable sign-in.
  await h.rule('vpn_login', { ok: session({ locations: [{ id: 'loc_short', country_code: 'CH', country_name: 'Switzerland', city: 'Zurich' }] }) });
  await activate(h).click();
  await h.page.getByRole('alert').filter({ hasText: 'Unable to reach VUVO. Try again later.' }).waitFor();
  await h.shot('signin-failed-rejected');
  await h.close();
});

test('SignIn.OverlappingSignInsOnlyTheLatestOutcomeCounts', async () => {
  const h = await openPage(env, { rules: { vpn_login: { defer: true } } });
  await keyField(h).fill('VUVO-FIRST');
  await h.page.locator('form').evaluate((f) => f.requestSubmit());
  await h.page.getByRole('button', { name: 'Activating…' }).waitFor();
  assert.equal(await keyField(h).isDisabled(), true);
  await h.shot('signin-activating');
  // A second submission while the first waits (the form is disabled for a person; the counter is what
  // protects the outcome).
  await h.page.locator('form').evaluate((f) => f.requestSubmit());
  const [first, second] = await h.parked('vpn_login');
  await h.settle(second.index, { err: { kind: 'invalid_credentials' } });
  await h.settle(first.index, { ok: session() });
  await h.page.getByRole('alert').filter({ hasText: 'Invalid ROZI VIR Key. Check the key in Your VPNs.' }).waitFor();
  assert.equal(await h.page.getByRole('navigation', { name: 'Main' }).count(), 0, 'the overtaken success was applied');
  await h.close();
});

test('SignIn.SuccessEmptiesAndHidesTheKeyField', async () => {
  const h = await openPage(env, { rules: { vpn_login: { err: { kind: 'transient' } } } });
  await keyField(h).fill('VUVO-SECRET');
  await h.page.getByRole('button', { name: 'Show ROZI VIR Key' }).click();
  assert.equal(await keyField(h).getAttribute('type'), 'text');
  assert.equal(await h.page.getByRole('button', { name: 'Hide ROZI VIR Key' }).count(), 1);
  const attrs = await keyField(h).evaluate((i) => [i.autocomplete, i.getAttribute('autocapitalize'), i.spellcheck, i.placeholder, i.getAttribute('aria-describedby')]);
  assert.deepEqual(attrs, ['off', 'off', false, 'VUVO-…', 'vuvo-key-help']);
  const input = await keyField(h).elementHandle();
  await h.rule('vpn_login', { ok: session() });
  await activate(h).click();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  // The field the key was typed into holds it no longer, and is back to hidden text.
  assert.deepEqual(await input.evaluate((i) => [i.value, i.type]), ['', 'password']);
  await h.close();
});

test('Restore.RejectedSessionShowsExpiredAndOtherFailuresOfferRetry', async () => {
  let h = await openPage(env, { rules: { vpn_restore: { err: { kind: 'rejected' } } } });
  await h.page.getByRole('heading', { name: 'Your session expired.' }).waitFor();
  await h.shot('signin-expired');
  await h.close();

  h = await openPage(env, { rules: { vpn_restore: { err: { kind: 'service_unavailable' } } } });
  await h.page.getByRole('heading', { name: 'Session temporarily unavailable.' }).waitFor();
  await h.page.getByText('Your saved session remains on this device. Check your network and try again.').waitFor();
  await h.page.getByRole('status').filter({ hasText: 'Could not restore your session. Check your connection and restart ROZI VIR.' }).waitFor();
  assert.equal(await keyField(h).count(), 0);
  await h.shot('signin-restore-unavailable');
  await h.rule('vpn_restore', { ok: session() });
  await h.page.getByRole('button', { name: 'Retry session restore' }).click();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  assert.equal((await h.calls('vpn_restore')).length, 2);
  await h.close();
});

test('SessionExpiry.TwoEventsRunOneHandlingThatEndsOnTheSignInPage', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_connection_state: { ok: status('protected') }, vpn_disconnect: { defer: true } }) });
  await h.page.getByText('PROTECTED', { exact: true }).waitFor();
  await h.emit('vuvo-session-expired');
  await h.emit('vuvo-session-expired');
  const parked = await h.parked('vpn_disconnect');
  assert.equal(parked.length, 1, 'one expiry handling at a time');
  await h.rule('vpn_connection_state', { ok: status('disconnected') });
  await h.settle(parked[0].index, { ok: status('disconnected') });
  await h.page.getByRole('heading', { name: 'Your session expired.' }).waitFor();
  assert.equal((await h.calls('vpn_disconnect')).length, 1);
  await h.close();
});

test('SessionExpiry.FailedDisconnectKeepsTheUserSignedInWithTheWarning', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_connection_state: { ok: status('protected') }, vpn_disconnect: { ok: { ...status('protected'), ok: false, error: 'busy' } } }) });
  await h.page.getByText('PROTECTED', { exact: true }).waitFor();
  await h.emit('vuvo-session-expired');
  await h.page.getByRole('status').filter({ hasText: 'Your session ended. Protection may still be active. Disconnect before signing in again.' }).waitFor();
  assert.equal(await h.page.getByRole('navigation', { name: 'Main' }).count(), 1);
  await h.shot('overview-expiry-warning');
  await h.close();
});

test('SessionExpiry.ConnectRejectedAsRejectedRunsTheExpiryHandling', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_connect: { err: { kind: 'rejected' } } }) });
  await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h.page.getByRole('heading', { name: 'Your session expired.' }).waitFor();
  assert.equal((await h.calls('vpn_disconnect')).length, 1);
  await h.close();
});

test('SignOut.UnconfirmedRevocationEndsSignedOutWithTheNotice', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_logout: { ok: { server_revoked: false } } }) });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Account' }).click();
  await h.page.getByRole('button', { name: 'Sign out' }).click();
  await h.page.getByRole('heading', { name: 'A private space awaits.' }).waitFor();
  await h.page.getByRole('status').filter({ hasText: 'Signed out locally. Server revocation could not be confirmed.' }).waitFor();
  const names = (await h.calls()).map((c) => c.name);
  assert.ok(names.lastIndexOf('vpn_disconnect') < names.lastIndexOf('vpn_logout'), 'disconnect comes before logout');
  await h.close();
});

test('SignOut.FailedLogoutKeepsTheSessionWithTheNotice', async () => {
  const h = await openPage(env, { rules: signedInRules(session(), { vpn_logout: { err: { kind: 'service_unavailable' } } }) });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Account' }).click();
  await h.page.getByRole('button', { name: 'Sign out' }).click();
  await h.page.getByRole('status').filter({ hasText: 'Could not safely disconnect and sign out. Check the VPN service, then try again.' }).waitFor();
  await h.page.getByRole('heading', { name: 'Your account, simply.' }).waitFor();
  await h.close();
});

test('Account.ShowsNameStatusAndExpiryAndOpensTheMakerSite', async () => {
  const s = session({ account: { username: '<b>mira</b>', status: 'expired', expires_at: '2027-01-14' } });
  const h = await openPage(env, { rules: signedInRules(s, { open_url: { err: 'not allowed' } }) });
  await h.page.getByRole('button', { name: /VPN account/ }).click();
  await h.page.getByText('VPN ACCOUNT', { exact: true }).waitFor();
  // The name is text, never markup.
  assert.equal(await h.page.locator('.account-name').innerText(), '<b>mira</b>');
  assert.equal(await h.page.locator('.account-name b').count(), 0);
  await h.page.getByText('Your VPN account is ready to use with supported Windows features.').waitFor();
  assert.equal(await h.page.locator('.account-card .badge').innerText(), 'EXPIRED');
  const fields = await h.page.locator('dl.fields dd').allInnerTexts();
  assert.deepEqual(fields, ['expired', 'Expired on 14 January 2027']);
  await h.shot('account');
  await h.page.getByRole('button', { name: 'Visit VUVO' }).click();
  await h.page.getByRole('status').filter({ hasText: 'Could not open the external browser.' }).waitFor();
  assert.equal((await h.calls('open_url')).length, 1);
  await h.close();
});


test('AccessRenewal.RunsEvery90SecondsOnlyWithoutNativeRenewalAndARejectionExpiresTheSession', async () => {
  // The program's constant answer: it renews itself, so the page never calls the renewal.
  let h = await openPage(env, { rules: signedInRules(session(), { vpn_connection_state: { ok: status('protected') } }) });
  await h.page.getByText('PROTECTED', { exact: true }).waitFor();
  await h.advance(200_000);
  assert.equal((await h.calls('vpn_renew_service_access')).length, 0);
  await h.close();

  h = await openPage(env, { rules: signedInRules(session(), {
    vpn_filter_capability: { ok: { enabled: true, native_renewal: false } },
    vpn_connection_state: { ok: status('disconnected') }, vpn_renew_service_access: { ok: null } }) });
  await h.page.getByText('NOT CONNECTED', { exact: true }).waitFor();
  await h.advance(95_000);
  assert.equal((await h.calls('vpn_renew_service_access')).length, 0, 'not while disconnected');
  await h.rule('vpn_connection_state', { ok: status('protected') });
  await h.advance(90_000);
  const renewals = await h.calls('vpn_renew_service_access');
  assert.equal(renewals.length, 1);
  await h.rule('vpn_renew_service_access', { err: { kind: 'rejected' } });
  await h.rule('vpn_disconnect', { ok: status('disconnected') });
  await h.advance(90_000);
  await h.rule('vpn_connection_state', { ok: status('disconnected') });
  await h.advance(1000);
  await h.page.getByRole('heading', { name: 'Your session expired.' }).waitFor();
  await h.advance(200_000);
  assert.equal((await h.calls('vpn_renew_service_access')).length, 2, 'the timer stops with the session');
  await h.close();
});
