import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status, everyday, id, portId } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const open = async (extra = {}, more = {}) => {
  const h = await openPage(env, { rules: signedInRules(session(), extra), ...more });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
  await h.flush();
  return h;
};
const POLICY = { single_hop: { available: { wireguard: true, openvpn_udp: true, openvpn_tcp: false } },
  multi_hop: { available: true, entry: 'openvpn_udp', exit: 'wireguard' }, transport_constraints: { wireguard: ['same_key_same_server_single_active_connection'] } };
const sw = (h, name) => h.page.getByRole('switch', { name, exact: true });
const saves = async (h) => (await h.calls('vpn_everyday_save')).map((c) => c.args);

test('Settings.UdpPortTypedDigitByDigitSavesEachAndOnlyTheLastReplyIsApplied', async () => {
  const h = await open({ vpn_transport_policy: { ok: { policy: POLICY } }, vpn_everyday_save: { ok: everyday({ mode: 'UDP' }) } });
  const field = h.page.getByRole('textbox', { name: 'Explicit UDP port' });
  await h.page.getByRole('combobox', { name: 'Connection mode' }).selectOption('UDP');
  await h.flush();
  assert.equal((await saves(h)).at(-1).preferences.mode, 'UDP');
  assert.equal((await saves(h)).at(-1).preferences.portId, null);
  assert.equal((await saves(h)).at(-1).preferences.locationId, id('zurich'), 'the selected location is saved');
  await h.rule('vpn_everyday_get', { ok: everyday({ mode: 'UDP' }) });
  await h.rule('vpn_everyday_save', { defer: true });
  const before = (await saves(h)).length;
  // Letters are dropped and the text keeps at most five digits.
  await field.pressSequentially('1x1');
  await h.flush();
  assert.equal(await field.inputValue(), '11');
  await h.page.getByText('Choose an advertised UDP port or Default.').waitFor();
  assert.equal((await saves(h)).length, before, 'a number no advertised port has is not sent');
  await field.pressSequentially('94');
  await h.flush();
  assert.equal(await field.inputValue(), '1194');
  const parked = await h.parked('vpn_everyday_save');
  assert.equal(parked.length, 1);
  assert.equal((await saves(h)).at(-1).preferences.portId, portId('udp1194'));
  await h.page.getByText('Applying setting…').waitFor();
  await field.pressSequentially('9');
  await h.flush();
  assert.equal(await field.inputValue(), '11949');
  await h.page.getByText('Choose an advertised UDP port or Default.').waitFor();
  // The older save answers late: its reply is dropped, the error of the newer one stays.
  await h.settle(parked[0].index, { ok: { ...everyday({ mode: 'UDP', portId: portId('udp1194'), autoConnect: true }) } });
  await h.page.getByText('Choose an advertised UDP port or Default.').waitFor();
  assert.equal(await sw(h, 'Auto-connect').getAttribute('aria-checked'), 'false', 'the stale reply was not applied');
  await h.page.locator('.port-field').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-udp-port-error');
  await h.close();
});

test('Settings.LeakProtectionOffAsksFirstAndDecliningSendsNothing', async () => {
  const on = everyday();
  on.applied = { autoReconnect: true, maximumLeakProtection: true, maximumDesired: true, error: null };
  const h = await open({ vpn_everyday_get: { ok: on }, vpn_everyday_save: { ok: on } });
  const leak = sw(h, 'Maximum Leak Protection');
  assert.equal(await leak.getAttribute('aria-checked'), 'true');
  h.answerDialogs(false);
  await leak.click();
  await h.flush();
  assert.equal((await saves(h)).length, 0);
  h.answerDialogs(true);
  await h.rule('vpn_everyday_save', { ok: everyday() });
  await leak.click();
  await h.flush();
  assert.deepEqual(h.dialogs.map((d) => [d.type, d.message]), Array(2).fill(['confirm',
    'Disable Maximum Leak Protection and allow normal internet when the VPN is disconnected? Other active protection remains.']));
  const sent = await saves(h);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].preferences.maximumLeakProtection, false);
  assert.equal(sent[0].startupRequested, false);
  // Turning it on asks nothing.
  await leak.click();
  await h.flush();
  assert.equal(h.dialogs.length, 2);
  await h.close();
});

