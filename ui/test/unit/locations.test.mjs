import { test } from 'node:test';
import assert from 'node:assert/strict';
import { search_locations, pick_scan_candidates, ranked_scan_results, read_stored_scan_results, list_filter } from '../../src/logic/locations.js';

const id = (s) => `loc_${s.padEnd(24, '0')}`;
const L = (stem, countryCode, country, city, favorite = false) => ({ id: id(stem), countryCode, country, city, displayName: `${city}, ${country}`, region: '', favorite });
const NOW = 1_800_000_000_000;
const SEC = NOW / 1000;
const m = (stem, latency, over = {}) => ({ location_id: id(stem), measured_at: SEC - 60, reachable: true, setup_latency_ms: latency, successful_samples: 2, reason: null, ...over });

test('search_locations: a country code selects exactly its locations, other words search every text', () => {
  const locs = [L('a', 'DE', 'Germany', 'Frankfurt'), L('b', 'DE', 'Germany', 'Berlin'), L('c', 'CH', 'Switzerland', 'Zürich'),
    L('d', 'US', 'United States', 'Denver')];
  const cities = (q) => search_locations(locs, q).map((l) => l.city);
  assert.deepEqual(cities('de'), ['Frankfurt', 'Berlin'], '"de" is a code: Denver is not matched');
  assert.deepEqual(cities(' DE '), ['Frankfurt', 'Berlin']);
  assert.deepEqual(cities('deu'), ['Frankfurt', 'Berlin'], '"deu" searches the texts, the German name Deutschland among them');
  assert.deepEqual(cities('zurich'), ['Zürich'], 'diacritics are removed');
  assert.deepEqual(cities('ＺＵＲＩＣＨ'), ['Zürich'], 'compatibility forms are folded');
  assert.deepEqual(cities('schweiz'), ['Zürich'], 'the German region name');
  assert.deepEqual(cities('germany ber'), ['Berlin'], 'every word must match');
  assert.deepEqual(cities('fr'), ['Frankfurt'], 'a two-letter word no location has as code searches the texts');
  assert.deepEqual(cities(''), ['Frankfurt', 'Berlin', 'Zürich', 'Denver']);
  assert.deepEqual(cities('nowhere'), []);
});

test('list_filter keeps locations whose country and city contain the search', () => {
  const locs = [L('a', 'DE', 'Germany', 'Frankfurt'), L('b', 'FR', 'France', 'Paris')];
  assert.deepEqual(list_filter(locs, 'GERMANY FR').map((l) => l.city), ['Frankfurt']);
  assert.deepEqual(list_filter(locs, 'y f').map((l) => l.city), ['Frankfurt']);
});

test('pick_scan_candidates: selected first, then favourites, recent, nearest, id; one per city; eight at most', () => {
  const locs = [
    L('zrh1', 'CH', 'Switzerland', 'Zurich'), L('zrh2', 'CH', 'Switzerland', 'Zurich #2'),
    L('fra', 'DE', 'Germany', 'Frankfurt'), L('vie', 'AT', 'Austria', 'Vienna'), L('par', 'FR', 'France', 'Paris'),
    L('lon', 'GB', 'United Kingdom', 'London'), L('ams', 'NL', 'Netherlands', 'Amsterdam'), L('syd', 'AU', 'Australia', 'Sydney', true),
    L('tyo', 'JP', 'Japan', 'Tokyo'), L('nyc', 'US', 'United States', 'New York'), L('mad', 'ES', 'Spain', 'Madrid'),
    L('osl', 'NO', 'Norway', 'Oslo'), L('rom', 'IT', 'Italy', 'Rome'),
  ];
  const recent = [m('tyo', 40)];
  const ids = pick_scan_candidates(locs, id('zrh2'), recent, NOW);
  assert.equal(ids.length, 8);
  assert.equal(ids[0], id('zrh2'), 'the selected location first');
  assert.equal(ids.includes(id('zrh1')), false, 'Zurich and Zurich #2 are one city');
  assert.deepEqual(ids.slice(1, 3), [id('syd'), id('tyo')], 'the favourite, then the recently reachable');
  assert.deepEqual(ids.slice(3, 5), [id('fra'), id('vie')], 'then the nearest to Switzerland');
  assert.ok(!ids.includes(id('nyc')), 'the farthest is left out');
  // Stale results are not recent any more; without a selection the order falls back to ids.
  assert.equal(pick_scan_candidates(locs, id('zrh2'), [m('tyo', 40, { measured_at: SEC - 1200 })], NOW)[2] === id('tyo'), false);
  const noSel = pick_scan_candidates(locs.map((l) => ({ ...l, favorite: false })), '', [], NOW);
  assert.deepEqual(noSel, [...noSel].sort());
});

test('ranked_scan_results keeps fresh complete reachable measurements, by latency then id, five at most', () => {
  const list = [m('b', 20), m('a', 20), m('c', 5), m('d', 7, { successful_samples: 1 }), m('e', 3, { reachable: false }),
    m('f', 1, { measured_at: SEC - 1200 }), m('g', 1, { measured_at: SEC + 1 }), m('h', -1), m('i', null), m('j', 30), m('k', 40), m('l', 50),
    m('n', 2, { measured_at: SEC - 1199 }), m('o', 2.5, { measured_at: SEC - 60.5 })];
  assert.deepEqual(ranked_scan_results(list, NOW).map((x) => x.location_id), [id('n'), id('c'), id('a'), id('b'), id('j')]);
  assert.deepEqual(ranked_scan_results('x', NOW), []);
});

test('read_stored_scan_results drops a whole record over its limits and a bad entry alone', () => {
  const ok = m('a', 10);
  assert.deepEqual(read_stored_scan_results(JSON.stringify([ok]), NOW), [ok]);
  const whole = [null, 42, 'not json', '{"a":1}', JSON.stringify(Array(9).fill(ok)),
    JSON.stringify([{ ...ok, reason: 'x'.repeat(32_768) }]).slice(0, 32_769).padEnd(32_769, ' ')];
  for (const raw of whole) assert.deepEqual(read_stored_scan_results(raw, NOW), [], String(raw).slice(0, 30));
  assert.equal(read_stored_scan_results(JSON.stringify(Array(8).fill(ok)), NOW).length, 8);
  const bad = [{ ...ok, extra: 1 }, { ...ok, location_id: 'loc_x' }, { ...ok, reachable: 1 }, { ...ok, measured_at: SEC - 1200 },
    { ...ok, measured_at: SEC + 5 }, { ...ok, measured_at: SEC - 1.5 }, { ...ok, successful_samples: 3 }, { ...ok, setup_latency_ms: -1 },
    { ...ok, setup_latency_ms: '5' }, { ...ok, reason: 'Timeout' }, { ...ok, reason: 'a'.repeat(51) }, [ok]];
  for (const entry of bad) assert.deepEqual(read_stored_scan_results(JSON.stringify([entry, ok]), NOW), [ok], JSON.stringify(entry));
  const kept = [{ ...ok, setup_latency_ms: null, reachable: false, reason: 'connect_timeout', successful_samples: 0 }, { location_id: ok.location_id, measured_at: SEC - 5, reachable: true, successful_samples: 2 }];
  assert.deepEqual(read_stored_scan_results(JSON.stringify(kept), NOW), kept.slice(0, 1), 'every key must be present to be checked');
});
