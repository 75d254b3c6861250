// The page's actions and polls: everything that calls the program and changes the store. No DOM
// here; the views call these actions and render the store.
import { createPoll } from './poll.js';
import { initial_snapshot, createCell } from './store.js';
import { isObject } from './logic/util.js';
import { validate_locations, login_error_text, session_account, session_ports } from './logic/session.js';
import { accept_status_reply, refused_patch, connect_refusal_text, connect_failure_text } from './logic/status.js';
import { everyday_view } from './logic/everyday.js';

export const TEXT = {
  restoreFailed: 'Could not restore your session. Check your connection and restart ROZI VIR.',
  everydayReadFailed: 'Could not read Windows preferences. No automatic settings change was made.',
  emptyKey: 'Enter your ROZI VIR Key.',
  expiryFailed: 'Your session ended. Protection may still be active. Disconnect before signing in again.',
  notRevoked: 'Signed out locally. Server revocation could not be confirmed.',
  signOutFailed: 'Could not safely disconnect and sign out. Check the VPN service, then try again.',
  udpPortMissing: 'This UDP port is not available for your account. Choose an advertised port or Default.',
  retryFailed: 'Could not retry rotation safely.',
  selectSaveFailed: 'Location selected, but could not save it for the next start.',
  browserFailed: 'Could not open the external browser.',
  guardConfirm: 'Disable protection and restore normal internet? Applications may expose your real IP.',
  guardDisableFailed: 'Protection remains active. Service repair is required.',
};

