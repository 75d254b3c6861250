// The page's only way to the desktop program. Inside the program the shell marks the page before any
// script runs (`window.__VUVO_DESKTOP__ === true`) and registers a script message handler with
// replies named "vuvo"; everything below goes through `transport`. Outside the program (a plain
// browser) no transport exists: commands reject without a `kind`, which the views read as an
// unreachable program, window operations do nothing and links open in a new tab.
// docs/web-interface.md holds the contract the shell meets.
import makerPages from '../maker-pages.json' with { type: 'json' };

const g = globalThis;

export const isDesktop = () => g.__VUVO_DESKTOP__ === true
  && typeof g.webkit?.messageHandlers?.vuvo?.postMessage === 'function';

// One message to the shell; resolves with the reply text the shell returned.
function transport(message) {
  return g.webkit.messageHandlers.vuvo.postMessage(JSON.stringify(message));
}

class BridgeError extends Error {}

function readReply(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new BridgeError('unreadable reply');
  }
  if (reply === null || typeof reply !== 'object') throw new BridgeError('unreadable reply');
  if (Object.hasOwn(reply, 'ok')) return reply.ok;
  if (Object.hasOwn(reply, 'err')) throw reply.err;
  throw new BridgeError('unreadable reply');
}

// invoke(name, args) -> Promise of the command's value; rejects with the command's error value
// (a `CommandError` {kind}, an `UpdateCommandError`, or the shell's own string).
export async function invoke(name, args = {}) {
  if (!isDesktop()) throw new BridgeError('outside the desktop program');
  let text;
  try {
    text = await transport({ command: name, args });
  } catch {
    throw new BridgeError('bridge failure');
  }
  return readReply(text);
}

const listeners = new Map();

// listen(event, callback) -> unlisten. Callbacks get the payload as parsed JSON.
export function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(callback);
  return () => listeners.get(event)?.delete(callback);
}

// The shell delivers events by calling this function with the event name and the payload as JSON
// text. Unknown names and unreadable payloads are ignored.
g.__vuvoShellEvent = (name, payloadText) => {
  const set = listeners.get(name);
  if (!set) return;
  let payload = null;
  if (typeof payloadText === 'string' && payloadText !== '') {
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
  }
  for (const cb of [...set]) cb(payload);
};

// Window operations of the title bar; failures are ignored, as the shell ignores them too.
export function windowOp(action) {
  if (!isDesktop()) return;
  transport({ window: action }).catch(() => {});
}

// The three maker pages. ui/maker-pages.json is the one list: the desktop program's URL opener is
// built from the same file, so the page cannot send an address the opener refuses.
export const MAKER_PAGES = Object.freeze({ site: makerPages.site, privacy: makerPages.privacy, notices: makerPages.notices });

// Opens one of the maker's pages: through the shell's URL opener inside the program (it accepts only
// its fixed pages), in a new tab outside it. Resolves false when the page could not be opened.
export async function openUrl(url) {
  if (!isDesktop()) {
    // With noopener the browser returns no window handle, so only a thrown error tells of a failure.
    try {
      g.open(url, '_blank', 'noopener,noreferrer');
      return true;
    } catch {
      return false;
    }
  }
  try {
    readReply(await transport({ open_url: url }));
    return true;
  } catch {
    return false;
  }
}
