import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mode_allowed, multihop_policy_message, multihop_entry, everyday_save_arguments, explicit_port, wireguard_note_shown,
  everyday_error_text, rotation_chip_locked } from '../../src/logic/settings.js';
import { everyday_view } from '../../src/logic/everyday.js';

const L = (stem, city) => ({ id: `loc_${stem.padEnd(24, '0')}`, city, country: 'X' });
const zurich = L('zurich', 'Zurich'), frankfurt = L('frankfurt', 'Bad Frankfurt am Main'), paris = L('paris', 'Paris');
const stored = { launchOnStartup: true, autoConnect: false, autoReconnect: false, maximumLeakProtection: false,
  locationId: paris.id, mode: 'UDP', portId: 'port_stored00000000000000000', entryLocationId: null };
const state = (applied) => ({ preferences: stored, applied, startup: { enabled: true, available: true, externallyDisabled: false }, serviceAvailable: true });
const udp = { id: 'port_udp1194000000000000000', protocol: 'openvpn_udp', port: 1194 };

test('everyday save merges the patch over applied and stored values', () => {
  const applied = { autoReconnect: true, maximumLeakProtection: true, maximumDesired: false, error: null };
  // [why, patch, applied, port, selected, expected changes over the stored set, startupRequested]
  const cases = [
    ['switch from patch; protection values from applied', { autoConnect: true }, applied, null, '',
      { autoConnect: true, autoReconnect: true, maximumLeakProtection: false }, false],
    ['without applied the stored values stay', { autoConnect: true }, null, null, '', { autoConnect: true }, false],
    ['launch asks for the startup change', { launchOnStartup: false }, applied, null, '',
      { launchOnStartup: false, autoReconnect: true, maximumLeakProtection: false }, true],
    ['leak protection from the patch beats maximumDesired', { maximumLeakProtection: true }, applied, null, '',
      { autoReconnect: true, maximumLeakProtection: true }, false],
    ['a mode change clears the port when none is found', { mode: 'TCP' }, null, null, '', { mode: 'TCP', portId: null }, false],
    ['a port change takes the found port', { explicitUdpPort: '1194' }, null, udp, '', { portId: udp.id }, false],
    ['the selected location is saved', { autoConnect: false }, null, null, zurich.id, { locationId: zurich.id }, false],
  ];
  for (const [why, patch, ap, port, selected, changes, startup] of cases) {
    const args = everyday_save_arguments(state(ap), patch, port, selected);
    assert.deepEqual(args.preferences, { ...stored, ...changes }, why);
    assert.equal(args.startupRequested, startup, why);
  }
});

test('explicit UDP port lookup: only for a UDP mode with a port text, false when no advertised port matches', () => {
  const settings = { mode: 'UDP', explicitUdpPort: '' };
  assert.equal(explicit_port(settings, { autoConnect: true }, [udp]), null, 'not a mode or port change');
  assert.equal(explicit_port(settings, { explicitUdpPort: '' }, [udp]), null, 'empty text is the default port');
  assert.equal(explicit_port(settings, { explicitUdpPort: '119' }, [udp]), false);
  assert.equal(explicit_port(settings, { explicitUdpPort: '1194' }, [udp]), udp);
  assert.equal(explicit_port({ mode: 'TCP', explicitUdpPort: '1194' }, { mode: 'TCP' }, [udp]), null);
  assert.equal(explicit_port(settings, { explicitUdpPort: '443' }, [{ id: 'p', protocol: 'openvpn_tcp', port: 443 }]), false);
});

test('everyday view: error precedence and desired protection', () => {
  const v = (s) => everyday_view(s, undefined).everyday;
  assert.equal(v({ ...state({ autoReconnect: true, maximumLeakProtection: false, maximumDesired: true, error: 'wfp_failed' }), serviceAvailable: false }).error, 'wfp_failed');
  assert.equal(v({ ...state(null), serviceAvailable: false }).error, 'VPN service unavailable. Settings are not confirmed.');
  assert.equal(v({ ...state(null), startup: { enabled: false, available: true, externallyDisabled: true } }).error, 'Startup is disabled in Windows Task Manager.');
  assert.equal(v(state({ autoReconnect: true, maximumLeakProtection: false, maximumDesired: true, error: null })).desired.maximumLeakProtection, true);
  assert.equal(everyday_view(state(null), undefined).settings.maximumLeakProtection, false, 'nothing applied reads off');
});

test('everyday error texts by kind', () => {
  assert.equal(everyday_error_text({ kind: 'startup_requires_installed_path' }), 'Startup requires the installed VUVO app.');
  assert.equal(everyday_error_text({ kind: 'startup_disabled_in_windows' }), 'Startup is disabled in Windows Task Manager. Enable it there if desired.');
  assert.equal(everyday_error_text({ kind: 'invalid_port' }), 'Choose an advertised UDP port or Default.');
  for (const e of [{ kind: 'storage' }, 'text', null, { kind: 'toString' }]) {
    assert.equal(everyday_error_text(e), 'Could not apply the setting. Requested and active state may differ.');
  }
});

test('mode availability, multi-hop policy message and the WireGuard note follow the policy', () => {
  const policy = { single_hop: { available: { wireguard: true, openvpn_udp: false } },
    multi_hop: { available: true, entry: 'openvpn_udp', exit: 'wireguard' }, transport_constraints: { wireguard: [] } };
  assert.deepEqual(['Automatic', 'WireGuard', 'UDP', 'TCP'].map((m) => mode_allowed(policy, m)), [true, true, false, false]);
  assert.deepEqual(['Automatic', 'WireGuard', 'UDP', 'TCP'].map((m) => mode_allowed(undefined, m)), [true, true, true, true]);
  assert.equal(mode_allowed(policy, 'udp'), false);
  assert.equal(multihop_policy_message(undefined), null);
  assert.equal(multihop_policy_message(policy), null);
  assert.equal(multihop_policy_message({ multi_hop: { available: false } }), 'Multi-Hop is temporarily unavailable.');
  for (const mh of [{ entry: 'wireguard', exit: 'wireguard' }, { entry: 'openvpn_udp', exit: 'openvpn_tcp' }]) {
    assert.equal(multihop_policy_message({ multi_hop: { available: true, ...mh } }), 'This Multi-Hop connection requires a newer VUVO app.');
  }
  assert.equal(wireguard_note_shown(policy), false, 'the constraint is absent');
  assert.equal(wireguard_note_shown({ transport_constraints: { wireguard: ['same_key_same_server_single_active_connection'] } }), true);
  assert.equal(wireguard_note_shown(undefined), true);
});

test('multi-hop entry: service entry, earlier choice, Frankfurt, first candidate, never the selected exit', () => {
  const all = [zurich, paris, frankfurt];
  assert.equal(multihop_entry(paris.id, zurich.id, all, zurich.id), paris.id);
  assert.equal(multihop_entry(null, paris.id, all, zurich.id), paris.id);
  assert.equal(multihop_entry(null, zurich.id, all, zurich.id), frankfurt.id, 'the earlier choice became the exit');
  assert.equal(multihop_entry(null, null, all, frankfurt.id), zurich.id);
  assert.equal(multihop_entry(null, null, [zurich], zurich.id), null);
});

test('rotation chips lock at 2 chosen and at 10 chosen', () => {
  assert.deepEqual([[true, 2], [true, 3], [false, 9], [false, 10]].map(([c, n]) => rotation_chip_locked(c, n)), [true, false, false, true]);
});
