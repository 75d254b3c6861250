// The latency scan panel of the locations page: its polls, its counter and the stored record. The
// views render `cell`; nothing else writes it.
import { createPoll } from './poll.js';
import { createCell } from './store.js';
import { isObject } from './logic/util.js';
import { SCAN_STORAGE_KEY, read_stored_scan_results, pick_scan_candidates, ranked_scan_results } from './logic/locations.js';

export const SCAN_TEXT = {
  unavailable: 'The VPN service is unavailable.',
  cooldown: 'Wait one minute between scans, then Retest.',
  disconnectFirst: 'Disconnect first, then try again.',
  startFailed: 'Could not start the test. Check your session and service.',
  cancelFailed: 'Could not confirm cancellation.',
};

export const default_scan_state = () =>
  ({ generation: 0, status: 'idle', completed: 0, total: 0, current_location: null, measurements: [], error: null });

export function createScan({ store, invoke, storage, now = () => Date.now() }) {
  let counter = 0;
  let startWaiting = false;
  let lastTaken = null;
  const cell = createCell({ fastest: default_scan_state(), message: null, stored: [], now: now() });
  const update = (patch) => cell.set({ ...cell.get(), ...patch });

  function readStored() {
    try {
      return read_stored_scan_results(storage.getItem(SCAN_STORAGE_KEY), now());
    } catch {
      return [];
    }
  }

  const statePoll = createPoll(700, async () => {
    update({ now: now() });
    if (startWaiting) return;
    const taken = counter;
    let reply;
    try {
      reply = await invoke('vpn_fastest_state');
    } catch {
      if (taken === counter) update({ message: SCAN_TEXT.unavailable });
      return;
    }
    if (taken !== counter) return;
    if (cell.get().message === SCAN_TEXT.unavailable) update({ message: null });
    if (!isObject(reply) || reply.ok !== true || !isObject(reply.fastest)) return;
    const json = JSON.stringify(reply.fastest);
    if (json === lastTaken) return;
    lastTaken = json;
    const fastest = reply.fastest;
    const patch = { fastest };
    if (fastest.status === 'complete' && Array.isArray(fastest.measurements)) {
      try {
        storage.setItem(SCAN_STORAGE_KEY, JSON.stringify(fastest.measurements));
      } catch {
        // A record that cannot be written only costs the next start its shortcut.
      }
      patch.stored = fastest.measurements;
    }
    update(patch);
  });

  let clock = null;

  function candidates() {
    const s = store.get().snapshot;
    return pick_scan_candidates(s.locations, s.selectedLocationId, cell.get().stored, now());
  }

  function shown_results() {
    const { fastest, stored, now: t } = cell.get();
    const ids = new Set(store.get().snapshot.locations.map((l) => l.id));
    const source = fastest.status === 'complete' ? fastest.measurements : stored;
    return ranked_scan_results(source, t).filter((m) => ids.has(m.location_id));
  }

  function can_start() {
    return store.get().snapshot.connection === 'disconnected' && cell.get().fastest.status !== 'testing' && candidates().length > 0;
  }

  async function find_fastest() {
    if (!can_start()) return;
    const ids = candidates();
    const taken = ++counter;
    startWaiting = true;
    update({ message: null, fastest: { ...default_scan_state(), status: 'testing', total: ids.length } });
    let reply;
    try {
      reply = await invoke('vpn_fastest_start', { locationIds: ids });
    } catch {
      if (taken !== counter) return;
      startWaiting = false;
      update({ fastest: default_scan_state(), message: SCAN_TEXT.startFailed });
      return;
    }
    if (taken !== counter) return;
    startWaiting = false;
    if (isObject(reply) && reply.ok === true && isObject(reply.fastest)) {
      lastTaken = JSON.stringify(reply.fastest);
      update({ fastest: reply.fastest });
    } else {
      const cooldown = isObject(reply) && reply.error === 'test_cooldown';
      update({ fastest: default_scan_state(), message: cooldown ? SCAN_TEXT.cooldown : SCAN_TEXT.disconnectFirst });
    }
  }

  async function cancel() {
    const taken = ++counter;
    startWaiting = false;
    update({ fastest: { ...default_scan_state(), status: 'cancelled' } });
    try {
      const reply = await invoke('vpn_fastest_cancel');
      if (taken === counter && isObject(reply) && isObject(reply.fastest)) {
        lastTaken = JSON.stringify(reply.fastest);
        update({ fastest: reply.fastest });
      }
    } catch {
      if (taken === counter) update({ message: SCAN_TEXT.cancelFailed });
    }
  }

  return {
    cell, candidates, shown_results, can_start, find_fastest, cancel,
    // The polls run only while the locations page is shown.
    show() {
      update({ stored: readStored(), now: now() });
      statePoll.start();
      if (clock === null) clock = setInterval(() => update({ now: now() }), 15_000);
    },
    hide() {
      statePoll.stop();
      if (clock !== null) clearInterval(clock);
      clock = null;
    },
  };
}
