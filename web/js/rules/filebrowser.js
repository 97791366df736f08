// The built-in file browser's rules: texts per mode and kind, the drive that holds a folder,
// and the selection rules. Pure: node tests load this module.

export function labels(mode, kind) {
  if (mode === 'save' && kind === 'project') return { title: 'Save project', ok: 'Save', empty: 'No projects in this folder' };
  if (mode === 'save' && kind === 'frame') return { title: 'Save frame', ok: 'Save', empty: 'This folder is empty' };
  if (mode === 'save' && kind === 'timeline') return { title: 'Export timeline', ok: 'Save', empty: 'This folder is empty' };
  if (mode === 'save' && kind === 'segments') return { title: 'Save clip list', ok: 'Save', empty: 'No clip lists in this folder' };
  if (mode === 'save') return { title: 'Export as', ok: 'Save here', empty: 'This folder is empty' };
  if (kind === 'project') return { title: 'Open project', ok: 'Open', empty: 'No .trimora projects in this folder' };
  if (kind === 'timeline') return { title: 'Import timeline', ok: 'Import', empty: 'No timeline files in this folder' };
  if (kind === 'captions') return { title: 'Load captions', ok: 'Load', empty: 'No .srt files in this folder' };
  return { title: 'Add videos', ok: 'Add', empty: 'No videos in this folder' };
}

// The longest root that contains the folder (case-insensitively), else the first root. A root
// contains a folder equal to it or beginning with it, less any trailing separator, then sep.
export function rootFor(folder, roots, sep = '/') {
  const f = String(folder || '').toLowerCase();
  let best = null;
  for (const root of roots || []) {
    const r = root.toLowerCase();
    const bare = r.replace(/[\\/]+$/, '');
    if ((f === r || f.startsWith(bare + sep)) && (best == null || root.length > best.length)) best = root;
  }
  return best ?? (roots && roots.length ? roots[0] : null);
}

// A click on a file in open mode: a new selection list (videos toggle; at most one caption file).
export function toggleSelection(sel, path, kind) {
  const had = sel.includes(path);
  if (kind !== 'video') return had ? [] : [path];
  return had ? sel.filter((p) => p !== path) : [...sel, path];
}

// A double click in open mode selects the file (never deselects) before finishing.
export function selectForFinish(sel, path, kind) {
  if (kind !== 'video') return [path];
  return sel.includes(path) ? sel : [...sel, path];
}

export function listQuery(path, kind, all) {
  const q = new URLSearchParams({ path: path || '', kind });
  if (all) q.set('all', '1');
  return '/api/fs/list?' + q;
}
