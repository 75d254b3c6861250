import { useLayoutEffect, useState } from 'preact/hooks';
import { Star, Gauge } from 'lucide';
import { html, Icon, Flag, Heading, useSource } from './html.js';
import { WorldMap } from './map.js';
import { list_filter } from '../logic/locations.js';

const place = (l) => `${l.country} · ${l.city}`;

function ScanPanel({ state, app, scan }) {
  const panel = useSource(scan.cell);
  const s = state.snapshot;
  const { fastest, message, now } = panel;
  const results = scan.shown_results();
  const testing = fastest.status === 'testing';
  const disconnected = s.connection === 'disconnected';
  const byId = new Map(s.locations.map((l) => [l.id, l]));
  const measurements = Array.isArray(fastest.measurements) ? fastest.measurements : [];
  const unreachable = fastest.status === 'complete' ? measurements.filter((m) => m && m.reachable === false).length : 0;
  const total = Number.isFinite(fastest.total) ? fastest.total : 0;
  const completed = Number.isFinite(fastest.completed) ? fastest.completed : 0;
  const currentLoc = byId.get(fastest.current_location);

  let button;
  if (testing) button = html`<button type="button" class="button" onClick=${() => scan.cancel()}>Cancel</button>`;
  else {
    const label = results.length > 0 || fastest.status !== 'idle' ? 'Retest' : 'Find Fastest';
    button = html`<button type="button" class="button primary" disabled=${!scan.can_start()} onClick=${() => scan.find_fastest()}>${label}</button>`;
  }
  const connectTo = async (id) => {
    if (state.snapshot.connection !== 'disconnected' || testing) return;
    app.navigate('home');
    await app.connect(id);
  };

  return html`<section class="card scan" aria-labelledby="scan-heading">
    <div class="scan-head">
      <div>
        <p class="eyebrow"><${Icon} node=${Gauge} size=${14} /> RESPONSIVENESS / <span class="accent">ON DEMAND</span></p>
        <h2 id="scan-heading">${results.length ? 'Fastest measured' : 'Find your best response.'}</h2>
      </div>
      ${button}
    </div>
    <p class="muted small">Two short TCP setup probes per location. An endpoint-response estimate, not bandwidth or a guarantee of VPN speed.</p>
    ${!disconnected && html`<p class="scan-note">Disconnect to test locations. Your current VPN stays unchanged.</p>`}
    ${testing && html`<div class="scan-progress">
      <p>${`Testing ${Math.min(completed + 1, total)} of ${total} locations…`}</p>
      <p class="muted">${currentLoc ? place(currentLoc) : 'Preparing nearby candidates'}</p>
      <progress max=${Math.max(total, 1)} value=${completed}></progress>
    </div>`}
    ${message && html`<p class="scan-message" role="status">${message}</p>`}
    ${fastest.status === 'cancelled' && html`<p class="muted">Test canceled. No connection was changed.</p>`}
    ${fastest.status === 'failed' && html`<p class="scan-message">The gateway could not complete this scan. Check your session and try later.</p>`}
    ${fastest.status === 'complete' && results.length === 0 && html`<p class="muted">${
      measurements.length > 0 && measurements.every((m) => m && m.reachable === false)
        ? 'No responsive location found' : 'Measurements have expired. Retest for current results.'}</p>`}
    ${!testing && results.length > 0 && html`<ol class="scan-results">
      ${results.map((m, i) => {
        const l = byId.get(m.location_id);
        const minutes = Math.max(0, Math.floor((now - m.measured_at * 1000) / 60000));
        return html`<li key=${m.location_id}>
          <${Flag} location=${l} />
          <span class="result-place">${place(l)}</span>
          <span class="muted small">${i === 0 ? ' Best response · ' : ''}${`Measured ${minutes} min ago`}</span>
          <span class="result-ms">${`${Math.round(m.setup_latency_ms)} ms`}</span>
          <button type="button" class="button small" aria-label=${`Connect to ${l.country} ${l.city}`}
            disabled=${!disconnected} onClick=${() => connectTo(l.id)}>Connect</button>
        </li>`;
      })}
    </ol>`}
    ${!testing && unreachable > 0 && html`<p class="muted small">${`${unreachable} candidate${unreachable === 1 ? '' : 's'} unavailable; excluded from ranking.`}</p>`}
    ${fastest.status === 'idle' && results.length === 0 && html`<p class="muted small">Tests up to eight distinct cities, starting near your selected location. No device location permission.</p>`}
  </section>`;
}

function LocationRow({ l, selected, app }) {
  return html`<li class="location-row">
    <button type="button" class=${`location-main${selected ? ' selected' : ''}`} onClick=${() => app.select_location(l.id)}>
      <${Flag} location=${l} /><span class="location-country">${l.country}</span><span class="muted">${l.city}</span>
      ${selected && html`<span class="badge good">Selected</span>`}
    </button>
    <button type="button" class=${`star${l.favorite ? ' on' : ''}`} onClick=${() => app.toggle_favorite(l.id)}
      aria-label=${l.favorite ? `Remove ${l.city} from favorites` : `Add ${l.city} to favorites`} aria-pressed=${l.favorite ? 'true' : 'false'}>
      <${Icon} node=${Star} size=${16} /></button>
  </li>`;
}

export function LocationsPage({ state, app, scan }) {
  const s = state.snapshot;
  const [search, setSearch] = useState('');
  // The scan polls belong to this page: they start as it is shown and stop as it goes.
  useLayoutEffect(() => {
    scan.show();
    return () => scan.hide();
  }, [scan]);
  const shown = list_filter(s.locations, search);
  const favorites = shown.filter((l) => l.favorite);
  const others = shown.filter((l) => !l.favorite);
  const selected = s.locations.find((l) => l.id === s.selectedLocationId);
  const counter = html`<p class="counter">${String(s.locations.length).padStart(2, '0')} <span>AVAILABLE</span> LOCATIONS</p>`;
  return html`<div class="page page-locations">
    <div class="locations-main">
      <${Heading} page="locations" extra=${counter} />
      <${ScanPanel} state=${state} app=${app} scan=${scan} />
      <section class="card location-list">
        <input type="search" class="list-search" placeholder="Search country or city" aria-label="Search country or city"
          value=${search} onInput=${(e) => setSearch(e.currentTarget.value)} />
        ${shown.length === 0 ? html`<p class="muted">${`No locations match “${search}”.`}</p>` : html`
          ${favorites.length > 0 && html`<h3 class="eyebrow">FAVORITES <span class="count">${favorites.length}</span></h3>
            <ul>${favorites.map((l) => html`<${LocationRow} key=${l.id} l=${l} selected=${l.id === s.selectedLocationId} app=${app} />`)}</ul>`}
          <h3 class="eyebrow">ALL LOCATIONS <span class="count">${others.length}</span></h3>
          <ul>${others.map((l) => html`<${LocationRow} key=${l.id} l=${l} selected=${l.id === s.selectedLocationId} app=${app} />`)}</ul>`}
      </section>
    </div>
    <aside class="card locations-aside">
      <${WorldMap} snapshot=${s} small=${true} />
      <p class="eyebrow">LOCATION <span class="accent">SELECTION</span></p>
      <h2>Choose your place.</h2>
      <p class="muted small">A selected location becomes the focus of your connection view. The map is illustrative.</p>
      ${selected && html`<p class="selected-location"><${Flag} location=${selected} /><span>${place(selected)}</span></p>`}
      <dl class="fields"><div><dt>Locations</dt><dd>Loaded from VUVO</dd></div></dl>
    </aside>
  </div>`;
}
