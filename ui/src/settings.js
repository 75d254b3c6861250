// The settings page's actions and polls: everyday saves with their counter, rotation, the multi-hop
// section, the DNS section and the content-filter panel. No DOM; the views render the cells.
import { createPoll } from './poll.js';
import { createCell } from './store.js';
import { isObject } from './logic/util.js';
import { everyday_view } from './logic/everyday.js';
import { SETTINGS_TEXT, everyday_error_text, explicit_port, everyday_save_arguments, multihop_entry, multihop_eligible,
  multihop_policy_message } from './logic/settings.js';
import { DNS_TEXT, build_dns_configuration, categories_of, same_categories, filter_outcome } from './logic/dns.js';

export const FILTER_TEXT = {
  loadFailed: 'Connect to load and verify the filtering profile.',
  failedReview: 'Filter update failed. Review the applied settings and retry.',
  profileChanged: 'Profile changed. Review the applied settings and retry.',
  serviceUnavailable: 'Filtering service unavailable.',
  couldNotStart: 'Filter update could not start.',
  updateFailed: 'Filter update failed. Previous applied settings remain.',
  profileUnavailable: 'Filtering profile unavailable. Retry.',
};

const ROTATION_KEYS = ['rotationEnabled', 'rotationInterval', 'rotationLocationIds'];

