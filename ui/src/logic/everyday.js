import { isObject } from './util.js';

// Settings and `everyday` of the snapshot from the program's everyday state. Only values the
// program confirmed are shown: without `applied` the two protection switches read off.
export function everyday_view(state, ports) {
  if (!isObject(state) || !isObject(state.preferences)) return null;
  const prefs = state.preferences;
  const startup = isObject(state.startup) ? state.startup : {};
  const applied = isObject(state.applied) ? state.applied : null;
  const settings = {
    launchOnStartup: startup.enabled === true,
    autoConnect: prefs.autoConnect === true,
    autoReconnect: applied ? applied.autoReconnect === true : false,
    maximumLeakProtection: applied ? applied.maximumLeakProtection === true : false,
  };
  if (['Automatic', 'WireGuard', 'UDP', 'TCP'].includes(prefs.mode)) settings.mode = prefs.mode;
  if (ports !== undefined) {
    const port = (ports ?? []).find((p) => isObject(p) && p.id === prefs.portId && prefs.portId != null);
    settings.explicitUdpPort = port && Number.isInteger(port.port) ? String(port.port) : '';
  }
  let error = null;
  if (applied && typeof applied.error === 'string') error = applied.error;
  else if (state.serviceAvailable === false) error = 'VPN service unavailable. Settings are not confirmed.';
  else if (startup.externallyDisabled === true) error = 'Startup is disabled in Windows Task Manager.';
  const desired = { ...prefs };
  if (applied && typeof applied.maximumDesired === 'boolean') desired.maximumLeakProtection = applied.maximumDesired;
  return {
    settings,
    everyday: {
      pending: false, error,
      startupAvailable: startup.available === true,
      startupExternallyDisabled: startup.externallyDisabled === true,
      desired,
    },
  };
}
