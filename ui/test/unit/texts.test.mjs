// Every text the page shows is the system's own wording; this list is checked against the built
// script so that a changed or dropped word fails here rather than on a user's screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = process.env.VUVO_UI_DIST ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

const TEXTS = [
  // frame
  'VUVO ', 'VPN', 'Minimize window', 'Maximize or restore window', 'Close window', 'YOUR PRIVATE SPACE', 'Control, without complexity.',
  'A clear view of your connection and protection.', 'Overview', 'Locations', 'Settings', 'Account', 'About & help', 'SPACE TO BREATHE',
  'VPN account', 'Back to sign in', 'SETTINGS', 'Dismiss message', 'VUVO / WINDOWS / ', 'DESKTOP',
  'OVERVIEW / WINDOWS', 'A clearer view of privacy.', 'Your connection, location and protection state — presented without guesswork.',
  'EXPLORE / LOCATIONS', 'Choose your place.', 'Search available VPN locations. The map is illustrative.', 'PREFERENCES / SETTINGS',
  'Make it yours.', 'Manage how VUVO starts, connects and protects your internet.', 'IDENTITY / ACCOUNT', 'Your account, simply.',
  'Account information supplied by VUVO.', 'PRODUCT / ABOUT', 'Built with purpose.',
  'A Windows interface designed for clear protection status and considered control.', 'Updating · Internet blocked',
  'Update recovery required', 'Internet protection remains active.', 'Protection has not been confirmed. Repair the service before continuing.',
  ' If the update cannot finish, repair with the verified VUVO installer.', 'Disable protection and restore normal internet',
  'Disable protection and restore normal internet? Applications may expose your real IP.', 'Protection remains active. Service repair is required.',
  'OpenVPN UDP', 'OpenVPN TCP', 'WireGuard', 'Automatic',
  // sign-in and account
  'Invalid ROZI VIR Key. Check the key in Your VPNs.', 'VPN subscription expired. Renew your VPN subscription before signing in.',
  'VPN account unavailable. Contact VUVO support for help with this account.', 'Too many attempts. Wait a moment before trying again.',
  'ROZI VIR is temporarily unavailable. Try again later.', 'Unable to reach VUVO. Try again later.', 'Retry session restore',
  'Could not restore your session. Check your connection and restart ROZI VIR.',
  'Could not read Windows preferences. No automatic settings change was made.', 'Enter your ROZI VIR Key.',
  'Your session ended. Protection may still be active. Disconnect before signing in again.',
  'Signed out locally. Server revocation could not be confirmed.',
  'Could not safely disconnect and sign out. Check the VPN service, then try again.', 'Unavailable', 'Expired on', 'Valid until', 'ROZI VIR',
  'A MORE INTENTIONAL CONNECTION', 'Privacy starts with clarity.', 'A premium desktop experience for ROZI VIR.', 'WELCOME TO ROZI VIR',
  'Session temporarily unavailable.', 'Your session expired.', 'A private space awaits.',
  'Your saved session remains on this device. Check your network and try again.', 'Sign in with your ROZI VIR Key.', 'ROZI VIR Key',
  'VUVO-…', 'Show ROZI VIR Key', 'Hide ROZI VIR Key', 'Copy your ROZI VIR Key from Your VPNs in VUVO. Enter it once on this device.',
  'Unable to sign in.', 'Activate ROZI VIR', 'Activating…', "Don't have a VPN account? ", 'Get ROZI VIR', 'Could not open the external browser.',
  'VPN ACCOUNT', 'Your VPN account is ready to use with supported Windows features.', 'Account status', 'Expiry', 'Visit VUVO', 'Sign out',
  // overview
  'NOT CONNECTED', 'Ready when you are.', 'INTERNET BLOCKED', 'Waiting for VPN.', 'PREPARING', 'Preparing your connection.', 'VERIFYING',
  'Checking your connection.', 'PROTECTED', 'MULTI-HOP PROTECTED', 'A calmer connection.', 'RECONNECTING', 'Restoring protection.',
  'SWITCHING LOCATION', 'Moving with care.', 'DISCONNECTING', 'Closing the tunnel.', 'PROTECTION ISSUE', 'Protection needs attention.',
  'BACKEND UNAVAILABLE', 'Connection unavailable.', 'The VPN service is unavailable. Your connection is not protected.',
  'Your VPN connection has been verified.',
  'Maximum Leak Protection keeps ordinary internet blocked until you connect or explicitly turn it off.', 'Choose a location, then connect.',
  'Connection status is being checked. Protection is not confirmed yet.',
  'Could not load the current VUVO connection settings. Please try connecting again.',
  'This connection method is temporarily unavailable. Choose another method explicitly.', 'Multi-Hop is temporarily unavailable.',
  'This Multi-Hop connection requires a newer VUVO app.',
  'This UDP port is not available for your account. Choose an advertised port or Default.', 'Your session expired. Please sign in again.',
  'The VPN connection could not be verified. Protection is not confirmed.', 'The VPN service could not complete the connection.',
  'Could not retry rotation safely.', 'Location selected, but could not save it for the next start.', 'ENTRY', 'Entry unavailable',
  'Exit location', 'Selected location', 'Disconnect', 'Disconnecting…', 'Retry', 'Connect', 'Disconnect VPN',
  'Tunnel, guard and VPN IPv4 egress verified. Dual-stack testing is pending.', 'Internet access is blocked to prevent unprotected traffic.',
  'VPN traffic is not currently verified as protected.', 'Connection mode', 'VPN IP', 'Original IP', 'Hidden for verified IPv4',
  'Not protected', 'Connected since', 'Protection details', 'See verified and pending protection signals.',
  'Internet access is blocked while protection is being checked.',
  'These signals come from the VPN service. Full dual-stack validation is still pending.', 'Multi-Hop', 'Active', 'Not verified',
  'Entry tunnel', 'OpenVPN UDP · verified', 'Exit tunnel', 'Unknown', ' · verified', 'Exit transport', 'Entry route enforced', 'VPN tunnel',
  'Not active', 'IPv4', 'VPN egress verified', 'IPv6', 'Physical IPv6 blocked', 'DNS', 'Custom · ', ' · Protected', 'VUVO DNS · Protected',
  'VUVO DNS · ', 'Inactive', 'Content filtering', 'Unavailable / Not active', 'Off', 'Runtime protection', 'Network path available',
  'Tunnel encryption', 'WireGuard handshake verified', 'OpenVPN TLS / egress verified', 'Internet route', 'Tunnel egress verified',
  'Original IP exposure', 'Hidden for verified IPv4 egress', 'Windows kill switch', 'VUVO guard active', 'Tunnel protocol', 'Backend health',
  'Verified', 'Verification', 'Fresh at ', 'Ads', 'Tracking', 'Malware', 'Gambling', 'Adult Content', 'Social Media', 'Built to be honest.',
  'Service measurements control Protected. Dual-stack and transition acceptance tests remain pending.', 'CONNECTION', 'Auto-reconnect',
  'Automatic recovery on', 'Manual recovery', 'PRIVACY', 'VPN rotation', ' until next location', 'Stopped · Retry required',
  'Paused until Protected', 'Off · configure in Settings', 'AVAILABLE LOCATIONS', ' ILLUSTRATIVE ROUTES',
  'Illustrative map of available locations, with ', ' selected; lines do not represent the actual network route',
  // locations, picker and scan
  'Find Fastest', 'The VPN service is unavailable.', 'Wait one minute between scans, then Retest.', 'Disconnect first, then try again.',
  'Could not start the test. Check your session and service.', 'Could not confirm cancellation.', 'Select a location',
  'Search country, city or code', 'Search ', 'Already selected for the other location', 'No locations match your search.',
  'No eligible locations available.', 'AVAILABLE', ' LOCATIONS', 'RESPONSIVENESS / ', 'ON DEMAND', 'Fastest measured',
  'Find your best response.', 'Cancel', 'Retest',
  'Two short TCP setup probes per location. An endpoint-response estimate, not bandwidth or a guarantee of VPN speed.',
  'Disconnect to test locations. Your current VPN stays unchanged.', 'Testing ', ' of ', ' locations…', 'Preparing nearby candidates',
  'Test canceled. No connection was changed.', 'The gateway could not complete this scan. Check your session and try later.',
  'No responsive location found', 'Measurements have expired. Retest for current results.', ' Best response · ', 'Measured ', ' min ago',
  ' ms', 'Connect to ', ' candidate', ' unavailable; excluded from ranking.',
  'Tests up to eight distinct cities, starting near your selected location. No device location permission.', 'Search country or city',
  'FAVORITES', 'ALL LOCATIONS', 'No locations match “', 'Selected', 'LOCATION ', 'SELECTION',
  'A selected location becomes the focus of your connection view. The map is illustrative.', 'Loaded from VUVO',
  // settings, DNS and content filtering, download comparison, about and updates
  'VPN service unavailable. Settings are not confirmed.', 'Startup is disabled in Windows Task Manager.',
  'Rotation requires 2–10 different locations and a supported interval.', 'Could not update service rotation settings.',
  'Disable Maximum Leak Protection and allow normal internet when the VPN is disconnected? Other active protection remains.',
  'Startup is disabled in Windows Task Manager. Enable it there if desired.', 'Startup requires the installed VUVO app.',
  'Choose an advertised UDP port or Default.', 'Could not apply the setting. Requested and active state may differ.',
  'Multi-Hop requires Automatic, default port and distinct entry and exit.', 'Wait for the current operation to finish.',
  'Multi-Hop disabled for the next connection.', 'Multi-Hop enabled for the next connection. Locations selects the exit.',
  'The Multi-Hop service is unavailable.', 'TWO VPN LOCATIONS', 'Route your connection through two VPN locations.',
  'Same country is allowed; entry and exit must differ.', 'Multi-Hop entry', 'Exit', 'Enable Multi Hop', 'Disable Multi Hop',
  'Use Automatic with the default port. Multi-Hop uses Automatic with the default port.', '01 / GENERAL', 'Everyday behavior',
  'Applying setting…', 'Launch on startup', 'Start VUVO when you sign in to Windows. This does not connect the VPN.', 'Auto-connect',
  'Connect once at a new VUVO start, with a valid session and your saved location.', 'Auto-reconnect',
  'Restore a wanted connection after interruption. Turning this off keeps protection active.', '02 / CONNECTION', 'Connection preferences',
  'Connection mode', 'Uses VUVO’s recommended connection method automatically. Applies to the next connection.', 'Automatic — Recommended',
  ' — temporarily unavailable',
  'WireGuard on multiple devices can conflict when the same VPN Key uses the same VPN server at the same time. For multiple simultaneous devices, Automatic is recommended.',
  'Explicit UDP port', 'Optional advertised port for OpenVPN UDP. Default uses the normal OpenVPN UDP port.', 'Default',
  '03 / PRIVACY & SECURITY', 'Protection controls', 'Maximum Leak Protection',
  'Keep normal internet blocked even without a VPN tunnel. Turn this off explicitly to restore normal internet.', 'Disconnect ROZI VIR',
  'Stop the VUVO connection and release its connection guard. Turn Maximum Leak Protection off above if you want normal internet without VUVO.',
  'Disconnect VUVO',
  'VUVO only removes its own connection protection. If another VPN is also blocking traffic, change its protection settings in that app. An active VUVO update guard remains protected.',
  'Kill switch', 'Blocks traffic outside the VPN during connection changes and failures.', 'GUARD ACTIVE', 'NOT ACTIVE', 'UNKNOWN',
  'DNS protection', 'Tunnel resolver match from the last service verification.', 'MATCHED', 'NOT VERIFIED', '04 / ROTATION',
  'Change locations automatically', 'VPN Rotation', 'Service-owned location changes; each target requires fresh verification.', 'Interval',
  'Countdown starts after verified protection and pauses during recovery.', 'Rotation interval', ' minutes', 'Selected locations',
  'Choose 2–10 locations for rotation. ', ' selected.',
  'Local settings and network recovery work without signing in. Sign in to configure locations, Multi-Hop, DNS and rotation.',
  'DESIGNED FOR CLARITY', 'Know what is real.',
  'Protection settings are confirmed by the VUVO service. Review any warning before connecting.', 'VPN backend', 'Service ready',
  'Service unavailable', 'System protection', 'Guard active', 'Preferences', 'Service-confirmed settings', 'VUVO RESOURCES',
  'Privacy Policy', 'Open Source Notices', 'Disconnect first and complete any protected recovery before testing.',
  'Your VUVO session must be restored before testing.', 'Wait five minutes before another comparison.',
  'The authorization service could not be reached.', 'Download comparison authorization is not available.',
  'Disconnect first and complete any protected recovery.', 'Could not start the comparison. Check your session and service.',
  'Cancellation could not be confirmed. Do not start another test.', 'MEASURED DOWNLOAD', 'Download comparison', 'Test 2 locations',
  'Only test traffic uses these VPN connections. Other apps are not protected by this comparison.',
  'One download stream per location. Up to 256 MiB payload per comparison, plus protocol overhead. Results can vary and do not predict OpenVPN or Multi-Hop throughput.',
  'Location ',
  'Disconnect and resolve recovery before testing. If Maximum Leak Protection is on, explicitly turn it off first. This test cannot remove protection.',
  'Internal measurement service is unavailable.', 'Preparing candidate', 'Connecting test tunnel',
  'Preparing download · waiting for stream admission', 'Measuring download', 'Cleaning up', 'Comparison finished',
  'Cancelled — partial results are incomplete', 'Interrupted — network changed or authorization unavailable',
  'Similar measured results across two comparisons.', 'Fastest measured across these two comparisons: ', 'selected location',
  'Results vary; no clear ranking.', 'A single comparison does not establish a long-term winner.', 'Failed — no speed result (',
  ' MB/s · ', ' Mbit/s', ' measured bytes / ', ' s · ', ' received bytes', 'Incomplete / stale', 'Short / data-limited sample',
  'Valid sample', ' s ago', 'About & help', 'Check for updates', 'Update check failed. Please try again.', 'Download and verify',
  'Install update', 'Retry installation', 'Retry update', 'ROZI VIR app icon', 'Private. Secure. Connected.',
  'Windows desktop. VPN connection requires the ROZI VIR Service.', 'Version', 'Windows desktop', '0.1.0', 'Platform', 'Windows 11',
  'Privileged service', 'Ready', 'UPDATES', 'Secure updates. Windows asks for permission before installation.',
  'Checking signed update metadata…', 'Up to date · ', 'No compatible release available.', 'Version ', ' is available', ' · mandatory',
  'This version is below the minimum supported release.', 'Downloading signed target…', 'Download in progress',
  'Verifying signed target…', 'Verified version ',
  ' is ready to install. VUVO will preserve existing internet protection during installation and restart.',
  'Verified download cannot be installed: ', 'Reconnecting securely. Internet remains blocked until VPN protection is verified.',
  'Waiting for Windows elevation permission…', 'Installer started. VUVO will close and restart after installation.',
  'Installation cancelled. Your current installation remains available.',
  'Installation is unconfirmed. Internet remains blocked when prior protection requires it. Repair using the verified VUVO installer.',
  'Updated version is running. The ROZI VIR service is ready.', 'Update check failed.', 'VUVO DNS',
  'Blocks known advertising domains.', 'Blocks known tracking and telemetry domains.', 'Blocks known malicious domains.',
  'Blocks known gambling domains.', 'Blocks known adult-content domains.', 'Blocks known social-media domains.',
  '^(0|[1-9]\\d{0,2})(\\.(0|[1-9]\\d{0,2})){3}$', 'Primary DNS is required.', 'Enter a valid public IPv4 DNS address.',
  'Use a different secondary DNS address or leave it empty.', 'DNS preferences could not be loaded. Reopen Settings before connecting.',
  'internetBlocked', 'Disconnect to change DNS, then reconnect to apply it.', 'Saved. Applies when the next VPN tunnel is established.',
  'Could not save DNS preferences.', 'Format valid. Connect to run a protected DNS test.',
  'Protected DNS verification started. See the measured status below.', 'A protected connection is required.',
  'Could not start protected DNS verification.', 'Connect to load and verify the filtering profile.',
  'Filter update failed. Review the applied settings and retry.', 'Profile changed. Review the applied settings and retry.',
  'Filtering service unavailable.', 'Filter update could not start.', 'Filter update failed. Previous applied settings remain.',
  'Protect how domain names are resolved.', 'VUVO DNS ', 'Recommended', 'Custom DNS', 'Primary DNS', 'IPv4 address', 'Secondary DNS',
  'Optional', 'Uses VUVO\'s privacy-focused DNS resolver through the VPN.', 'Custom DNS requests remain routed through the VPN.',
  'When you use a custom DNS provider, DNS queries are handled by that provider instead of VUVO DNS.', 'Save DNS', 'Test DNS', 'Protected',
  'Not verified', 'Pending', 'Update failed', 'Applied · Verified', 'Saved · Not active', 'Loading profile',
  'DNS filtering blocks known domains at the DNS level. It cannot remove every ad or tracker.',
  'VUVO DNS filters are unavailable while using Custom DNS.', ' · Not applied', 'Filtering is verified when the VPN is protected.',
  'Retry profile load', 'Filtering profile unavailable. Retry.',
];

