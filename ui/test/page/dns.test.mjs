import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status, categories, filterState } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const open = async (extra = {}) => {
  const h = await openPage(env, { rules: signedInRules(session(), extra) });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
  await h.flush();
  return h;
};
const status_line = (h) => h.page.locator('.dns > .status-line');

test('Dns.CustomAddressesAreCheckedBeforeSavingAndAnEmptySecondaryIsSentAsNull', async () => {
  const h = await open({ vpn_dns_save: { ok: status('disconnected') } });
  await h.page.getByText('Uses VUVO\'s privacy-focused DNS resolver through the VPN.').waitFor();
  await h.page.getByRole('radio', { name: 'Custom DNS' }).check();
  const primary = h.page.getByPlaceholder('IPv4 address');
  const secondary = h.page.getByPlaceholder('Optional');
  assert.equal(await primary.getAttribute('maxlength'), '15');
  const save = h.page.getByRole('button', { name: 'Save DNS' });
  // [primary, secondary, status]
  const table = [
    ['', '', 'Primary DNS is required.'],
    ['192.168.1.1', '', 'Enter a valid public IPv4 DNS address.'],
    ['01.2.3.4', '', 'Enter a valid public IPv4 DNS address.'],
    ['9.9.9.9', '10.0.0.1', 'Enter a valid public IPv4 DNS address.'],
    ['9.9.9.9', '9.9.9.9', 'Use a different secondary DNS address or leave it empty.'],
  ];
  for (const [p, s, text] of table) {
    await primary.fill(p);
    await secondary.fill(s);
    await save.click();
    await h.flush();
    assert.equal(await status_line(h).innerText(), text, `${p} / ${s}`);
  }
  assert.equal((await h.calls('vpn_dns_save')).length, 0, 'nothing invalid is sent');
  await h.page.locator('section.dns').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-dns-custom-invalid');
  await secondary.fill('');
  await save.click();
  await h.flush();
  assert.deepEqual((await h.calls('vpn_dns_save'))[0].args, { configuration: { mode: 'custom', custom: { primary: '9.9.9.9', secondary: null } } });
  assert.equal(await status_line(h).innerText(), 'Saved. Applies when the next VPN tunnel is established.');
  await h.rule('vpn_dns_save', { ok: { ...status('disconnected'), ok: false, error: 'disconnect_required' } });
  await save.click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'Disconnect to change DNS, then reconnect to apply it.');
  await h.rule('vpn_dns_save', { err: { kind: 'storage' } });
  await save.click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'Could not save DNS preferences.');
  // Test while not protected checks the format only.
  await h.page.getByRole('button', { name: 'Test DNS' }).click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'Format valid. Connect to run a protected DNS test.');
  assert.equal((await h.calls('vpn_dns_test')).length, 0);
  await h.close();
});

test('Dns.WhileProtectedSavingIsRefusedWithoutACallAndTheTestRuns', async () => {
  const h = await open({ vpn_connection_state: { ok: status('protected') }, vpn_dns_test: { ok: status('protected') } });
  await h.page.getByText('Protected', { exact: true }).waitFor();
  assert.equal(await h.page.getByRole('button', { name: 'Save DNS' }).isDisabled(), true);
  assert.equal(await h.page.getByRole('radio', { name: 'Custom DNS' }).isDisabled(), true);
  await h.page.locator('.dns > .note').getByText('Disconnect to change DNS, then reconnect to apply it.').waitFor();
  await h.page.getByRole('button', { name: 'Save DNS' }).dispatchEvent('click');
  await h.flush();
  assert.equal((await h.calls('vpn_dns_save')).length, 0);
  await h.page.getByRole('button', { name: 'Test DNS' }).click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'Protected DNS verification started. See the measured status below.');
  await h.rule('vpn_dns_test', { ok: { ...status('protected'), ok: false, error: 'protected_connection_required' } });
  await h.page.getByRole('button', { name: 'Test DNS' }).click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'A protected connection is required.');
  await h.rule('vpn_dns_test', { err: { kind: 'service_unavailable' } });
  await h.page.getByRole('button', { name: 'Test DNS' }).click();
  await h.flush();
  assert.equal(await status_line(h).innerText(), 'Could not start protected DNS verification.');
  await h.page.locator('section.dns').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-dns-protected');
  await h.close();
});

