// Drawing rules of the illustrative map (a 720 x 350 equirectangular frame) and the placement of the
// picker's floating list. Pure numbers; the views only draw what these return.
import { COUNTRY_CENTRES } from '../generated/geo.js';
import { isObject } from './util.js';

export const MAP_WIDTH = 720;
export const MAP_HEIGHT = 350;
export const GRID_Y = [70, 140, 210, 280];
export const GRID_X = [120, 240, 360, 480, 600];

export const CITY_POINTS = {
  'CH:zurich': [47.3769, 8.5417],
  'NL:amsterdam': [52.3676, 4.9041],
  'FR:paris': [48.8566, 2.3522],
  'DE:frankfurt': [50.1109, 8.6821],
  'GB:london': [51.5074, -0.1278],
};

const inRange = (v, lo, hi) => typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi;

// [latitude, longitude] of a location, or null when it cannot be placed.
export function location_coordinates(location) {
  if (!isObject(location)) return null;
  if (inRange(location.latitude, -90, 90) && inRange(location.longitude, -180, 180)) {
    return [location.latitude, location.longitude];
  }
  const code = typeof location.countryCode === 'string' ? location.countryCode : '';
  const city = typeof location.city === 'string' ? location.city.toLowerCase() : '';
  const known = CITY_POINTS[`${code}:${city}`];
  if (known) return known;
  return Object.hasOwn(COUNTRY_CENTRES, code) ? COUNTRY_CENTRES[code] : null;
}

export const map_point = ([lat, lon]) => ({ x: 360 + 2 * lon, y: 175 - 1.75 * lat });

// Quadratic curve from one point to the selected one; the control point lifts the curve above both
// ends, more for points far apart.
export function route_path(from, to) {
  const cx = (from.x + to.x) / 2;
  const cy = Math.min(from.y, to.y) - Math.max(15, Math.abs(to.x - from.x) / 5);
  return `M${from.x} ${from.y}Q${cx} ${cy} ${to.x} ${to.y}`;
}

export function map_look(connection) {
  if (connection === 'protected') return 'active';
  if (connection === 'reconnecting' || connection === 'switching') return 'moving';
  if (connection === 'issue' || connection === 'backendUnavailable') return 'warning';
  return 'quiet';
}

export function map_model(locations, selectedId, connection) {
  const points = [];
  for (const l of locations) {
    const c = location_coordinates(l);
    if (c) points.push({ id: l.id, ...map_point(c) });
  }
  const selected = points.find((p) => p.id === selectedId) ?? null;
  const routes = selected ? points.filter((p) => p.id !== selected.id).map((p) => ({ id: p.id, d: route_path(p, selected) })) : [];
  const sel = locations.find((l) => l.id === selectedId);
  return {
    points, selected, routes, look: map_look(connection),
    label: `Illustrative map of available locations, with ${sel ? sel.city : ''} selected; lines do not represent the actual network route`,
  };
}

// The floating list of the picker: below the trigger when it fits, else above it, always inside the
// window with a 12 px margin.
export function picker_placement(trigger, win) {
  const width = Math.min(Math.max(trigger.width, 320), win.width - 24);
  const height = Math.min(360, win.height - 32);
  const left = Math.max(12, Math.min(trigger.left, win.width - width - 12));
  const top = trigger.bottom + height + 8 <= win.height ? trigger.bottom + 8 : Math.max(12, trigger.top - height - 8);
  return { width, height, left, top };
}