// Presence in the bundle says something only of a text that minified code does not hold anyway: an
// entry needs a letter, or a digit and three characters. The joining pieces the page composes its
// texts with ('—', ' · ', ':', ' (', ')', '.', '”.', '/2') are checked where they are shown, in the
// page tests ("1:01 until next location", "Update check failed. Please try again. (check_failed)",
// "Version 0.3.0 is available.", "No locations match “<i>x</i>”.", "Measuring download · 1/2", the
// figures' "—").
const meaningful = (t) => /\p{L}/u.test(t) || (/\d/.test(t) && t.length >= 3);

test('every entry of the inventory is a text that presence can tell of', () => {
  assert.deepEqual(TEXTS.filter((t) => !meaningful(t)), []);
});

test('every text of the page is in the built bundle as written', () => {
  const bundle = readFileSync(join(dist, 'app.js'), 'utf8');
  const missing = TEXTS.filter((t) => !bundle.includes(t));
  assert.deepEqual(missing, []);
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  for (const t of ['<html lang="en">', 'content="#060a0e"', '<title>ROZI VIR · Windows design preview</title>', '<div id="root"></div>']) {
    assert.ok(html.includes(t), t);
  }
});

test('the page code never inserts markup from a string', () => {
  const src = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');
  const files = readdirSync(src, { recursive: true }).filter((f) => f.endsWith('.js') && !f.startsWith('generated'));
  assert.ok(files.length > 10);
  const offending = files.filter((f) => /innerHTML|outerHTML|insertAdjacentHTML|document\.write|dangerouslySetInnerHTML|\beval\(|new Function/
    .test(readFileSync(join(src, f), 'utf8')));
  assert.deepEqual(offending, []);
});