test('Dns.UnreadablePreferencesStillShowTheSectionWithTheLoadFailure', async () => {
  const h = await open({ vpn_dns_preferences: { err: { kind: 'storage' } } });
  assert.equal(await status_line(h).innerText(), 'DNS preferences could not be loaded. Reopen Settings before connecting.');
  assert.equal(await h.page.getByRole('radio', { name: /VUVO DNS/ }).isChecked(), true);
  await h.close();
});

test('Filter.TwoTogglesWithin400msSendOneUpdateThatStaysPendingUntilTheRevisionAdvances', async () => {
  const h = await open();
  const ads = h.page.getByRole('switch', { name: 'Ads', exact: true });
  const malware = h.page.getByRole('switch', { name: 'Malware', exact: true });
  await ads.waitFor();
  assert.equal(await ads.getAttribute('aria-checked'), 'true', 'shown from the service state');
  await h.page.locator('.filter-head .badge', { hasText: 'Saved · Not active' }).waitFor();
  await h.page.getByText('Filtering is verified when the VPN is protected.').waitFor();
  await h.rule('vpn_filter_update', { ok: { ok: true } });
  await malware.click();
  await h.advance(200);
  await ads.click();
  await h.advance(399);
  assert.equal((await h.calls('vpn_filter_update')).length, 0, 'the debounce restarts with each change');
  await h.advance(1);
  const sent = await h.calls('vpn_filter_update');
  assert.deepEqual(sent.map((c) => c.args), [{ categories: categories('malware'), revision: 3 }]);
  await h.page.locator('.filter-head .badge', { hasText: 'Pending' }).waitFor();
  await h.page.getByText('Blocks known malicious domains. · Not applied').waitFor();
  await h.page.locator('.filter-panel').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-filter-pending');
  // A state whose revision has not passed the update's stays pending.
  await h.advance(3000);
  await h.page.locator('.filter-head .badge', { hasText: 'Pending' }).waitFor();
  assert.equal(await malware.getAttribute('aria-checked'), 'true');
  await h.rule('vpn_filter_state', { ok: filterState({ revision: 4, applied: categories('malware'), desired: categories('malware') }) });
  await h.advance(1000);
  await h.page.locator('.filter-head .badge', { hasText: 'Saved · Not active' }).waitFor();
  assert.equal(await h.page.getByText('· Not applied').count(), 0);
  assert.equal((await h.calls('vpn_filter_update')).length, 1);
  await h.close();
});

test('Filter.ConflictErrorAndRefusedUpdatesShowTheirMessagesAndRetry', async () => {
  const h = await open({ vpn_filter_update: { ok: { ok: false, error: 'filter_operation_busy' } } });
  const tracking = h.page.getByRole('switch', { name: 'Tracking', exact: true });
  await tracking.click();
  await h.advance(400);
  await h.page.getByText('Filter update could not start.').waitFor();
  await h.rule('vpn_filter_update', { err: { kind: 'transient' } });
  await h.page.getByRole('button', { name: 'Retry update' }).click();
  await h.flush();
  await h.page.getByText('Filter update failed. Previous applied settings remain.').waitFor();
  assert.deepEqual((await h.calls('vpn_filter_update')).map((c) => c.args.categories), [categories('ads', 'tracking'), categories('ads', 'tracking')]);
  // A profile changed elsewhere: the service applied other categories at a newer revision.
  await h.rule('vpn_filter_update', { ok: { ok: true } });
  await h.page.getByRole('button', { name: 'Retry update' }).click();
  await h.flush();
  await h.rule('vpn_filter_state', { ok: filterState({ revision: 4, applied: categories('gambling'), desired: categories('gambling') }) });
  await h.advance(1000);
  await h.page.getByText('Profile changed. Review the applied settings and retry.').waitFor();
  await h.rule('vpn_filter_update', { ok: { ok: true } });
  await h.page.getByRole('button', { name: 'Retry update' }).click();
  await h.flush();
  await h.rule('vpn_filter_state', { ok: filterState({ status: 'error', revision: 5, error: '<img src=x>profile_write_failed' }) });
  await h.advance(1000);
  await h.page.getByText('Filter update failed. Review the applied settings and retry.').waitFor();
  await h.page.locator('.filter-head .badge', { hasText: 'Update failed' }).waitFor();
  await h.rule('vpn_filter_state', { err: { kind: 'transient' } });
  await h.advance(1000);
  await h.page.getByText('Filtering service unavailable.').waitFor();
  await h.page.locator('.filter-panel').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-filter-error');
  await h.close();
});

