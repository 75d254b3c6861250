import { test } from 'node:test';
import assert from 'node:assert/strict';
import { format_expiry, validate_locations, login_error_text } from '../../src/logic/session.js';

process.env.TZ = 'Europe/Zurich';
const NOW = new Date(2027, 0, 15, 10, 0, 0).getTime(); // 15 January 2027, 10:00 local

test('format_expiry reads strict dates and timestamps in the local calendar', () => {
  const cases = [
    [null, 'Unavailable'], [42, 'Unavailable'], ['   ', 'Unavailable'],
    ['2027-02-30', 'Unavailable'], // 30 February
    ['2027-13-01', 'Unavailable'], ['0099-05-01', 'Unavailable'], ['2027-1-5', 'Unavailable'],
    ['2028-02-29', 'Valid until 29 February 2028'], ['2027-02-29', 'Unavailable'], ['2100-02-29', 'Unavailable'],
    ['2027-01-15', 'Valid until 15 January 2027'], // today is still valid
    ['2027-01-14', 'Expired on 14 January 2027'],
    ['0100-01-01', 'Expired on 1 January 100'],
    [' 2031-03-01 ', 'Valid until 1 March 2031'],
    ['2027-01-15T10:00', 'Unavailable'], // no seconds
    ['2027-01-15T24:00:00Z', 'Unavailable'], ['2027-01-15T10:60:00Z', 'Unavailable'], ['2027-01-15T10:00:00+24:00', 'Unavailable'],
    ['2027-01-15T10:00:00', 'Unavailable'], // no offset
    ['2027-01-15T09:00:00Z', 'Expired on 15 January 2027 10:00'], // equal to now: expired
    ['2027-01-15T09:00:01Z', 'Valid until 15 January 2027 10:00'],
    ['2027-01-15T09:00:00.5Z', 'Valid until 15 January 2027 10:00'],
    ['2027-03-01T23:30:00-02:00', 'Valid until 2 March 2027 02:30'],
    ['2027-03-01T12:00:00+05:30', 'Valid until 1 March 2027 07:30'],
    ['2027-03-01t12:00:00z', 'Valid until 1 March 2027 13:00'],
  ];
  for (const [value, text] of cases) assert.equal(format_expiry(value, NOW), text, String(value));
});

const loc = (over = {}) => ({ id: 'loc_abcdefghijklmnopqrstuvwx', country_code: 'ch', country_name: ' Switzerland ', city: 'Zurich', ...over });

test('validate_locations keeps only well-formed distinct entries and refuses an empty result', () => {
  assert.deepEqual(validate_locations({ locations: [loc()] }), [
    { id: 'loc_abcdefghijklmnopqrstuvwx', country: 'Switzerland', countryCode: 'CH', city: 'Zurich', displayName: 'Zurich, Switzerland', region: '', favorite: false },
  ]);
  const dropped = [
    loc({ id: 'loc_short' }), loc({ id: 'loc_abcdefghijklmnopqrstuvw!' }), loc({ id: 'LOC_abcdefghijklmnopqrstuvwx' }), loc({ id: 7 }),
    loc({ country_code: 'C' }), loc({ country_code: 'C1' }), loc({ country_code: 'CHE' }), loc({ country_code: null }),
    loc({ country_name: '  ' }), loc({ city: '' }), loc({ city: 'x'.repeat(81) }), loc({ country_name: 5 }), null, 'loc',
  ];
  for (const entry of dropped) assert.equal(validate_locations({ locations: [entry] }), null, JSON.stringify(entry));
  // 80 characters are allowed, counted as characters and not as UTF-16 units.
  assert.equal(validate_locations({ locations: [loc({ city: '🌍'.repeat(80) })] })[0].city, '🌍'.repeat(80));
  const second = loc({ id: 'loc_abcdefghijklmnopqrstuvwx', city: 'Geneva' });
  assert.deepEqual(validate_locations({ locations: [loc(), second, loc({ id: 'loc_ABCDEFGHIJKLMNOPQRSTU-_x', city: ' Bern ' })] }).map((l) => l.city), ['Zurich', 'Bern']);
  for (const session of [null, [], {}, { locations: 'x' }, { locations: [] }]) assert.equal(validate_locations(session), null);
});

test('login_error_text maps each kind and defaults for anything else', () => {
  assert.equal(login_error_text({ kind: 'rate_limited' }), 'Too many attempts. Wait a moment before trying again.');
  for (const other of [{ kind: 'toString' }, { kind: 'rejected' }, 'shell text', null, undefined, {}]) {
    assert.equal(login_error_text(other), 'Unable to reach VUVO. Try again later.', JSON.stringify(other));
  }
});
