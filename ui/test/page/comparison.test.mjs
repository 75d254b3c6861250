import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules, NOW } from '../support/harness.mjs';
import { session, status, id } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const sec = Math.floor(NOW / 1000);
const open = async (extra = {}) => {
  const h = await openPage(env, { rules: signedInRules(session(), extra) });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' }).click();
  await h.flush();
  return h;
};
const m = (stem, mbps, at, over = {}) => ({ location_id: id(stem), measured_at: at, status: 'completed', error: null, mbps, mbitps: mbps * 8,
  measured_bytes: 67108864, seconds: 8.5, received_bytes: 67200000, ...over });
const state = (throughput) => ({ ok: { ok: true, error: null, throughput: { generation: 1, status: 'idle', total: 2, completed: 0, incomplete: false,
  measurements: [], active: false, ...throughput } } });
const complete = (a, b, at) => state({ status: 'complete', completed: 2, measurements: [m('zurich', a, at), m('amsterdam', b, at)] });
const panel = (h) => h.page.locator('section.comparison');

test('Comparison.PairStartsAsSelectedAndFirstOtherAndTheSecondPickerRefusesTheFirstChoice', async () => {
  const h = await open({ vpn_throughput_start: { ok: state({ status: 'preparing_candidate' }).ok } });
  const p = panel(h);
  await p.getByRole('button', { name: 'Test 2 locations' }).waitFor();
  assert.deepEqual(await p.locator('.picker-trigger .picker-main').allInnerTexts(), ['Switzerland · Zurich', 'Netherlands · Amsterdam']);
  await p.locator('.picker-trigger').nth(1).click();
  await h.page.locator('.picker-option.unavailable', { hasText: 'Switzerland · Zurich' }).getByText('Already selected for the other location').waitFor();
  await h.page.locator('.picker-option', { hasText: 'Japan · Tokyo' }).click();
  assert.deepEqual(await p.locator('.picker-trigger .picker-main').allInnerTexts(), ['Switzerland · Zurich', 'Japan · Tokyo']);
  await p.getByRole('button', { name: 'Test 2 locations' }).click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_throughput_start')).map((c) => c.args), [{ locationIds: [id('zurich'), id('tokyo')] }]);
  await p.getByText('Preparing candidate · 0/2').waitFor();
  await p.getByRole('button', { name: 'Cancel' }).waitFor();
  assert.equal(await p.locator('.picker-trigger').first().isDisabled(), true, 'the pickers are locked while running');
  await h.close();
});

test('Comparison.PollsEvery500msOnlyOnTheLocationsPage', async () => {
  const h = await open();
  const n0 = (await h.calls('vpn_throughput_state')).length;
  await h.advance(1000);
  assert.equal((await h.calls('vpn_throughput_state')).length, n0 + 2);
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Overview' }).click();
  const n1 = (await h.calls('vpn_throughput_state')).length;
  await h.advance(2000);
  assert.equal((await h.calls('vpn_throughput_state')).length, n1);
  await h.rule('vpn_throughput_state', { err: { kind: 'service_unavailable' } });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' }).click();
  await h.flush();
  await panel(h).getByText('Internal measurement service is unavailable.').waitFor();
  await h.close();
});