test('Filter.CustomDnsStopsPollingAndShowsThePanelUnavailableAndTheServiceErrorIsText', async () => {
  const h = await open({ vpn_filter_state: { ok: filterState({ status: 'error', error: '<b>resolver</b>', profile_id: null }) },
    vpn_filter_load: { ok: { ok: false, error: 'protected_path_required' } } });
  await h.page.getByText('<b>resolver</b>').waitFor();
  assert.equal(await h.page.locator('.filter-panel b').count(), 0);
  // Without a profile the retry loads it.
  await h.page.getByRole('button', { name: 'Retry profile load' }).click();
  await h.flush();
  await h.page.getByText('Filtering profile unavailable. Retry.').waitFor();
  assert.equal((await h.calls('vpn_filter_load')).length, 2);
  await h.page.getByRole('radio', { name: 'Custom DNS' }).check();
  await h.flush();
  const polls = (await h.calls('vpn_filter_state')).length;
  await h.advance(3000);
  assert.equal((await h.calls('vpn_filter_state')).length, polls, 'no poll with custom DNS');
  await h.page.locator('.filter-head .badge', { hasText: 'Unavailable' }).waitFor();
  await h.page.getByText('VUVO DNS filters are unavailable while using Custom DNS.').waitFor();
  assert.equal(await h.page.getByRole('switch', { name: 'Ads', exact: true }).isDisabled(), true);
  assert.equal(await h.page.getByRole('button', { name: /Retry/ }).count(), 0);
  await h.page.locator('.filter-panel').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('settings-filter-custom');
  // Back to VUVO DNS: the profile is loaded again and the poll resumes.
  await h.page.getByRole('radio', { name: /VUVO DNS/ }).check();
  await h.advance(1000);
  assert.equal((await h.calls('vpn_filter_load')).length, 3);
  assert.ok((await h.calls('vpn_filter_state')).length >= polls + 2);
  // Leaving the page stops the poll.
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Overview' }).click();
  const left = (await h.calls('vpn_filter_state')).length;
  await h.advance(3000);
  assert.equal((await h.calls('vpn_filter_state')).length, left);
  await h.close();
});

test('Filter.AChangeMadeWhileAnUpdateIsOnItsWayIsSentOnceItSettles', async () => {
  const h = await open({ vpn_filter_update: { ok: { ok: true } } });
  const tracking = h.page.getByRole('switch', { name: 'Tracking', exact: true });
  const gambling = h.page.getByRole('switch', { name: 'Gambling', exact: true });
  await tracking.click();
  await h.advance(400);
  await gambling.click();
  await h.advance(400);
  assert.equal((await h.calls('vpn_filter_update')).length, 1, 'not sent while the first is pending');
  await h.rule('vpn_filter_state', { ok: filterState({ revision: 4, applied: categories('ads', 'tracking'), desired: categories('ads', 'tracking') }) });
  await h.advance(1000);
  assert.equal(await gambling.getAttribute('aria-checked'), 'true', 'the newer change stays shown');
  await h.advance(400);
  assert.deepEqual((await h.calls('vpn_filter_update')).map((c) => c.args),
    [{ categories: categories('ads', 'tracking'), revision: 3 }, { categories: categories('ads', 'tracking', 'gambling'), revision: 4 }]);
  await h.close();
});
