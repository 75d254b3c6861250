import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { location_coordinates, map_point, route_path, map_model, picker_placement, map_look } from '../../src/logic/map.js';
import { COUNTRY_CENTRES, LAND_PATH } from '../../src/generated/geo.js';
import { createStore } from '../../src/store.js';
import { createApp } from '../../src/app.js';
import { everyday_view } from '../../src/logic/everyday.js';

test('map points come from the location, then the city table, then the country centre', () => {
  assert.deepEqual(location_coordinates({ latitude: 10, longitude: -20, countryCode: 'CH', city: 'Zurich' }), [10, -20]);
  assert.deepEqual(location_coordinates({ latitude: 91, longitude: 0, countryCode: 'CH', city: 'Zurich' }), [47.3769, 8.5417]);
  assert.deepEqual(location_coordinates({ countryCode: 'GB', city: 'LONDON' }), [51.5074, -0.1278]);
  assert.deepEqual(location_coordinates({ countryCode: 'CH', city: 'Geneva' }), COUNTRY_CENTRES.CH);
  assert.equal(location_coordinates({ countryCode: 'ZZ', city: 'Nowhere' }), null);
  assert.deepEqual(map_point([0, 0]), { x: 360, y: 175 });
  assert.deepEqual(map_point([90, 180]), { x: 720, y: 17.5 });
  assert.deepEqual(map_point([-90, -180]), { x: 0, y: 332.5 });
});

test('the generated country centres are plausible for the samples and cover about two hundred codes', () => {
  assert.ok(Object.keys(COUNTRY_CENTRES).length >= 200);
  for (const [code, [lat, lon]] of [['AT', [47.519, 14.131]], ['AU', [-24.13, 134.05]]]) {
    const [la, lo] = COUNTRY_CENTRES[code];
    assert.ok(Math.abs(la - lat) < 2 && Math.abs(lo - lon) < 2, `${code} ${la},${lo}`);
  }
  for (const [lat, lon] of Object.values(COUNTRY_CENTRES)) assert.ok(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180);
  // Every coordinate of the outline lies in the 720 x 350 frame.
  const numbers = LAND_PATH.match(/-?\d+(\.\d+)?/g).map(Number);
  assert.ok(numbers.length > 1000);
  for (let i = 0; i < numbers.length; i += 2) assert.ok(numbers[i] >= 0 && numbers[i] <= 720 && numbers[i + 1] >= 0 && numbers[i + 1] <= 350);
});

test('routes curve above both ends, lifted by a fifth of their width but at least 15', () => {
  assert.equal(route_path({ x: 100, y: 100 }, { x: 110, y: 120 }), 'M100 100Q105 85 110 120');
  assert.equal(route_path({ x: 500, y: 100 }, { x: 100, y: 150 }), 'M500 100Q300 20 100 150');
  const locs = [{ id: 'a', countryCode: 'CH', city: 'Zurich' }, { id: 'b', countryCode: 'FR', city: 'Paris' }, { id: 'c', countryCode: 'ZZ', city: 'x' }];
  const model = map_model(locs, 'a', 'switching');
  assert.deepEqual(model.points.map((p) => p.id), ['a', 'b'], 'a location without coordinates is not drawn');
  assert.deepEqual(model.routes.map((r) => r.id), ['b']);
  assert.equal(model.look, 'moving');
  assert.deepEqual(['protected', 'reconnecting', 'issue', 'backendUnavailable', 'disconnected', 'verifying'].map(map_look),
    ['active', 'moving', 'warning', 'warning', 'quiet', 'quiet']);
});

test('picker_placement keeps the list inside the window, below the trigger when it fits', () => {
  const cases = [
    // trigger, window, expected
    [{ left: 100, top: 100, bottom: 140, width: 200 }, { width: 1200, height: 800 }, { width: 320, height: 360, left: 100, top: 148 }],
    [{ left: 100, top: 600, bottom: 640, width: 500 }, { width: 1200, height: 800 }, { width: 500, height: 360, left: 100, top: 232 }],
    [{ left: 100, top: 200, bottom: 240, width: 200 }, { width: 1200, height: 500 }, { width: 320, height: 360, left: 100, top: 12 }],
    [{ left: 1000, top: 100, bottom: 140, width: 200 }, { width: 1200, height: 800 }, { width: 320, height: 360, left: 868, top: 148 }],
    [{ left: 0, top: 10, bottom: 40, width: 600 }, { width: 300, height: 200 }, { width: 276, height: 168, left: 12, top: 12 }],
  ];
  for (const [trigger, win, expected] of cases) assert.deepEqual(picker_placement(trigger, win), expected);
});

