// Sources, their caption files and keyframe indexes, the source list, and undo/redo.

import { api } from '../api.js';
import { ensureKeyframes } from '../keyframes.js';
import { remuxOutput } from '../rules/export.js';
import { fmtFps, fmtLen } from '../rules/format.js';
import { splitPath } from '../rules/paths.js';
import { rememberRecent } from '../rules/session.js';
import { nextTurn, shownTurn, turnTransform } from '../rules/turn.js';
import { commitStep, redoStep, undoStep } from '../rules/undo.js';
import { S, assignColor, changed, cur, renderAll, saveSoon, srcById, thumbURL } from '../store.js';
import { E, confirmDlg, h, icon, setText, show, toast } from './dom.js';
import { fileBrowser } from './filebrowser.js';
import { onTrackClick, trackChip, tracksPanel } from './tracks.js';
import { loadSource, unloadViewer } from './viewer.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// ---- picking and adding ---------------------------------------------------------------------

export async function pickFiles(kind, dir, builtin) {
  if (!builtin && S.info?.nativeDialogs) {
    try {
      const r = await api('/api/dialog/open', { dir: dir || '', kind });
      if (r && r.supported) return r.paths || [];
      if (r && r.error) toast('The file dialog could not be opened, using the built-in browser instead.', 'error');
    } catch (e) {
      if (e.status === 409) return [];
    }
  }
  const res = await fileBrowser({ mode: 'open', kind, dir: dir || '' });
  return Array.isArray(res) ? res : [];
}

// A path to save to, from the native Save dialog where there is one, else the built-in
// browser; null when the user cancelled.
export async function pickSavePath(kind, suggested) {
  if (S.info?.nativeDialogs) {
    try {
      const r = await api('/api/dialog/save', { path: suggested, kind });
      if (r?.supported) return r.path || null;
    } catch (e) {
      if (e.status === 409) return null;
    }
  }
  return (await fileBrowser({ mode: 'save', kind, path: suggested })) || null;
}

export async function addFiles(builtin = false) {
  if (!S.info?.ffmpegOK) {
    toast('ffmpeg was not found — see the message at the top of the window.', 'error');
    return;
  }
  const c = cur();
  const dir = S.settings.lastDir || (c ? splitPath(c.path)[0] : '');
  const paths = await pickFiles('video', dir, builtin);
  if (!paths.length) return;
  S.settings.lastDir = splitPath(paths[0])[0];
  saveSoon();
  await addPaths(paths);
}

export async function addPaths(paths) {
  // Each file has its row at once; reading a large file on a busy machine takes seconds.
  const rows = paths.map((path) => ({ key: 'adding:' + path, path, name: splitPath(path)[1] || path }));
  S.adding.push(...rows);
  renderAll();
  const results = await Promise.all(
    paths.map((path) =>
      api('/api/probe', { path }).catch((e) => {
        toast(e.message, 'error');
        return null;
      }),
    ),
  );
  S.adding = S.adding.filter((r) => !rows.includes(r));
  renderAll();
  const opened = results.filter(Boolean).map((r) => r.path);
  if (opened.length) S.recent = rememberRecent(S.recent, opened);
  const known = new Set(S.sources.map((s) => s.id));
  const fresh = [];
  for (const r of results) {
    if (r && !known.has(r.id)) {
      known.add(r.id);
      fresh.push(r);
    }
  }
  if (fresh.length) {
    commit(() => {
      for (const m of fresh) {
        m.color = assignColor(m);
        S.sources.push(m);
      }
    });
    for (const m of fresh) ensureKeyframes(m.id);
  }
  for (const r of results) if (r?.warning) toast(`${r.name}: ${r.warning}`, 'error', 12000);
  const showIt = fresh[0] || results.find(Boolean);
  if (showIt && (fresh.length || !cur())) loadSource(showIt.id);
  if (fresh.length > 1) toast(`Added ${fresh.length} videos`, 'ok');
}

// ---- removing ---------------------------------------------------------------------------------

export async function removeSource(id) {
  const s = srcById(id);
  if (!s) return;
  const n = S.clips.filter((c) => c.src === id).length;
  if (n) {
    const ok = await confirmDlg(
      `Remove "${s.name}" and its ${plural(n, 'clip')} from the project?\n(The file itself is not touched.)`,
      'Remove',
    );
    if (!ok || !srcById(id)) return;
  }
  commit(() => {
    S.sources = S.sources.filter((x) => x.id !== id);
    S.clips = S.clips.filter((c) => c.src !== id);
    if (S.sel != null && !S.clips.some((c) => c.id === S.sel)) S.sel = null;
  });
  if (S.cur === id) showFirstOrNothing();
}

