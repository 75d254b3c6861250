// How the page turns the service's status replies into what it shows. The rule everything here
// serves: "protected" is shown only when a reply that passed every check says so.
import { isObject, TRANSPORT_NAMES, MODE_NAMES, localTime } from './util.js';

export const CONNECTION_STATES = {
  disconnected: { eyebrow: 'NOT CONNECTED', title: 'Ready when you are.', tone: 'neutral' },
  internetBlocked: { eyebrow: 'INTERNET BLOCKED', title: 'Waiting for VPN.', tone: 'warning' },
  preparing: { eyebrow: 'PREPARING', title: 'Preparing your connection.', tone: 'progress' },
  verifying: { eyebrow: 'VERIFYING', title: 'Checking your connection.', tone: 'progress' },
  protected: { eyebrow: 'PROTECTED', title: 'A calmer connection.', tone: 'success' },
  reconnecting: { eyebrow: 'RECONNECTING', title: 'Restoring protection.', tone: 'progress' },
  switching: { eyebrow: 'SWITCHING LOCATION', title: 'Moving with care.', tone: 'progress' },
  disconnecting: { eyebrow: 'DISCONNECTING', title: 'Closing the tunnel.', tone: 'progress' },
  issue: { eyebrow: 'PROTECTION ISSUE', title: 'Protection needs attention.', tone: 'warning' },
  backendUnavailable: { eyebrow: 'BACKEND UNAVAILABLE', title: 'Connection unavailable.', tone: 'warning' },
};
// A state the service cannot send is shown like one still being checked, never as protected.
const UNKNOWN_STATE = { eyebrow: 'VERIFYING', title: 'Checking your connection.', tone: 'progress' };

export function state_heading(connection, protection) {
  const base = CONNECTION_STATES[connection] ?? UNKNOWN_STATE;
  if (connection === 'protected' && isObject(protection) && isObject(protection.multihop)) {
    return { ...base, eyebrow: 'MULTI-HOP PROTECTED' };
  }
  return base;
}

export function state_line(connection) {
  switch (connection) {
    case 'backendUnavailable': return 'The VPN service is unavailable. Your connection is not protected.';
    case 'protected': return 'Your VPN connection has been verified.';
    case 'internetBlocked': return 'Maximum Leak Protection keeps ordinary internet blocked until you connect or explicitly turn it off.';
    case 'disconnected': return 'Choose a location, then connect.';
    default: return 'Connection status is being checked. Protection is not confirmed yet.';
  }
}

export const CONNECTION_NOTICES = {
  transport_policy_service_unavailable: 'Could not load the current VUVO connection settings. Please try connecting again.',
  transport_temporarily_unavailable: 'This connection method is temporarily unavailable. Choose another method explicitly.',
  multihop_temporarily_unavailable: 'Multi-Hop is temporarily unavailable.',
  multihop_requires_app_update: 'This Multi-Hop connection requires a newer VUVO app.',
};

export function connect_refusal_text(code) {
  if (typeof code === 'string' && Object.hasOwn(CONNECTION_NOTICES, code)) return CONNECTION_NOTICES[code];
  if (code === 'session_expired') return 'Your session expired. Please sign in again.';
  return 'The VPN connection could not be verified. Protection is not confirmed.';
}

export function connect_failure_text(kind) {
  if (typeof kind === 'string' && Object.hasOwn(CONNECTION_NOTICES, kind)) return CONNECTION_NOTICES[kind];
  return 'The VPN service could not complete the connection.';
}

export function shown_state(state) {
  if (state === 'update_guard') return 'issue';
  if (state === 'internet_blocked') return 'internetBlocked';
  return state;
}

const present = (v) => v !== undefined && v !== null;

