// Input bindings: the action table shared by buttons and keys, the top bar and panel
// bindings, the keyboard handler, the guard against files dropped on the page, and the
// time fields that turn into text boxes when clicked.

import { parseTime } from '../rules/format.js';
import { keyCommand } from '../rules/keys.js';
import { clamp } from '../rules/math.js';
import { S, activeRange, changed, cur, fmtT, frameFloor, renderAll, selClip } from '../store.js';
import { zoom, zoomFit } from '../zoom.js';
import { addClipOrDone, deleteClip, outAt, setIn, setOut, split } from './clip_commands.js';
import { removeMarked } from './boring.js';
import { bindClips, draggingClip } from './clips.js';
import { E, h, onEditEnd, toast } from './dom.js';
import { bindDrop } from './drop.js';
import { openExport, setMode } from './export.js';
import { saveFrame } from './frames.js';
import { gotoMarker } from './markers.js';
import { bindProjectMenu, exportSegments, importSegments, openProject, saveProject } from './project.js';
import { bindRecent } from './recent.js';
import { exportTimeline, importTimeline } from './timeline_file.js';
import { saveNow } from './session.js';
import { addFiles, addPaths, newProject, redo, undo } from './sources.js';
import { bindTimeline } from './timeline.js';
import {
  gotoKey, gotoMark, pause, playReverse, playFaster, playSelection, seek, seekBy, stepFrames, toggleMute, togglePlay,
} from './viewer.js';

export const ACTIONS = Object.freeze({
  start: () => seek(0),
  end: () => {
    const s = cur();
    if (s) seek(s.duration);
  },
  prevKey: () => gotoKey(-1),
  nextKey: () => gotoKey(1),
  back1s: () => seekBy(-1),
  fwd1s: () => seekBy(1),
  prevFrame: () => stepFrames(-1),
  nextFrame: () => stepFrames(1),
  play: () => togglePlay(),
  mute: () => toggleMute(),
  zoomIn: () => zoom(0.5),
  zoomOut: () => zoom(2),
  zoomFit: () => zoomFit(),
  setIn: () => setIn(),
  setOut: () => setOut(),
  split: () => split(),
  playSel: () => playSelection(),
  addClip: () => addClipOrDone(),
});

// What the keys do beyond the actions of the buttons.
const KEY_ONLY = {
  undo,
  redo,
  back10s: () => seekBy(-10),
  fwd10s: () => seekBy(10),
  prevMarker: () => gotoMarker(-1),
  nextMarker: () => gotoMarker(1),
  removeMarked,
  gotoIn: () => gotoMark('in'),
  gotoOut: () => gotoMark('out'),
  deleteSel: () => {
    const c = selClip();
    if (c) deleteClip(c.id);
  },
  pause,
  faster: playFaster,
  reverse: playReverse,
  help: () => E.dlgHelp.showModal(),
  saveFrame: () => saveFrame(false),
  saveFrameAs: () => saveFrame(true),
  saveProject,
  openProject,
  exportCSV: () => exportSegments('csv'),
  exportCutList: () => exportSegments('cuts'),
  importSegments,
  exportTimeline,
  importTimeline,
  deselect: () => {
    if (S.sel == null) return;
    S.sel = null;
    changed();
  },
};

// K held down turns J and L into frame steps; a held J or L does not keep doubling the speed.
let kDown = false;
const SPEED_KEYS = new Set(['reverse', 'faster']);

function runCommand(name) {
  const fn = Object.hasOwn(KEY_ONLY, name) ? KEY_ONLY[name] : ACTIONS[name];
  fn();
}

// Inputs that take no typing (the volume slider, tick boxes) leave the shortcuts working.
const UNTYPED = new Set(['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file', 'image']);

function inTextField(el) {
  if (!el?.closest) return false;
  if (el.isContentEditable) return true;
  const f = el.closest('input, select, textarea');
  return !!f && !(f.tagName === 'INPUT' && UNTYPED.has(f.type));
}

