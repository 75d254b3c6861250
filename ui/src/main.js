import { render, h } from 'preact';
import * as bridge from './bridge.js';
import { createStore } from './store.js';
import { createApp } from './app.js';
import { createScan } from './scan.js';
import { createSettings } from './settings.js';
import { createComparison } from './comparison.js';
import { createUpdates } from './update.js';
import { Root } from './views/root.js';
import './app.css';

const store = createStore();
const app = createApp({
  store, bridge,
  dialogs: { confirm: (text) => window.confirm(text), alert: (text) => window.alert(text) },
});
const scan = createScan({ store, invoke: bridge.invoke, storage: window.localStorage });

const parts = {
  settings: createSettings({ store, invoke: bridge.invoke, dialogs: { confirm: (text) => window.confirm(text) }, isDesktop: bridge.isDesktop }),
  comparison: createComparison({ store, invoke: bridge.invoke }),
  updates: createUpdates({ invoke: bridge.invoke, isDesktop: bridge.isDesktop }),
};

render(h(Root, { store, app, scan, parts }), document.getElementById('root'));
app.start();
