// Panel sizes for small screens and large: the list of sources and the clips fold away, the
// splitters between the panels and the grip under the timeline resize them, and the choice is
// remembered by this browser (it is the screen's business, not the project's).

import { COLLAPSED_CLIPS, COLLAPSED_SIDE, clampSizes, readLayout } from '../rules/layout.js';
import { requestDraw } from '../store.js';
import { $, E } from './dom.js';

const KEY = 'trimora.layout';
let L = readLayout(null);

function apply() {
  const layout = $('.layout');
  const tlrow = $('.tlrow');
  if (!layout || !tlrow) return;
  const s = clampSizes(L, window.innerWidth, window.innerHeight);
  const set = (el, name, px) => (px == null ? el.style.removeProperty(name) : el.style.setProperty(name, px + 'px'));
  set(layout, '--side-w', L.sideCollapsed ? COLLAPSED_SIDE : s.side);
  set(layout, '--clips-h', L.clipsCollapsed ? COLLAPSED_CLIPS : s.clips);
  set(tlrow, '--tl-h', s.tl);
  document.body.classList.toggle('side-collapsed', L.sideCollapsed);
  document.body.classList.toggle('clips-collapsed', L.clipsCollapsed);
  E.btnSideToggle.title = L.sideCollapsed ? 'Show the list of sources' : 'Hide the list of sources';
  E.btnSideToggle.setAttribute('aria-expanded', String(!L.sideCollapsed));
  E.btnClipsToggle.title = L.clipsCollapsed ? 'Show the clips' : 'Hide the clips';
  E.btnClipsToggle.setAttribute('aria-expanded', String(!L.clipsCollapsed));
  requestDraw();
}

function remember() {
  try {
    localStorage.setItem(KEY, JSON.stringify(L));
  } catch {
    // Storage refused (private window): the layout lasts for this page only.
  }
}

// Drags `el`; move(dx, dy, start) returns the new layout fields from the size at the start.
function dragger(el, startOf, move) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    el.classList.add('dragging');
    const x0 = e.clientX;
    const y0 = e.clientY;
    const start = startOf();
    const onMove = (m) => {
      Object.assign(L, move(m.clientX - x0, m.clientY - y0, start));
      apply();
    };
    const onUp = () => {
      el.classList.remove('dragging');
      el.removeEventListener('pointermove', onMove);
      el.removeEventListener('pointerup', onUp);
      el.removeEventListener('pointercancel', onUp);
      L = { ...L, ...clampSizes(L, window.innerWidth, window.innerHeight) };
      remember();
    };
    el.addEventListener('pointermove', onMove);
    el.addEventListener('pointerup', onUp);
    el.addEventListener('pointercancel', onUp);
  });
}

const heightOf = (sel) => $(sel).getBoundingClientRect().height;
const widthOf = (sel) => $(sel).getBoundingClientRect().width;

export function bindLayout() {
  try {
    L = readLayout(localStorage.getItem(KEY));
  } catch {
    L = readLayout(null);
  }
  E.btnSideToggle.addEventListener('click', () => {
    L.sideCollapsed = !L.sideCollapsed;
    apply();
    remember();
  });
  E.btnClipsToggle.addEventListener('click', () => {
    L.clipsCollapsed = !L.clipsCollapsed;
    apply();
    remember();
  });
  dragger(E.splitSide, () => widthOf('.sources'), (dx, _dy, w) => ({ side: w + dx }));
  dragger(E.splitClips, () => heightOf('.clips'), (_dx, dy, h) => ({ clips: h - dy }));
  dragger(E.tlGrip, () => heightOf('#timeline'), (_dx, dy, h) => ({ tl: h + dy }));
  window.addEventListener('resize', apply);
  apply();
}
