import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules, NOW } from '../support/harness.mjs';
import { session, status, id, idleScan, LOCATIONS } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const signedIn = (extra = {}, more = {}) => ({ rules: signedInRules(session(), extra), ...more });
const nav = (h, name) => h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name }).click();
const sec = Math.floor(NOW / 1000);
const measurement = (stem, latency, over = {}) => ({ location_id: id(stem), measured_at: sec - 120, reachable: true,
  setup_latency_ms: latency, successful_samples: 2, reason: null, ...over });
const scanReply = (fastest) => ({ ok: true, fastest: { generation: 1, status: 'testing', completed: 0, total: 8, current_location: null, measurements: [], error: null, ...fastest } });

test('Locations.ScanPollRunsOnlyWhileThePageIsShown', async () => {
  const h = await openPage(env, signedIn());
  await h.advance(3000);
  assert.equal((await h.calls('vpn_fastest_state')).length, 0, 'no scan poll on the overview');
  await nav(h, 'Locations');
  await h.advance(2100);
  const shown = (await h.calls('vpn_fastest_state')).map((c) => c.at - NOW);
  assert.ok(shown.length === 4, `at once and every 700 ms: ${shown}`);
  await nav(h, 'Overview');
  const left = (await h.calls('vpn_fastest_state')).length;
  const polls = (await h.calls('vpn_connection_state')).length;
  await h.advance(5000);
  assert.equal((await h.calls('vpn_fastest_state')).length, left, 'the scan poll stops with its page');
  assert.ok((await h.calls('vpn_connection_state')).length >= polls + 5, 'the connection poll goes on everywhere');
  // Shown again, the interval starts anew.
  await nav(h, 'Locations');
  await h.flush();
  assert.equal((await h.calls('vpn_fastest_state')).length, left + 1);
  // One call outstanding: a waiting scan poll is not started again.
  await h.rule('vpn_fastest_state', { defer: true });
  await h.advance(700);
  const waiting = (await h.calls('vpn_fastest_state')).length;
  await h.advance(3500);
  assert.equal((await h.calls('vpn_fastest_state')).length, waiting);
  await h.close();
});

test('Locations.ListSearchFavouritesAndCounter', async () => {
  const h = await openPage(env, signedIn());
  await nav(h, 'Locations');
  await h.page.getByText('10 AVAILABLE LOCATIONS').waitFor();
  await h.page.getByRole('button', { name: 'Add Vienna to favorites' }).click();
  await h.page.getByRole('heading', { name: /FAVORITES/ }).waitFor();
  await h.page.getByRole('button', { name: 'Remove Vienna from favorites' }).waitFor();
  await h.shot('locations-idle');
  await h.page.getByPlaceholder('Search country or city').fill('germany fr');
  assert.deepEqual(await h.page.locator('.location-main .muted').allInnerTexts(), ['Frankfurt']);
  await h.page.getByPlaceholder('Search country or city').fill('<i>x</i>');
  await h.page.getByText('No locations match “<i>x</i>”.').waitFor();
  assert.equal(await h.page.locator('.location-list i').count(), 0);
  await h.shot('locations-no-match');
  await h.close();
});

test('Locations.CountryWithoutAFlagShowsAGlobeNamedAfterIt', async () => {
  const odd = { id: id('nowhere'), country_code: 'zz', country_name: 'Utopia', city: 'Amaurot' };
  const h = await openPage(env, { rules: signedInRules(session({ locations: [...LOCATIONS, odd] })) });
  await nav(h, 'Locations');
  await h.page.getByText('11 AVAILABLE LOCATIONS').waitFor();
  const row = h.page.locator('.location-main', { hasText: 'Amaurot' });
  assert.equal(await row.getByRole('img', { name: 'Utopia' }).count(), 1);
  assert.equal(await row.locator('img').count(), 0, 'no picture is requested for it');
  assert.equal(await h.page.locator('.location-main', { hasText: 'Zurich' }).locator('img[src="flags/ch.svg"]').count(), 1);
  await h.close();
});

