import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accept_status_reply, detail_rows, rotation_text, main_button, footnote, state_heading } from '../../src/logic/status.js';

const A = 'loc_aaaaaaaaaaaaaaaaaaaaaaaa';
const B = 'loc_bbbbbbbbbbbbbbbbbbbbbbbb';
const locations = [{ id: A }];
const prot = (state, over = {}) => ({ state, current_location: A, vpn_ip: '10.0.0.2', connected_since: 1_700_000_000_000, ...over });
const reply = (state, over = {}, top = {}) => ({ ok: true, state, protection: prot(state, over), rotation: { enabled: true }, ...top });

test('accept_status_reply refuses every reply that does not confirm its state', () => {
  const refused = [
    ['ok false', reply('protected', {}, { ok: false })],
    ['ok missing', (() => { const r = reply('protected'); delete r.ok; return r; })()],
    ['ok "true"', reply('protected', {}, { ok: 'true' })],
    ['no protection', reply('protected', {}, { protection: null })],
    ['states differ', { ...reply('protected'), protection: prot('verifying') }],
    ['no state', reply('protected', {}, { state: undefined })],
    ['protected without vpn_ip', reply('protected', { vpn_ip: null })],
    ['protected with empty vpn_ip', reply('protected', { vpn_ip: '' })],
    ['protected without connected_since', reply('protected', { connected_since: null })],
    ['protected with text connected_since', reply('protected', { connected_since: '1700000000000' })],
    ['protected without location', reply('protected', { current_location: null })],
    ['unknown location', reply('disconnected', { current_location: B })],
    ['not an object', 'protected'],
  ];
  for (const [why, r] of refused) assert.equal(accept_status_reply(r, locations), null, why);
});

test('accept_status_reply maps service states and builds the patch', () => {
  assert.equal(accept_status_reply(reply('update_guard'), locations).connection, 'issue');
  assert.equal(accept_status_reply(reply('internet_blocked'), locations).connection, 'internetBlocked');
  const p = accept_status_reply(reply('protected'), locations);
  assert.deepEqual(p, {
    connection: 'protected', vpnIp: '10.0.0.2', connectedSince: 1_700_000_000_000, selectedLocationId: A,
    protection: prot('protected'), rotation: { enabled: true }, serviceStatus: 'ready',
  });
  const v = accept_status_reply(reply('verifying'), locations);
  assert.equal(v.vpnIp, null);
  assert.equal(v.connectedSince, null);
  // An unknown location is allowed when asked (signed out); it is not selected.
  const out = accept_status_reply(reply('protected', { current_location: B }), [], true);
  assert.equal(out.connection, 'protected');
  assert.equal('selectedLocationId' in out, false);
  assert.equal(accept_status_reply(reply('disconnected', { current_location: null }), locations).connection, 'disconnected');
});

const rows = (connection, protection) => Object.fromEntries(detail_rows(connection, protection).map((r) => [r.label, r.value]));

test('detail_rows verify nothing unless the shown state is protected', () => {
  const all = { tunnel_active: true, ipv4_protected: true, ipv6_state: 'blocked', guard_active: true, dns_protected: true,
    dns_configuration: { mode: 'custom', custom: { primary: '1.1.1.1' } }, network_available: true, handshake_healthy: true,
    route_valid: true, process_healthy: true, egress_verified: true, egress_verified_at: 1_700_000_000, backend_type: 'openvpn_udp',
    filtering: { active: true, applied: { malware: true, adult_content: true } } };
  const p = rows('protected', all);
  assert.deepEqual([p.IPv4, p.DNS, p['Content filtering'], p['Tunnel encryption'], p['Tunnel protocol'], p['Backend health']],
    ['VPN egress verified', 'Custom · 1.1.1.1 · Protected', 'Malware, Adult Content', 'OpenVPN TLS / egress verified', 'OpenVPN UDP', 'Verified']);
  const v = rows('verifying', all);
  for (const label of ['IPv4', 'Runtime protection', 'Tunnel encryption', 'Internet route', 'Original IP exposure', 'Backend health', 'Verification']) {
    assert.equal(v[label], 'Not verified', label);
  }
  assert.equal(v['Content filtering'], 'Unavailable / Not active');
  assert.equal(v.DNS, 'Custom · Not verified');
  // Signals that do not depend on the state: the tunnel, IPv6 blocking and the guard.
  assert.deepEqual([v['VPN tunnel'], v.IPv6, v['Windows kill switch']], ['Active', 'Physical IPv6 blocked', 'VUVO guard active']);
  assert.equal(rows('disconnected', { dns_configuration: { mode: 'vuvo' } }).DNS, 'VUVO DNS · Inactive');
  assert.equal(rows('issue', {}).DNS, 'VUVO DNS · Unavailable');
  const none = rows('backendUnavailable', null);
  assert.deepEqual([none['Windows kill switch'], none['Tunnel protocol'], none['VPN tunnel']], ['Unknown', 'Unavailable', 'Not active']);
  assert.equal('Multi-Hop' in none || 'Content filtering' in none, false);
  assert.equal(rows('protected', { ...all, filtering: { active: true, applied: {} } })['Content filtering'], 'Off');
  const mh = rows('protected', { ...all, backend_type: 'wireguard', multihop: { entry_healthy: true, exit_healthy: false, transport_via_entry: true } });
  assert.deepEqual([mh['Multi-Hop'], mh['Entry tunnel'], mh['Exit tunnel'], mh['Exit transport']],
    ['Not verified', 'OpenVPN UDP · verified', 'Not verified', 'Entry route enforced']);
  assert.equal(detail_rows('verifying', all).find((r) => r.label === 'IPv4').muted, true);
});

test('rotation_text, main button, footnote and heading follow the state', () => {
  const rot = [[{ remaining_seconds: 61 }, '1:01 until next location'], [{ remaining_seconds: 0 }, '0:00 until next location'],
    [{ remaining_seconds: 3600 }, '60:00 until next location'], [{ failed: true, enabled: true }, 'Stopped · Retry required'],
    [{ enabled: true }, 'Paused until Protected'], [{}, 'Off · configure in Settings'], [undefined, 'Off · configure in Settings']];
  for (const [r, text] of rot) assert.equal(rotation_text(r), text);
  const buttons = [['protected', 'Disconnect'], ['preparing', 'Disconnect'], ['switching', 'Disconnect'], ['disconnecting', 'Disconnecting…'],
    ['issue', 'Retry'], ['backendUnavailable', 'Retry'], ['disconnected', 'Connect'], ['internetBlocked', 'Connect']];
  for (const [state, label] of buttons) assert.equal(main_button(state).label, label, state);
  assert.equal(main_button('disconnecting').disabled, true);
  assert.equal(footnote('issue', { guard_active: true }), 'Internet access is blocked to prevent unprotected traffic.');
  assert.equal(footnote('verifying', { guard_active: true }), 'VPN traffic is not currently verified as protected.');
  assert.equal(state_heading('protected', { multihop: {} }).eyebrow, 'MULTI-HOP PROTECTED');
  assert.equal(state_heading('verifying', { multihop: {} }).eyebrow, 'VERIFYING');
  assert.notEqual(state_heading('bogus', null).tone, 'success');
});
