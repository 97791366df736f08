// Path utilities for the server's native paths, where both "/" and "\" separate.
// Pure, apart from the server's separator, which start-up sets once from the info document.

let sep = '/';

export function setPathSep(s) {
  sep = s || '/';
}

const isSep = (c) => c === '/' || c === '\\';

function lastSep(p) {
  return Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
}

export function splitPath(p) {
  p = String(p ?? '');
  const i = lastSep(p);
  if (i < 0) return ['', p];
  return [i === 0 ? p[0] : p.slice(0, i), p.slice(i + 1)];
}

export function joinPath(folder, name) {
  if (!folder) return name;
  return isSep(folder[folder.length - 1]) ? folder + name : folder + sep + name;
}

// Index of the extension's point in the file name part of p, or -1 (a leading point does not count).
function extDot(p) {
  const start = lastSep(p) + 1;
  const i = p.lastIndexOf('.');
  return i > start ? i : -1;
}

export function extOf(p) {
  p = String(p ?? '');
  const i = extDot(p);
  return i < 0 ? '' : p.slice(i + 1).toLowerCase();
}

export function stripExt(name) {
  name = String(name ?? '');
  const i = extDot(name);
  return i < 0 ? name : name.slice(0, i);
}

export function replaceExt(p, ext) {
  return stripExt(p) + '.' + ext;
}
