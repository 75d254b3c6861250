// Runs in the page before its script (page.addInitScript). It stands in for the desktop shell: the
// marker, the "vuvo" message handler with replies, and the event entry point. Every call is
// recorded; replies follow rules the test sets: a standing value, a queue, a rejection, or
// "defer", which parks the call until the test settles it.
// The rule { service: true } answers from the fake service's own state, which, as the real
// service's does, moves only when a connect or disconnect reaches it: when the program's answer to
// vpn_connect or vpn_disconnect is given (at once or when the test settles it), and not while the
// program still prepares the call. The URL opener takes only the maker pages the shell takes.
(() => {
  const params = window.__fakeOptions ?? {};
  const fake = {
    rules: {}, calls: [], pending: [], violations: [], service: null,
    setRule(name, rule) { this.rules[name] = rule; },
    // What the service reports from now on (a status reply).
    setService(reply) { this.service = reply; },
    // An answer to a connect or disconnect that the service gave moves its state.
    reached(name, outcome) {
      if ((name === 'vpn_connect' || name === 'vpn_disconnect') && outcome && outcome.ok && outcome.ok.ok === true) this.service = outcome.ok;
    },
    answer(name) {
      const rule = this.rules[name];
      if (rule === undefined) return { err: `unknown command ${name}` };
      if (rule.service) return { ok: this.service };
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
      this.reached(p.name, outcome);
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
      fake.reached(msg.command, outcome);
      return Promise.resolve(JSON.stringify(outcome));
    }
    if (typeof msg.window === 'string') fake.calls.push({ index, name: `window:${msg.window}`, at: Date.now() });
    if (typeof msg.open_url === 'string') {
      fake.calls.push({ index, name: 'open_url', args: msg.open_url, at: Date.now() });
      // As the shell: an address outside its maker pages is refused, whatever the test scripted.
      if (!(params.makerPages ?? []).includes(msg.open_url)) return Promise.resolve(JSON.stringify({ err: { kind: 'url_not_allowed' } }));
      return Promise.resolve(JSON.stringify(fake.answer('open_url')));
    }
    return Promise.resolve(JSON.stringify({ ok: null }));
  } } } };
})();