test('Comparison.TwoAgreeingResultsGiveAVerdictAndTheSameResultIsCountedOnce', async () => {
  const h = await open({ vpn_throughput_state: complete(40, 60, sec - 30) });
  const p = panel(h);
  await p.getByText('A single comparison does not establish a long-term winner.').waitFor();
  await p.getByText('Comparison finished · 2/2').waitFor();
  await p.getByRole('button', { name: 'Retest' }).waitFor();
  await h.advance(2000);
  await p.getByText('A single comparison does not establish a long-term winner.').waitFor();
  await h.rule('vpn_throughput_state', complete(41, 62, sec - 10));
  await h.advance(500);
  await p.getByText('Fastest measured across these two comparisons: Amsterdam').waitFor();
  assert.deepEqual(await p.locator('.result-speed').allInnerTexts(), ['41.00 MB/s · 328.00 Mbit/s', '62.00 MB/s · 496.00 Mbit/s']);
  await p.getByText('67,108,864 measured bytes / 8.500 s · 67,200,000 received bytes').first().waitFor();
  await p.getByText('Valid sample · 12 s ago').first().waitFor();
  await h.page.locator('.comparison-status').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('locations-comparison-verdict');
  // Connecting empties the history; a connect from a row keeps the page.
  await h.rule('vpn_connect', { ok: status('preparing') });
  await h.rule('vpn_connection_state', { ok: status('preparing') });
  await p.getByRole('button', { name: 'Connect to Netherlands Amsterdam' }).click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_connect')).map((c) => c.args.locationId), [id('amsterdam')]);
  await h.page.getByRole('heading', { name: 'Download comparison' }).waitFor();
  await p.getByText('Disconnect and resolve recovery before testing.', { exact: false }).waitFor();
  assert.equal(await p.locator('.verdict').count(), 0);
  assert.equal(await p.getByRole('button', { name: 'Retest' }).isDisabled(), true);
  await h.page.locator('.comparison-status').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('locations-comparison-connected');
  // Disconnected again, the old result polled again is not counted anew.
  await h.rule('vpn_connection_state', { ok: status('disconnected') });
  await h.advance(1000);
  assert.equal(await p.locator('.verdict').count(), 0);
  await h.close();
});

test('Comparison.FailedRowsStartErrorsAndAFailedCancel', async () => {
  const failed = state({ status: 'complete', completed: 2, incomplete: true,
    measurements: [m('zurich', 0, sec - 5, { status: 'failed', error: '<i>tunnel_timeout</i>' }), m('amsterdam', 3, sec - 5, { status: 'short_sample' })] });
  const h = await open({ vpn_throughput_state: failed });
  const p = panel(h);
  await p.getByText('Failed — no speed result (<i>tunnel_timeout</i>)').waitFor();
  assert.equal(await p.locator('i').count(), 0);
  await p.getByText('Incomplete / stale · 5 s ago').waitFor();
  assert.equal(await p.locator('.verdict').count(), 0, 'an incomplete state empties the history');
  await h.page.locator('.comparison-results').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('locations-comparison-failed');
  const kinds = [
    [{ err: { kind: 'speedtest_cooldown' } }, 'Wait five minutes before another comparison.'],
    [{ err: { kind: 'speedtest_session_rejected' } }, 'Your VUVO session must be restored before testing.'],
    [{ err: { kind: 'speedtest_network_unavailable' } }, 'The authorization service could not be reached.'],
    [{ err: { kind: 'speedtest_unavailable' } }, 'Download comparison authorization is not available.'],
    [{ err: { kind: 'disconnect_required' } }, 'Disconnect first and complete any protected recovery.'],
    [{ err: 'no such command' }, 'Could not start the comparison. Check your session and service.'],
    [{ ok: { ok: false, error: 'test_running' } }, 'Disconnect first and complete any protected recovery before testing.'],
  ];
  for (const [rule, text] of kinds) {
    await h.rule('vpn_throughput_start', rule);
    await p.getByRole('button', { name: 'Retest' }).click();
    await h.flush();
    assert.equal(await p.locator('.scan-message').innerText(), text);
  }
  await h.rule('vpn_throughput_state', state({ status: 'measuring_download', completed: 1 }));
  await h.advance(500);
  await p.getByText('Measuring download · 1/2').waitFor();
  await h.rule('vpn_throughput_cancel', { err: { kind: 'service_unavailable' } });
  await p.getByRole('button', { name: 'Cancel' }).click();
  await h.flush();
  await p.getByText('Cancellation could not be confirmed. Do not start another test.').waitFor();
  await h.close();
});
