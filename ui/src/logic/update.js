// The update section's texts by phase and the page's own errors: no DOM.
import { isObject } from './util.js';

export const BUSY_PHASES = ['checking', 'download_progress', 'verifying', 'requesting_elevation', 'installing', 'reconnecting_securely'];
export const CHECK_FALLBACK_MESSAGE = 'Update check failed. Please try again.';

const str = (v) => (typeof v === 'string' ? v : '');

// The `UpdateError` a rejection of check or download stands for.
export function rejection_error(rejection, category, stage) {
  const inner = isObject(rejection) ? rejection.error : undefined;
  if (isObject(inner) && typeof inner.category === 'string' && typeof inner.message === 'string') return inner;
  const message = isObject(rejection) && typeof rejection.message === 'string' ? rejection.message : CHECK_FALLBACK_MESSAGE;
  return { category, stage, retryable: true, message };
}

// German when the browser language says so; else English; each falls back on the other.
export function release_notes(result, language) {
  const notes = isObject(result) && isObject(result.release_notes) ? result.release_notes : {};
  const list = (k) => (Array.isArray(notes[k]) ? notes[k].filter((p) => typeof p === 'string') : null);
  const order = typeof language === 'string' && language.toLowerCase().startsWith('de') ? ['de', 'en'] : ['en', 'de'];
  for (const k of order) if (list(k)) return list(k);
  return [];
}

// What the section shows for a state: { lines, alert, notes, progress, button }.
export function phase_view(state, language) {
  const result = isObject(state.result) ? state.result : {};
  const error = isObject(state.error) ? state.error : {};
  const latest = str(result.latest_version);
  const v = { lines: [], alert: null, notes: [], progress: false, button: null };
  switch (state.phase) {
    case 'checking': v.lines.push('Checking signed update metadata…'); break;
    case 'up_to_date':
      v.lines.push(typeof result.latest_version === 'string' ? `Up to date · ${str(result.current_version)}` : 'No compatible release available.');
      break;
    case 'update_available':
      v.lines.push(`Version ${latest} is available${result.mandatory === true ? ' · mandatory' : ''}.`);
      if (result.below_minimum_supported_version === true) v.lines.push('This version is below the minimum supported release.');
      v.notes = release_notes(result, language);
      if (typeof result.target === 'string' && result.target !== '') v.button = { label: 'Download and verify', action: 'download' };
      break;
    case 'download_progress': v.lines.push('Downloading signed target…'); v.progress = true; break;
    case 'verifying': v.lines.push('Verifying signed target…'); break;
    case 'ready_to_install':
      v.lines.push(`Verified version ${latest} is ready to install. VUVO will preserve existing internet protection during installation and restart.`);
      v.button = { label: 'Install update', action: 'install' };
      break;
    case 'download_only': v.lines.push(`Verified download cannot be installed: ${str(error.message)}`); break;
    case 'reconnecting_securely': v.lines.push('Reconnecting securely. Internet remains blocked until VPN protection is verified.'); break;
    case 'requesting_elevation': v.lines.push('Waiting for Windows elevation permission…'); break;
    case 'installing': v.lines.push('Installer started. VUVO will close and restart after installation.'); break;
    case 'installation_cancelled':
      v.lines.push('Installation cancelled. Your current installation remains available.');
      v.button = { label: 'Retry installation', action: 'install' };
      break;
    case 'installation_failed':
      v.alert = typeof error.message === 'string' && error.message !== '' ? error.message
        : 'Installation is unconfirmed. Internet remains blocked when prior protection requires it. Repair using the verified VUVO installer.';
      if (typeof result.target === 'string' && result.target !== '') v.button = { label: 'Retry update', action: 'install' };
      break;
    case 'installation_confirmed': v.lines.push('Updated version is running. The ROZI VIR service is ready.'); break;
    case 'failure':
      v.alert = `${typeof error.message === 'string' ? error.message : 'Update check failed.'} (${typeof error.category === 'string' ? error.category : 'unknown'})`;
      break;
    default: break;
  }
  return v;
}