test('Settings.FailedSaveRereadsAndShowsWhyByKindOrTheServiceTextAsText', async () => {
  const h = await open({ vpn_everyday_save: { err: { kind: 'startup_requires_installed_path' } } });
  await sw(h, 'Launch on startup').click();
  await h.flush();
  assert.equal((await saves(h))[0].startupRequested, true);
  assert.equal((await saves(h))[0].preferences.launchOnStartup, true);
  await h.page.getByRole('alert').getByText('Startup requires the installed VUVO app.').waitFor();
  assert.equal(await sw(h, 'Launch on startup').getAttribute('aria-checked'), 'false', 'the switch shows what is in force');
  const names = (await h.calls()).map((c) => c.name).filter((n) => n.startsWith('vpn_everyday'));
  assert.deepEqual(names.slice(-3), ['vpn_everyday_get', 'vpn_everyday_save', 'vpn_everyday_get']);
  // A code from the service is shown unchanged, and as text.
  const odd = everyday();
  odd.applied = { autoReconnect: true, maximumLeakProtection: false, maximumDesired: false, error: '<b>wfp_failed</b>' };
  await h.rule('vpn_everyday_save', { ok: odd });
  await sw(h, 'Auto-connect').click();
  await h.flush();
  await h.page.getByRole('alert').getByText('<b>wfp_failed</b>').waitFor();
  assert.equal(await h.page.locator('.settings-section b').count(), 0);
  await h.page.locator('.form-alert').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-service-error');
  await h.close();
});

test('Settings.RotationIsKeptOnlyWhenTheServiceAcceptsAndChipsLockAtTheLimits', async () => {
  const h = await open({ vpn_configure_rotation: { ok: status('disconnected') } });
  const rotation = sw(h, 'VPN Rotation');
  await rotation.click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_configure_rotation'))[0].args, { enabled: true, intervalMinutes: 15, locationIds: [id('zurich'), id('amsterdam')] });
  assert.equal(await rotation.getAttribute('aria-checked'), 'true');
  const chip = (city) => h.page.getByRole('checkbox', { name: city, exact: true });
  assert.equal(await chip('Zurich').isDisabled(), true, 'two chosen: both locked');
  assert.equal(await chip('Amsterdam').isDisabled(), true);
  await h.page.getByText('Choose 2–10 locations for rotation. 2 selected.').waitFor();
  await h.rule('vpn_configure_rotation', { ok: { ...status('disconnected'), ok: false, error: 'invalid_rotation' } });
  await h.page.getByRole('combobox', { name: 'Rotation interval' }).selectOption('45');
  await h.flush();
  await h.page.getByText('Rotation requires 2–10 different locations and a supported interval.').waitFor();
  assert.equal(await h.page.getByRole('combobox', { name: 'Rotation interval' }).inputValue(), '15', 'a refused change is not kept');
  await h.rule('vpn_configure_rotation', { err: { kind: 'service_unavailable' } });
  await chip('Paris').click();
  await h.flush();
  await h.page.getByText('Could not update service rotation settings.').waitFor();
  await h.page.getByText('2 selected.', { exact: false }).waitFor();
  await h.rule('vpn_configure_rotation', { ok: status('disconnected') });
  for (const city of ['Frankfurt', 'Berlin', 'Paris', 'London', 'Vienna', 'Sydney', 'New York', 'Tokyo']) {
    await chip(city).click();
    await h.flush();
  }
  await h.page.getByText('Choose 2–10 locations for rotation. 10 selected.').waitFor();
  assert.equal(await chip('Zurich').isDisabled(), false, 'at ten a chosen chip can go');
  await h.page.locator('.chips').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-rotation');
  await h.close();
});

test('Settings.RotationStartsFromWhatTheServiceReports', async () => {
  const rotating = status('disconnected', {}, { rotation: { enabled: true, interval_minutes: 45, selected_count: 3, failed: false, remaining_seconds: null } });
  const h = await open({ vpn_connection_state: { ok: rotating } });
  assert.equal(await sw(h, 'VPN Rotation').getAttribute('aria-checked'), 'true');
  assert.equal(await h.page.getByRole('combobox', { name: 'Rotation interval' }).inputValue(), '45');
  await h.close();
});

