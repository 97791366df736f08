// Text forms of times, lengths, sizes and rates, and the reader for typed times.
// Pure: node's test runner loads this module directly.

const pad = (n, w = 2) => String(n).padStart(w, '0');

export function fmtTime(t, hours = false) {
  if (t == null || !Number.isFinite(t)) return '–';
  const ms = Math.round(Math.max(0, t) * 1000);
  const h = Math.floor(ms / 3600000);
  const m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  const body = `${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`;
  return h || hours ? `${h}:${body}` : body;
}

export function fmtLen(t) {
  if (t == null || !Number.isFinite(t)) return '–';
  if (t < 60) return (t < 10 ? t.toFixed(2) : t.toFixed(1)) + ' s';
  // Work in tenths so that 59.96 s of a minute rolls over instead of printing 60.0.
  const tenths = Math.round(t * 10);
  const h = Math.floor(tenths / 36000);
  const m = Math.floor(tenths / 600) % 60;
  const sec = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return h ? `${h}:${pad(m)}:${sec}` : `${m}:${sec}`;
}

export function fmtETA(t) {
  if (t == null || !Number.isFinite(t) || t < 0) return '';
  if (t < 60) return `${Math.max(1, Math.round(t))} s`;
  if (t < 3600) {
    const s = Math.round(t);
    return `${Math.floor(s / 60)} min ${pad(s % 60)} s`;
  }
  const m = Math.round(t / 60);
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function fmtBytes(n) {
  if (!(n >= 1024)) return `${n} B`;
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return (v < 10 ? v.toFixed(1) : v.toFixed(0)) + ' ' + UNITS[i];
}

export function fmtFps(r) {
  return `${Number((Number(r) || 0).toFixed(3))} fps`;
}

const PART = /^\d+(\.\d+)?$/;

export function parseTime(text) {
  const s = String(text ?? '').trim().replace(',', '.');
  if (!s) return null;
  const parts = s.split(':');
  if (parts.length > 3 || !parts.every((p) => PART.test(p))) return null;
  return parts.reduce((v, p) => v * 60 + parseFloat(p), 0);
}