export function onKey(e) {
  if (inTextField(e.target) || document.querySelector('dialog[open]')) return;
  const cmd = keyCommand(e, kDown);
  if (!cmd) return;
  e.preventDefault();
  if (cmd === 'pause') kDown = true;
  if (e.repeat && (SPEED_KEYS.has(cmd) || cmd === 'pause')) return;
  runCommand(cmd);
}

// ---- editable time fields ------------------------------------------------------------------

export function makeEditable(el, initialText, receive) {
  let box = null;
  el.addEventListener('click', () => {
    if (box || !cur()) return;
    const input = h('input', { class: 'tc-input', type: 'text', spellcheck: 'false', autocomplete: 'off' });
    input.value = initialText();
    box = input;
    let finished = false;
    const finish = (commit) => {
      if (finished) return;
      finished = true;
      const t = parseTime(input.value);
      input.replaceWith(el);
      box = null;
      if (commit) {
        if (t == null) toast('Type a time like 1:23.5 or 83.5');
        else receive(t);
      }
      renderAll();
    };
    onEditEnd(input, finish);
    el.replaceWith(input);
    input.focus();
    input.select();
  });
}

// Times are shown to the millisecond, rounded: a typed time names the frame whose start
// shows as that text, even when the frame starts a fraction of a millisecond later.
const TYPED_SLACK = 0.0005;

function bindEditableFields() {
  const orPlayhead = (t) => fmtT(t ?? S.time);
  const len = () => cur()?.duration ?? 0;
  const typed = (t) => clamp(t + TYPED_SLACK, 0, len());
  makeEditable(
    E.tcCur,
    () => fmtT(S.time),
    (t) => {
      E.video.pause();
      seek(typed(t));
    },
  );
  makeEditable(
    E.markIn,
    () => orPlayhead(activeRange().in),
    (t) => setIn(frameFloor(typed(t))),
  );
  makeEditable(
    E.markOut,
    () => orPlayhead(activeRange().out),
    (t) => setOut(outAt(typed(t))),
  );
}

// ---- binding ----------------------------------------------------------------------------------

const on = (el, type, fn) => el && el.addEventListener(type, fn);

export function bindUI() {
  // 1. Buttons with an action name; the button then gives up focus so that a later Space
  //    or Enter reaches the shortcuts instead of clicking it again.
  document.addEventListener('click', (e) => {
    const el = e.target.closest?.('[data-act]');
    const name = el?.dataset.act;
    if (!name || !Object.hasOwn(ACTIONS, name)) return;
    ACTIONS[name]();
    el.blur();
  });
  // 2. data-close is handled by the core's dialog binding (dom.js).

  // 3. Top bar.
  on(E.btnAdd, 'click', () => addFiles(false));
  on(E.btnBrowse, 'click', () => addFiles(true));
  on(E.btnUndo, 'click', undo);
  on(E.btnRedo, 'click', redo);
  on(E.btnNew, 'click', newProject);
  on(E.btnHelp, 'click', () => E.dlgHelp.showModal());
  bindProjectMenu(runCommand);
  bindRecent(addPaths);
  on(E.btnExport, 'click', openExport);
  on(E.jobPill, 'click', openExport);

  // 4. The volume slider is bound by the viewer.

  // 5. Export method segments.
  for (const b of E.modeSeg.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => {
      setMode(b.dataset.mode);
      b.blur();
    });
  }

  // 6. Clip strip, hint chips and the timeline (the source list binds itself).
  bindClips();
  bindTimeline();

  // 7. Files dropped from the file manager are added; nothing dropped ever navigates away.
  bindDrop(draggingClip);

  // 8. Keys.
  document.addEventListener('keydown', onKey);
  document.addEventListener('keyup', (e) => {
    if (e.key === 'k' || e.key === 'K') kDown = false;
  });
  window.addEventListener('blur', () => (kDown = false));

  // 9. Flush the autosave when the page goes away.
  window.addEventListener('pagehide', saveNow);
}

// The editable fields work as soon as the script has loaded.
bindEditableFields();
