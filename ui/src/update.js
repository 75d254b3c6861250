// The about page's update section: the version, the state poll and the three flows. No DOM.
import { createPoll } from './poll.js';
import { createCell } from './store.js';
import { isObject } from './logic/util.js';
import { rejection_error } from './logic/update.js';

export const CHANNEL = 'stable';
export const initial_update_state = () => ({ channel: CHANNEL, phase: 'idle', result: null, error: null });

export function createUpdates({ invoke, isDesktop }) {
  const cell = createCell({ version: null, state: initial_update_state() });
  const update = (patch) => cell.set({ ...cell.get(), ...patch });
  let shown = false;
  // The program's state is adopted when it changes; a state the page set itself (a rejection the
  // program never recorded) stays until the program reports something new.
  let lastTaken = null;

  const take = (reply, anyChannel = false) => {
    if (!isObject(reply) || typeof reply.phase !== 'string') return;
    if (!anyChannel && reply.channel !== CHANNEL) return;
    const json = JSON.stringify(reply);
    if (!anyChannel && json === lastTaken) return;
    lastTaken = json;
    update({ state: reply });
  };

  const poll = createPoll(350, async () => {
    try {
      take(await invoke('update_get_state'));
    } catch {
      // The last state stays shown.
    }
  });

  async function readState() {
    try {
      take(await invoke('update_get_state'), true);
    } catch {
      // As a poll.
    }
  }

  async function check() {
    update({ state: { channel: CHANNEL, phase: 'checking', result: null, error: null } });
    try {
      const result = await invoke('update_check', { channel: CHANNEL });
      const available = isObject(result) && result.update_available === true;
      update({ state: { channel: CHANNEL, phase: available ? 'update_available' : 'up_to_date', result, error: null } });
    } catch (rejection) {
      update({ state: { channel: CHANNEL, phase: 'failure', result: null, error: rejection_error(rejection, 'check_failed', 'metadata') } });
    }
  }

  async function download() {
    const { result } = cell.get().state;
    if (!isObject(result) || typeof result.target !== 'string') return;
    update({ state: { ...cell.get().state, phase: 'download_progress' } });
    try {
      await invoke('update_download', { channel: CHANNEL, expectedTarget: result.target });
      await readState();
    } catch (rejection) {
      update({ state: { channel: CHANNEL, phase: 'failure', result: null, error: rejection_error(rejection, 'download_failed', 'target') } });
    }
  }

  async function install() {
    try {
      await invoke('update_install');
    } catch {
      await readState();
    }
  }

  async function show() {
    shown = true;
    if (!isDesktop()) return;
    if (cell.get().version === null) {
      let version;
      try {
        version = await invoke('update_current_version');
      } catch {
        return;
      }
      if (typeof version !== 'string' || version === '') return;
      update({ version });
    }
    if (shown) poll.start();
  }

  return {
    cell, check, download, install, show,
    hide() { shown = false; poll.stop(); },
    run: (action) => (action === 'download' ? download() : install()),
  };
}
