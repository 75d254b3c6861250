// The download comparison of the locations page: its pair, poll, counter and history. No DOM.
import { createPoll } from './poll.js';
import { createCell } from './store.js';
import { isObject } from './logic/util.js';
import { COMPARISON_TEXT, start_error_text, next_history, test_running } from './logic/comparison.js';

export const idle_test_state = () => ({ status: 'idle', measurements: [] });

export function createComparison({ store, invoke, now = () => Date.now() }) {
  let counter = 0;
  const cell = createCell({ pair: ['', ''], test: idle_test_state(), starting: false, unavailable: false, message: null,
    history: { entries: [], lastKey: null }, now: now() });
  const update = (patch) => cell.set({ ...cell.get(), ...patch });
  const snap = () => store.get().snapshot;

  function takeState(test) {
    const history = next_history(cell.get().history, test, snap().connection);
    update({ test, history, now: now() });
  }

  // The pair starts as the selected location and the first other one, once two exist.
  function fillPair() {
    const { pair } = cell.get();
    if (pair[0] !== '' || pair[1] !== '') return;
    const s = snap();
    if (s.locations.length < 2) return;
    const first = s.locations.some((l) => l.id === s.selectedLocationId) ? s.selectedLocationId : s.locations[0].id;
    const second = s.locations.find((l) => l.id !== first).id;
    update({ pair: [first, second] });
  }

  const poll = createPoll(500, async () => {
    const taken = counter;
    let reply;
    try {
      reply = await invoke('vpn_throughput_state');
    } catch {
      if (taken === counter) update({ unavailable: true });
      return;
    }
    if (taken !== counter || !isObject(reply) || reply.ok !== true || !isObject(reply.throughput)) return;
    update({ unavailable: false });
    takeState(reply.throughput);
  });

  const running = () => test_running(cell.get().starting, cell.get().test);
  const can_start = () => {
    const { pair } = cell.get();
    return snap().connection === 'disconnected' && pair[0] !== '' && pair[1] !== '' && pair[0] !== pair[1] && !running();
  };

  async function start() {
    if (!can_start()) return;
    const taken = ++counter;
    update({ starting: true, message: null });
    let reply;
    try {
      reply = await invoke('vpn_throughput_start', { locationIds: [...cell.get().pair] });
    } catch (error) {
      if (taken === counter) update({ starting: false, message: start_error_text(error) });
      return;
    }
    if (taken !== counter) return;
    update({ starting: false });
    if (isObject(reply) && reply.ok === true && isObject(reply.throughput)) takeState(reply.throughput);
    else update({ message: COMPARISON_TEXT.refused });
  }

  async function cancel() {
    const taken = ++counter;
    update({ starting: false });
    try {
      const reply = await invoke('vpn_throughput_cancel');
      if (taken === counter && isObject(reply) && isObject(reply.throughput)) takeState(reply.throughput);
    } catch {
      update({ message: COMPARISON_TEXT.cancelFailed });
    }
  }

  function choose(index, id) {
    const pair = [...cell.get().pair];
    if (running() || pair[1 - index] === id) return;
    pair[index] = id;
    update({ pair });
  }

  let unsubscribe = null;
  return {
    cell, running, can_start, start, cancel, choose,
    show() {
      fillPair();
      unsubscribe = store.subscribe((state, prev) => {
        if (state.snapshot.locations !== prev.snapshot.locations) fillPair();
        if (state.snapshot.connection !== prev.snapshot.connection) takeState(cell.get().test);
      });
      poll.start();
    },
    hide() {
      poll.stop();
      unsubscribe?.();
      unsubscribe = null;
    },
  };
}
