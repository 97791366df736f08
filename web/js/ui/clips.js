// The clip strip and the marks row: clip cards with their thumbnails and buttons, drag and
// drop reordering, inline naming, and the hints under the marks. The changes themselves are
// the clip commands'.

import { kfAfter, kfBefore, kfOffset } from '../keyframes.js';
import { dropSlot, totalLength } from '../rules/clips.js';
import { fmtLen } from '../rules/format.js';
import { S, activeRange, cur, editingClip, fmtT, srcById, thumbURL } from '../store.js';
import {
  clipNo, deleteClip, duplicateClip, endEditing, moveClipBy, moveClipTo, selectClip, setIn,
} from './clip_commands.js';
import { E, h, icon, onEditEnd, setIcon, setText, show } from './dom.js';
import { commit } from './sources.js';
import { seek } from './viewer.js';

// ---- the clip strip -------------------------------------------------------------------------

// Thumbnail elements survive the strip's rebuilds, so re-rendering never reloads or
// flickers a picture that is already shown. Keyed by address, several per address (a
// duplicated clip shows the same picture).
let thumbs = new Map();

function thumbImg(url, nextThumbs) {
  const img = thumbs.get(url)?.pop() || h('img', { src: url, loading: 'lazy', draggable: 'false', alt: '' });
  if (!nextThumbs.has(url)) nextThumbs.set(url, []);
  nextThumbs.get(url).push(img);
  return img;
}

function clipCard(c, n, nextThumbs) {
  const s = srcById(c.src);
  let pic;
  if (s?.missing) pic = '?';
  else if (s && s.video) pic = thumbImg(thumbURL(s.id, c.in, 108), nextThumbs);
  else pic = '♪';
  let warn = null;
  const off = S.settings.mode === 'copy' ? kfOffset(c.src, c.in) : 0;
  if (off > 0) {
    warn = h(
      'span',
      {
        class: 'badge kfwarn',
        title: `Lossless export starts this clip ${off.toFixed(2)} s earlier, at the keyframe at ${fmtT(c.in - off, s)}`,
      },
      icon('warn'),
    );
  }
  const btn = (role, name, title, cls = '') =>
    h('button', { class: 'icon-btn' + cls, 'data-role': role, title, draggable: 'false' }, icon(name));
  return h(
    'div',
    {
      class: 'clip' + (c.id === S.sel ? ' sel' : '') + (s?.missing ? ' missing' : ''),
      draggable: 'true',
      'data-id': c.id,
      title: s ? (s.missing ? `Not found: ${s.path}` : s.path) : '',
      style: s ? `--c:${s.color}` : null,
    },
    h(
      'div',
      { class: 'thumb' },
      pic,
      h('span', { class: 'badge num' }, String(n)),
      h('span', { class: 'badge len' }, fmtLen(c.out - c.in)),
      warn,
    ),
    h(
      'div',
      { class: 'body' },
      h('div', { class: 'name' }, s ? s.name : ''),
      h('div', { class: 'range' }, `${fmtT(c.in, s)} → ${fmtT(c.out, s)}`),
      h(
        'div',
        { class: 'clip-name' + (c.name ? '' : ' unnamed'), 'data-role': 'name', title: 'Click to name this clip' },
        c.name || 'Add a name…',
      ),
    ),
    h(
      'div',
      { class: 'acts' },
      btn('left', 'left', 'Move left'),
      btn('copy', 'copy', 'Duplicate'),
      btn('del', 'trash', 'Delete (Del)', ' del'),
      btn('right', 'right', 'Move right'),
    ),
  );
}

// The name box open on a card, if any. The strip is rebuilt whenever something arrives (a
// keyframe index, a probe): the box moves into the new card with what was typed so far,
// instead of vanishing under the user's fingers.
let nameEdit = null;

export function renderClips() {
  const list = E.clipList;
  const left = list.scrollLeft;
  const nextThumbs = new Map();
  const edit = nameEdit;
  const hadFocus = edit && document.activeElement === edit.input;
  if (edit) edit.moving = true;  // its blur on leaving the old card is no end of the edit
  list.replaceChildren(...S.clips.map((c, i) => clipCard(c, i + 1, nextThumbs)));
  if (edit) {
    edit.moving = false;
    const card = [...list.children].find((el) => el.dataset.id === edit.id);
    const slot = card?.querySelector('[data-role="name"]');
    if (slot) {
      card.draggable = false;
      slot.replaceWith(edit.input);
      if (hadFocus) edit.input.focus();
    } else {
      nameEdit = null;  // the clip itself went away
    }
  }
  thumbs = nextThumbs;
  list.scrollLeft = left;
  const n = S.clips.length;
  show(E.clipEmpty, !n);
  setText(E.clipCount, n ? String(n) : '');
  setText(E.clipTotal, n ? 'total ' + fmtLen(totalLength(S.clips)) : '');
  for (const b of E.modeSeg.querySelectorAll('[data-mode]')) b.classList.toggle('on', b.dataset.mode === S.settings.mode);
}

// ---- drag and drop reordering ---------------------------------------------------------------

let dragId = null;
let dropIdx = null;

// True while a clip card is being dragged (the window's file-drop guard stands aside).
export const draggingClip = () => dragId != null;

function clearDropMarks() {
  for (const el of E.clipList.querySelectorAll('.drop-before, .drop-after')) {
    el.classList.remove('drop-before', 'drop-after');
  }
}

