import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronsUpDown, Check } from 'lucide';
import { html, Icon, Flag } from './html.js';
import { search_locations } from '../logic/locations.js';
import { picker_placement } from '../logic/map.js';

let pickerSerial = 0;

// The location picker: a trigger and a floating list with its own search. Keyboard: arrows move
// through the choosable options (wrapping, skipping the unavailable one), Enter chooses, Escape
// closes and gives the focus back to the trigger, Tab closes.
export function Picker({ label, locations, currentId, unavailableId = null, disabled = false, onChange }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(-1);
  const [place, setPlace] = useState(null);
  const trigger = useRef(null);
  const popup = useRef(null);
  const search = useRef(null);
  const [serial] = useState(() => ++pickerSerial);
  const listId = `picker-list-${serial}`;

  const options = search_locations(locations, query);
  const choosable = (i) => i >= 0 && i < options.length && options[i].id !== unavailableId;
  const firstChoosable = (list = options) => list.findIndex((o) => o.id !== unavailableId);
  // The keyboard focus is set in the same update as the list it points into: an index left over from
  // the previous list would let Enter choose a location the user never saw highlighted.
  const showQuery = (q) => {
    setQuery(q);
    setActive(firstChoosable(search_locations(locations, q)));
  };

  const close = (refocus) => {
    setOpen(false);
    showQuery('');
    if (refocus) trigger.current?.focus();
  };
  const placement = () => picker_placement(trigger.current.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight });
  // The place is known before the list first renders, so the search field is visible (and can take
  // the focus) from its first frame.
  const openList = () => {
    if (disabled) return;
    showQuery('');
    setPlace(placement());
    setOpen(true);
  };

  useLayoutEffect(() => { if (disabled && open) close(false); }, [disabled]);
  useLayoutEffect(() => { if (open) setActive(firstChoosable()); }, [locations]);
  // The option under the keyboard focus stays in view as the arrows move it through a long list.
  useLayoutEffect(() => {
    if (open && active >= 0) document.getElementById(`${listId}-${active}`)?.scrollIntoView({ block: 'nearest' });
  }, [open, active]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    const place_now = () => setPlace(placement());
    search.current?.focus();
    const outside = (e) => {
      if (!popup.current?.contains(e.target) && !trigger.current?.contains(e.target)) close(false);
    };
    window.addEventListener('resize', place_now);
    window.addEventListener('scroll', place_now, true);
    document.addEventListener('pointerdown', outside, true);
    return () => {
      window.removeEventListener('resize', place_now);
      window.removeEventListener('scroll', place_now, true);
      document.removeEventListener('pointerdown', outside, true);
    };
  }, [open]);

  const move = (step) => {
    if (firstChoosable() < 0) return;
    let i = active;
    for (let n = 0; n < options.length; n++) {
      i = (i + step + options.length) % options.length;
      if (choosable(i)) break;
    }
    setActive(i);
  };
  const choose = (i) => {
    if (!choosable(i)) return;
    const id = options[i].id;
    close(true);
    onChange(id);
  };
  const onListKey = (e) => {
    if (e.key === 'ArrowDown') { e.preventDefault(); move(1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); move(-1); }
    else if (e.key === 'Enter') { e.preventDefault(); choose(active); }
    else if (e.key === 'Escape') { e.preventDefault(); close(true); }
    else if (e.key === 'Tab') close(false);
  };
  const onTriggerKey = (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') { e.preventDefault(); openList(); }
  };

  const current = locations.find((l) => l.id === currentId);
  const optionId = (i) => `${listId}-${i}`;
  return html`<div class="picker">
    <span class="picker-label" id=${`${listId}-label`}>${label}</span>
    <button type="button" class="picker-trigger" ref=${trigger} disabled=${disabled}
      aria-haspopup="listbox" aria-expanded=${open ? 'true' : 'false'} aria-labelledby=${`${listId}-label ${listId}-value`}
      onClick=${() => (open ? close(false) : openList())} onKeyDown=${onTriggerKey}>
      <span id=${`${listId}-value`} class="picker-value">
        ${current ? html`<${Flag} location=${current} />
          <span class="picker-main">${current.country} · ${current.city}</span>
          <span class="picker-sub">${current.displayName}</span>` : html`<span class="picker-main">Select a location</span>`}
      </span>
      <${Icon} node=${ChevronsUpDown} size=${16} />
    </button>
    ${open && html`<div class="picker-popup" ref=${popup}
      style=${place ? `left:${place.left}px;top:${place.top}px;width:${place.width}px;max-height:${place.height}px` : 'visibility:hidden'}>
      <input ref=${search} class="picker-search" type="search" placeholder="Search country, city or code"
        aria-label=${`Search ${label.toLowerCase()}`} value=${query} autocomplete="off" spellcheck=${false}
        role="combobox" aria-expanded="true" aria-controls=${listId}
        aria-activedescendant=${choosable(active) ? optionId(active) : undefined}
        onInput=${(e) => showQuery(e.currentTarget.value)} onKeyDown=${onListKey} />
      ${options.length === 0
        ? html`<p class="picker-empty">${locations.length ? 'No locations match your search.' : 'No eligible locations available.'}</p>`
        : html`<ul class="picker-options" role="listbox" id=${listId} aria-label=${label}>
          ${options.map((o, i) => {
            const unavailable = o.id === unavailableId;
            return html`<li key=${o.id} id=${optionId(i)} role="option"
              class=${`picker-option${i === active ? ' active' : ''}${o.id === currentId ? ' current' : ''}${unavailable ? ' unavailable' : ''}`}
              aria-selected=${o.id === currentId ? 'true' : 'false'} aria-disabled=${unavailable ? 'true' : undefined}
              onPointerDown=${(e) => e.preventDefault()} onClick=${() => choose(i)}>
              <${Flag} location=${o} />
              <span class="picker-main">${o.country} · ${o.city}</span>
              <span class="picker-sub">${unavailable ? 'Already selected for the other location' : o.displayName}</span>
              ${o.id === currentId && html`<${Icon} node=${Check} size=${16} />`}
            </li>`;
          })}
        </ul>`}
    </div>`}
  </div>`;
}
