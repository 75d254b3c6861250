// Search, scan candidates, ranking and the stored scan record. The scan's `measured_at` is Unix
// seconds while its freshness window is 20 minutes in milliseconds: every comparison converts first.
import { isObject, LOCATION_ID } from './util.js';
import { location_coordinates } from './map.js';

export const SCAN_STORAGE_KEY = 'vuvo-fastest-real-v1';
export const FRESH_MS = 1_200_000;
const STORED_MAX_CHARS = 32_768;
const STORED_MAX_ENTRIES = 8;
const MEASUREMENT_KEYS = new Set(['location_id', 'measured_at', 'reachable', 'setup_latency_ms', 'successful_samples', 'reason']);

export const normalise = (s) => s.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase();

const displayNames = {};
function regionName(lang, code) {
  try {
    displayNames[lang] ??= new Intl.DisplayNames([lang], { type: 'region' });
    return displayNames[lang].of(code) ?? '';
  } catch {
    return '';
  }
}

export function search_locations(locations, query) {
  const words = normalise(typeof query === 'string' ? query : '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return locations;
  if (words.length === 1 && /^[a-z]{2}$/.test(words[0])) {
    const byCode = locations.filter((l) => l.countryCode.toLowerCase() === words[0]);
    if (byCode.length) return byCode;
  }
  return locations.filter((l) => {
    const parts = [l.country, l.city, l.displayName, l.countryCode];
    if (/^[A-Za-z]{2}$/.test(l.countryCode)) parts.push(regionName('de', l.countryCode), regionName('en', l.countryCode));
    const hay = normalise(parts.join(' '));
    return words.every((w) => hay.includes(w));
  });
}

const fresh = (measuredAt, now) =>
  Number.isInteger(measuredAt) && measuredAt * 1000 <= now && now - measuredAt * 1000 < FRESH_MS;

export function ranked_scan_results(measurements, now) {
  if (!Array.isArray(measurements)) return [];
  return measurements
    .filter((m) => isObject(m) && m.reachable === true && m.successful_samples === 2
      && typeof m.setup_latency_ms === 'number' && Number.isFinite(m.setup_latency_ms) && m.setup_latency_ms >= 0
      && fresh(m.measured_at, now))
    .sort((a, b) => a.setup_latency_ms - b.setup_latency_ms || (a.location_id < b.location_id ? -1 : a.location_id > b.location_id ? 1 : 0))
    .slice(0, 5);
}

function storedEntryValid(e, now) {
  if (!isObject(e)) return false;
  if (!Object.keys(e).every((k) => MEASUREMENT_KEYS.has(k))) return false;
  if (typeof e.location_id !== 'string' || !LOCATION_ID.test(e.location_id)) return false;
  if (typeof e.reachable !== 'boolean') return false;
  if (!fresh(e.measured_at, now)) return false;
  if (!Number.isInteger(e.successful_samples) || e.successful_samples < 0 || e.successful_samples > 2) return false;
  const lat = e.setup_latency_ms;
  if (lat !== null && !(typeof lat === 'number' && Number.isFinite(lat) && lat >= 0)) return false;
  if (e.reason !== null && !(typeof e.reason === 'string' && /^[a-z_]{1,50}$/.test(e.reason))) return false;
  return true;
}

// The record as kept in local storage: a whole record that breaks a limit is ignored, a single bad
// entry is dropped alone.
export function read_stored_scan_results(raw, now) {
  try {
    if (typeof raw !== 'string' || raw.length > STORED_MAX_CHARS) return [];
    const list = JSON.parse(raw);
    if (!Array.isArray(list) || list.length > STORED_MAX_ENTRIES) return [];
    return list.filter((e) => storedEntryValid(e, now));
  } catch {
    return [];
  }
}

const rad = (d) => (d * Math.PI) / 180;
function haversineTerm(a, b) {
  if (!a || !b) return Infinity;
  const dLat = rad(b[0] - a[0]);
  const dLon = rad(b[1] - a[1]);
  return Math.sin(dLat / 2) ** 2 + Math.cos(rad(a[0])) * Math.cos(rad(b[0])) * Math.sin(dLon / 2) ** 2;
}

export const city_key = (l) => `${l.countryCode}:${l.city.toLowerCase().replace(/ #\d+$/, '').trim()}`;

export function pick_scan_candidates(locations, selectedId, stored, now) {
  const recent = new Set(ranked_scan_results(stored, now).map((m) => m.location_id));
  const selected = locations.find((l) => l.id === selectedId);
  const origin = selected ? location_coordinates(selected) : null;
  const keyed = locations.map((l) => ({
    l,
    sel: l.id === selectedId ? 0 : 1,
    fav: l.favorite ? 0 : 1,
    rec: recent.has(l.id) ? 0 : 1,
    dist: origin ? haversineTerm(origin, location_coordinates(l)) : Infinity,
  }));
  keyed.sort((a, b) => a.sel - b.sel || a.fav - b.fav || a.rec - b.rec
    || (a.dist === b.dist ? 0 : a.dist < b.dist ? -1 : 1)
    || (a.l.id < b.l.id ? -1 : a.l.id > b.l.id ? 1 : 0));
  const taken = new Set();
  const ids = [];
  for (const { l } of keyed) {
    const key = city_key(l);
    if (taken.has(key)) continue;
    taken.add(key);
    ids.push(l.id);
    if (ids.length === 8) break;
  }
  return ids;
}

// The plain filter of the locations list: country, a space and the city, both lower-cased.
export const list_filter = (locations, search) => {
  const q = search.toLowerCase();
  return locations.filter((l) => `${l.country} ${l.city}`.toLowerCase().includes(q));
};
