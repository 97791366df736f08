// The Project menu: project files (save, open), segment lists (CSV and cut list out, either
// in) and its binding. Opening a project replaces the editor's state as one undo step.

import { api } from '../api.js';
import { ensureKeyframes } from '../keyframes.js';
import { joinPath, splitPath, stripExt } from '../rules/paths.js';
import { buildProject, projectAsSession, projectSignature, windowTitle } from '../rules/project.js';
import { parseSegments, sourcesToOpen, toCSV, toCutList } from '../rules/segments.js';
import { planRestore } from '../rules/session.js';
import { S, assignColor, changed, newId, srcById } from '../store.js';
import { E, confirmDlg, show, toast } from './dom.js';
import { savedToast } from './export.js';
import { addPaths, commit, pickFiles, pickSavePath } from './sources.js';
import { loadSource, unloadViewer } from './viewer.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const fileName = (p) => splitPath(p)[1];

// ---- project files ----------------------------------------------------------------------------

export async function saveProject() {
  if (!S.sources.length) {
    toast('Add a video first: an empty project has nothing to keep.');
    return;
  }
  const first = S.sources[0];
  const suggested = S.settings.lastProject || joinPath(splitPath(first.path)[0], stripExt(first.name) + '.trimora');
  const path = await pickSavePath('project', suggested);
  if (!path) return;
  try {
    const r = await api('/api/project/save', { path, project: buildProject(S) });
    S.settings.lastProject = r.path;
    markSaved(r.path);
    toast(`Saved the project as ${fileName(r.path)}`, 'ok');
  } catch (e) {
    toast(e.message, 'error');
  }
}

// The project file the editor now matches (or none, for a new project); kept in the settings so
// the window title survives a reload.
export function markSaved(path) {
  S.settings.project = path || '';
  S.settings.projectSig = path ? projectSignature(S) : '';
  changed();
}

export function renderTitle() {
  const t = windowTitle(S.settings.project, S.settings.projectSig, projectSignature(S), S.sources.length > 0);
  if (document.title !== t) document.title = t;
}

export async function openProject() {
  if (!S.info?.ffmpegOK) {
    toast('ffmpeg was not found — see the message at the top of the window.', 'error');
    return;
  }
  const last = S.settings.lastProject;
  const paths = await pickFiles('project', last ? splitPath(last)[0] : S.settings.lastDir, false);
  if (paths.length) await openProjectFile(paths[0]);
}

// True when the editor holds work that its project file (or no file at all) does not.
function unsavedWork() {
  return windowTitle(S.settings.project, S.settings.projectSig, projectSignature(S), S.sources.length > 0).startsWith('● ');
}