// A snapshot patch from one status reply, or null when the reply is refused.
export function accept_status_reply(reply, locations, allowUnknownLocation = false) {
  if (!isObject(reply) || reply.ok !== true || !isObject(reply.protection)) return null;
  const protection = reply.protection;
  if (typeof reply.state !== 'string' || reply.state !== protection.state) return null;
  const shown = shown_state(reply.state);
  const current = protection.current_location;
  const known = typeof current === 'string' && locations.some((l) => l.id === current);
  if (present(current) && !known && !allowUnknownLocation) return null;
  if (shown === 'protected') {
    if (!present(current) || typeof protection.vpn_ip !== 'string' || protection.vpn_ip === ''
      || typeof protection.connected_since !== 'number' || !Number.isFinite(protection.connected_since)) return null;
  }
  const patch = {
    connection: shown,
    vpnIp: shown === 'protected' ? protection.vpn_ip : null,
    connectedSince: shown === 'protected' ? protection.connected_since : null,
    protection: { ...protection, state: shown },
    rotation: reply.rotation,
    serviceStatus: 'ready',
  };
  if (known) patch.selectedLocationId = current;
  return patch;
}

export const refused_patch = (serviceStatus) =>
  ({ connection: 'backendUnavailable', vpnIp: null, protection: null, serviceStatus });

const BUSY = ['preparing', 'verifying', 'reconnecting', 'switching', 'disconnecting'];
export const picker_locked = (connection) => BUSY.includes(connection);

export function main_button(connection) {
  if (connection === 'disconnecting') return { label: 'Disconnecting…', action: 'disconnect', disabled: true };
  if (connection === 'protected' || BUSY.includes(connection)) return { label: 'Disconnect', action: 'disconnect', disabled: false };
  if (connection === 'issue' || connection === 'backendUnavailable') return { label: 'Retry', action: 'retry', disabled: false };
  return { label: 'Connect', action: 'connect', disabled: false };
}

export function footnote(connection, protection) {
  if (connection === 'protected') return 'Tunnel, guard and VPN IPv4 egress verified. Dual-stack testing is pending.';
  if (isObject(protection) && protection.guard_active === true && (connection === 'issue' || connection === 'internetBlocked')) {
    return 'Internet access is blocked to prevent unprotected traffic.';
  }
  return 'VPN traffic is not currently verified as protected.';
}

export function figures(snapshot) {
  const p = snapshot.connection === 'protected';
  const prot = isObject(snapshot.protection) ? snapshot.protection : {};
  const mode = p && present(prot.transport_mode)
    ? (TRANSPORT_NAMES[prot.backend_type] ?? MODE_NAMES[snapshot.settings.mode] ?? snapshot.settings.mode)
    : (MODE_NAMES[snapshot.settings.mode] ?? snapshot.settings.mode);
  return [
    { label: 'Connection mode', value: mode },
    { label: 'VPN IP', value: p && snapshot.vpnIp ? snapshot.vpnIp : '—' },
    { label: 'Original IP', value: p ? 'Hidden for verified IPv4' : 'Not protected' },
    { label: 'Connected since', value: p && typeof snapshot.connectedSince === 'number' ? localTime(snapshot.connectedSince) : '—' },
  ];
}

export const CATEGORY_NAMES = {
  ads: 'Ads', tracking: 'Tracking', malware: 'Malware', gambling: 'Gambling',
  adult_content: 'Adult Content', social_media: 'Social Media',
};

export function details_warning(connection, protection) {
  if (isObject(protection) && protection.guard_active === true && connection !== 'protected') {
    return 'Internet access is blocked while protection is being checked.';
  }
  return 'These signals come from the VPN service. Full dual-stack validation is still pending.';
}

