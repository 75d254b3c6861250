// Session values and status replies as the program sends them.
export const id = (stem) => `loc_${stem.padEnd(24, '0')}`;
export const portId = (stem) => `port_${stem.padEnd(24, '0')}`;

export const LOCATIONS = [
  { id: id('zurich'), country_code: 'CH', country_name: 'Switzerland', city: 'Zurich' },
  { id: id('amsterdam'), country_code: 'NL', country_name: 'Netherlands', city: 'Amsterdam' },
  { id: id('frankfurt'), country_code: 'DE', country_name: 'Germany', city: 'Frankfurt' },
  { id: id('berlin'), country_code: 'DE', country_name: 'Germany', city: 'Berlin' },
  { id: id('paris'), country_code: 'FR', country_name: 'France', city: 'Paris' },
  { id: id('london'), country_code: 'GB', country_name: 'United Kingdom', city: 'London' },
  { id: id('vienna'), country_code: 'AT', country_name: 'Austria', city: 'Vienna' },
  { id: id('sydney'), country_code: 'AU', country_name: 'Australia', city: 'Sydney' },
  { id: id('newyork'), country_code: 'US', country_name: 'United States', city: 'New York' },
  { id: id('tokyo'), country_code: 'JP', country_name: 'Japan', city: 'Tokyo' },
];

export const session = (over = {}) => ({
  account: { username: 'mira', status: 'active', expires_at: '2031-03-01' },
  locations: LOCATIONS,
  ports: [{ id: portId('udp1194'), protocol: 'openvpn_udp', port: 1194 }, { id: portId('tcp443'), protocol: 'openvpn_tcp', port: 443 }],
  ...over,
});

const PROTECTED = {
  current_location: id('zurich'), vpn_ip: '10.64.0.7', connected_since: 1_800_000_000_000, transport_mode: 'Automatic',
  backend_type: 'wireguard', tunnel_active: true, ipv4_protected: true, ipv6_state: 'blocked', guard_active: true,
  dns_protected: true, dns_configuration: { mode: 'vuvo', custom: null }, network_available: true, handshake_healthy: true,
  route_valid: true, process_healthy: true, egress_verified: true, egress_verified_at: 1_800_000_000,
};

// A status reply in the given service state; `protection` fields are merged over a plain base.
export function status(state, protection = {}, rest = {}) {
  const base = state === 'protected' ? PROTECTED : { current_location: null, vpn_ip: null, connected_since: null, guard_active: false };
  return { ok: true, error: null, state, rotation: { enabled: false, failed: false, remaining_seconds: null },
    everyday: { autoReconnect: true, maximumLeakProtection: false },
    protection: { ...base, state, ...protection }, ...rest };
}

export const everyday = (prefs = {}) => ({
  preferences: { launchOnStartup: false, autoConnect: false, autoReconnect: true, maximumLeakProtection: false,
    locationId: null, mode: 'Automatic', portId: null, entryLocationId: null, ...prefs },
  startup: { enabled: false, available: true, externallyDisabled: false },
  applied: { autoReconnect: true, maximumLeakProtection: false, maximumDesired: false, error: null },
  serviceAvailable: true,
});

export const idleScan = { ok: true, fastest: { generation: 0, status: 'idle', completed: 0, total: 0, current_location: null, measurements: [], error: null } };

export const categories = (...on) => Object.fromEntries(['ads', 'tracking', 'malware', 'gambling', 'adult_content', 'social_media']
  .map((k) => [k, on.includes(k)]));
// A status reply carrying the service's filter state.
export const filterState = (over = {}) => ({ ok: true, error: null, filtering: { status: 'applied', revision: 3, profile_id: 'prof_1',
  applied: categories('ads'), desired: categories('ads'), active: false, error: null, ...over } });

// What a program with no session answers at page start.
export const DEFAULT_RULES = {
  vpn_restore: { ok: null },
  vpn_service_status: { ok: 'ready' },
  vpn_connection_state: { service: true },
  vpn_everyday_get: { ok: everyday() },
  vpn_everyday_save: { ok: everyday() },
  vpn_transport_policy: { ok: { policy: { version: 1 } } },
  vpn_filter_capability: { ok: { enabled: true, native_renewal: true } },
  update_guard_status: { ok: { active: false, guard_verified: false } },
  vpn_fastest_state: { ok: idleScan },
  vpn_throughput_state: { ok: { ok: true } },
  vpn_disconnect: { ok: status('disconnected') },
  vpn_logout: { ok: { server_revoked: true } },
  vpn_multihop_capability: { ok: { available: true, known: true, entry_location_id: null } },
  vpn_dns_preferences: { ok: { enabled: true, configuration: { mode: 'vuvo', custom: null } } },
  vpn_filter_preferences: { ok: { categories: categories(), pending: false, profile_id: null, revision: null } },
  vpn_filter_load: { ok: { ok: true } },
  vpn_filter_state: { ok: filterState() },
  update_current_version: { ok: '0.2.7' },
  update_get_state: { ok: { channel: 'stable', phase: 'idle', result: null, error: null } },
  open_url: { ok: null },
};
