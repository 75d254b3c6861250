import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status, id, everyday, portId } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const eyebrow = (h) => h.page.locator('.connection .state-eyebrow').innerText();
const signedIn = (extra = {}) => ({ rules: signedInRules(session(), extra) });

test('Connection.PollReplyOvertakenByAConnectIsDropped', async () => {
  const h = await openPage(env, signedIn());
  await h.page.getByText('NOT CONNECTED', { exact: true }).waitFor();
  await h.rule('vpn_connection_state', { defer: true });
  await h.advance(1000);
  const [stalePoll] = await h.parked('vpn_connection_state');
  await h.rule('vpn_connect', { defer: true });
  await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h.page.getByText('PREPARING', { exact: true }).waitFor();
  const [connect] = await h.parked('vpn_connect');
  await h.settle(connect.index, { ok: status('protected') });
  assert.equal(await eyebrow(h), 'PROTECTED');
  // The poll that started before the connect answers last, with the old state: it is dropped.
  await h.settle(stalePoll.index, { ok: status('disconnected') });
  assert.equal(await eyebrow(h), 'PROTECTED');
  await h.shot('overview-protected');
  await h.close();
});

test('Connection.OutOfOrderConnectRepliesOnlyTheLatestCounts', async () => {
  const h = await openPage(env, signedIn({ vpn_connect: { defer: true }, vpn_disconnect: { defer: true } }));
  // Neither call has reached the service: it goes on reporting "disconnected" to every poll.
  await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h.page.getByRole('button', { name: 'Disconnect', exact: true }).click();
  const [connect] = await h.parked('vpn_connect');
  const [disconnect] = await h.parked('vpn_disconnect');
  await h.settle(disconnect.index, { ok: status('disconnected') });
  await h.settle(connect.index, { ok: status('protected') });
  assert.equal(await eyebrow(h), 'NOT CONNECTED');
  await h.close();
});

// The program sends `connect` to the service only after its own steps, so the polls of a connect
// (or disconnect) it has not answered yet still get the idle state back. That state leaves the
// progress shown, with no second Connect on offer; whatever else the service reports is shown.
test('Connection.ProgressStaysShownUntilTheServiceHasTheConnectOrDisconnect', async () => {
  const h = await openPage(env, signedIn({ vpn_connect: { defer: true } }));
  await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h.advance(3000);
  assert.ok((await h.calls('vpn_connection_state')).length >= 4);
  assert.equal(await eyebrow(h), 'PREPARING');
  assert.equal(await h.page.getByRole('button', { name: 'Connect', exact: true }).count(), 0, 'no second connect on offer');
  assert.equal(await h.page.locator('.picker-trigger').isDisabled(), true);
  await h.shot('overview-connect-not-yet-sent');
  const cases = [
    ['verifying', status('verifying'), 'VERIFYING'],
    ['a guard', status('update_guard', { guard_active: true }), 'PROTECTION ISSUE'],
    ['a refused reply', { ...status('disconnected'), ok: false, error: 'service_busy' }, 'BACKEND UNAVAILABLE'],
    ['protected', status('protected'), 'PROTECTED'],
  ];
  for (const [why, reply, shown] of cases) {
    await h.service(reply);
    await h.advance(1000);
    assert.equal(await eyebrow(h), shown, why);
  }
  // Once the program answered, the service's idle state is shown again like any other.
  const [connect] = await h.parked('vpn_connect');
  await h.settle(connect.index, { ok: status('verifying') });
  await h.service(status('disconnected'));
  await h.advance(1000);
  assert.equal(await eyebrow(h), 'NOT CONNECTED');
  assert.equal((await h.calls('vpn_connect')).length, 1);
  await h.close();

  // A disconnect from protection: "protected" answered before the service has it stays "disconnecting".
  const h2 = await openPage(env, { ...signedIn({ vpn_disconnect: { defer: true } }), service: status('protected') });
  await h2.page.getByText('PROTECTED', { exact: true }).waitFor();
  await h2.page.getByRole('button', { name: 'Disconnect', exact: true }).click();
  await h2.advance(3000);
  assert.equal(await eyebrow(h2), 'DISCONNECTING');
  assert.equal(await h2.page.getByRole('button', { name: 'Disconnecting…' }).isDisabled(), true);
  const [disconnect] = await h2.parked('vpn_disconnect');
  await h2.settle(disconnect.index, { ok: status('disconnected') });
  assert.equal(await eyebrow(h2), 'NOT CONNECTED');
  await h2.close();
});

test('Connection.OnePollCallOutstandingAtATime', async () => {
  const h = await openPage(env, signedIn());
  await h.rule('vpn_connection_state', { defer: true });
  const before = (await h.calls('vpn_connection_state')).length;
  await h.advance(5000);
  assert.equal((await h.calls('vpn_connection_state')).length - before, 1, 'a waiting poll is not started again');
  const [p] = await h.parked('vpn_connection_state');
  await h.rule('vpn_connection_state', { ok: status('disconnected') });
  await h.settle(p.index, { ok: status('disconnected') });
  await h.advance(3000);
  assert.ok((await h.calls('vpn_connection_state')).length - before >= 3, 'the poll goes on once answered');
  await h.close();
});

