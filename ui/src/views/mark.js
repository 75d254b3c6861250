import { html } from './html.js';

// The application's own mark (also the page icon, static/icon.svg).
export const AppMark = ({ size = 24 }) => html`<svg class="app-mark" width=${size} height=${size} viewBox="0 0 32 32" aria-hidden="true">
  <rect x="1" y="1" width="30" height="30" rx="9" fill="#0f2a2e" stroke="#4fd1c5" stroke-width="1.5" />
  <path d="M9 10 L16 23 L23 10" fill="none" stroke="#4fd1c5" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" />
</svg>`;