test('Settings.MultiHopWaitsUntilKnownDefaultsToFrankfurtAndTogglesWithNotices', async () => {
  const h = await open({
    vpn_transport_policy: { ok: { policy: POLICY } },
    vpn_multihop_capability: { queue: [{ ok: { available: true, known: false, entry_location_id: null } },
      { ok: { available: true, known: true, entry_location_id: null } }] },
    vpn_multihop_configure: { ok: status('disconnected') },
  });
  const button = h.page.getByRole('button', { name: 'Enable Multi Hop' });
  assert.equal(await button.isDisabled(), true, 'not known yet');
  assert.equal(await h.page.getByRole('combobox', { name: 'Connection mode' }).isDisabled(), true, 'the mode is locked while not known');
  const asked = (await h.calls('vpn_multihop_capability')).length;
  await h.advance(1000);
  assert.equal((await h.calls('vpn_multihop_capability')).length, asked + 1, 'asked again after one second');
  const entry = h.page.getByRole('combobox', { name: 'Multi-Hop entry' });
  assert.equal(await entry.inputValue(), id('frankfurt'));
  assert.equal(await h.page.getByRole('combobox', { name: 'Connection mode' }).isDisabled(), false);
  // The options follow the policy.
  assert.deepEqual(await h.page.getByRole('combobox', { name: 'Connection mode' }).locator('option').allInnerTexts(),
    ['Automatic — Recommended', 'WireGuard', 'OpenVPN UDP', 'OpenVPN TCP — temporarily unavailable']);
  await h.shot('settings-multihop-ready');
  await entry.selectOption(id('paris'));
  // The section reads the capability again once the change is done; the service then holds the entry.
  await h.rule('vpn_multihop_capability', { ok: { available: true, known: true, entry_location_id: id('paris') } });
  await button.click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_multihop_configure')).map((c) => c.args), [{ entryLocationId: id('paris') }]);
  await h.page.getByText('Multi-Hop enabled for the next connection. Locations selects the exit.').waitFor();
  assert.equal(await entry.isDisabled(), true, 'the entry is fixed while enabled');
  assert.equal(await h.page.getByRole('combobox', { name: 'Connection mode' }).isDisabled(), true, 'and the mode with it');
  await h.rule('vpn_multihop_configure', { ok: { ...status('disconnected'), ok: false, error: 'operation_busy' } });
  await h.page.getByRole('button', { name: 'Disable Multi Hop' }).click();
  await h.flush();
  await h.page.getByText('Wait for the current operation to finish.').waitFor();
  await h.rule('vpn_multihop_configure', { err: { kind: 'service_unavailable' } });
  await h.page.getByRole('button', { name: 'Disable Multi Hop' }).click();
  await h.flush();
  await h.page.getByText('The Multi-Hop service is unavailable.').waitFor();
  await h.rule('vpn_multihop_configure', { ok: status('disconnected') });
  await h.rule('vpn_multihop_capability', { ok: { available: true, known: true, entry_location_id: null } });
  await h.page.getByRole('button', { name: 'Disable Multi Hop' }).click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_multihop_configure')).at(-1).args, { entryLocationId: null });
  await h.page.getByText('Multi-Hop disabled for the next connection.').waitFor();
  await h.close();
});

test('Settings.MultiHopPolicyForATcpExitIsRefusedAndAnUnavailableCapabilityHidesTheSection', async () => {
  const policy = { ...POLICY, multi_hop: { available: true, entry: 'openvpn_udp', exit: 'openvpn_tcp' } };
  const h = await open({ vpn_transport_policy: { ok: { policy } }, vpn_everyday_save: { ok: everyday({ mode: 'WireGuard' }) } });
  await h.page.getByRole('alert').getByText('This Multi-Hop connection requires a newer VUVO app.').waitFor();
  assert.equal(await h.page.getByRole('button', { name: 'Enable Multi Hop' }).isDisabled(), true);
  await h.page.getByText('Use Automatic with the default port. Multi-Hop uses Automatic with the default port.').waitFor();
  await h.rule('vpn_multihop_capability', { ok: { available: false, known: true, entry_location_id: null } });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Overview' }).click();
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
  await h.flush();
  assert.equal(await h.page.getByText('TWO VPN LOCATIONS').count(), 0);
  // WireGuard shows its note while the policy lists the constraint.
  await h.page.getByRole('combobox', { name: 'Connection mode' }).selectOption('WireGuard');
  await h.flush();
  await h.page.getByText('WireGuard on multiple devices can conflict', { exact: false }).waitFor();
  await h.close();
});

test('Settings.SignedOutShowsOnlyLocalSections', async () => {
  const h = await openPage(env);
  await h.page.getByRole('button', { name: 'Settings' }).click();
  await h.flush();
  await h.page.getByText('Local settings and network recovery work without signing in. Sign in to configure locations, Multi-Hop, DNS and rotation.').waitFor();
  for (const gone of ['TWO VPN LOCATIONS', '04 / ROTATION', 'Protect how domain names are resolved.']) {
    assert.equal(await h.page.getByText(gone).count(), 0, gone);
  }
  assert.equal(await h.page.getByRole('textbox', { name: 'Explicit UDP port' }).isDisabled(), true);
  await h.page.getByText('NOT ACTIVE', { exact: true }).waitFor();
  assert.deepEqual((await h.calls()).filter((c) => /multihop|dns|filter_(state|load)/.test(c.name)), []);
  await h.close();
});
