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
  'VPN traffic is not currently verified as protected.', 'Connection mode', 'VPN IP', '—', 'Original IP', 'Hidden for verified IPv4',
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
  'Could not start the test. Check your session and service.', 'Could not confirm cancellation.', ' · ', 'Select a location',
  'Search country, city or code', 'Search ', 'Already selected for the other location', 'No locations match your search.',
  'No eligible locations available.', 'AVAILABLE', ' LOCATIONS', 'RESPONSIVENESS / ', 'ON DEMAND', 'Fastest measured',
  'Find your best response.', 'Cancel', 'Retest',
  'Two short TCP setup probes per location. An endpoint-response estimate, not bandwidth or a guarantee of VPN speed.',
  'Disconnect to test locations. Your current VPN stays unchanged.', 'Testing ', ' of ', ' locations…', 'Preparing nearby candidates',
  'Test canceled. No connection was changed.', 'The gateway could not complete this scan. Check your session and try later.',
  'No responsive location found', 'Measurements have expired. Retest for current results.', ' Best response · ', 'Measured ', ' min ago',
  ' ms', 'Connect to ', ' candidate', ' unavailable; excluded from ranking.',
  'Tests up to eight distinct cities, starting near your selected location. No device location permission.', 'Search country or city',
  'FAVORITES', 'ALL LOCATIONS', 'No locations match “', '”.', 'Selected', 'LOCATION ', 'SELECTION',
  'A selected location becomes the focus of your connection view. The map is illustrative.', 'Loaded from VUVO',
];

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
