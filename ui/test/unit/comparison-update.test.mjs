import { test } from 'node:test';
import assert from 'node:assert/strict';
import { comparison_verdict, next_history, result_lines, status_text, start_error_text, verdict_text } from '../../src/logic/comparison.js';
import { phase_view, rejection_error, release_notes } from '../../src/logic/update.js';

const NOW = 1_900_000_000;
const A = 'loc_aaaaaaaaaaaaaaaaaaaaaaaa';
const B = 'loc_bbbbbbbbbbbbbbbbbbbbbbbb';
const C = 'loc_cccccccccccccccccccccccc';
const sample = (id, mbps, over = {}) => ({ location_id: id, mbps, status: 'completed', seconds: 8, measured_at: NOW - 60, ...over });
const comp = (a, b, over = {}) => ({ samples: [sample(A, a, over.a), sample(over.bId ?? B, b, over.b)], incomplete: over.incomplete === true });

test('comparison verdict table', () => {
  const cases = [
    ['one comparison', [comp(50, 60)], { verdict: 'single' }],
    ['averages 50 and 54', [comp(50, 54), comp(50, 54)], { verdict: 'similar' }],
    ['(40, 60) twice', [comp(40, 60), comp(40, 60)], { verdict: 'faster', leader: B }],
    ['(50, 52) and (30, 68): spread 0.33 but one lead under 10 %', [comp(50, 52), comp(30, 68)], { verdict: 'unclear' }],
    ['spread between 0.10 and 0.15', [comp(50, 44), comp(50, 44)], { verdict: 'unclear' }],
    ['a 1.5 s sample invalidates its comparison', [comp(40, 60, { a: { seconds: 1.5 } }), comp(40, 60)], { verdict: 'single' }],
    ['older than 600 s', [comp(40, 60, { b: { measured_at: NOW - 601 } }), comp(40, 60)], { verdict: 'single' }],
    ['exactly 600 s is still valid', [comp(40, 60, { b: { measured_at: NOW - 600 } }), comp(40, 60)], { verdict: 'faster', leader: B }],
    ['measured in the future', [comp(40, 60, { a: { measured_at: NOW + 1 } }), comp(40, 60)], { verdict: 'single' }],
    ['short sample status', [comp(40, 60, { a: { status: 'short_sample' } }), comp(40, 60)], { verdict: 'single' }],
    ['zero speed', [comp(0, 60), comp(40, 60)], { verdict: 'single' }],
    ['incomplete', [comp(40, 60, { incomplete: true }), comp(40, 60)], { verdict: 'single' }],
    ['another pair in the second', [comp(40, 60), comp(40, 60, { bId: C })], { verdict: 'unclear' }],
    ['same location twice', [comp(40, 60, { bId: A }), comp(40, 60, { bId: A })], { verdict: 'unclear' }],
    ['only the last two valid count', [comp(40, 60), comp(50, 52), comp(50, 53)], { verdict: 'similar' }],
  ];
  for (const [why, history, expected] of cases) assert.deepEqual(comparison_verdict(history, NOW), expected, why);
});

test('history: the same result is added once, connecting or an incomplete state empties it, only two are kept', () => {
  const state = (t, over = {}) => ({ status: 'complete', incomplete: false, measurements: [sample(A, 40, { measured_at: t }), sample(B, 60, { measured_at: t })], ...over });
  let h = { entries: [], lastKey: null };
  h = next_history(h, state(1), 'disconnected');
  h = next_history(h, state(1), 'disconnected');
  assert.equal(h.entries.length, 1, 'polled twice, added once');
  assert.equal(h.lastKey, `${A}:1|${B}:1`);
  h = next_history(h, state(2), 'disconnected');
  h = next_history(h, state(3), 'disconnected');
  assert.deepEqual(h.entries.map((e) => e.samples[0].measured_at), [2, 3]);
  assert.equal(next_history(h, state(3), 'preparing').entries.length, 0, 'connecting empties it');
  assert.equal(next_history(h, state(3), 'preparing').lastKey, h.lastKey, 'and the same result is not taken again afterwards');
  assert.equal(next_history(h, { status: 'measuring_download', incomplete: true, measurements: [] }, 'disconnected').entries.length, 0);
  assert.equal(next_history({ entries: [], lastKey: null }, state(4, { measurements: [sample(A, 1)] }), 'disconnected').entries.length, 0);
});

test('comparison texts: status, start errors, verdicts and result rows', () => {
  assert.equal(status_text('preparing_download'), 'Preparing download · waiting for stream admission');
  assert.equal(status_text('something_new'), 'Preparing candidate');
  assert.equal(status_text('constructor'), 'Preparing candidate');
  assert.equal(start_error_text({ kind: 'speedtest_cooldown' }), 'Wait five minutes before another comparison.');
  assert.equal(start_error_text('plain'), 'Could not start the comparison. Check your session and service.');
  const locs = [{ id: B, city: 'Berlin' }];
  assert.equal(verdict_text({ verdict: 'faster', leader: B }, locs), 'Fastest measured across these two comparisons: Berlin');
  assert.equal(verdict_text({ verdict: 'faster', leader: C }, locs), 'Fastest measured across these two comparisons: selected location');
  const m = { location_id: A, status: 'completed', mbps: 12.345, mbitps: 98.76, measured_bytes: 67108864, seconds: 5.4321, received_bytes: 67200000, measured_at: NOW - 7 };
  assert.deepEqual(result_lines(m, false, NOW), ['12.35 MB/s · 98.76 Mbit/s', '67,108,864 measured bytes / 5.432 s · 67,200,000 received bytes', 'Valid sample · 7 s ago']);
  assert.equal(result_lines({ ...m, status: 'short_sample', measured_at: NOW + 5 }, false, NOW)[2], 'Short / data-limited sample · 0 s ago');
  assert.equal(result_lines(m, true, NOW)[2], 'Incomplete / stale · 7 s ago');
  assert.deepEqual(result_lines({ status: 'failed', error: 'tunnel_timeout' }, false, NOW), ['Failed — no speed result (tunnel_timeout)']);
  assert.deepEqual(result_lines({ status: 'interrupted' }, false, NOW), ['Failed — no speed result (unavailable)']);
});

