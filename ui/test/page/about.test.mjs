import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const open = async (extra = {}, more = {}) => {
  const h = await openPage(env, { rules: signedInRules(session(), extra), ...more });
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'About & help' }).click();
  await h.flush();
  return h;
};
const RESULT = { environment: 'production', product: 'ROZI VIR', update_available: true, current_version: '0.2.7', latest_version: '0.3.0',
  channel: 'stable', platform: 'windows', architecture: 'x86_64', target: 'rozi-vir-0.3.0.exe', mandatory: false, minimum_supported_version: null,
  below_minimum_supported_version: false, release_notes: { en: ['<script>alert(1)</script>Faster <b>connects</b>.', 'Fixes.'], de: ['Schneller.'] },
  download_path: null, verified_target: null };
const st = (phase, result = null, error = null, channel = 'stable') => ({ ok: { channel, phase, result, error } });
const section = (h) => h.page.locator('section.update-section');
const checkButton = (h) => section(h).getByRole('button', { name: 'Check for updates' });

test('About.VersionAndRowsAndTheSectionAppearOnlyOnceTheVersionAnswered', async () => {
  const h = await open({ update_current_version: { defer: true }, vpn_service_status: { ok: 'unavailable' },
    vpn_connection_state: { err: { kind: 'service_unavailable' } } });
  await h.page.getByRole('img', { name: 'ROZI VIR app icon' }).waitFor();
  await h.page.getByText('0.1.0 · Windows desktop').waitFor();
  assert.equal(await section(h).count(), 0, 'hidden until the version is known');
  assert.equal((await h.calls('update_get_state')).length, 0);
  assert.deepEqual(await h.page.locator('.fields dd').allInnerTexts(), ['0.1.0 · Windows desktop', 'Windows 11', 'Unavailable', 'Unavailable']);
  const [parked] = await h.parked('update_current_version');
  await h.settle(parked.index, { ok: '0.2.7' });
  await h.page.getByText('0.2.7 · Windows desktop').waitFor();
  await section(h).getByText('Secure updates. Windows asks for permission before installation.').waitFor();
  // The state poll: at once and every 350 ms while the page is shown.
  await h.advance(700);
  assert.equal((await h.calls('update_get_state')).length, 3);
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Overview' }).click();
  const n = (await h.calls('update_get_state')).length;
  await h.advance(2000);
  assert.equal((await h.calls('update_get_state')).length, n);
  // The links go through the URL opener; a refusal gives the notice.
  await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'About & help' }).click();
  await h.rule('open_url', { err: 'not a maker page' });
  await h.page.getByRole('button', { name: 'Privacy Policy' }).click();
  await h.flush();
  await h.page.getByText('Could not open the external browser.').waitFor();
  assert.deepEqual((await h.calls('open_url')).map((c) => c.args), ['https://vuvo.example/privacy']);
  await h.close();
});

test('About.AFailedVersionReadKeepsTheSectionHidden', async () => {
  const h2 = await open({ update_current_version: { err: { kind: 'transient' } } });
  await h2.page.getByText('0.1.0 · Windows desktop').waitFor();
  await h2.advance(1000);
  assert.equal(await section(h2).count(), 0, 'a failed version read keeps it hidden');
  assert.equal((await h2.calls('update_get_state')).length, 0);
  await h2.close();
});

test('About.CheckDownloadAndInstallFollowTheProgramsState', async () => {
  const h = await open({ update_check: { defer: true } });
  await checkButton(h).click();
  await h.flush();
  await section(h).getByText('Checking signed update metadata…').waitFor();
  assert.equal(await checkButton(h).isDisabled(), true, 'busy while checking');
  assert.deepEqual((await h.calls('update_check'))[0].args, { channel: 'stable' });
  const [parked] = await h.parked('update_check');
  await h.settle(parked.index, { ok: RESULT });
  await section(h).getByText('Version 0.3.0 is available.').waitFor();
  // Release notes with markup are shown as text.
  await section(h).getByText('<script>alert(1)</script>Faster <b>connects</b>.').waitFor();
  assert.equal(await section(h).locator('script, b').count(), 0);
  await h.page.locator('section.update-section').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('about-update-available');
  // A state of another channel is ignored.
  await h.rule('update_get_state', st('failure', null, { category: 'unsupported_update_channel', stage: 'configuration', retryable: false, message: 'This release uses the Stable update channel.' }, 'beta'));
  await h.advance(700);
  await section(h).getByText('Version 0.3.0 is available.').waitFor();
  await h.rule('update_download', { ok: RESULT });
  await h.rule('update_get_state', st('ready_to_install', RESULT));
  await section(h).getByRole('button', { name: 'Download and verify' }).click();
  await h.flush();
  assert.deepEqual((await h.calls('update_download'))[0].args, { channel: 'stable', expectedTarget: 'rozi-vir-0.3.0.exe' });
  await section(h).getByText('Verified version 0.3.0 is ready to install. VUVO will preserve existing internet protection during installation and restart.').waitFor();
  await h.page.locator('section.update-section').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('about-ready-to-install');
  // The elevation prompt declined: the rejection shows what the program reports afterwards.
  await h.rule('update_install', { err: { environment: 'production', error: { category: 'elevation_cancelled', stage: 'installer', retryable: true, message: 'x' } } });
  await h.rule('update_get_state', st('installation_cancelled', RESULT));
  await section(h).getByRole('button', { name: 'Install update' }).click();
  await h.flush();
  await section(h).getByText('Installation cancelled. Your current installation remains available.').waitFor();
  await section(h).getByRole('button', { name: 'Retry installation' }).waitFor();
  await h.rule('update_install', { ok: null });
  await h.rule('update_get_state', st('installing', RESULT));
  await section(h).getByRole('button', { name: 'Retry installation' }).click();
  await h.advance(350);
  await section(h).getByText('Installer started. VUVO will close and restart after installation.').waitFor();
  assert.equal(await checkButton(h).isDisabled(), true);
  await h.rule('update_get_state', st('download_progress'));
  await h.advance(350);
  await section(h).getByRole('progressbar', { name: 'Download in progress' }).waitFor();
  await h.page.locator('section.update-section').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('about-downloading');
  await h.close();
});

