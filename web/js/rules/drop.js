// Files dropped onto the page: the paths a file manager puts in the drop's URI list, and the
// look-up the server answers for drops that carry only names. Pure: node tests load this module.

// Local paths from a text/uri-list (comments and other schemes left out). A drive path keeps
// its letter: file:///C:/v/a.mp4 is C:\v\a.mp4 where the server's separator is "\".
export function pathsFromUriList(text, sep = '/') {
  const out = [];
  for (const line of String(text || '').split(/\r?\n/)) {
    const t = line.trim();
    if (!t || t.startsWith('#')) continue;
    let u;
    try {
      u = new URL(t);
    } catch {
      continue;
    }
    if (u.protocol !== 'file:' || (u.host && u.host !== 'localhost')) continue;
    let p;
    try {
      p = decodeURIComponent(u.pathname);
    } catch {
      continue;
    }
    if (/^\/[A-Za-z]:\//.test(p)) p = p.slice(1);
    out.push(sep === '\\' ? p.replace(/\//g, '\\') : p);
  }
  return out;
}

// What the server needs to find dropped files: names and sizes, and the folders worth a look
// first (where the user last browsed, and the open sources' folders), each once.
export function resolveRequest(files, folders) {
  return {
    files: files.map((f) => ({ name: String(f.name), size: Number.isFinite(f.size) ? f.size : -1 })),
    dirs: [...new Set(folders.filter(Boolean))],
  };
}

// The toast for dropped files the server could not find.
export function unresolvedText(names) {
  const n = names.length;
  return (
    `${n === 1 ? 'This file was' : `${n} files were`} dropped without ${n === 1 ? 'its folder' : 'their folders'}, ` +
    `and Trimora could not find ${n === 1 ? 'it' : 'them'} in your usual folders:\n` +
    names.join('\n') +
    '\nUse Add videos to open ' +
    (n === 1 ? 'it.' : 'them.')
  );
}
