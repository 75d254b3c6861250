// Small readers shared by the logic modules: every reply is read defensively, so a missing or
// ill-typed field reads as absent rather than as a value.
export const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
export const text = (v) => (typeof v === 'string' ? v : '');
export const LOCATION_ID = /^loc_[A-Za-z0-9_-]{24}$/;

// Length in characters as a person counts them (code points), not UTF-16 units.
export const charLength = (s) => [...s].length;

export const TRANSPORT_NAMES = { wireguard: 'WireGuard', openvpn_udp: 'OpenVPN UDP', openvpn_tcp: 'OpenVPN TCP' };
export const MODE_NAMES = { Automatic: 'Automatic', WireGuard: 'WireGuard', UDP: 'OpenVPN UDP', TCP: 'OpenVPN TCP' };

const pad2 = (n) => String(n).padStart(2, '0');
export const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

// Local 24-hour time, written the same in every engine (Intl output differs between browsers).
export function localTime(ms, seconds = true) {
  const d = new Date(ms);
  const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  return seconds ? `${hm}:${pad2(d.getSeconds())}` : hm;
}

export function britishDate(d) {
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}
