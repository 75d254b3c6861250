import { render, h } from 'preact';
import * as bridge from './bridge.js';
import { createStore } from './store.js';
import { createApp } from './app.js';
import { createScan } from './scan.js';
import { Root } from './views/root.js';
import './app.css';

const store = createStore();
const app = createApp({
  store, bridge,
  dialogs: { confirm: (text) => window.confirm(text), alert: (text) => window.alert(text) },
});
const scan = createScan({ store, invoke: bridge.invoke, storage: window.localStorage });

render(h(Root, { store, app, scan }), document.getElementById('root'));
app.start();