test('Connection.RefusedRepliesNeverShowProtected', async () => {
  const unknown = id('elsewhere');
  const cases = [
    ['states differ', { ...status('protected'), protection: { ...status('protected').protection, state: 'verifying' } }],
    ['no vpn_ip', status('protected', { vpn_ip: null })],
    ['no connected_since', status('protected', { connected_since: null })],
    ['no location', status('protected', { current_location: null })],
    ['unknown location', status('protected', { current_location: unknown })],
    ['ok false', { ...status('protected'), ok: false, error: 'service_busy' }],
    ['no protection', { ...status('protected'), protection: null }],
  ];
  const h = await openPage(env, signedIn());
  for (const [why, reply] of cases) {
    await h.rule('vpn_connection_state', { ok: status('protected') });
    await h.advance(1000);
    assert.equal(await eyebrow(h), 'PROTECTED', why);
    await h.rule('vpn_connection_state', { ok: reply });
    await h.advance(1000);
    assert.equal(await eyebrow(h), 'BACKEND UNAVAILABLE', why);
    await h.page.getByText('The VPN service is unavailable. Your connection is not protected.').waitFor();
    const figures = await h.page.locator('.figures dd').allInnerTexts();
    assert.deepEqual(figures.slice(1), ['—', 'Not protected', '—'], why);
  }
  await h.page.getByRole('button', { name: 'Protection details' }).click();
  await h.shot('overview-backend-unavailable');
  await h.close();
});

test('Connection.ServiceStatesShowTheirNames', async () => {
  const h = await openPage(env, signedIn());
  const cases = [['update_guard', 'PROTECTION ISSUE'], ['internet_blocked', 'INTERNET BLOCKED'], ['reconnecting', 'RECONNECTING'], ['verifying', 'VERIFYING']];
  for (const [state, text] of cases) {
    await h.rule('vpn_connection_state', { ok: status(state, { guard_active: true }) });
    await h.advance(1000);
    assert.equal(await eyebrow(h), text);
    if (state === 'update_guard') {
      await h.page.getByRole('button', { name: 'Retry' }).waitFor();
      await h.page.getByRole('button', { name: 'Disconnect VPN' }).waitFor();
      await h.page.getByText('Internet access is blocked to prevent unprotected traffic.').waitFor();
      await h.shot('overview-issue');
    }
    if (state === 'reconnecting') {
      assert.equal(await h.page.locator('.picker-trigger').isDisabled(), true);
      await h.shot('overview-reconnecting');
    }
  }
  await h.close();
});

test('Connect.UdpPortTheSessionLacksGivesTheNoticeAndNoCall', async () => {
  // The stored port is an advertised UDP port: the connect names it.
  const h = await openPage(env, signedIn({ vpn_everyday_get: { ok: everyday({ mode: 'UDP', portId: portId('udp1194') }) } }));
  await h.page.getByText('OpenVPN UDP', { exact: true }).waitFor();
  await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_connect')).map((c) => c.args), [{ locationId: id('zurich'), mode: 'UDP', portId: portId('udp1194') }]);
  await h.close();
  // The stored port is the session's TCP port: its number (443) names no UDP port.
  const h2 = await openPage(env, signedIn({ vpn_everyday_get: { ok: everyday({ mode: 'UDP', portId: portId('tcp443') }) } }));
  await h2.page.getByText('OpenVPN UDP', { exact: true }).waitFor();
  await h2.page.getByRole('button', { name: 'Connect', exact: true }).click();
  await h2.page.getByRole('status').filter({ hasText: 'This UDP port is not available for your account. Choose an advertised port or Default.' }).waitFor();
  assert.equal((await h2.calls('vpn_connect')).length, 0);
  assert.equal(await eyebrow(h2), 'NOT CONNECTED');
  await h2.close();
});

