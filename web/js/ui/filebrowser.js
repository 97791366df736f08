// The built-in file browser: one folder at a time from the server's listing, for opening
// videos or a caption file, or for choosing where to save an export.

import { api } from '../api.js';
import { fmtBytes } from '../rules/format.js';
import { joinPath, splitPath } from '../rules/paths.js';
import { S, saveSoon } from '../store.js';
import { E, h, icon, setText, show, toast } from './dom.js';
import * as F from '../rules/filebrowser.js';

let fb = null; // the open browser's state; null while the dialog is closed
let loadSeq = 0;
// Bumped whenever the list is rebuilt from a new listing: the clicks of one double click must
// land on the listing the first click saw, or a double click on a folder would act on a row
// of the folder it opened.
let listingGen = 0;
let clickGen = -1;

export function fileBrowser({ mode = 'open', kind = 'video', dir = '', path = '' } = {}) {
  if (fb) answer(null);
  return new Promise((resolve) => {
    fb = { mode, kind, resolve, sel: [], folder: '', entries: [], parent: '' };
    const t = F.labels(mode, kind);
    setText(E.fbTitle, t.title);
    setText(E.fbOk, t.ok);
    show(E.fbSaveRow, mode === 'save');
    let start = dir || S.settings.lastDir || '';
    E.fbName.value = '';
    if (mode === 'save' && path) {
      const [folder, name] = splitPath(path);
      start = folder;
      E.fbName.value = name;
    }
    E.fbPath.value = start;
    // Where a save goes while the first listing is still on its way (an OK clicked at once
    // would otherwise join the name to no folder at all).
    fb.start = start;
    E.fbList.replaceChildren(h('div', { class: 'none' }, 'Loading…'));
    setText(E.fbSelInfo, '');
    E.fbOk.disabled = mode === 'open';
    E.dlgFiles.showModal();
    if (mode === 'save') E.fbName.focus();
    fbLoad(start);
  });
}

// Hands the answer to the caller and forgets the browser.
function answer(value) {
  const b = fb;
  fb = null;
  if (E.dlgFiles.open) E.dlgFiles.close();
  b?.resolve(value);
}

export async function fbLoad(path) {
  const b = fb;
  if (!b) return;
  const seq = ++loadSeq;
  // A path typed while this listing loads is the user's: the answer must not overwrite it.
  const boxBefore = E.fbPath.value;
  const boxUntouched = () => E.fbPath.value === boxBefore;
  let r;
  try {
    r = await api(F.listQuery(path, b.kind, E.fbAll.checked));
  } catch (e) {
    if (fb !== b || seq !== loadSeq) return;
    toast(e.message, 'error');
    // The path box names the folder the list shows, not the one that failed.
    if (b.folder && boxUntouched()) E.fbPath.value = b.folder;
    else E.fbList.replaceChildren(h('div', { class: 'none' }, e.message));
    return;
  }
  if (fb !== b || seq !== loadSeq) return;
  b.folder = r.path || '';
  b.entries = Array.isArray(r.entries) ? r.entries : [];
  b.parent = r.parent || '';
  b.sel = [];
  if (boxUntouched()) E.fbPath.value = b.folder;
  const roots = Array.isArray(r.roots) ? r.roots : [];
  E.fbRoots.replaceChildren(...roots.map((root) => h('option', { value: root }, root)));
  const root = F.rootFor(b.folder, roots, S.info?.sep || '/');
  if (root != null) E.fbRoots.value = root;
  E.fbUp.disabled = !b.parent;
  listingGen++;
  fbRender();
}

