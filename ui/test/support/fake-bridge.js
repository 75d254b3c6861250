// Runs in the page before its script (page.addInitScript). It stands in for the desktop shell: the
// marker, the "vuvo" message handler with replies, and the event entry point. Every call is
// recorded; replies follow rules the test sets: a standing value, a queue, a rejection, or
// "defer", which parks the call until the test settles it.
(() => {
  const params = window.__fakeOptions ?? {};
  const fake = {
    rules: {}, calls: [], pending: [], violations: [],
    setRule(name, rule) { this.rules[name] = rule; },
    answer(name) {
      const rule = this.rules[name];
      if (rule === undefined) return { err: `unknown command ${name}` };
      if (Array.isArray(rule.queue)) {
        const next = rule.queue.length > 1 ? rule.queue.shift() : rule.queue[0];
        return next;
      }
      return rule;
    },
    settle(index, outcome) {
      const p = this.pending.find((x) => x.index === index && !x.done);
      if (!p) throw new Error(`no parked call ${index}`);
      p.done = true;
      p.resolve(JSON.stringify(outcome));
    },
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  if (params.desktop === false) return;
  window.__VUVO_DESKTOP__ = true;
  window.webkit = { messageHandlers: { vuvo: { postMessage(text) {
    const msg = JSON.parse(text);
    const index = fake.calls.length;
    if (typeof msg.command === 'string') {
      fake.calls.push({ index, name: msg.command, args: msg.args, at: Date.now() });
      const outcome = fake.answer(msg.command);
      if (outcome && outcome.defer) {
        return new Promise((resolve) => fake.pending.push({ index, name: msg.command, resolve, done: false }));
      }
      if (outcome && outcome.broken) return Promise.reject(new Error('handler failed'));
      return Promise.resolve(JSON.stringify(outcome));
    }
    if (typeof msg.window === 'string') fake.calls.push({ index, name: `window:${msg.window}`, at: Date.now() });
    if (typeof msg.open_url === 'string') {
      fake.calls.push({ index, name: 'open_url', args: msg.open_url, at: Date.now() });
      return Promise.resolve(JSON.stringify(fake.answer('open_url') ?? { ok: null }));
    }
    return Promise.resolve(JSON.stringify({ ok: null }));
  } } } };
})();