// The protection details list: every value is read from the last accepted protection object, and
// each "verified" value also needs the shown state to be "protected".
export function detail_rows(connection, protection) {
  const P = connection === 'protected';
  const pr = isObject(protection) ? protection : {};
  const t = (v) => v === true;
  const rows = [];
  const mh = isObject(pr.multihop) ? pr.multihop : null;
  if (mh) {
    rows.push(['Multi-Hop', P && t(mh.entry_healthy) && t(mh.exit_healthy) && t(mh.transport_via_entry) ? 'Active' : 'Not verified']);
    rows.push(['Entry tunnel', P && t(mh.entry_healthy) ? 'OpenVPN UDP · verified' : 'Not verified']);
    rows.push(['Exit tunnel', P && t(mh.exit_healthy) ? `${TRANSPORT_NAMES[pr.backend_type] ?? 'Unknown'} · verified` : 'Not verified']);
    rows.push(['Exit transport', P && t(mh.transport_via_entry) ? 'Entry route enforced' : 'Not verified']);
  }
  rows.push(['VPN tunnel', t(pr.tunnel_active) ? 'Active' : 'Not active']);
  rows.push(['IPv4', t(pr.ipv4_protected) && P ? 'VPN egress verified' : 'Not verified']);
  rows.push(['IPv6', pr.ipv6_state === 'blocked' && t(pr.guard_active) ? 'Physical IPv6 blocked' : 'Not verified']);
  const dnsConf = isObject(pr.dns_configuration) ? pr.dns_configuration : {};
  const custom = dnsConf.mode === 'custom';
  if (t(pr.dns_protected) && P) {
    const primary = isObject(dnsConf.custom) && typeof dnsConf.custom.primary === 'string' ? dnsConf.custom.primary : '';
    rows.push(['DNS', custom ? `Custom · ${primary} · Protected` : 'VUVO DNS · Protected']);
  } else {
    const tail = connection === 'disconnected' ? 'Inactive' : connection === 'issue' ? 'Unavailable' : 'Not verified';
    rows.push(['DNS', `${custom ? 'Custom · ' : 'VUVO DNS · '}${tail}`]);
  }
  if (isObject(pr.filtering)) {
    if (P && t(pr.filtering.active)) {
      const applied = isObject(pr.filtering.applied) ? pr.filtering.applied : {};
      const names = Object.keys(CATEGORY_NAMES).filter((k) => applied[k] === true).map((k) => CATEGORY_NAMES[k]);
      rows.push(['Content filtering', names.length ? names.join(', ') : 'Off']);
    } else {
      rows.push(['Content filtering', 'Unavailable / Not active']);
    }
  }
  rows.push(['Runtime protection', t(pr.network_available) && P ? 'Network path available' : 'Not verified']);
  rows.push(['Tunnel encryption', t(pr.handshake_healthy) && P
    ? (pr.backend_type === 'wireguard' ? 'WireGuard handshake verified' : 'OpenVPN TLS / egress verified') : 'Not verified']);
  rows.push(['Internet route', t(pr.route_valid) && P ? 'Tunnel egress verified' : 'Not verified']);
  rows.push(['Original IP exposure', P ? 'Hidden for verified IPv4 egress' : 'Not verified']);
  rows.push(['Windows kill switch', !isObject(protection) ? 'Unknown' : t(pr.guard_active) ? 'VUVO guard active' : 'Not active']);
  rows.push(['Tunnel protocol', TRANSPORT_NAMES[pr.backend_type] ?? 'Unavailable']);
  rows.push(['Backend health', P && t(pr.process_healthy) ? 'Verified' : 'Not verified']);
  const at = pr.egress_verified_at;
  rows.push(['Verification', t(pr.egress_verified) && P && typeof at === 'number' && Number.isFinite(at)
    ? `Fresh at ${localTime(at * 1000)}` : 'Not verified']);
  return rows.map(([label, value]) => ({ label, value, muted: value.startsWith('Not') }));
}

export function rotation_text(rotation) {
  const r = isObject(rotation) ? rotation : {};
  const s = r.remaining_seconds;
  if (typeof s === 'number' && Number.isFinite(s) && s >= 0) {
    const whole = Math.floor(s);
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')} until next location`;
  }
  if (r.failed === true) return 'Stopped · Retry required';
  if (r.enabled === true) return 'Paused until Protected';
  return 'Off · configure in Settings';
}

export function entry_location(protection, locations) {
  if (!isObject(protection) || !isObject(protection.multihop)) return null;
  const id = protection.multihop.entry_location;
  return locations.find((l) => l.id === id) ?? { missing: true };
}
