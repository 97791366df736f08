// Segment lists: clips written as CSV ("source,in,out,name", RFC 4180) or as a plain cut
// list ("HH:MM:SS.mmm HH:MM:SS.mmm name" lines under a "# source" line per source), and read
// back into clips. Pure: node tests load this module.

import { parseTime } from './format.js';
import { splitPath } from './paths.js';

const pad = (n, w = 2) => String(n).padStart(w, '0');

export function cutTime(t) {
  const ms = Math.round(Math.max(0, t) * 1000);
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:${pad(Math.floor(ms / 1000) % 60)}.${pad(ms % 1000, 3)}`;
}

// Seconds without float noise: 1.1 + 0.2 is written "1.3".
const seconds = (t) => String(Number(Math.max(0, t).toFixed(6)));

// A spreadsheet runs a cell that starts with = + - @ (or a tab or carriage return) as a
// formula: such a cell gets a leading apostrophe, which spreadsheets hide and reading a list
// back takes off again. A cell already starting with apostrophes before such a character gets
// one more, so the round trip gives back exactly what was written.
const formulaLike = /^'*[=+\-@\t\r]/;
const neutralise = (s) => (formulaLike.test(s) ? "'" + s : s);
const restore = (s) => (formulaLike.test(s) && s.startsWith("'") ? s.slice(1) : s);

function csvField(v) {
  const s = neutralise(String(v ?? ''));
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? '"' + s.replaceAll('"', '""') + '"' : s;
}

// rows: [{ source, in, out, name }], source being the video's path.
export function toCSV(rows) {
  const lines = ['source,in,out,name'];
  for (const r of rows) lines.push([r.source, seconds(r.in), seconds(r.out), r.name ?? ''].map(csvField).join(','));
  return lines.join('\r\n') + '\r\n';
}

export function toCutList(rows) {
  const out = [];
  let last = null;
  for (const r of rows) {
    if (r.source !== last) {
      if (last !== null) out.push('');
      out.push('# ' + r.source);
      last = r.source;
    }
    // One clip per line: a line break inside a name would start another.
    const name = (r.name ?? '').replace(/[\r\n]+/g, ' ').trim();
    out.push(`${cutTime(r.in)} ${cutTime(r.out)}${name ? ' ' + name : ''}`);
  }
  return out.join('\n') + '\n';
}

// RFC 4180 records with the line each starts on; a quoted field may hold commas, doubled
// quotes and line breaks. An unclosed quote is an error naming the line it opened on.
export function parseCSV(text) {
  const records = [];
  let field = '';
  let rec = [];
  let line = 1;
  let start = 1;
  let quoted = false;
  let quoteLine = 0;
  let i = 0;
  const endRecord = () => {
    rec.push(field);
    records.push({ line: start, fields: rec });
    rec = [];
    field = '';
  };
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i += 2;
        continue;
      }
      if (c === '"') quoted = false;
      else {
        if (c === '\n') line++;
        field += c;
      }
      i++;
      continue;
    }
    if (c === '"' && field === '') {
      quoted = true;
      quoteLine = line;
    } else if (c === ',') {
      rec.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      i++;
      continue;
    } else if (c === '\n' || c === '\r') {
      endRecord();
      line++;
      start = line;
    } else field += c;
    i++;
  }
  if (quoted) return { records, error: `line ${quoteLine}: a quoted field is never closed` };
  if (field !== '' || rec.length) endRecord();
  return { records: records.filter((r) => r.fields.some((f) => f.trim() !== '')), error: null };
}

const isCSV = (text) => /^\s*"?source"?\s*,/i.test(text.replace(/^\uFEFF/, ''));

// Finds the open source a list names: by full path, else by file name (case aside).
export function sourceFinder(sources) {
  const name = (p) => splitPath(p)[1].toLowerCase();
  return (given) => sources.find((s) => s.path === given) ?? sources.find((s) => name(s.path) === name(given));
}

const isFullPath = (p) => /^([\\/]|[A-Za-z]:[\\/])/.test(p);

// The sources a list names by full path that are not open yet (each once, in list order): the
// page opens them before it reads the list, so a list written by a script brings its videos.
export function sourcesToOpen(text, sources) {
  text = String(text ?? '').replace(/^\uFEFF/, '');
  const named = [];
  if (isCSV(text)) {
    for (const { fields } of parseCSV(text).records.slice(1)) if (fields.length >= 3) named.push(restore(fields[0]).trim());
  } else {
    for (const raw of text.split(/\r\n|\r|\n/)) if (raw.trim().startsWith('#')) named.push(raw.trim().slice(1).trim());
  }
  const open = new Set(sources.map((s) => s.path));
  return [...new Set(named.filter((p) => p && isFullPath(p) && !open.has(p)))];
}

/**
 * Reads a CSV or cut list into clips for the open `sources` ({id, path, duration}); lines
 * that name no source go to `currentId`. Returns { clips: [{src, in, out, name}], errors }
 * where each error names its line; bad lines are left out, good ones kept.
 */
export function parseSegments(text, sources, currentId) {
  text = String(text ?? '').replace(/^\uFEFF/, '');
  const find = sourceFinder(sources);
  const clips = [];
  const errors = [];
  const take = (line, sourceText, inText, outText, name) => {
    const src = sourceText ? find(sourceText) : sources.find((s) => s.id === currentId);
    if (!src) {
      errors.push(sourceText ? `line ${line}: ${splitPath(sourceText)[1]} is not open` : `line ${line}: no video is open`);
      return;
    }
    const a = parseTime(inText);
    const b = parseTime(outText);
    if (a == null || b == null) {
      errors.push(`line ${line}: unreadable time "${a == null ? inText : outText}"`);
      return;
    }
    if (a >= b) {
      errors.push(`line ${line}: In must be before Out`);
      return;
    }
    if (Number.isFinite(src.duration) && b > src.duration + 0.0005) {
      errors.push(`line ${line}: ${cutTime(b)} is past the end of ${splitPath(src.path)[1]}`);
      return;
    }
    clips.push({ src: src.id, in: a, out: Math.min(b, src.duration ?? b), name: (name ?? '').trim() });
  };

  if (isCSV(text)) {
    const { records, error } = parseCSV(text);
    if (error) errors.push(error);
    for (const { line, fields: raw } of records.slice(1)) {
      const fields = raw.map(restore);
      if (fields.length < 3) {
        errors.push(`line ${line}: expected source,in,out,name`);
        continue;
      }
      take(line, fields[0].trim(), fields[1], fields[2], fields.slice(3).join(','));
    }
    return { clips, errors };
  }

  let source = '';
  text.split(/\r\n|\r|\n/).forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    if (line.startsWith('#')) {
      source = line.slice(1).trim();
      return;
    }
    const m = /^(\S+)\s+(\S+)(?:\s+(.*))?$/.exec(line);
    if (!m) {
      errors.push(`line ${i + 1}: expected "in out name"`);
      return;
    }
    take(i + 1, source, m[1], m[2], m[3]);
  });
  return { clips, errors };
}