export function createSettings({ store, invoke, dialogs, isDesktop }) {
  const snap = () => store.get().snapshot;
  let settingsCounter = 0;
  let shown = false;

  // --- everyday and rotation -------------------------------------------------------------------

  function applyEveryday(state) {
    const view = everyday_view(state, undefined);
    if (!view) return false;
    store.settings(view.settings);
    store.snapshot({ everyday: view.everyday });
    return true;
  }

  async function update_rotation(patch) {
    const next = { ...snap().settings, ...patch };
    let reply;
    try {
      reply = await invoke('vpn_configure_rotation', {
        enabled: next.rotationEnabled, intervalMinutes: next.rotationInterval, locationIds: next.rotationLocationIds,
      });
    } catch {
      store.notice(SETTINGS_TEXT.rotationFailed);
      return;
    }
    if (isObject(reply) && reply.ok === true) store.settings(patch);
    else store.notice(SETTINGS_TEXT.rotationRefused);
  }

  async function update_settings(patch) {
    if (ROTATION_KEYS.some((k) => Object.hasOwn(patch, k))) {
      await update_rotation(patch);
      return;
    }
    const s = snap();
    const desired = isObject(s.everyday) && isObject(s.everyday.desired) ? s.everyday.desired : s.settings;
    if (patch.maximumLeakProtection === false && desired.maximumLeakProtection === true && !dialogs.confirm(SETTINGS_TEXT.leakConfirm)) return;
    const before = s.settings;
    if (Object.hasOwn(patch, 'mode') || Object.hasOwn(patch, 'explicitUdpPort')) {
      const immediate = {};
      if (Object.hasOwn(patch, 'mode')) immediate.mode = patch.mode;
      if (Object.hasOwn(patch, 'explicitUdpPort')) immediate.explicitUdpPort = patch.explicitUdpPort;
      store.settings(immediate);
    }
    const counter = ++settingsCounter;
    store.snapshot({ everyday: {
      pending: true, error: null, startupAvailable: isObject(s.everyday) ? s.everyday.startupAvailable === true : false,
      startupExternallyDisabled: false, desired: { ...snap().settings, ...patch },
    } });
    try {
      const state = await invoke('vpn_everyday_get');
      if (!isObject(state) || !isObject(state.preferences)) throw { kind: 'invalid_response' };
      const port = explicit_port(before, patch, snap().ports);
      if (port === false) throw { kind: 'invalid_port' };
      const args = everyday_save_arguments(state, patch, port, snap().selectedLocationId);
      const reply = await invoke('vpn_everyday_save', args);
      if (counter !== settingsCounter) return;
      if (!applyEveryday(reply)) throw { kind: 'invalid_response' };
    } catch (error) {
      if (counter !== settingsCounter) return;
      try {
        const state = await invoke('vpn_everyday_get');
        if (counter === settingsCounter) applyEveryday(state);
      } catch {
        // The re-read only refreshes what is shown; its failure leaves the last values.
      }
      if (counter !== settingsCounter) return;
      const everyday = isObject(snap().everyday) ? snap().everyday : {};
      store.snapshot({ everyday: { ...everyday, pending: false, error: everyday_error_text(error) } });
    }
  }

  // --- multi-hop -------------------------------------------------------------------------------

  const multihop = createCell({ shown: false, available: false, known: false, enabled: false, entryId: null, busy: false, intent: false });
  const mh = (patch) => multihop.set({ ...multihop.get(), ...patch });
  let capabilityCounter = 0;
  let capabilityRetry = null;

  const clearRetry = () => { if (capabilityRetry !== null) clearTimeout(capabilityRetry); capabilityRetry = null; };

  async function read_capability() {
    clearRetry();
    if (!shown || !isDesktop() || snap().auth !== 'signedIn') return;
    const counter = ++capabilityCounter;
    let reply;
    try {
      reply = await invoke('vpn_multihop_capability');
    } catch {
      if (counter === capabilityCounter) mh({ shown: false, available: false, intent: false });
      return;
    }
    if (counter !== capabilityCounter) return;
    if (!isObject(reply) || reply.available !== true) {
      mh({ shown: false, available: false, intent: false });
      return;
    }
    if (reply.known !== true) {
      mh({ shown: true, available: true, known: false, intent: true });
      if (shown) capabilityRetry = setTimeout(read_capability, 1000);
      return;
    }
    const s = snap();
    const serviceEntry = typeof reply.entry_location_id === 'string' && reply.entry_location_id !== '' ? reply.entry_location_id : null;
    const enabled = serviceEntry !== null;
    mh({ shown: true, available: true, known: true, enabled, intent: enabled,
      entryId: multihop_entry(serviceEntry, multihop.get().entryId, s.locations, s.selectedLocationId) });
  }

  const choose_entry = (id) => mh({ entryId: id });

  async function toggle_multihop() {
    const m = multihop.get();
    const s = snap();
    if (m.busy || !m.known) return;
    if (!m.enabled && (!multihop_eligible(s.transportPolicy, s.settings) || !m.entryId || m.entryId === s.selectedLocationId)) {
      store.notice(multihop_policy_message(s.transportPolicy) ?? SETTINGS_TEXT.multihopNeeds);
      return;
    }
    mh({ busy: true });
    try {
      const reply = await invoke('vpn_multihop_configure', { entryLocationId: m.enabled ? null : m.entryId });
      if (isObject(reply) && reply.ok === true) {
        mh({ enabled: !m.enabled, intent: !m.enabled });
        store.notice(m.enabled ? SETTINGS_TEXT.multihopOff : SETTINGS_TEXT.multihopOn);
      } else {
        store.notice(SETTINGS_TEXT.multihopBusy);
      }
    } catch {
      store.notice(SETTINGS_TEXT.multihopFailed);
    } finally {
      mh({ busy: false });
      read_capability();
    }
  }

  // --- DNS -------------------------------------------------------------------------------------

  const dns = createCell({ shown: false, mode: 'vuvo', primary: '', secondary: '', status: null, busy: false });
  const dn = (patch) => dns.set({ ...dns.get(), ...patch });
  const editable = () => ['disconnected', 'internetBlocked'].includes(snap().connection) && !dns.get().busy;

  async function load_dns() {
    let prefs;
    try {
      prefs = await invoke('vpn_dns_preferences');
    } catch {
      dn({ shown: true, mode: 'vuvo', primary: '', secondary: '', status: DNS_TEXT.loadFailed });
      return;
    }
    const conf = isObject(prefs) && isObject(prefs.configuration) ? prefs.configuration : {};
    const custom = conf.mode === 'custom' && isObject(conf.custom) ? conf.custom : null;
    dn({
      shown: isObject(prefs) && prefs.enabled === true, mode: custom ? 'custom' : 'vuvo',
      primary: custom && typeof custom.primary === 'string' ? custom.primary : '',
      secondary: custom && typeof custom.secondary === 'string' ? custom.secondary : '', status: null,
    });
  }

  function set_dns_mode(mode) {
    if (!editable() || dns.get().mode === mode) return;
    dn({ mode });
    filterFollow();
  }
  const set_dns_field = (key, value) => { if (editable()) dn({ [key]: value }); };

  async function save_dns() {
    const d = dns.get();
    const conf = build_dns_configuration(d.mode, d.primary, d.secondary);
    if (conf.error) { dn({ status: conf.error }); return; }
    if (!editable()) { dn({ status: DNS_TEXT.disconnectFirst }); return; }
    dn({ busy: true });
    try {
      const reply = await invoke('vpn_dns_save', { configuration: conf });
      dn({ status: isObject(reply) && reply.ok === true ? DNS_TEXT.saved : DNS_TEXT.disconnectFirst });
    } catch {
      dn({ status: DNS_TEXT.saveFailed });
    } finally {
      dn({ busy: false });
    }
  }

  async function test_dns() {
    const d = dns.get();
    if (d.busy) return;
    const conf = build_dns_configuration(d.mode, d.primary, d.secondary);
    if (conf.error) { dn({ status: conf.error }); return; }
    if (snap().connection !== 'protected') { dn({ status: DNS_TEXT.formatValid }); return; }
    dn({ busy: true });
    try {
      const reply = await invoke('vpn_dns_test');
      dn({ status: isObject(reply) && reply.ok === true ? DNS_TEXT.testStarted : DNS_TEXT.protectedRequired });
    } catch {
      dn({ status: DNS_TEXT.testFailed });
    } finally {
      dn({ busy: false });
    }
  }

  // --- content filtering -----------------------------------------------------------------------

  const filter = createCell({ enabled: false, categories: categories_of(null), localPending: false, dirty: false, updating: false,
    pendingUpdate: null, filtering: null, message: null });
  const fl = (patch) => filter.set({ ...filter.get(), ...patch });
  let filterCounter = 0;
  let followed = null;
  let debounce = null;
  const clearDebounce = () => { if (debounce !== null) clearTimeout(debounce); debounce = null; };
  const armSend = () => { clearDebounce(); debounce = setTimeout(() => { debounce = null; send_filter(false); }, 400); };

  const filterPoll = createPoll(1000, async () => {
    const counter = filterCounter;
    let reply;
    try {
      reply = await invoke('vpn_filter_state');
    } catch {
      if (counter === filterCounter) fl({ message: FILTER_TEXT.serviceUnavailable });
      return;
    }
    if (counter !== filterCounter || !isObject(reply) || reply.ok !== true || !isObject(reply.filtering)) return;
    const filtering = reply.filtering;
    const f = filter.get();
    const patch = { filtering };
    if (f.pendingUpdate) {
      const outcome = filter_outcome(f.pendingUpdate, filtering);
      if (outcome !== 'pending') {
        Object.assign(patch, { pendingUpdate: null, updating: false });
        if (outcome === 'error' || outcome === 'conflict') {
          Object.assign(patch, { dirty: false, message: outcome === 'error' ? FILTER_TEXT.failedReview : FILTER_TEXT.profileChanged });
        } else if (same_categories(f.categories, f.pendingUpdate.categories)) {
          Object.assign(patch, { localPending: false, dirty: false, categories: categories_of(filtering.desired) });
        }
      }
    } else if (!f.dirty && !f.localPending) {
      patch.categories = categories_of(filtering.desired);
    }
    fl(patch);
    // A change made while the previous update was on its way is sent once that update is settled.
    const after = filter.get();
    if (after.dirty && !after.updating && debounce === null) armSend();
  });

  // The panel loads and polls only with the provider's DNS chosen (even before it is saved).
  function filterFollow() {
    const key = shown && filter.get().enabled ? dns.get().mode : null;
    if (key === followed) return;
    followed = key;
    filterCounter++;
    clearDebounce();
    fl({ pendingUpdate: null, updating: false, dirty: false });
    filterPoll.stop();
    if (key !== 'vuvo') return;
    invoke('vpn_filter_load').catch(() => { if (followed === 'vuvo') fl({ message: FILTER_TEXT.loadFailed }); });
    filterPoll.start();
  }

  async function open_filter() {
    let enabled = false;
    try {
      const cap = await invoke('vpn_filter_capability');
      enabled = isObject(cap) && cap.enabled === true;
    } catch {
      enabled = false;
    }
    if (!shown) return;
    fl({ enabled });
    if (enabled) {
      try {
        const prefs = await invoke('vpn_filter_preferences');
        if (isObject(prefs) && shown) fl({ categories: categories_of(prefs.categories), localPending: prefs.pending === true });
      } catch {
        // Without the stored intent the panel shows what the service reports.
      }
    }
    filterFollow();
  }

  function toggle_category(key) {
    const f = filter.get();
    fl({ localPending: true, categories: { ...f.categories, [key]: !f.categories[key] }, dirty: true, message: null });
    armSend();
  }

  async function send_filter(retry) {
    const f = filter.get();
    const revision = isObject(f.filtering) && typeof f.filtering.revision === 'number' ? f.filtering.revision : null;
    if (revision === null || dns.get().mode !== 'vuvo' || f.pendingUpdate) return;
    if (!retry && (!f.dirty || f.updating)) return;
    const counter = filterCounter;
    const categories = { ...f.categories };
    fl({ pendingUpdate: { categories, revision }, updating: true, message: null });
    let reply;
    try {
      reply = await invoke('vpn_filter_update', { categories, revision });
    } catch {
      if (counter === filterCounter) fl({ pendingUpdate: null, updating: false, dirty: false, message: FILTER_TEXT.updateFailed });
      return;
    }
    if (counter === filterCounter && !(isObject(reply) && reply.ok === true)) {
      fl({ pendingUpdate: null, updating: false, dirty: false, message: FILTER_TEXT.couldNotStart });
    }
  }

  async function retry_filter() {
    const f = filter.get();
    const profile = isObject(f.filtering) && typeof f.filtering.profile_id === 'string' && f.filtering.profile_id !== '';
    const revision = isObject(f.filtering) && typeof f.filtering.revision === 'number';
    if (f.updating) return;
    if (profile && revision) { await send_filter(true); return; }
    fl({ message: null });
    try {
      const reply = await invoke('vpn_filter_load');
      if (!(isObject(reply) && reply.ok === true)) fl({ message: FILTER_TEXT.profileUnavailable });
    } catch {
      fl({ message: FILTER_TEXT.profileUnavailable });
    }
  }

  // --- page ------------------------------------------------------------------------------------

  let unsubscribe = null;
  function show() {
    shown = true;
    const signedIn = snap().auth === 'signedIn';
    if (signedIn) {
      read_capability();
      load_dns().then(() => { if (shown) open_filter(); });
    }
    unsubscribe = store.subscribe((state, prev) => {
      const a = state.snapshot, b = prev.snapshot;
      if (a.locations !== b.locations || a.selectedLocationId !== b.selectedLocationId) read_capability();
    });
  }
  function hide() {
    shown = false;
    unsubscribe?.();
    unsubscribe = null;
    capabilityCounter++;
    clearRetry();
    filterFollow();
    dn({ shown: false });
    mh({ shown: false });
  }

  return {
    update_settings, multihop, choose_entry, toggle_multihop, dns, set_dns_mode, set_dns_field, save_dns, test_dns, dns_editable: editable,
    filter, toggle_category, retry_filter, show, hide,
  };
}
