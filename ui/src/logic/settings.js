// Rules of the settings page that need no DOM: which connection modes the policy allows, the
// multi-hop notices and entry choice, and the complete preference set an everyday save sends.
import { isObject } from './util.js';

export const SETTINGS_TEXT = {
  rotationRefused: 'Rotation requires 2–10 different locations and a supported interval.',
  rotationFailed: 'Could not update service rotation settings.',
  leakConfirm: 'Disable Maximum Leak Protection and allow normal internet when the VPN is disconnected? Other active protection remains.',
  multihopUnavailable: 'Multi-Hop is temporarily unavailable.',
  multihopNewerApp: 'This Multi-Hop connection requires a newer VUVO app.',
  multihopNeeds: 'Multi-Hop requires Automatic, default port and distinct entry and exit.',
  multihopBusy: 'Wait for the current operation to finish.',
  multihopOff: 'Multi-Hop disabled for the next connection.',
  multihopOn: 'Multi-Hop enabled for the next connection. Locations selects the exit.',
  multihopFailed: 'The Multi-Hop service is unavailable.',
};

export const EVERYDAY_ERRORS = {
  startup_disabled_in_windows: 'Startup is disabled in Windows Task Manager. Enable it there if desired.',
  startup_requires_installed_path: 'Startup requires the installed VUVO app.',
  invalid_port: 'Choose an advertised UDP port or Default.',
};
export const EVERYDAY_DEFAULT_ERROR = 'Could not apply the setting. Requested and active state may differ.';

export function everyday_error_text(error) {
  const kind = isObject(error) ? error.kind : undefined;
  return typeof kind === 'string' && Object.hasOwn(EVERYDAY_ERRORS, kind) ? EVERYDAY_ERRORS[kind] : EVERYDAY_DEFAULT_ERROR;
}

const MODE_TRANSPORT = { WireGuard: 'wireguard', UDP: 'openvpn_udp', TCP: 'openvpn_tcp' };

export function mode_allowed(policy, mode) {
  if (mode === 'Automatic') return true;
  if (policy === undefined || policy === null) return true;
  const available = isObject(policy) && isObject(policy.single_hop) && isObject(policy.single_hop.available)
    ? policy.single_hop.available : {};
  return Object.hasOwn(MODE_TRANSPORT, mode) && available[MODE_TRANSPORT[mode]] === true;
}

export function multihop_policy_message(policy) {
  if (policy === undefined || policy === null) return null;
  const mh = isObject(policy) && isObject(policy.multi_hop) ? policy.multi_hop : {};
  if (mh.available !== true) return SETTINGS_TEXT.multihopUnavailable;
  if (mh.entry !== 'openvpn_udp' || (mh.exit !== 'wireguard' && mh.exit !== 'openvpn_udp')) return SETTINGS_TEXT.multihopNewerApp;
  return null;
}

// The WireGuard note stays unless the policy says the constraint it warns about does not apply.
export function wireguard_note_shown(policy) {
  if (!isObject(policy) || !isObject(policy.transport_constraints)) return true;
  const wg = policy.transport_constraints.wireguard;
  return Array.isArray(wg) ? wg.includes('same_key_same_server_single_active_connection') : true;
}

// The entry of the multi-hop section: the service's own, else the earlier choice while it is still a
// candidate, else the first candidate in Frankfurt, else the first candidate.
export function multihop_entry(serviceEntry, previous, locations, selectedId) {
  if (typeof serviceEntry === 'string' && serviceEntry !== '') return serviceEntry;
  const candidates = locations.filter((l) => l.id !== selectedId);
  if (previous && candidates.some((l) => l.id === previous)) return previous;
  const frankfurt = candidates.find((l) => l.city.toLowerCase().includes('frankfurt'));
  return (frankfurt ?? candidates[0])?.id ?? null;
}

export const multihop_eligible = (policy, settings) =>
  multihop_policy_message(policy) === null && settings.mode === 'Automatic' && settings.explicitUdpPort === '';

const changes = (patch, key) => Object.hasOwn(patch, key);

// The session port an explicit UDP port text names; null when none is needed, false when the text
// names no advertised port.
export function explicit_port(settings, patch, ports) {
  if (!(changes(patch, 'mode') || changes(patch, 'explicitUdpPort'))) return null;
  const mode = changes(patch, 'mode') ? patch.mode : settings.mode;
  const text = changes(patch, 'explicitUdpPort') ? patch.explicitUdpPort : settings.explicitUdpPort;
  if (mode !== 'UDP' || text === '') return null;
  const port = (ports ?? []).find((p) => isObject(p) && p.protocol === 'openvpn_udp' && String(p.port) === text);
  return port ? port : false;
}

// The arguments of `vpn_everyday_save`: the stored set with the user's change applied. Values the
// user did not touch come from what the service applies where it reports that, else from the file.
export function everyday_save_arguments(state, patch, port, selectedLocationId) {
  const stored = state.preferences;
  const applied = isObject(state.applied) ? state.applied : null;
  const pick = (key, fromApplied) => {
    if (changes(patch, key)) return patch[key];
    if (fromApplied !== undefined && applied && typeof applied[fromApplied] === 'boolean') return applied[fromApplied];
    return stored[key];
  };
  const modeOrPort = changes(patch, 'mode') || changes(patch, 'explicitUdpPort');
  return {
    preferences: {
      ...stored,
      launchOnStartup: pick('launchOnStartup'),
      autoConnect: pick('autoConnect'),
      autoReconnect: pick('autoReconnect', 'autoReconnect'),
      maximumLeakProtection: pick('maximumLeakProtection', 'maximumDesired'),
      locationId: selectedLocationId ? selectedLocationId : stored.locationId,
      mode: changes(patch, 'mode') ? patch.mode : stored.mode,
      portId: modeOrPort ? (port ? port.id : null) : stored.portId,
    },
    startupRequested: changes(patch, 'launchOnStartup'),
  };
}

// Rotation chips: a chosen chip cannot go below 2, an unchosen one cannot be added at 10.
export function rotation_chip_locked(chosen, count) {
  return chosen ? count <= 2 : count >= 10;
}
