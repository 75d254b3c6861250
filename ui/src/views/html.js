import { h } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';
import htm from 'htm';
import { FLAG_CODES } from '../generated/geo.js';

// Tagged templates build Preact elements; every ${value} in a text position becomes a text node, so
// no outside string can turn into markup.
export const html = htm.bind(h);

// Re-renders the component whenever the store or cell changes. The subscription is made in the
// commit of the first render, so no change between that render and a later frame is missed.
export function useSource(source) {
  const [value, setValue] = useState(source.get());
  useLayoutEffect(() => {
    setValue(source.get());
    return source.subscribe((v) => setValue(v));
  }, [source]);
  return value;
}

export function Icon({ node, size = 18, cls = '' }) {
  return h('svg', {
    class: `icon ${cls}`, width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  }, node.map(([tag, attrs]) => h(tag, attrs)));
}

export function Flag({ location }) {
  const code = location.countryCode;
  if (FLAG_CODES.has(code)) return html`<img class="flag" src=${`flags/${code.toLowerCase()}.svg`} alt="" />`;
  return html`<span class="flag flag-globe" role="img" aria-label=${location.country}>
    <${Icon} node=${GLOBE} size=${14} /></span>`;
}

import { Globe as GLOBE } from 'lucide';

export function PageHeading({ eyebrow, title, description, extra = null }) {
  return html`<header class="page-heading">
    <p class="eyebrow">${eyebrow}</p>
    <h1>${title}</h1>
    <p class="description">${description}</p>
    ${extra}
  </header>`;
}

export const PAGE_HEADINGS = {
  home: ['OVERVIEW / WINDOWS', 'A clearer view of privacy.', 'Your connection, location and protection state — presented without guesswork.'],
  locations: ['EXPLORE / LOCATIONS', 'Choose your place.', 'Search available VPN locations. The map is illustrative.'],
  settings: ['PREFERENCES / SETTINGS', 'Make it yours.', 'Manage how VUVO starts, connects and protects your internet.'],
  account: ['IDENTITY / ACCOUNT', 'Your account, simply.', 'Account information supplied by VUVO.'],
  about: ['PRODUCT / ABOUT', 'Built with purpose.', 'A Windows interface designed for clear protection status and considered control.'],
};

export function Heading({ page, extra }) {
  const [eyebrow, title, description] = PAGE_HEADINGS[page];
  return html`<${PageHeading} eyebrow=${eyebrow} title=${title} description=${description} extra=${extra} />`;
}