test('Picker.KeyboardMovesWrapsSkipsTheUnavailableAndChooses', async () => {
  // With multi-hop the entry location is the unavailable option of the exit picker.
  const entry = id('amsterdam');
  const reply = status('protected', { multihop: { entry_location: entry, entry_healthy: true, exit_healthy: true, transport_via_entry: true } });
  const h = await openPage(env, signedIn({ vpn_connection_state: { ok: reply }, vpn_connect: { defer: true } }));
  const trigger = h.page.locator('.picker-trigger');
  await trigger.focus();
  await h.page.keyboard.press('ArrowDown');
  const search = h.page.getByRole('combobox', { name: 'Search exit location' });
  await search.waitFor();
  assert.equal(await search.evaluate((e) => e === document.activeElement), true, 'the search field takes the focus');
  assert.equal(await search.getAttribute('placeholder'), 'Search country, city or code');
  const active = () => h.page.locator('.picker-option.active .picker-main').innerText();
  assert.equal(await active(), 'Switzerland · Zurich');
  await h.page.locator('.picker-option.unavailable').getByText('Already selected for the other location').waitFor();
  await h.shot('picker-open');
  await h.page.keyboard.press('ArrowDown');
  assert.equal(await active(), 'Germany · Frankfurt', 'Amsterdam, the entry, is skipped');
  await h.page.keyboard.press('ArrowUp');
  await h.page.keyboard.press('ArrowUp');
  assert.equal(await active(), 'Japan · Tokyo', 'moving up from the first wraps to the last');
  await h.page.keyboard.press('ArrowDown');
  assert.equal(await active(), 'Switzerland · Zurich', 'and down from the last wraps to the first');
  await h.page.keyboard.press('Escape');
  assert.equal(await h.page.locator('.picker-popup').count(), 0);
  assert.equal(await trigger.evaluate((e) => e === document.activeElement), true, 'Escape gives the focus back');
  await h.page.keyboard.press('ArrowUp');
  await h.page.keyboard.press('Tab');
  assert.equal(await h.page.locator('.picker-popup').count(), 0, 'Tab closes');
  await trigger.click();
  await h.page.mouse.click(5, 300);
  assert.equal(await h.page.locator('.picker-popup').count(), 0, 'a press outside closes');
  // The list closes when the picker is locked under it.
  await trigger.click();
  await h.rule('vpn_connection_state', { ok: status('reconnecting') });
  await h.advance(1000);
  assert.equal(await h.page.locator('.picker-popup').count(), 0, 'locked while reconnecting');
  await h.rule('vpn_connection_state', { ok: reply });
  await h.advance(1000);
  // Search narrows, "de" is the code of exactly the German locations, Enter chooses.
  await trigger.click();
  await search.fill('de');
  assert.deepEqual(await h.page.locator('.picker-option .picker-main').allInnerTexts(), ['Germany · Frankfurt', 'Germany · Berlin']);
  await search.fill('zzz');
  await h.page.getByText('No locations match your search.').waitFor();
  await search.fill('tok');
  await h.rule('vpn_connection_state', { ok: status('switching', { current_location: id('tokyo') }) });
  await h.page.keyboard.press('Enter');
  await h.flush();
  assert.deepEqual((await h.calls('vpn_connect')).map((c) => c.args.locationId), [id('tokyo')]);
  assert.equal(await trigger.isDisabled(), true, 'the picker is locked while switching');
  await h.close();
});

test('Picker.ListOpensBelowTheTriggerAndStaysInsideTheWindow', async () => {
  const cases = [
    // [window, where the list must open]
    [{ width: 1280, height: 860 }, 'below'],
    // Too low a window for either side: the list is held 12 px from the top.
    [{ width: 900, height: 560 }, 'top'],
  ];
  for (const [win, side] of cases) {
    const h = await openPage(env, signedIn({}, { viewport: win }));
    const trigger = h.page.locator('.picker-trigger');
    await trigger.click();
    const box = await h.page.locator('.picker-popup').boundingBox();
    const t = await trigger.boundingBox();
    if (side === 'below') assert.ok(Math.abs(box.y - (t.y + t.height + 8)) < 1, `${box.y} right under the trigger`);
    else assert.ok(Math.abs(box.y - 12) < 1 && box.y + box.height <= win.height, `${box.y}+${box.height} at the top`);
    assert.ok(box.x >= 12 && box.x + box.width <= win.width - 12 + 0.5, 'inside the window');
    assert.ok(box.width >= 320 && box.height <= 360);
    await h.shot(`picker-placement-${side}`);
    await h.close();
  }
});