test('update phase texts', () => {
  const result = { latest_version: '0.3.0', current_version: '0.2.7', mandatory: true, below_minimum_supported_version: true, target: 't.exe',
    release_notes: { en: ['Faster.'], de: ['Schneller.'] } };
  const view = (phase, r = result, error = null) => phase_view({ phase, result: r, error }, 'en-GB');
  const cases = [
    ['checking', ['Checking signed update metadata…']],
    ['up_to_date', ['Up to date · 0.2.7']],
    ['download_progress', ['Downloading signed target…']],
    ['verifying', ['Verifying signed target…']],
    ['ready_to_install', ['Verified version 0.3.0 is ready to install. VUVO will preserve existing internet protection during installation and restart.']],
    ['reconnecting_securely', ['Reconnecting securely. Internet remains blocked until VPN protection is verified.']],
    ['requesting_elevation', ['Waiting for Windows elevation permission…']],
    ['installing', ['Installer started. VUVO will close and restart after installation.']],
    ['installation_cancelled', ['Installation cancelled. Your current installation remains available.']],
    ['installation_confirmed', ['Updated version is running. The ROZI VIR service is ready.']],
    ['idle', []],
  ];
  for (const [phase, lines] of cases) assert.deepEqual(view(phase).lines, lines, phase);
  assert.deepEqual(view('up_to_date', { current_version: '0.2.7', latest_version: null }).lines, ['No compatible release available.']);
  const available = view('update_available');
  assert.deepEqual(available.lines, ['Version 0.3.0 is available · mandatory.', 'This version is below the minimum supported release.']);
  assert.deepEqual(available.notes, ['Faster.']);
  assert.deepEqual(available.button, { label: 'Download and verify', action: 'download' });
  assert.deepEqual(view('update_available', { latest_version: '0.3.0', target: 't' }).lines, ['Version 0.3.0 is available.']);
  assert.equal(view('update_available', { latest_version: '0.3.0', target: null }).button, null, 'no target, no download');
  assert.deepEqual(view('download_only', result, { message: 'Installer type is not accepted.' }).lines, ['Verified download cannot be installed: Installer type is not accepted.']);
  assert.equal(view('installation_failed', { target: null }).alert, 'Installation is unconfirmed. Internet remains blocked when prior protection requires it. Repair using the verified VUVO installer.');
  assert.equal(view('installation_failed', { target: null }).button, null);
  assert.deepEqual(view('installation_failed', result, { message: 'Installer failed.' }), { lines: [], alert: 'Installer failed.', notes: [], progress: false, button: { label: 'Retry update', action: 'install' } });
  assert.equal(view('failure', null, { category: 'invalid_signature', message: 'Update metadata signature is invalid.' }).alert, 'Update metadata signature is invalid. (invalid_signature)');
  assert.equal(view('failure', null, {}).alert, 'Update check failed. (unknown)');
  assert.equal(view('download_progress').progress, true);
});

test('update rejections and release-note language', () => {
  const inner = { category: 'network_unavailable', stage: 'metadata', retryable: true, message: 'Update server is unavailable.' };
  assert.equal(rejection_error({ environment: 'production', error: inner }, 'check_failed', 'metadata'), inner);
  assert.deepEqual(rejection_error('bad argument channel', 'check_failed', 'metadata'),
    { category: 'check_failed', stage: 'metadata', retryable: true, message: 'Update check failed. Please try again.' });
  assert.deepEqual(rejection_error({ message: 'Selected update changed; check again.' }, 'download_failed', 'target'),
    { category: 'download_failed', stage: 'target', retryable: true, message: 'Selected update changed; check again.' });
  assert.equal(rejection_error({ error: { category: 'x' } }, 'check_failed', 'metadata').category, 'check_failed', 'an error without a message is not used');
  const r = (notes) => ({ release_notes: notes });
  assert.deepEqual(release_notes(r({ en: ['E'], de: ['D'] }), 'de-AT'), ['D']);
  assert.deepEqual(release_notes(r({ en: ['E'], de: ['D'] }), 'fr'), ['E']);
  assert.deepEqual(release_notes(r({ en: ['E'] }), 'de'), ['E']);
  assert.deepEqual(release_notes(r({ de: ['D'] }), 'en-US'), ['D']);
  assert.deepEqual(release_notes(r({}), 'en'), []);
  assert.deepEqual(release_notes(null, 'en'), []);
});

test('update section outside the desktop program: no call, no version, no poll', async () => {
  const { createUpdates } = await import('../../src/update.js');
  const calls = [];
  const updates = createUpdates({ invoke: async (name) => { calls.push(name); return '0.2.7'; }, isDesktop: () => false });
  await updates.show();
  assert.deepEqual(calls, []);
  assert.equal(updates.cell.get().version, null);
  updates.hide();
  const inside = createUpdates({ invoke: async (name) => { calls.push(name); return name === 'update_current_version' ? '0.2.7' : { channel: 'stable', phase: 'idle' }; }, isDesktop: () => true });
  await inside.show();
  inside.hide();
  assert.deepEqual(calls, ['update_current_version', 'update_get_state']);
  assert.equal(inside.cell.get().version, '0.2.7');
});
