// DNS address rules and the content-filter outcome: no DOM.
import { isObject } from './util.js';

const DOTTED = /^(0|[1-9]\d{0,2})(\.(0|[1-9]\d{0,2})){3}$/;
// Networks that are never a public resolver: [first octets as a number, prefix length].
const EXCLUDED = [
  ['0.0.0.0', 8], ['10.0.0.0', 8], ['127.0.0.0', 8], ['169.254.0.0', 16], ['172.16.0.0', 12], ['192.168.0.0', 16],
  ['100.64.0.0', 10], ['192.0.0.0', 24], ['192.0.2.0', 24], ['198.18.0.0', 15], ['198.51.100.0', 24], ['203.0.113.0', 24],
  ['224.0.0.0', 3],
].map(([a, bits]) => [toNumber(a.split('.').map(Number)), bits]);

function toNumber(parts) {
  return ((parts[0] << 24) >>> 0) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
}

export function is_public_ipv4(text) {
  if (typeof text !== 'string' || !DOTTED.test(text)) return false;
  const parts = text.split('.').map(Number);
  if (parts.some((p) => p > 255)) return false;
  const n = toNumber(parts);
  return !EXCLUDED.some(([net, bits]) => (n >>> (32 - bits)) === (net >>> (32 - bits)));
}

export const DNS_TEXT = {
  primaryRequired: 'Primary DNS is required.',
  invalidAddress: 'Enter a valid public IPv4 DNS address.',
  sameSecondary: 'Use a different secondary DNS address or leave it empty.',
  loadFailed: 'DNS preferences could not be loaded. Reopen Settings before connecting.',
  disconnectFirst: 'Disconnect to change DNS, then reconnect to apply it.',
  saved: 'Saved. Applies when the next VPN tunnel is established.',
  saveFailed: 'Could not save DNS preferences.',
  formatValid: 'Format valid. Connect to run a protected DNS test.',
  testStarted: 'Protected DNS verification started. See the measured status below.',
  protectedRequired: 'A protected connection is required.',
  testFailed: 'Could not start protected DNS verification.',
};

// A configuration to send, or { error } with the text to show.
export function build_dns_configuration(mode, primary, secondary) {
  if (mode === 'vuvo') return { mode: 'vuvo', custom: null };
  const p = (primary ?? '').trim();
  const s = (secondary ?? '').trim();
  if (p === '') return { error: DNS_TEXT.primaryRequired };
  if (!is_public_ipv4(p) || (s !== '' && !is_public_ipv4(s))) return { error: DNS_TEXT.invalidAddress };
  if (s === p) return { error: DNS_TEXT.sameSecondary };
  return { mode: 'custom', custom: { primary: p, secondary: s === '' ? null : s } };
}

export const CATEGORIES = [
  ['ads', 'Ads', 'Blocks known advertising domains.'],
  ['tracking', 'Tracking', 'Blocks known tracking and telemetry domains.'],
  ['malware', 'Malware', 'Blocks known malicious domains.'],
  ['gambling', 'Gambling', 'Blocks known gambling domains.'],
  ['adult_content', 'Adult Content', 'Blocks known adult-content domains.'],
  ['social_media', 'Social Media', 'Blocks known social-media domains.'],
];
export const CATEGORY_KEYS = CATEGORIES.map(([k]) => k);

// Six booleans from any value; a missing or ill-typed key reads as off.
export const categories_of = (v) => Object.fromEntries(CATEGORY_KEYS.map((k) => [k, isObject(v) && v[k] === true]));
export const same_categories = (a, b) => isObject(a) && isObject(b) && CATEGORY_KEYS.every((k) => (a[k] === true) === (b[k] === true));

export function filter_outcome(pending, filtering) {
  const f = isObject(filtering) ? filtering : {};
  if (f.status === 'error' || f.status === 'unavailable') return 'error';
  const revision = typeof f.revision === 'number' ? f.revision : 0;
  if (f.status !== 'applied' || !(revision > pending.revision)) return 'pending';
  return same_categories(f.applied, pending.categories) ? 'applied' : 'conflict';
}

export function filter_badge({ mode, dirty, updating, filtering, connection }) {
  const f = isObject(filtering) ? filtering : {};
  if (mode === 'custom') return 'Unavailable';
  if (dirty || updating || f.status === 'pending') return 'Pending';
  if (f.status === 'unavailable') return 'Unavailable';
  if (f.status === 'error') return 'Update failed';
  if (connection === 'protected' && f.active === true) return 'Applied · Verified';
  if (typeof f.profile_id === 'string' && f.profile_id !== '') return 'Saved · Not active';
  return 'Loading profile';
}
