import { isObject, text, LOCATION_ID, charLength, britishDate, localTime } from './util.js';

export const LOGIN_ERROR_TEXTS = {
  invalid_credentials: 'Invalid ROZI VIR Key. Check the key in Your VPNs.',
  account_expired: 'VPN subscription expired. Renew your VPN subscription before signing in.',
  account_disabled: 'VPN account unavailable. Contact VUVO support for help with this account.',
  rate_limited: 'Too many attempts. Wait a moment before trying again.',
  transient: 'ROZI VIR is temporarily unavailable. Try again later.',
};
export const LOGIN_DEFAULT_ERROR = 'Unable to reach VUVO. Try again later.';

export function login_error_text(error) {
  const kind = isObject(error) ? error.kind : undefined;
  return (typeof kind === 'string' && Object.hasOwn(LOGIN_ERROR_TEXTS, kind)) ? LOGIN_ERROR_TEXTS[kind] : LOGIN_DEFAULT_ERROR;
}

const trimmedName = (v) => {
  if (typeof v !== 'string') return null;
  const t = v.trim();
  const n = charLength(t);
  return n >= 1 && n <= 80 ? t : null;
};

// The session's locations as the page keeps them, or null when the session is refused (not an
// object with a list, or no entry left).
export function validate_locations(session) {
  if (!isObject(session) || !Array.isArray(session.locations)) return null;
  const seen = new Set();
  const out = [];
  for (const entry of session.locations) {
    if (!isObject(entry)) continue;
    const { id } = entry;
    if (typeof id !== 'string' || !LOCATION_ID.test(id) || seen.has(id)) continue;
    if (typeof entry.country_code !== 'string') continue;
    const countryCode = entry.country_code.trim().toUpperCase();
    if (!/^[A-Z]{2}$/.test(countryCode)) continue;
    const country = trimmedName(entry.country_name);
    const city = trimmedName(entry.city);
    if (country === null || city === null) continue;
    seen.add(id);
    out.push({ id, country, countryCode, city, displayName: `${city}, ${country}`, region: '', favorite: false });
  }
  return out.length ? out : null;
}

function realDate(y, m, d) {
  if (y < 100 || m < 1 || m > 12 || d < 1) return false;
  const days = new Date(Date.UTC(2000, m, 0)).getUTCDate(); // days of month m in a leap year
  if (d > days) return false;
  if (m === 2 && d === 29) return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  return true;
}

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$/;

// The account page's expiry line, read against now (milliseconds) in the local calendar.
export function format_expiry(value, now) {
  if (typeof value !== 'string' || value.trim() === '') return 'Unavailable';
  const v = value.trim();
  let m = DATE_ONLY.exec(v);
  if (m) {
    const [y, mo, d] = [+m[1], +m[2], +m[3]];
    if (!realDate(y, mo, d)) return 'Unavailable';
    const date = new Date(y, mo - 1, d);
    date.setFullYear(y);
    const today = new Date(now);
    const todayKey = today.getFullYear() * 10000 + (today.getMonth() + 1) * 100 + today.getDate();
    const expired = y * 10000 + mo * 100 + d < todayKey;
    return `${expired ? 'Expired on' : 'Valid until'} ${britishDate(date)}`;
  }
  m = TIMESTAMP.exec(v);
  if (!m) return 'Unavailable';
  const [y, mo, d, hh, mi, ss] = [+m[1], +m[2], +m[3], +m[4], +m[5], +m[6]];
  if (!realDate(y, mo, d) || hh > 23 || mi > 59 || ss > 59) return 'Unavailable';
  let offsetMinutes = 0;
  if (m[9]) {
    const oh = +m[10], om = +m[11];
    if (oh > 23 || om > 59) return 'Unavailable';
    offsetMinutes = (m[9] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const fraction = m[7] ? Number(`0${m[7]}`) * 1000 : 0;
  const utc = new Date(0);
  utc.setUTCFullYear(y, mo - 1, d);
  utc.setUTCHours(hh, mi, ss, 0);
  const ms = utc.getTime() + fraction - offsetMinutes * 60000;
  const expired = !(ms > now);
  return `${expired ? 'Expired on' : 'Valid until'} ${britishDate(new Date(ms))} ${localTime(ms, false)}`;
}

export function session_account(session) {
  const a = isObject(session) && isObject(session.account) ? session.account : {};
  return {
    username: text(a.username),
    status: a.status === 'expired' ? 'expired' : 'active',
    plan: null,
    expiry: a.expires_at ?? null,
  };
}

export function session_ports(session) {
  if (!isObject(session) || !Array.isArray(session.ports)) return [];
  return session.ports.filter((p) => isObject(p) && typeof p.id === 'string');
}
