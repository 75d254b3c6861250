// The download comparison's rules: which results count, the verdict over the last two comparisons,
// and the texts of its status and rows. `measured_at` is Unix seconds, like `now` here.
import { isObject } from './util.js';

export const COMPARISON_TEXT = {
  notDisconnected: 'Disconnect and resolve recovery before testing. If Maximum Leak Protection is on, explicitly turn it off first. This test cannot remove protection.',
  serviceUnavailable: 'Internal measurement service is unavailable.',
  refused: 'Disconnect first and complete any protected recovery before testing.',
  cancelFailed: 'Cancellation could not be confirmed. Do not start another test.',
};

export const START_ERRORS = {
  speedtest_session_rejected: 'Your VUVO session must be restored before testing.',
  speedtest_cooldown: 'Wait five minutes before another comparison.',
  speedtest_network_unavailable: 'The authorization service could not be reached.',
  speedtest_unavailable: 'Download comparison authorization is not available.',
  disconnect_required: 'Disconnect first and complete any protected recovery.',
};
export const START_DEFAULT_ERROR = 'Could not start the comparison. Check your session and service.';

export function start_error_text(error) {
  const kind = isObject(error) ? error.kind : undefined;
  return typeof kind === 'string' && Object.hasOwn(START_ERRORS, kind) ? START_ERRORS[kind] : START_DEFAULT_ERROR;
}

export const STATUS_TEXTS = {
  preparing_candidate: 'Preparing candidate',
  connecting_test_tunnel: 'Connecting test tunnel',
  preparing_download: 'Preparing download · waiting for stream admission',
  measuring_download: 'Measuring download',
  cleaning_up: 'Cleaning up',
  complete: 'Comparison finished',
  cancelled: 'Cancelled — partial results are incomplete',
  interrupted: 'Interrupted — network changed or authorization unavailable',
};
export const status_text = (status) => (Object.hasOwn(STATUS_TEXTS, status) ? STATUS_TEXTS[status] : 'Preparing candidate');

const DONE = ['idle', 'complete', 'cancelled', 'interrupted'];
export const test_running = (starting, state) => starting || !DONE.includes(state.status);

export const measurements_of = (state) => (Array.isArray(state.measurements) ? state.measurements.filter(isObject) : []);

export const comparison_key = (samples) => samples.map((m) => `${m.location_id}:${m.measured_at}`).join('|');

// The history after one test state: emptied while connected or for an incomplete state (which is
// not added either); a complete state of two measurements is added once (by its key) and only the
// last two are kept.
export function next_history(history, state, connection) {
  let { entries, lastKey } = history;
  if (connection !== 'disconnected' || state.incomplete === true) {
    entries = [];
    if (state.incomplete === true) return entries.length === history.entries.length ? history : { entries, lastKey };
  }
  const samples = measurements_of(state);
  if (state.status === 'complete' && samples.length === 2 && Array.isArray(state.measurements) && state.measurements.length === 2) {
    const key = comparison_key(samples);
    if (key !== lastKey) {
      entries = [...entries, { samples, incomplete: state.incomplete === true }].slice(-2);
      lastKey = key;
    }
  }
  return entries === history.entries && lastKey === history.lastKey ? history : { entries, lastKey };
}

const validSample = (m, now) => m.status === 'completed' && typeof m.seconds === 'number' && m.seconds >= 2
  && typeof m.mbps === 'number' && Number.isFinite(m.mbps) && m.mbps > 0
  && typeof m.measured_at === 'number' && m.measured_at <= now && m.measured_at >= now - 600;

export function comparison_verdict(history, now) {
  const kept = history
    .filter((c) => !c.incomplete && Array.isArray(c.samples) && c.samples.length === 2 && c.samples.every((m) => isObject(m) && validSample(m, now)))
    .slice(-2);
  if (kept.length < 2) return { verdict: 'single' };
  const [a, b] = kept[0].samples.map((m) => m.location_id);
  if (a === b) return { verdict: 'unclear' };
  const mbps = (c, id) => c.samples.find((m) => m.location_id === id)?.mbps;
  for (const c of kept) {
    if (!c.samples.every((m) => m.location_id === a || m.location_id === b) || mbps(c, a) === undefined || mbps(c, b) === undefined) {
      return { verdict: 'unclear' };
    }
  }
  const avgA = (mbps(kept[0], a) + mbps(kept[1], a)) / 2;
  const avgB = (mbps(kept[0], b) + mbps(kept[1], b)) / 2;
  const spread = Math.abs(avgA - avgB) / Math.max(avgA, avgB);
  if (spread <= 0.10) return { verdict: 'similar' };
  const [leader, other] = avgA > avgB ? [a, b] : [b, a];
  const leads = kept.every((c) => (mbps(c, leader) - mbps(c, other)) / mbps(c, leader) >= 0.10);
  return spread >= 0.15 && leads ? { verdict: 'faster', leader } : { verdict: 'unclear' };
}

export function verdict_text(v, locations) {
  switch (v.verdict) {
    case 'similar': return 'Similar measured results across two comparisons.';
    case 'faster': {
      const l = locations.find((x) => x.id === v.leader);
      return `Fastest measured across these two comparisons: ${l ? l.city : 'selected location'}`;
    }
    case 'unclear': return 'Results vary; no clear ranking.';
    default: return 'A single comparison does not establish a long-term winner.';
  }
}

const grouped = (n) => (typeof n === 'number' && Number.isFinite(n) ? Math.round(n).toLocaleString('en-US') : '0');
const fixed = (n, digits) => (typeof n === 'number' && Number.isFinite(n) ? n.toFixed(digits) : (0).toFixed(digits));

// The lines of one result row.
export function result_lines(m, incomplete, now) {
  if (m.status === 'failed' || m.status === 'interrupted') {
    return [`Failed — no speed result (${typeof m.error === 'string' && m.error !== '' ? m.error : 'unavailable'})`];
  }
  const quality = incomplete ? 'Incomplete / stale' : m.status === 'short_sample' ? 'Short / data-limited sample' : 'Valid sample';
  const age = typeof m.measured_at === 'number' && Number.isFinite(m.measured_at) ? Math.max(0, Math.floor(now - m.measured_at)) : 0;
  return [
    `${fixed(m.mbps, 2)} MB/s · ${fixed(m.mbitps, 2)} Mbit/s`,
    `${grouped(m.measured_bytes)} measured bytes / ${fixed(m.seconds, 3)} s · ${grouped(m.received_bytes)} received bytes`,
    `${quality} · ${age} s ago`,
  ];
}
