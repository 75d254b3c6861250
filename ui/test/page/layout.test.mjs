// The window at its smallest: 800 x 480 is the program's minimum window size, 900 x 560 the
// smallest size the window is commonly left at. Nothing of the overview or the settings page may be
// clipped by its card, and the labels, buttons and badges that read as one line must stay on one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, signedInRules } from '../support/harness.mjs';
import { session, status } from '../support/fixtures.mjs';

let env;
before(async () => { env = await openBrowser(); });
after(async () => { await env.close(); });

const ONE_LINE = ['.page-heading .eyebrow', '.state-eyebrow', '.map-caption', '.figures dt', '.connection-buttons .button',
  '.setting-row > .button', '.setting-row > .badge', '.section-head .eyebrow', '.maker-links .link'];

// Elements wider than their own box or than the card that holds them, and one-line elements whose
// text takes more than one line (counted from the text's line boxes, not from a height guess).
function layoutFaults(oneLine) {
  const faults = [];
  const name = (el) => `${el.getAttribute('class') || el.tagName} "${el.textContent.trim().slice(0, 40)}"`;
  // The lines the text of an element takes: its text boxes, grouped where they overlap vertically.
  const lines = (el) => {
    const rects = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (t.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      rects.push(...[...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0));
    }
    rects.sort((a, b) => a.top - b.top);
    let count = 0, bottom = -Infinity;
    for (const r of rects) {
      if (r.top >= bottom - 1) { count++; bottom = r.bottom; } else bottom = Math.max(bottom, r.bottom);
    }
    return count;
  };
  const main = document.querySelector('.main');
  if (main.scrollWidth > main.clientWidth + 1) faults.push(`main scrolls sideways: ${main.scrollWidth} > ${main.clientWidth}`);
  for (const card of document.querySelectorAll('.main .card')) {
    const box = card.getBoundingClientRect();
    if (card.scrollWidth > card.clientWidth + 1) faults.push(`card overflows: ${name(card)}`);
    for (const el of card.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > box.right + 1 || r.left < box.left - 1)) {
        faults.push(`outside its card: ${name(el)}`);
        break;
      }
    }
  }
  for (const selector of oneLine) {
    for (const el of document.querySelectorAll(selector)) {
      if (el.getClientRects().length === 0) continue;
      const n = lines(el);
      if (n > 1) faults.push(`wraps onto ${n} lines: ${selector} ${name(el)}`);
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible') faults.push(`clipped: ${selector} ${name(el)}`);
    }
  }
  return faults;
}

async function checkPage(h, what, shot) {
  const main = h.page.locator('.main');
  // Every part of the page, from top to bottom, as the user scrolls through it.
  const height = await main.evaluate((m) => m.scrollHeight);
  const faults = await h.page.evaluate(layoutFaults, ONE_LINE);
  assert.deepEqual(faults, [], what);
  await h.shot(shot);
  await main.evaluate((m, y) => { m.scrollTop = y; }, Math.floor(height / 2));
  await h.shot(`${shot}-middle`);
}

for (const viewport of [{ width: 900, height: 560 }, { width: 800, height: 480 }]) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`Layout.SmallestWindowClipsAndWrapsNothing ${size}`, async () => {
    const h = await openPage(env, { rules: signedInRules(session()), viewport });
    await h.page.getByText('NOT CONNECTED', { exact: true }).waitFor();
    await checkPage(h, `overview, not connected, ${size}`, `small-${size}-overview`);
    await h.service(status('protected'));
    await h.advance(1000);
    await h.page.getByText('PROTECTED', { exact: true }).waitFor();
    await checkPage(h, `overview, protected, ${size}`, `small-${size}-overview-protected`);
    await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
    await h.page.getByRole('button', { name: 'Disconnect VUVO' }).waitFor();
    await checkPage(h, `settings, ${size}`, `small-${size}-settings`);
    await h.page.getByRole('button', { name: 'Disconnect VUVO' }).scrollIntoViewIfNeeded();
    await h.shot(`small-${size}-settings-protection`);
    await h.page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'About & help' }).click();
    await h.page.getByRole('heading', { name: 'Private. Secure. Connected.' }).waitFor();
    await checkPage(h, `about, ${size}`, `small-${size}-about`);
    await h.close();
  });
}
