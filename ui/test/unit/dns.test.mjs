import { test } from 'node:test';
import assert from 'node:assert/strict';
import { is_public_ipv4, build_dns_configuration, filter_outcome, filter_badge } from '../../src/logic/dns.js';

test('public IPv4 resolver addresses', () => {
  const refused = ['192.168.1.1', '10.0.0.1', '100.64.0.1', '100.127.255.255', '0.1.2.3', '224.0.0.1', '255.255.255.255', '01.2.3.4',
    '127.0.0.1', '169.254.1.1', '172.16.0.1', '172.31.255.255', '192.0.0.8', '192.0.2.1', '198.18.0.1', '198.19.255.255',
    '198.51.100.1', '203.0.113.1', '256.1.1.1', '1.2.3', '1.2.3.4.5', ' 9.9.9.9', '9.9.9.9\n', '１.2.3.4', '', null, 9];
  const accepted = ['9.9.9.9', '1.1.1.1', '100.63.255.255', '100.128.0.1', '172.15.255.255', '172.32.0.1', '192.0.1.1', '198.17.255.255',
    '198.20.0.1', '223.255.255.255', '8.8.4.4'];
  assert.deepEqual(refused.filter((a) => is_public_ipv4(a)), []);
  assert.deepEqual(accepted.filter((a) => !is_public_ipv4(a)), []);
});

test('DNS configuration from the form', () => {
  const cases = [
    [['vuvo', '10.0.0.1', 'x'], { mode: 'vuvo', custom: null }],
    [['custom', '  ', ''], { error: 'Primary DNS is required.' }],
    [['custom', '192.168.1.1', ''], { error: 'Enter a valid public IPv4 DNS address.' }],
    [['custom', '9.9.9.9', '10.0.0.1'], { error: 'Enter a valid public IPv4 DNS address.' }],
    [['custom', '9.9.9.9', ' 9.9.9.9 '], { error: 'Use a different secondary DNS address or leave it empty.' }],
    [['custom', ' 9.9.9.9 ', ''], { mode: 'custom', custom: { primary: '9.9.9.9', secondary: null } }],
    [['custom', '9.9.9.9', '1.1.1.1'], { mode: 'custom', custom: { primary: '9.9.9.9', secondary: '1.1.1.1' } }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(build_dns_configuration(...args), expected, args.join(','));
});

const cats = (on = []) => Object.fromEntries(['ads', 'tracking', 'malware', 'gambling', 'adult_content', 'social_media'].map((k) => [k, on.includes(k)]));

test('filter outcome of a pending update', () => {
  const pending = { categories: cats(['ads']), revision: 4 };
  const cases = [
    [{ status: 'error', revision: 9 }, 'error'],
    [{ status: 'unavailable' }, 'error'],
    [{ status: 'pending', revision: 5, applied: cats(['ads']) }, 'pending'],
    [{ status: 'applied', revision: 4, applied: cats(['ads']) }, 'pending'],
    [{ status: 'applied', applied: cats(['ads']) }, 'pending'],
    [{ status: 'applied', revision: 5, applied: cats(['ads']) }, 'applied'],
    [{ status: 'applied', revision: 5, applied: cats(['ads', 'malware']) }, 'conflict'],
    [{ status: 'applied', revision: 5, applied: { ads: true } }, 'applied'],
  ];
  for (const [filtering, outcome] of cases) assert.equal(filter_outcome(pending, filtering), outcome, JSON.stringify(filtering));
});

test('filter badge precedence', () => {
  const base = { mode: 'vuvo', dirty: false, updating: false, connection: 'disconnected' };
  const cases = [
    [{ mode: 'custom', dirty: true }, {}, 'Unavailable'],
    [{ dirty: true }, { status: 'error' }, 'Pending'],
    [{ updating: true }, {}, 'Pending'],
    [{}, { status: 'pending' }, 'Pending'],
    [{}, { status: 'unavailable' }, 'Unavailable'],
    [{}, { status: 'error', profile_id: 'p' }, 'Update failed'],
    [{ connection: 'protected' }, { status: 'applied', active: true, profile_id: 'p' }, 'Applied · Verified'],
    [{}, { status: 'applied', active: true, profile_id: 'p' }, 'Saved · Not active'],
    [{}, { status: 'loading' }, 'Loading profile'],
  ];
  for (const [over, filtering, badge] of cases) assert.equal(filter_badge({ ...base, ...over, filtering }), badge, badge);
});