test('store: a connection notice is cleared by protected and not shown while protected; navigation clears it', () => {
  const s = createStore();
  s.notice('connect failed', 'connection');
  s.snapshot({ connection: 'verifying' });
  assert.equal(s.get().notice, 'connect failed');
  s.snapshot({ connection: 'protected' });
  assert.equal(s.get().notice, null);
  s.notice('again', 'connection');
  assert.equal(s.get().notice, null, 'not shown while protected');
  s.notice('plain');
  assert.equal(s.get().notice, 'plain');
  s.snapshot({ connection: 'protected' });
  assert.equal(s.get().notice, 'plain', 'only connection notices are cleared');
  s.page('locations');
  assert.equal(s.get().notice, null);
  s.snapshot({ locations: [{ id: 'a', favorite: false }] });
  s.favorite('a');
  assert.equal(s.get().snapshot.locations[0].favorite, true);
});

test('everyday_view shows only confirmed protection values and maps the stored port', () => {
  const state = { preferences: { autoConnect: true, mode: 'UDP', portId: 'p1', maximumLeakProtection: false }, startup: { enabled: true, available: true, externallyDisabled: false },
    applied: { autoReconnect: false, maximumLeakProtection: true, maximumDesired: true, error: null }, serviceAvailable: true };
  const v = everyday_view(state, [{ id: 'p1', protocol: 'openvpn_udp', port: 1194 }]);
  assert.deepEqual(v.settings, { launchOnStartup: true, autoConnect: true, autoReconnect: false, maximumLeakProtection: true, mode: 'UDP', explicitUdpPort: '1194' });
  assert.equal(v.everyday.desired.maximumLeakProtection, true);
  const noApplied = everyday_view({ ...state, applied: null, serviceAvailable: false }, []);
  assert.deepEqual([noApplied.settings.autoReconnect, noApplied.settings.maximumLeakProtection, noApplied.settings.explicitUdpPort], [false, false, '']);
  assert.equal(noApplied.everyday.error, 'VPN service unavailable. Settings are not confirmed.');
  assert.equal(everyday_view(null), null);
});

test('disconnect_and_wait polls 60 times 500 ms apart before it gives up', async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  try {
    const calls = [];
    let elapsed = 0;
    const replies = { vpn_disconnect: { ok: true, protection: { state: 'disconnecting' } }, vpn_connection_state: { ok: true, state: 'disconnecting', protection: { state: 'disconnecting' } } };
    const bridge = { invoke: async (name) => { calls.push([name, elapsed]); return replies[name]; }, isDesktop: () => false, listen: () => () => {} };
    const app = createApp({ store: createStore(), bridge, dialogs: {} });
    const flush = () => new Promise((r) => setImmediate(r));
    let outcome;
    app.disconnect_and_wait().then((o) => { outcome = o; });
    while (outcome === undefined) {
      await flush();
      if (outcome !== undefined) break;
      mock.timers.tick(500);
      elapsed += 500;
    }
    const polls = calls.filter(([n]) => n === 'vpn_connection_state');
    assert.equal(outcome, 'disconnect_timeout');
    assert.equal(polls.length, 60);
    assert.ok(elapsed >= 30_000, `gave up after ${elapsed} ms`);
    assert.deepEqual(polls.slice(0, 3).map(([, t]) => t), [0, 500, 1000]);

    // The outcomes by reply.
    const cases = [
      [{ ok: false }, null, 'disconnect_failed'],
      [{ ok: true }, { ok: true, protection: { state: 'internet_blocked' } }, null],
      [{ ok: true }, { ok: true, protection: { state: 'disconnected' } }, null],
      [{ ok: true }, { ok: true, protection: { state: 'issue' } }, 'disconnect_failed'],
      [{ ok: true }, { ok: false, protection: { state: 'disconnected' } }, 'disconnect_failed'],
      [{ ok: true }, 'reject', 'disconnect_failed'],
    ];
    for (const [disc, state, expected] of cases) {
      const b = { invoke: async (name) => { const r = name === 'vpn_disconnect' ? disc : state; if (r === 'reject') throw { kind: 'service_unavailable' }; return r; },
        isDesktop: () => false, listen: () => () => {} };
      assert.equal(await createApp({ store: createStore(), bridge: b, dialogs: {} }).disconnect_and_wait(), expected, JSON.stringify([disc, state]));
    }
  } finally {
    mock.timers.reset();
  }
});
