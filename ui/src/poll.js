// A fixed-interval poll with at most one call outstanding: a tick that finds the previous one still
// waiting does nothing. start() runs at once and arms the interval; stop() disarms it (a reply still
// on its way is then dropped by its caller's counter, not here).
export function createPoll(intervalMs, run) {
  let timer = null;
  let busy = false;
  async function tick() {
    if (busy) return;
    busy = true;
    try {
      await run();
    } finally {
      busy = false;
    }
  }
  return {
    tick,
    start() {
      if (timer !== null) return;
      timer = setInterval(tick, intervalMs);
      tick();
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    get running() { return timer !== null; },
    get busy() { return busy; },
  };
}
