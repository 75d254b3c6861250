// One headless Chromium (Debian's, driven by playwright-core) per test file, the built page served with
// its content security policy, the fake shell in front of it and the clock in the test's hands. Any
// console error, page error or policy violation fails the test that caused it.
import { chromium } from 'playwright-core';
import { readFileSync, mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';
import { DEFAULT_RULES, status } from './fixtures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const FAKE = readFileSync(join(here, 'fake-bridge.js'), 'utf8');
// The maker pages the desktop program's URL opener takes: it is built from this file.
const MAKER_PAGES = Object.values(JSON.parse(readFileSync(join(here, '..', '..', 'maker-pages.json'), 'utf8')));
export const ARTIFACTS = process.env.VUVO_UI_ARTIFACTS ?? join(here, '..', '..', 'test-artifacts');
// A fixed "now" for every page: 2027-01-15 10:00 local time.
export const NOW = new Date(2027, 0, 15, 10, 0, 0).getTime();

export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.VUVO_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync',
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
  });
  const server = await startServer();
  return {
    browser, server,
    async close() { await browser.close(); await server.close(); },
  };
}

// Opens the page with the given reply rules (merged over DEFAULT_RULES). Returns helpers to drive it.
// `service` is the fake service's state at start (what the rule { service: true } answers).
export async function openPage(env, { rules = {}, desktop = true, storage = null, now = NOW, viewport = { width: 1280, height: 860 }, locale = 'en-GB',
  service = status('disconnected') } = {}) {
  const context = await env.browser.newContext({ viewport, timezoneId: 'Europe/Zurich', locale });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    const answer = page.__dialogAnswer ?? true;
    if (answer) await d.accept(); else await d.dismiss();
  });
  // The clock stands still unless the test moves it: no poll or timer runs on its own.
  await page.clock.install({ time: now - 1000 });
  await page.clock.pauseAt(now);
  await page.addInitScript((o) => { window.__fakeOptions = o; }, { desktop, makerPages: MAKER_PAGES });
  await page.addInitScript(FAKE);
  const allRules = { ...DEFAULT_RULES, ...rules };
  await page.addInitScript(([r, svc]) => {
    for (const [k, v] of Object.entries(r)) window.__fake.setRule(k, v);
    window.__fake.setService(svc);
  }, [allRules, service]);
  if (storage) await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  await page.goto(env.server.url);

  const h = {
    page, dialogs,
    rule: (name, rule) => page.evaluate(([n, r]) => window.__fake.setRule(n, r), [name, rule]),
    // The service moves on by itself (after a connect reached it: verifying, protected, ...).
    service: (reply) => page.evaluate((r) => window.__fake.setService(r), reply),
    calls: async (name) => (await page.evaluate(() => window.__fake.calls)).filter((c) => name === undefined || c.name === name),
    parked: async (name) => (await page.evaluate(() => window.__fake.pending.filter((p) => !p.done).map((p) => ({ index: p.index, name: p.name }))))
      .filter((p) => name === undefined || p.name === name),
    settle: async (index, outcome) => { await page.evaluate(([i, o]) => window.__fake.settle(i, o), [index, outcome]); await h.flush(); },
    emit: async (name, payload) => { await page.evaluate(([n, p]) => window.__vuvoShellEvent(n, p === undefined ? '' : JSON.stringify(p)), [name, payload]); await h.flush(); },
    // Lets replies and renders settle without moving the clock.
    flush: () => page.clock.runFor(0),
    advance: (ms) => page.clock.runFor(ms),
    answerDialogs: (yes) => { page.__dialogAnswer = yes; },
    async shot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: false });
    },
    async close() {
      const violations = await page.evaluate(() => window.__fake.violations);
      await context.close();
      assert.deepEqual([...problems, ...violations.map((v) => `policy: ${v}`)], [], 'the page reported errors');
    },
  };
  await h.flush();
  return h;
}

export const signedInRules = (session, extra = {}) => ({ vpn_restore: { ok: session }, ...extra });
