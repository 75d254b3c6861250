// The page's one store. The transitions below are the only ways it changes; views subscribe and
// render, they never write fields themselves.
export function initial_snapshot() {
  return {
    auth: 'loading',
    account: { username: '', status: 'active', plan: null, expiry: null },
    locations: [],
    ports: undefined,
    selectedLocationId: '',
    connection: 'disconnected',
    vpnIp: null,
    connectedSince: null,
    protection: null,
    rotation: undefined,
    serviceStatus: 'unavailable',
    transportPolicy: undefined,
    everyday: undefined,
    settings: {
      launchOnStartup: false, autoConnect: false, autoReconnect: true, maximumLeakProtection: false,
      mode: 'Automatic', explicitUdpPort: '', rotationEnabled: false, rotationInterval: 15, rotationLocationIds: [],
    },
  };
}

export function createStore() {
  let state = { snapshot: initial_snapshot(), page: 'home', detailsOpen: false, notice: null, noticeScope: undefined, loginError: null };
  const listeners = new Set();
  const set = (next) => {
    const prev = state;
    state = next;
    for (const l of [...listeners]) l(state, prev);
  };
  return {
    get: () => state,
    subscribe(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    snapshot(patch) {
      const snapshot = { ...state.snapshot, ...patch };
      const clear = patch.connection === 'protected' && state.noticeScope === 'connection';
      set({ ...state, snapshot, ...(clear ? { notice: null, noticeScope: undefined } : {}) });
    },
    page(id) { set({ ...state, page: id, notice: null, noticeScope: undefined }); },
    details(open) { set({ ...state, detailsOpen: open }); },
    notice(text, scope) {
      if (scope === 'connection' && state.snapshot.connection === 'protected') return;
      set({ ...state, notice: text, noticeScope: text === null ? undefined : scope });
    },
    loginError(text) { set({ ...state, loginError: text }); },
    settings(patch) { set({ ...state, snapshot: { ...state.snapshot, settings: { ...state.snapshot.settings, ...patch } } }); },
    favorite(id) {
      const locations = state.snapshot.locations.map((l) => (l.id === id ? { ...l, favorite: !l.favorite } : l));
      set({ ...state, snapshot: { ...state.snapshot, locations } });
    },
  };
}

// A value with listeners, for view state that lives beside the store (the scan panel, the banner).
export function createCell(value) {
  const listeners = new Set();
  return {
    get: () => value,
    set(v) { value = v; for (const l of [...listeners]) l(v); },
    subscribe(fn) { listeners.add(fn); return () => listeners.delete(fn); },
  };
}