export async function openProjectFile(path) {
  if (unsavedWork()) {
    const name = S.settings.project ? fileName(S.settings.project) : 'This project';
    const ok = await confirmDlg(
      `${name} has changes that are not saved in a project file.\nOpen ${fileName(path)} anyway? (You can undo this.)`,
      'Open',
    );
    if (!ok) return;
  }
  let doc;
  try {
    doc = await api('/api/project/open', { path });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  const { session, missing, settings } = projectAsSession(doc);
  const notFound = new Set(missing);
  const results = await Promise.all(
    session.sources.map((p) => (notFound.has(p) ? null : api('/api/probe', { path: p }).catch(() => null))),
  );
  const plan = planRestore(session, results, []);
  const files = await Promise.all(plan.captionReads.map(({ path: p }) => api('/api/captions', { path: p }).catch(() => null)));
  const captions = {};
  plan.captionReads.forEach(({ id }, i) => {
    if (files[i]) captions[id] = files[i];
  });

  // Everything read first, so the editor changes in one step or not at all.
  commit(() => {
    S.sources = [];
    for (const m of plan.add) {
      m.color = assignColor(m);
      S.sources.push(m);
    }
    S.clips = plan.clips.map((c) => ({ id: newId(), ...c }));
    S.captions = captions;
    S.sel = null;
  });
  S.marks = plan.marks;
  Object.assign(S.settings, settings, { lastProject: path });
  markSaved(path);
  for (const s of S.sources) ensureKeyframes(s.id);
  const show = plan.current ?? S.sources.find((s) => !s.missing)?.id;
  if (show != null) loadSource(show, { start: plan.time });
  else {
    S.cur = null;
    unloadViewer();
  }

  const lost = plan.missing;
  if (lost.length)
    toast(
      `${plural(lost.length, 'video')} of the project could not be found (use Locate… in the list of sources):\n` +
        lost.map(fileName).join('\n'),
      'error',
    );
  else toast(`Opened ${fileName(path)}`, 'ok');
}

// ---- segment lists ----------------------------------------------------------------------------

function segmentRows() {
  return S.clips
    .map((c) => {
      const s = srcById(c.src);
      return s && { source: s.path, in: c.in, out: c.out, name: c.name || '' };
    })
    .filter(Boolean);
}

// Saved where the user chooses, through the same Save dialog as everything else the program
// writes (a browser download would land in some downloads folder, unnamed to the user).
export async function exportSegments(kind) {
  const rows = segmentRows();
  if (!rows.length) {
    toast('There are no clips to list.');
    return;
  }
  const [dir, name] = splitPath(rows[0].source);
  const suggested = joinPath(dir, stripExt(name) + (kind === 'csv' ? '_clips.csv' : '_cuts.txt'));
  const path = await pickSavePath('segments', suggested);
  if (!path) return;
  try {
    const r = await api('/api/segments/save', { path, text: kind === 'csv' ? toCSV(rows) : toCutList(rows) });
    savedToast(`Saved ${plural(rows.length, 'clip')} as ${fileName(r.path)}`, r.path);
  } catch (e) {
    toast(e.message, 'error');
  }
}

export async function importSegmentText(text) {
  // Videos the list names by full path are opened first, so their lines find them.
  const wanted = sourcesToOpen(text, S.sources);
  if (wanted.length && S.info?.ffmpegOK) await addPaths(wanted);
  const { clips, errors } = parseSegments(text, S.sources, S.cur);
  if (clips.length) {
    commit(() => {
      for (const c of clips) S.clips.push({ id: newId(), src: c.src, in: c.in, out: c.out, ...(c.name ? { name: c.name } : {}) });
    });
  }
  if (errors.length) {
    const more = errors.length > 8 ? `\n…and ${errors.length - 8} more` : '';
    const head = clips.length ? `Imported ${plural(clips.length, 'clip')}; ` : 'Nothing imported; ';
    toast(`${head}${plural(errors.length, 'line')} refused:\n` + errors.slice(0, 8).join('\n') + more, 'error');
  } else if (clips.length) toast(`Imported ${plural(clips.length, 'clip')}`, 'ok');
  else toast('The file lists no clips.');
}

// ---- the menu ---------------------------------------------------------------------------------

function setMenu(open) {
  show(E.projectMenu, open);
  E.btnProject.setAttribute('aria-expanded', String(open));
}

// `run` maps the items' names to what they do (the actions of input.js).
export function bindProjectMenu(run) {
  E.btnProject.addEventListener('click', (e) => {
    e.stopPropagation();
    setMenu(E.projectMenu.classList.contains('hidden'));
    E.btnProject.blur();
  });
  E.projectMenu.addEventListener('click', (e) => {
    const item = e.target.closest('[data-menu]');
    if (!item) return;
    setMenu(false);
    run(item.dataset.menu);
  });
  document.addEventListener('click', (e) => {
    if (!e.target.closest?.('.menu-wrap')) setMenu(false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !E.projectMenu.classList.contains('hidden')) setMenu(false);
  });
  E.segFile.addEventListener('change', async () => {
    const file = E.segFile.files?.[0];
    E.segFile.value = '';
    if (file) importSegmentText(await file.text());
  });
}

export function importSegments() {
  E.segFile.click();
}