test('Scan.FindFastestProgressCompleteStoresAndRanks', async () => {
  const h = await openPage(env, signedIn({ vpn_fastest_start: { defer: true } }));
  await nav(h, 'Locations');
  await h.page.getByText('Tests up to eight distinct cities, starting near your selected location. No device location permission.').waitFor();
  await h.page.getByRole('button', { name: 'Find Fastest' }).click();
  await h.page.getByText('Testing 1 of 8 locations…').waitFor();
  await h.page.getByText('Preparing nearby candidates').waitFor();
  const [start] = await h.parked('vpn_fastest_start');
  const sent = (await h.calls('vpn_fastest_start'))[0].args.locationIds;
  assert.equal(sent.length, 8, 'ten locations, eight sent');
  assert.equal(sent[0], id('zurich'), 'the selected location first');
  assert.deepEqual(sent.slice(1, 3).sort(), [id('frankfurt'), id('vienna')].sort(), 'then the nearest');
  // While the start waits, the state poll does not run.
  const polls = (await h.calls('vpn_fastest_state')).length;
  await h.advance(2100);
  assert.equal((await h.calls('vpn_fastest_state')).length, polls);
  await h.settle(start.index, { ok: scanReply({ total: 8 }) });
  await h.rule('vpn_fastest_state', { ok: scanReply({ completed: 2, current_location: id('paris') }) });
  await h.advance(700);
  await h.page.getByText('Testing 3 of 8 locations…').waitFor();
  await h.page.getByText('France · Paris').first().waitFor();
  await h.page.getByRole('button', { name: 'Cancel' }).waitFor();
  await h.shot('locations-scan-testing');
  assert.equal(await h.page.evaluate(() => localStorage.getItem('vuvo-fastest-real-v1')), null, 'nothing stored before complete');
  const measurements = [measurement('paris', 31.6), measurement('zurich', 12.2), measurement('frankfurt', 18),
    measurement('tokyo', null, { reachable: false, successful_samples: 0, reason: 'timeout' })];
  await h.rule('vpn_fastest_state', { ok: scanReply({ status: 'complete', completed: 4, total: 4, measurements }) });
  await h.advance(700);
  await h.page.getByRole('heading', { name: 'Fastest measured' }).waitFor();
  const rows = await h.page.locator('.scan-results li').evaluateAll((ls) => ls.map((l) => l.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(rows, [
    'Switzerland · Zurich Best response · Measured 2 min ago 12 ms Connect',
    'Germany · Frankfurt Measured 2 min ago 18 ms Connect',
    'France · Paris Measured 2 min ago 32 ms Connect',
  ]);
  await h.page.getByText('1 candidate unavailable; excluded from ranking.').waitFor();
  assert.deepEqual(JSON.parse(await h.page.evaluate(() => localStorage.getItem('vuvo-fastest-real-v1'))), measurements);
  await h.shot('locations-scan-complete');
  // The panel's clock moves the "min ago" text.
  await h.advance(60_000);
  await h.page.getByText('Measured 3 min ago').first().waitFor();
  await h.page.getByRole('button', { name: 'Connect to Germany Frankfurt' }).click();
  await h.page.getByRole('heading', { name: 'A clearer view of privacy.' }).waitFor();
  assert.deepEqual((await h.calls('vpn_connect')).map((c) => c.args.locationId), [id('frankfurt')]);
  await h.close();
});

test('Scan.StoredResultsShowAfterReloadUntilTheyAreTwentyMinutesOld', async () => {
  const stored = JSON.stringify([measurement('london', 22, { measured_at: sec - 300 })]);
  const h = await openPage(env, signedIn({}, { storage: { 'vuvo-fastest-real-v1': stored } }));
  await nav(h, 'Locations');
  await h.page.getByRole('heading', { name: 'Fastest measured' }).waitFor();
  await h.page.getByText('Measured 5 min ago').waitFor();
  await h.page.getByRole('button', { name: 'Retest' }).waitFor();
  await h.advance(15 * 60_000);
  await h.page.getByRole('heading', { name: 'Find your best response.' }).waitFor();
  await h.close();
});

test('Scan.RefusalsCancelAndGuardsShowTheirTexts', async () => {
  const h = await openPage(env, signedIn({ vpn_fastest_start: { ok: { ok: false, error: 'test_cooldown', fastest: null } } }));
  await nav(h, 'Locations');
  await h.page.getByRole('button', { name: 'Find Fastest' }).click();
  await h.page.getByText('Wait one minute between scans, then Retest.').waitFor();
  await h.page.getByRole('button', { name: 'Find Fastest' }).waitFor();
  await h.shot('locations-scan-cooldown');
  await h.rule('vpn_fastest_start', { ok: { ok: false, error: 'connected', fastest: null } });
  await h.page.getByRole('button', { name: 'Find Fastest' }).click();
  await h.page.getByText('Disconnect first, then try again.').waitFor();
  await h.rule('vpn_fastest_start', { err: { kind: 'service_unavailable' } });
  await h.page.getByRole('button', { name: 'Find Fastest' }).click();
  await h.page.getByText('Could not start the test. Check your session and service.').waitFor();
  await h.rule('vpn_fastest_start', { ok: scanReply({}) });
  await h.rule('vpn_fastest_state', { ok: scanReply({}) });
  await h.page.getByRole('button', { name: 'Find Fastest' }).click();
  await h.rule('vpn_fastest_cancel', { err: { kind: 'service_unavailable' } });
  await h.page.getByRole('button', { name: 'Cancel' }).click();
  await h.page.getByText('Test canceled. No connection was changed.').waitFor();
  await h.page.getByText('Could not confirm cancellation.').waitFor();
  // A poll that answers with the same scan as before is not taken again.
  await h.advance(1400);
  await h.page.getByText('Test canceled. No connection was changed.').waitFor();
  await h.rule('vpn_fastest_state', { ok: scanReply({ status: 'failed', error: 'gateway' }) });
  await h.advance(700);
  await h.page.getByText('The gateway could not complete this scan. Check your session and try later.').waitFor();
  await h.rule('vpn_fastest_state', { err: { kind: 'service_unavailable' } });
  await h.advance(700);
  await h.page.getByText('The VPN service is unavailable.', { exact: true }).waitFor();
  // Not disconnected: the scan is offered no more.
  await h.rule('vpn_fastest_state', { ok: idleScan });
  await h.rule('vpn_connection_state', { ok: status('protected') });
  await h.advance(1000);
  await h.page.getByText('Disconnect to test locations. Your current VPN stays unchanged.').waitFor();
  assert.equal(await h.page.getByRole('button', { name: 'Find Fastest' }).isDisabled(), true);
  await h.shot('locations-protected');
  await h.close();
});

