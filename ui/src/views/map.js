import { html } from './html.js';
import { LAND_PATH } from '../generated/geo.js';
import { map_model, GRID_X, GRID_Y, MAP_WIDTH, MAP_HEIGHT } from '../logic/map.js';

export function WorldMap({ snapshot, small = false }) {
  const m = map_model(snapshot.locations, snapshot.selectedLocationId, snapshot.connection);
  return html`<figure class=${`map map-${m.look}${small ? ' map-small' : ''}`}>
    <svg viewBox=${`0 0 ${MAP_WIDTH} ${MAP_HEIGHT}`} role="img" aria-label=${m.label}>
      <defs>
        <pattern id=${small ? 'dots-s' : 'dots'} width="6" height="6" patternUnits="userSpaceOnUse">
          <circle cx="3" cy="3" r="1" class="map-dot-pattern" />
        </pattern>
      </defs>
      <g class="map-grid">
        ${GRID_Y.map((y) => html`<line key=${`y${y}`} x1="0" x2=${MAP_WIDTH} y1=${y} y2=${y} />`)}
        ${GRID_X.map((x) => html`<line key=${`x${x}`} y1="0" y2=${MAP_HEIGHT} x1=${x} x2=${x} />`)}
      </g>
      <path class="map-land" d=${LAND_PATH} />
      <path class="map-land-dots" d=${LAND_PATH} fill=${`url(#${small ? 'dots-s' : 'dots'})`} />
      <g class="map-routes">${m.routes.map((r) => html`<path key=${r.id} d=${r.d} />`)}</g>
      <g class="map-points">${m.points.map((p) => html`<circle key=${p.id} cx=${p.x} cy=${p.y} r="3" />`)}</g>
      ${m.selected && html`<g class="map-selected">
        <circle class="map-halo" cx=${m.selected.x} cy=${m.selected.y} r="66" />
        <circle class="map-ring" cx=${m.selected.x} cy=${m.selected.y} r="27" />
        <circle class="map-ring" cx=${m.selected.x} cy=${m.selected.y} r="15" />
        <circle class="map-here" cx=${m.selected.x} cy=${m.selected.y} r="5" />
      </g>`}
    </svg>
    <figcaption class="map-caption"><span>AVAILABLE LOCATIONS</span><span aria-hidden="true">·</span><span> ILLUSTRATIVE ROUTES</span></figcaption>
  </figure>`;
}