// A typed folder is opened; a typed file opens its folder with the file chosen (selected for
// opening, or its name in the Save box), as the system's dialogs do.
async function goTo(typed) {
  const b = fb;
  if (!b) return;
  let isFile = false;
  if (typed) {
    try {
      isFile = !!(await api('/api/fs/exists', { paths: [typed] }))?.exists?.[0];
    } catch {
      // Not a path the server takes: the listing below says why.
    }
  }
  if (!isFile) return fbLoad(typed);
  const [folder, name] = splitPath(typed);
  await fbLoad(folder);
  if (fb !== b) return;
  const entry = b.entries.find((x) => !x.dir && x.name === name);
  if (b.mode === 'save') E.fbName.value = name;
  else if (entry) b.sel = F.toggleSelection([], entry.path, b.kind);
  else toast(`${name} is hidden by the file type filter; tick “Show all files” to choose it.`);
  paintSelection();
}

export function fbRender() {
  const b = fb;
  if (!b) return;
  const rows = b.entries.map((e) =>
    h(
      'div',
      { class: 'row ' + (e.dir ? 'dir' : 'file'), 'data-path': e.path },
      icon(e.dir ? 'folder' : 'film'),
      h('span', { class: 'name' }, e.name),
      e.dir ? null : h('span', { class: 'size' }, fmtBytes(e.size ?? 0)),
    ),
  );
  E.fbList.replaceChildren(...(rows.length ? rows : [h('div', { class: 'none' }, F.labels(b.mode, b.kind).empty)]));
  E.fbList.scrollTop = 0;
  paintSelection();
}

// Selection changes keep the rows themselves: a double click needs both of its clicks to land
// on the same element.
function paintSelection() {
  const b = fb;
  if (!b) return;
  for (const row of E.fbList.querySelectorAll('.row')) row.classList.toggle('sel', b.sel.includes(row.dataset.path));
  const open = b.mode === 'open';
  setText(E.fbSelInfo, open && b.sel.length ? `${b.sel.length} selected` : '');
  if (open) E.fbOk.disabled = !b.sel.length;
}

const entryOf = (row) => fb?.entries.find((e) => e.path === row.dataset.path);

function onListClick(e) {
  const row = e.target.closest('.row');
  const entry = row && entryOf(row);
  if (!entry) return;
  if (e.detail <= 1) clickGen = listingGen;
  else if (clickGen !== listingGen) return;
  if (entry.dir) {
    if (e.detail <= 1) fbLoad(entry.path);
    return;
  }
  if (fb.mode === 'open') fb.sel = F.toggleSelection(fb.sel, entry.path, fb.kind);
  else E.fbName.value = entry.name;
  paintSelection();
}

function onListDblClick(e) {
  const row = e.target.closest('.row.file');
  const entry = row && entryOf(row);
  if (!entry || clickGen !== listingGen) return;
  if (fb.mode === 'open') fb.sel = F.selectForFinish(fb.sel, entry.path, fb.kind);
  else E.fbName.value = entry.name;
  fbFinish();
}

export function fbFinish() {
  const b = fb;
  if (!b) return;
  let value;
  if (b.mode === 'open') {
    if (!b.sel.length) return;
    value = [...b.sel];
  } else {
    const name = E.fbName.value.trim();
    if (!name) {
      toast('Type a file name.');
      return;
    }
    value = joinPath(b.folder || b.start, name);
  }
  if (b.kind !== 'captions' && b.folder) {
    S.settings.lastDir = b.folder;
    saveSoon();
  }
  answer(value);
}

export function bindFileBrowser() {
  E.fbList.addEventListener('click', onListClick);
  E.fbList.addEventListener('dblclick', onListDblClick);
  E.fbUp.addEventListener('click', () => fb?.parent && fbLoad(fb.parent));
  E.fbRoots.addEventListener('change', () => fbLoad(E.fbRoots.value));
  E.fbAll.addEventListener('change', () => fb && fbLoad(fb.folder));
  E.fbPath.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      goTo(E.fbPath.value.trim());
    }
  });
  E.fbName.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      fbFinish();
    }
  });
  E.fbOk.addEventListener('click', fbFinish);
  // Cancel, the close button and Escape all close the dialog: no choice.
  // The check on open skips a late close event of a browser already replaced by a new one.
  E.dlgFiles.addEventListener('close', () => {
    if (fb && !E.dlgFiles.open) answer(null);
  });
}