test('Connect.RefusedConnectPollsAndShowsTheConnectionNoticeWhichProtectedClears', async () => {
  const cases = [
    [{ ok: { ...status('disconnected'), ok: false, error: 'transport_temporarily_unavailable' } }, 'This connection method is temporarily unavailable. Choose another method explicitly.'],
    [{ ok: { ...status('disconnected'), ok: false, error: 'session_expired' } }, 'Your session expired. Please sign in again.'],
    [{ ok: { ...status('disconnected'), ok: false, error: 'tunnel_failed' } }, 'The VPN connection could not be verified. Protection is not confirmed.'],
    [{ err: { kind: 'multihop_requires_app_update' } }, 'This Multi-Hop connection requires a newer VUVO app.'],
    [{ err: { kind: 'service_unavailable' } }, 'The VPN service could not complete the connection.'],
  ];
  const h = await openPage(env, signedIn());
  for (const [outcome, text] of cases) {
    await h.rule('vpn_connect', outcome);
    const polls = (await h.calls('vpn_connection_state')).length;
    await h.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await h.page.getByRole('status').filter({ hasText: text }).waitFor();
    assert.ok((await h.calls('vpn_connection_state')).length > polls, 'the state is polled after a refusal');
    assert.equal(await eyebrow(h), 'NOT CONNECTED');
  }
  await h.shot('overview-connect-refused');
  await h.rule('vpn_connection_state', { ok: status('protected') });
  await h.advance(1000);
  assert.equal(await h.page.locator('.toast').count(), 0, 'protected clears a connection notice');
  await h.close();
});

test('SelectLocation.WhileProtectedSwitchesAndWhileDisconnectedOnlyStoresTheChoice', async () => {
  const h = await openPage(env, signedIn({ vpn_connect: { defer: true } }));
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' }).click();
  await h.page.locator('.location-main', { hasText: 'Paris' }).click();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  await h.flush();
  assert.equal((await h.calls('vpn_connect')).length, 0);
  const saves = await h.calls('vpn_everyday_save');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.preferences.locationId, id('paris'));
  assert.equal('startupRequested' in saves[0].args, false);
  assert.match(await h.page.locator('.picker-trigger').innerText(), /France · Paris/);

  await h.service(status('protected', { current_location: id('paris') }));
  await h.advance(1000);
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' }).click();
  await h.page.locator('.location-main', { hasText: 'London' }).click();
  await h.page.getByText('SWITCHING LOCATION', { exact: true }).waitFor();
  // Until the switch reaches the service it reports the old protection; the switch stays shown.
  await h.advance(2000);
  assert.equal(await eyebrow(h), 'SWITCHING LOCATION');
  assert.deepEqual((await h.calls('vpn_connect')).map((c) => c.args.locationId), [id('london')]);
  await h.shot('overview-switching');
  await h.close();
});

test('SelectLocation.FailedSaveShowsItsNoticeOnTheOverview', async () => {
  const h = await openPage(env, signedIn({ vpn_everyday_save: { err: { kind: 'storage' } } }));
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' }).click();
  await h.page.locator('.location-main', { hasText: 'Tokyo' }).click();
  await h.page.getByRole('status').filter({ hasText: 'Location selected, but could not save it for the next start.' }).waitFor();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  await h.close();
});

test('Overview.ProtectedDetailsFiguresAndCardsReadTheReply', async () => {
  const rotation = { enabled: true, failed: false, remaining_seconds: 61 };
  const reply = status('protected', { multihop: { entry_location: id('amsterdam'), entry_healthy: true, exit_healthy: true, transport_via_entry: true },
    filtering: { active: true, applied: { ads: true, tracking: true, malware: false, gambling: false, adult_content: false, social_media: false } },
    dns_configuration: { mode: 'custom', custom: { primary: '9.9.9.9' } } }, { rotation });
  const h = await openPage(env, signedIn({ vpn_connection_state: { ok: reply } }));
  await h.page.getByText('MULTI-HOP PROTECTED', { exact: true }).waitFor();
  await h.page.getByText('Exit location', { exact: true }).waitFor();
  assert.match(await h.page.locator('.entry-row').innerText(), /ENTRY\s+Netherlands · Amsterdam/);
  assert.deepEqual(await h.page.locator('.figures dt').allInnerTexts(), ['Connection mode', 'VPN IP', 'Original IP', 'Connected since']);
  assert.deepEqual((await h.page.locator('.figures dd').allInnerTexts()).slice(0, 3), ['WireGuard', '10.64.0.7', 'Hidden for verified IPv4']);
  await h.page.getByText('1:01 until next location').waitFor();
  await h.page.getByText('Automatic recovery on').waitFor();
  await h.page.getByRole('button', { name: 'Protection details' }).click();
  const rows = Object.fromEntries(await h.page.locator('.detail-rows div').evaluateAll((ds) => ds.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])));
  assert.equal(rows['Multi-Hop'], 'Active');
  assert.equal(rows.DNS, 'Custom · 9.9.9.9 · Protected');
  assert.equal(rows['Content filtering'], 'Ads, Tracking');
  assert.equal(rows['Tunnel encryption'], 'WireGuard handshake verified');
  assert.equal(rows['Windows kill switch'], 'VUVO guard active');
  assert.match(rows.Verification, /^Fresh at \d\d:\d\d:\d\d$/);
  const map = await h.page.locator('.connection-map svg').getAttribute('aria-label');
  assert.equal(map, 'Illustrative map of available locations, with Zurich selected; lines do not represent the actual network route');
  await h.shot('overview-multihop-details');
  await h.close();
});