test('About.RejectedChecksAndFailedStatesShowTheirAlerts', async () => {
  const h = await open({ update_check: { err: 'bad argument: channel' } });
  await checkButton(h).click();
  await h.flush();
  await section(h).getByRole('alert').getByText('Update check failed. Please try again. (check_failed)').waitFor();
  // It stays while the program's state does not change.
  await h.advance(1050);
  await section(h).getByRole('alert').getByText('Update check failed. Please try again. (check_failed)').waitFor();
  await h.rule('update_check', { err: { environment: 'production', error: { category: 'invalid_signature', stage: 'metadata', retryable: false, message: 'Update metadata signature is invalid.' } } });
  await checkButton(h).click();
  await h.flush();
  await section(h).getByRole('alert').getByText('Update metadata signature is invalid. (invalid_signature)').waitFor();
  await h.page.locator('section.update-section').first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
  await h.shot('about-check-failed');
  await h.rule('update_get_state', st('installation_failed', RESULT, { category: 'installer_failed', stage: 'installer', retryable: true, message: '<img src=x onerror=alert(1)>Installer failed.' }));
  await h.advance(350);
  await section(h).getByRole('alert').getByText('<img src=x onerror=alert(1)>Installer failed.').waitFor();
  assert.equal(await section(h).locator('img').count(), 0);
  await section(h).getByRole('button', { name: 'Retry update' }).waitFor();
  await h.rule('update_get_state', st('up_to_date', { ...RESULT, update_available: false, target: null }));
  await h.advance(350);
  await section(h).getByText('Up to date · 0.2.7').waitFor();
  assert.equal(await checkButton(h).isDisabled(), false);
  await h.rule('update_get_state', st('download_only', RESULT, { category: 'installer_rejected', stage: 'installer', retryable: false, message: 'Installer type is not accepted.' }));
  await h.advance(350);
  await section(h).getByText('Verified download cannot be installed: Installer type is not accepted.').waitFor();
  await h.close();
});

test('About.GermanBrowserShowsTheGermanReleaseNotes', async () => {
  const h = await open({ update_get_state: st('update_available', { ...RESULT, mandatory: true, below_minimum_supported_version: true }) }, { locale: 'de-DE' });
  await section(h).getByText('Schneller.').waitFor();
  await section(h).getByText('Version 0.3.0 is available · mandatory.').waitFor();
  await section(h).getByText('This version is below the minimum supported release.').waitFor();
  await h.close();
});

// The fake shell takes only the addresses the desktop program's URL opener takes (both from
// ui/maker-pages.json), so every link of both pages must open without the failure notice.
test('MakerLinks.EveryLinkOfTheSettingsAndAboutPagesIsOneTheShellOpens', async () => {
  const h = await openPage(env, { rules: signedInRules(session()) });
  const opened = [];
  for (const pageName of ['Settings', 'About & help']) {
    await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: pageName }).click();
    for (const link of ['Visit VUVO', 'Privacy Policy', 'Open Source Notices']) {
      await h.page.locator('.maker-links').getByRole('button', { name: link }).click();
      await h.flush();
      assert.equal(await h.page.getByText('Could not open the external browser.').count(), 0, `${pageName}: ${link}`);
    }
    opened.push(...(await h.calls('open_url')).slice(opened.length).map((c) => c.args));
  }
  assert.equal(opened.length, 6);
  assert.equal(new Set(opened).size, 3, 'three distinct maker pages');
  await h.close();
});