// The name turns into a text box; Enter or leaving it keeps the text as one undo step.
function editClipName(card, el, id) {
  const c = S.clips.find((x) => x.id === id);
  if (!c) return;
  const input = h('input', { class: 'clip-name-input', type: 'text', spellcheck: 'false', maxlength: '200' });
  input.value = c.name || '';
  let done = false;
  const edit = { id, input, moving: false };
  const finish = (keep) => {
    if (done || edit.moving) return;
    done = true;
    if (nameEdit === edit) nameEdit = null;
    const clip = S.clips.find((x) => x.id === id);
    const name = input.value.trim();
    if (keep && clip && name !== (clip.name || '')) {
      commit(() => {
        if (name) clip.name = name;
        else delete clip.name;
      });
    } else renderClips();
  };
  onEditEnd(input, finish);
  input.addEventListener('click', (e) => e.stopPropagation());
  card.draggable = false;
  el.replaceWith(input);
  nameEdit = edit;
  input.focus();
  input.select();
}

function bindStrip() {
  const list = E.clipList;
  list.addEventListener('click', (e) => {
    const card = e.target.closest('.clip');
    if (!card) return;
    const id = card.dataset.id;
    switch (e.target.closest('[data-role]')?.dataset.role) {
      case 'del':
        deleteClip(id);
        break;
      case 'copy':
        duplicateClip(id);
        break;
      case 'left':
        moveClipBy(id, -1);
        break;
      case 'right':
        moveClipBy(id, 1);
        break;
      case 'name':
        editClipName(card, e.target.closest('[data-role]'), id);
        break;
      default:
        selectClip(id);
    }
  });
  list.addEventListener('dragstart', (e) => {
    const card = e.target.closest?.('.clip');
    if (!card) return;
    dragId = card.dataset.id;
    dropIdx = null;
    card.classList.add('dragging');
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', dragId);
  });
  list.addEventListener('dragover', (e) => {
    if (dragId == null) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    clearDropMarks();
    const cards = [...list.querySelectorAll('.clip')];
    const card = e.target.closest('.clip');
    const r = card?.getBoundingClientRect();
    const slot = dropSlot(cards.indexOf(card), cards.length, !!card, e.clientX, r?.left, r?.width);
    cards[slot.card]?.classList.add(slot.after ? 'drop-after' : 'drop-before');
    dropIdx = slot.idx;
  });
  list.addEventListener('drop', (e) => {
    if (dragId == null) return;
    e.preventDefault();
    const id = dragId;
    const idx = dropIdx;
    if (idx != null) moveClipTo(id, idx);
  });
  list.addEventListener('dragend', () => {
    dragId = null;
    dropIdx = null;
    clearDropMarks();
    for (const el of list.querySelectorAll('.dragging')) el.classList.remove('dragging');
  });
}

// ---- the marks row and hints ----------------------------------------------------------------

let hintKey = null;

function hintRows() {
  const s = cur();
  const rows = [];
  const c = editingClip();
  if (c) {
    rows.push({
      kind: 'edit',
      icon: 'cut',
      text: `Editing clip ${clipNo(c)}: Set In / Set Out or drag the orange handles to trim it.`,
      chips: [['done', 'Done (Enter)']],
    });
  }
  const r = activeRange();
  if (s && S.settings.mode === 'copy' && r.in != null) {
    const off = kfOffset(s.id, r.in);
    if (off > 0) {
      const chips = [['snap-prev', 'Snap In to previous keyframe']];
      const next = kfAfter(s.id, r.in);
      if (next != null && next < (r.out ?? s.duration)) chips.push(['snap-next', 'Snap to next keyframe']);
      rows.push({
        kind: 'warn',
        icon: 'warn',
        text: `Lossless: In is not on a keyframe, so the export starts ${off.toFixed(2)} s earlier (at ${fmtT(r.in - off, s)}).`,
        chips,
      });
    }
  }
  return rows;
}

export function renderMarks() {
  const s = cur();
  const r = activeRange();
  setText(E.markIn, s ? fmtT(r.in, s) : '–');
  setText(E.markOut, s ? fmtT(r.out, s) : '–');
  const any = !!s && (r.in != null || r.out != null);
  setText(E.markLen, any ? fmtLen((r.out ?? s.duration) - (r.in ?? 0)) : '–');

  const editing = !!r.clip;
  const b = E.btnAddClip;
  setIcon(b.querySelector('svg'), editing ? 'check' : 'plus');
  setText(b.querySelector('span'), editing ? 'Done' : 'Add clip');
  b.title = editing ? 'Finish editing this clip (Enter)' : 'Add the In→Out range as a clip (Enter)';

  const rows = hintRows();
  const key = JSON.stringify(rows);
  if (key === hintKey) return;
  hintKey = key;
  E.markHint.replaceChildren(
    ...rows.map((row) =>
      h(
        'div',
        { class: 'hint-row ' + row.kind },
        icon(row.icon),
        h('span', null, row.text),
        row.chips.map(([role, label]) => h('button', { class: 'chip-btn', 'data-role': role }, label)),
      ),
    ),
  );
  show(E.markHint, rows.length > 0);
}

function snapIn(pick) {
  const s = cur();
  const r = activeRange();
  if (!s || r.in == null) return;
  const t = pick(s.id, r.in);
  if (t == null) return;
  setIn(t);
  seek(t, false);
}

function bindHints() {
  E.markHint.addEventListener('click', (e) => {
    switch (e.target.closest('[data-role]')?.dataset.role) {
      case 'done':
        endEditing();
        break;
      case 'snap-prev':
        snapIn(kfBefore);
        break;
      case 'snap-next':
        snapIn(kfAfter);
        break;
    }
  });
}

export function bindClips() {
  bindStrip();
  bindHints();
}