const RENEW_STATES = ['protected', 'verifying', 'reconnecting', 'switching', 'issue'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function createApp({ store, bridge, dialogs }) {
  const { invoke } = bridge;
  let signInCounter = 0;
  let connectionCounter = 0;
  let expiryRunning = false;
  let renewalTimer = null;
  const guard = createCell(null);
  const snap = () => store.get().snapshot;
  const signedIn = () => snap().auth === 'signedIn';

  // --- connection ------------------------------------------------------------------------------

  const connectionPoll = createPoll(1000, poll_connection_state);

  // The connect or disconnect that the program has not answered yet, with the idle state it started
  // from. The program sends it to the service only after its own steps (the wait for a throughput
  // test, the token, the transport policy), so until it answers, the service still reports that idle
  // state: such a poll says nothing about the action and leaves its progress shown. Any other state
  // the service reports (progress, protection, a guard, an error) is shown as always.
  let outstanding = null;
  async function outstandingCall(counter, idle, call) {
    outstanding = { counter, idle };
    try {
      return await call();
    } finally {
      if (outstanding !== null && outstanding.counter === counter) outstanding = null;
    }
  }

  async function poll_connection_state() {
    const counter = connectionCounter;
    let reply;
    try {
      reply = await invoke('vpn_connection_state');
    } catch {
      if (counter === connectionCounter) store.snapshot(refused_patch('unavailable'));
      return;
    }
    if (counter !== connectionCounter) return;
    const patch = accept_status_reply(reply, snap().locations, !signedIn());
    if (!patch) {
      store.snapshot(refused_patch('error'));
      return;
    }
    if (outstanding !== null && outstanding.counter === counter && patch.connection === outstanding.idle) return;
    store.snapshot(patch);
    adoptRotation(reply.rotation);
    if (isObject(reply.everyday)) {
      const s = {};
      if (typeof reply.everyday.autoReconnect === 'boolean') s.autoReconnect = reply.everyday.autoReconnect;
      if (typeof reply.everyday.maximumLeakProtection === 'boolean') s.maximumLeakProtection = reply.everyday.maximumLeakProtection;
      store.settings(s);
    }
  }

  async function start_connect(locationId, switching = false) {
    const s = snap();
    if (!s.locations.some((l) => l.id === locationId)) return;
    let portId = null;
    if (s.settings.mode === 'UDP' && s.settings.explicitUdpPort !== '') {
      const port = (s.ports ?? []).find((p) => p.protocol === 'openvpn_udp' && String(p.port) === s.settings.explicitUdpPort);
      if (!port) {
        store.notice(TEXT.udpPortMissing);
        return;
      }
      portId = port.id;
    }
    const counter = ++connectionCounter;
    // Idle: no connection yet, the block of maximum leak protection, or the protection a switch leaves.
    const idle = ['disconnected', 'internetBlocked', 'protected'].includes(s.connection) ? s.connection : null;
    store.snapshot({ connection: switching ? 'switching' : 'preparing', vpnIp: null, connectedSince: null, protection: null });
    let reply;
    try {
      reply = await outstandingCall(counter, idle, () => invoke('vpn_connect', { locationId, mode: s.settings.mode, portId }));
    } catch (error) {
      if (counter !== connectionCounter) return;
      if (isObject(error) && error.kind === 'rejected') {
        handle_session_expiry(signInCounter);
        return;
      }
      await connectionPoll.tick();
      store.notice(connect_failure_text(isObject(error) ? error.kind : undefined), 'connection');
      return;
    }
    if (counter !== connectionCounter) return;
    const patch = accept_status_reply(reply, snap().locations);
    if (patch) {
      store.snapshot(patch);
      return;
    }
    await connectionPoll.tick();
    store.notice(connect_refusal_text(isObject(reply) ? reply.error : undefined), 'connection');
  }

  const connect = (locationId = snap().selectedLocationId) => start_connect(locationId);

  async function disconnect() {
    const counter = ++connectionCounter;
    const idle = snap().connection === 'protected' ? 'protected' : null;
    store.snapshot({ connection: 'disconnecting', vpnIp: null, protection: null });
    let reply;
    try {
      reply = await outstandingCall(counter, idle, () => invoke('vpn_disconnect'));
    } catch {
      if (counter === connectionCounter) await connectionPoll.tick();
      return;
    }
    if (counter !== connectionCounter) return;
    const patch = accept_status_reply(reply, snap().locations, !signedIn());
    if (patch) store.snapshot(patch);
    else await connectionPoll.tick();
  }

  async function retry() {
    if (!(isObject(snap().rotation) && snap().rotation.failed === true)) {
      await connect();
      return;
    }
    try {
      const reply = await invoke('vpn_retry_rotation');
      if (!isObject(reply) || reply.ok !== true) store.notice(TEXT.retryFailed);
    } catch {
      store.notice(TEXT.retryFailed);
    }
    await connectionPoll.tick();
  }

  async function select_location(id) {
    const s = snap();
    if (!s.locations.some((l) => l.id === id)) return;
    if (s.connection === 'protected' || s.connection === 'issue') {
      store.page('home');
      start_connect(id, s.connection === 'protected');
      return;
    }
    store.snapshot({ selectedLocationId: id });
    // The overview opens before the save, so that a failed save's notice is not cleared by the
    // navigation that follows it.
    store.page('home');
    try {
      const state = await invoke('vpn_everyday_get');
      if (!isObject(state) || !isObject(state.preferences)) throw new Error('no preferences');
      await invoke('vpn_everyday_save', { preferences: { ...state.preferences, locationId: id } });
    } catch {
      store.notice(TEXT.selectSaveFailed);
    }
  }

  // Resolves null on success, else "disconnect_failed" or "disconnect_timeout".
  async function disconnect_and_wait() {
    try {
      const reply = await invoke('vpn_disconnect');
      if (!isObject(reply) || reply.ok !== true) return 'disconnect_failed';
      for (let i = 0; i < 60; i++) {
        const state = await invoke('vpn_connection_state');
        if (!isObject(state) || state.ok !== true) return 'disconnect_failed';
        const st = isObject(state.protection) ? state.protection.state : undefined;
        if (st === 'disconnected' || st === 'internet_blocked') return null;
        if (st === 'issue') return 'disconnect_failed';
        await sleep(500);
      }
      return 'disconnect_timeout';
    } catch {
      return 'disconnect_failed';
    }
  }

  // The service keeps the rotation settings across restarts of this program; the switch and the
  // interval start from what it reports once per session instead of reading off while it rotates.
  let rotationAdopted = false;
  function adoptRotation(rotation) {
    if (rotationAdopted || !signedIn() || !isObject(rotation)) return;
    rotationAdopted = true;
    const s = {};
    if (typeof rotation.enabled === 'boolean') s.rotationEnabled = rotation.enabled;
    if ([15, 30, 45, 60].includes(rotation.interval_minutes)) s.rotationInterval = rotation.interval_minutes;
    store.settings(s);
  }

  // --- session ---------------------------------------------------------------------------------

  function applyEveryday(state, withSessionFields) {
    const s = snap();
    const view = everyday_view(state, withSessionFields ? s.ports : undefined);
    if (!view) return false;
    store.settings(view.settings);
    store.snapshot({ everyday: view.everyday });
    if (withSessionFields && isObject(state.preferences)) {
      const id = state.preferences.locationId;
      if (s.locations.some((l) => l.id === id)) store.snapshot({ selectedLocationId: id });
    }
    return true;
  }

  // Applies a session value; false when it is refused.
  function apply_session(session) {
    expiryRunning = false;
    rotationAdopted = false;
    invoke('vpn_transport_policy').then(
      (r) => { if (isObject(r) && Object.hasOwn(r, 'policy')) store.snapshot({ transportPolicy: r.policy }); },
      () => {},
    );
    const locations = validate_locations(session);
    if (!locations) return false;
    store.settings({ rotationLocationIds: locations.slice(0, 2).map((l) => l.id) });
    store.snapshot({
      auth: 'signedIn', account: session_account(session), locations, ports: session_ports(session),
      selectedLocationId: locations[0].id, connection: 'disconnected',
    });
    const counter = signInCounter;
    invoke('vpn_everyday_get').then(
      (state) => { if (counter === signInCounter && !applyEveryday(state, true)) store.notice(TEXT.everydayReadFailed); },
      () => { if (counter === signInCounter) store.notice(TEXT.everydayReadFailed); },
    );
    const connCounter = connectionCounter;
    invoke('vpn_connection_state').then(
      (reply) => {
        if (connCounter !== connectionCounter) return;
        const patch = accept_status_reply(reply, snap().locations);
        store.snapshot(patch ?? refused_patch('error'));
        if (patch) adoptRotation(reply.rotation);
      },
      () => { if (connCounter === connectionCounter) store.snapshot(refused_patch('unavailable')); },
    );
    return true;
  }

  async function restore() {
    const counter = ++signInCounter;
    store.snapshot({ auth: 'loading' });
    try {
      const session = await invoke('vpn_restore');
      if (counter !== signInCounter) return;
      if (session === null) {
        store.snapshot({ auth: 'loggedOut' });
        return;
      }
      if (!apply_session(session)) throw new Error('session refused');
    } catch (error) {
      if (counter !== signInCounter) return;
      if (isObject(error) && error.kind === 'rejected') {
        store.snapshot({ auth: 'expired' });
      } else {
        store.snapshot({ auth: 'restoreUnavailable' });
        store.notice(TEXT.restoreFailed);
      }
    }
  }

  // The key is passed through and never kept: not in the store, not in a log.
  async function sign_in(key) {
    const counter = ++signInCounter;
    store.loginError(null);
    if (typeof key !== 'string' || key.trim() === '') {
      store.snapshot({ auth: 'failed' });
      store.loginError(TEXT.emptyKey);
      return false;
    }
    store.snapshot({ auth: 'loading' });
    try {
      const session = await invoke('vpn_login', { vuvoKey: key });
      if (counter !== signInCounter) return false;
      if (apply_session(session)) return true;
      throw new Error('session refused');
    } catch (error) {
      if (counter !== signInCounter) return false;
      store.snapshot({ auth: 'failed' });
      store.loginError(login_error_text(error));
      return false;
    }
  }

  async function handle_session_expiry(counter) {
    if (counter !== signInCounter || expiryRunning) return;
    expiryRunning = true;
    try {
      const failure = await disconnect_and_wait();
      if (counter !== signInCounter) return;
      if (failure === null) {
        signInCounter++;
        connectionCounter++;
        store.snapshot({ ...initial_snapshot(), auth: 'expired' });
      } else {
        store.notice(TEXT.expiryFailed);
      }
    } finally {
      expiryRunning = false;
    }
  }

  async function sign_out() {
    const counter = ++signInCounter;
    connectionCounter++;
    const failure = await disconnect_and_wait();
    if (counter !== signInCounter) return;
    if (failure !== null) {
      store.notice(TEXT.signOutFailed);
      return;
    }
    let reply;
    try {
      reply = await invoke('vpn_logout');
    } catch {
      if (counter === signInCounter) store.notice(TEXT.signOutFailed);
      return;
    }
    if (counter !== signInCounter) return;
    signInCounter++;
    connectionCounter++;
    store.snapshot({ ...initial_snapshot(), auth: 'loggedOut' });
    if (!(isObject(reply) && reply.server_revoked === true)) store.notice(TEXT.notRevoked);
  }

  // The program renews access itself when it says so (its constant answer); the timer exists for a
  // program that does not.
  async function startRenewal() {
    const counter = signInCounter;
    let native = false;
    try {
      const cap = await invoke('vpn_filter_capability');
      native = isObject(cap) && cap.native_renewal === true;
    } catch {
      native = false;
    }
    if (native || counter !== signInCounter || !signedIn() || renewalTimer !== null) return;
    renewalTimer = setInterval(() => {
      if (!RENEW_STATES.includes(snap().connection)) return;
      const started = signInCounter;
      invoke('vpn_renew_service_access').catch((error) => {
        if (isObject(error) && error.kind === 'rejected') handle_session_expiry(started);
      });
    }, 90_000);
  }
  const stopRenewal = () => {
    if (renewalTimer !== null) clearInterval(renewalTimer);
    renewalTimer = null;
  };

  // --- update guard banner ---------------------------------------------------------------------

  const guardPoll = createPoll(1000, async () => {
    try {
      const status = await invoke('update_guard_status');
      guard.set(isObject(status) && status.active === true ? { verified: status.guard_verified === true } : null);
    } catch {
      // A failed status call changes nothing.
    }
  });

  async function disable_guard_protection() {
    if (!bridge.isDesktop()) return;
    if (!dialogs.confirm(TEXT.guardConfirm)) return;
    try {
      await invoke('update_disable_protection');
    } catch {
      dialogs.alert(TEXT.guardDisableFailed);
    }
  }

  async function open_maker_page(which) {
    if (!(await bridge.openUrl(bridge.MAKER_PAGES[which]))) store.notice(TEXT.browserFailed);
  }
  const open_maker_site = () => open_maker_page('site');

  // --- start -----------------------------------------------------------------------------------

  function start() {
    store.subscribe((state, prev) => {
      const a = state.snapshot.auth, pa = prev.snapshot.auth;
      if (a !== pa || state.snapshot.connection !== prev.snapshot.connection) connectionPoll.tick();
      if (a !== pa) {
        stopRenewal();
        if (a === 'signedIn') startRenewal();
      }
    });
    bridge.listen('transport-policy-changed', (policy) => store.snapshot({ transportPolicy: policy }));
    bridge.listen('vuvo-session-expired', () => handle_session_expiry(signInCounter));
    restore();
    invoke('vpn_service_status').then(
      (s) => store.snapshot({ serviceStatus: ['ready', 'unavailable', 'error'].includes(s) ? s : 'error' }),
      () => store.snapshot({ serviceStatus: 'error' }),
    );
    connectionPoll.start();
    if (!signedIn()) invoke('vpn_everyday_get').then((state) => applyEveryday(state, false), () => {});
    if (bridge.isDesktop()) guardPoll.start();
  }

  return {
    start, guard, invoke,
    restore, sign_in, sign_out, handle_session_expiry,
    connect, disconnect, retry, select_location, disconnect_and_wait,
    disable_guard_protection, open_maker_site, open_maker_page,
    navigate: (id) => store.page(id),
    toggle_details: () => store.details(!store.get().detailsOpen),
    toggle_favorite: (id) => store.favorite(id),
    dismiss_notice: () => store.notice(null),
    window_op: (action) => bridge.windowOp(action),
    isDesktop: () => bridge.isDesktop(),
  };
}