function showFirstOrNothing() {
  const first = S.sources.find((s) => !s.missing);
  if (first) loadSource(first.id);
  else {
    S.cur = null;
    unloadViewer();
  }
}

export async function newProject() {
  if (S.sources.length || S.clips.length) {
    const ok = await confirmDlg(
      'Start a new, empty project?\nThis removes all sources and clips from the editor (the video files are not touched). You can undo this.',
      'New project',
    );
    if (!ok) return;
  }
  commitStep(S, () => {
    S.sources = [];
    S.clips = [];
    S.captions = {};
    S.tracks = {};
    S.rotate = {};
    S.sel = null;
  });
  S.marks = {};
  S.settings.output = '';
  S.settings.project = '';
  S.settings.projectSig = '';
  S.cur = null;
  unloadViewer();
  changed();
}

// ---- captions ---------------------------------------------------------------------------------

export async function loadCaptions(id) {
  const s = srcById(id);
  if (!s) return;
  const have = S.captions[id];
  const paths = await pickFiles('captions', splitPath(have ? have.path : s.path)[0], false);
  if (!paths.length || !srcById(id)) return;
  let file;
  try {
    file = await api('/api/captions', { path: paths[0] });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  if (!srcById(id)) return;
  commit(() => {
    S.captions[id] = file;
  });
  if (S.cur !== id) loadSource(id);
  const n = file.cues.length;
  toast(`Loaded ${n} caption${n === 1 ? '' : 's'} from "${file.name}"`, 'ok');
}

export function turnSource(id) {
  if (!srcById(id)) return;
  commit(() => {
    const next = nextTurn(S.rotate[id] || 0);
    if (next) S.rotate[id] = next;
    else delete S.rotate[id];
  });
}

export function removeCaptions(id) {
  if (!S.captions[id]) return;
  commit(() => {
    delete S.captions[id];
  });
}

// ---- undo -------------------------------------------------------------------------------------

export function commit(fn) {
  commitStep(S, fn);
  changed();
}

function afterRestore() {
  if (!srcById(S.cur)) showFirstOrNothing();
  changed();
}

export function undo() {
  if (undoStep(S)) afterRestore();
}

export function redo() {
  if (redoStep(S)) afterRestore();
}

// ---- the source list ------------------------------------------------------------------------

function metaLine(s) {
  const v = s.video;
  return [
    fmtLen(s.duration),
    v ? `${v.displayWidth}×${v.displayHeight}` : 'audio only',
    v ? v.codec : s.audio?.[0]?.codec,
    v ? fmtFps(v.fps) : '',
  ]
    .filter(Boolean)
    .join(' · ');
}

// A source whose file is not where the project says: greyed, with the way to find it.
function missingEntry(s) {
  const nClips = S.clips.filter((c) => c.src === s.id).length;
  return h(
    'div',
    { class: 'src missing', 'data-id': s.id, title: `Not found: ${s.path}`, style: `--c:${s.color}` },
    h('div', { class: 'thumb audio' }, '?'),
    h(
      'div',
      { class: 'info' },
      h('div', { class: 'name' }, s.name),
      h('div', { class: 'meta' }, 'File not found'),
      h(
        'div',
        { class: 'acts' },
        h('button', { class: 'chip-btn', 'data-role': 'locate', title: `Find ${s.name} where it is now` }, 'Locate…'),
        nClips ? h('span', { class: 'status' }, plural(nClips, 'clip')) : null,
      ),
    ),
    h('button', { class: 'icon-btn src-x', 'data-role': 'remove', title: 'Remove from project' }, icon('x')),
  );
}

function sourceEntry(s) {
  if (s.missing) return missingEntry(s);
  const nClips = S.clips.filter((c) => c.src === s.id).length;
  const caps = S.captions[s.id];
  const turn = shownTurn(S, s);
  const thumb = s.video
    ? h('img', {
        class: 'thumb',
        src: thumbURL(s.id, Math.min(s.duration * 0.1, 30), 108),
        loading: 'lazy',
        draggable: 'false',
        alt: '',
        style: turn ? `transform: ${turnTransform(turn, 96, 54, 96, 54)}` : null,
      })
    : h('div', { class: 'thumb audio' }, '♪');
  const ccChip = caps
    ? h(
        'button',
        {
          class: 'chip-btn cc on',
          'data-role': 'cc',
          title: `Captions: ${caps.name} (${caps.cues.length})\nClick to load a different .srt file.`,
        },
        'CC',
        h('span', { class: 'cc-x', 'data-role': 'cc-x', title: 'Remove the captions' }, icon('x')),
      )
    : h('button', { class: 'chip-btn cc', 'data-role': 'cc', title: 'Load captions (.srt) for this video' }, icon('plus'), 'CC');
  return h(
    'div',
    {
      class: 'src' + (s.id === S.cur ? ' cur' : ''),
      'data-id': s.id,
      title: s.path,
      style: `--c:${s.color}`,
    },
    thumb,
    h(
      'div',
      { class: 'info' },
      h('div', { class: 'name' }, s.name),
      h('div', { class: 'meta' }, metaLine(s)),
      h(
        'div',
        { class: 'acts' },
        h('button', { class: 'chip-btn', 'data-role': 'whole', title: 'Add the whole video as one clip' }, icon('plus'), 'Whole'),
        s.video
          ? h(
              'button',
              { class: 'chip-btn', 'data-role': 'remux', title: `Copy the whole file, uncut, into ${splitPath(remuxOutput(s.path))[1]}` },
              'Remux',
            )
          : null,
        ccChip,
        trackChip(s),
        s.video
          ? h(
              'button',
              {
                class: 'chip-btn turn' + (turn ? ' on' : ''),
                'data-role': 'turn',
                title: 'Turn the picture a quarter clockwise (exports are turned too; lossless ones without re-encoding)',
              },
              '⟳',
              turn ? ` ${turn}°` : '',
            )
          : null,
        nClips ? h('span', { class: 'status' }, plural(nClips, 'clip')) : null,
        S.kf[s.id]?.status === 'pending' ? h('span', { class: 'status' }, 'reading keyframes…') : null,
        s.warning ? h('span', { class: 'status warn', 'data-role': 'warning', title: s.warning }, 'damaged') : null,
      ),
    ),
    h('button', { class: 'icon-btn src-x', 'data-role': 'remove', title: 'Remove from project' }, icon('x')),
    tracksPanel(s),
  );
}

// A file being read: its name and a moving bar until the source takes its place.
function addingEntry(r) {
  return h(
    'div',
    { class: 'src adding', 'data-path': r.path, title: r.path },
    h('div', { class: 'thumb audio' }, h('span', { class: 'spinner' })),
    h(
      'div',
      { class: 'info' },
      h('div', { class: 'name' }, r.name),
      h('div', { class: 'meta' }, 'Reading the file…'),
      h('div', { class: 'bar indeterminate' }, h('span')),
    ),
  );
}

export function renderSources() {
  const list = E.sourceList;
  const top = list.scrollTop;
  const known = new Set(S.sources.map((s) => s.path));
  list.replaceChildren(...S.sources.map(sourceEntry), ...S.adding.filter((r) => !known.has(r.path)).map(addingEntry));
  list.scrollTop = top;
  show(E.sourceEmpty, !S.sources.length && !S.adding.length);
  setText(E.srcCount, S.sources.length ? String(S.sources.length) : '');
}

// addWhole: the clip region's action for a source's "Whole" button; locate: finding a
// missing source's file; remux: the export's for its "Remux" button.
export function bindSources({ addWhole, locate, remux }) {
  E.sourceList.addEventListener('click', (e) => {
    const entry = e.target.closest('.src');
    if (!entry) return;
    const id = entry.dataset.id;
    if (onTrackClick(id, e.target)) return;
    switch (e.target.closest('[data-role]')?.dataset.role) {
      case 'remove':
        removeSource(id);
        break;
      case 'whole':
        addWhole(id);
        break;
      case 'remux':
        remux(id);
        break;
      case 'cc-x':
        removeCaptions(id);
        break;
      case 'cc':
        loadCaptions(id);
        break;
      case 'turn':
        turnSource(id);
        break;
      case 'locate':
        locate(id);
        break;
      default:
        if (srcById(id)?.missing) locate(id);
        else if (id !== S.cur) loadSource(id);
    }
  });
}
