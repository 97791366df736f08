// A source's analysis (silence, black and frozen picture, scene changes): asked of the server,
// which starts the job or joins the one running, followed by the job's events and a slow
// poll, and kept per source with the address (kinds and thresholds) it answers. Also the
// parts the "boring parts" settings or the source's cut plan keep, computed once per change.

import { api } from '../api.js';
import { BORING_DEFAULTS, keptParts, planParts } from '../rules/boring.js';
import { analysisPath, kindRanges, KIND_NAMES } from '../rules/markers.js';
import { S, frameAt, frameNo, notify, srcById } from '../store.js';

const POLL_MS = 1000;

// The panel's settings, saved with the others; missing fields take their defaults.
export function boringSettings() {
  const b = S.settings.boring;
  return { ...BORING_DEFAULTS, thresholds: {}, ...(b && typeof b === 'object' ? b : {}) };
}

// The kinds a source has media for: silence needs sound, the others pictures.
export function kindsFor(src) {
  return KIND_NAMES.filter((k) => (k === 'silence' ? !!src.audio?.length : !!src.video));
}

const analysisChanged = () => notify('analysis');

// Asks for the source's markers with the current thresholds, unless that is what it has or
// is being made; one that failed or was stopped only when retry says so (rendering asks
// again and again). The markers of earlier thresholds stay shown until the new ones arrive.
export function ensureAnalysis(id, retry = false) {
  const s = srcById(id);
  if (!s) return;
  const kinds = kindsFor(s);
  if (!kinds.length) return;
  const path = analysisPath(id, kinds, boringSettings().thresholds);
  const old = S.analysis[id];
  if (old && old.path === path && (old.status !== 'error' || !retry)) return;
  if (old) clearTimeout(old.timer);
  const rec = { status: 'making', progress: 0, path, byKind: old?.byKind ?? null, error: '', timer: 0 };
  S.analysis[id] = rec;
  analysisChanged();
  askAnalysis(id, rec);
}

const peeked = new Map(); // source id -> the address last looked up with cached=1

// Shows the markers of a source that has them already (found in an earlier session, or by a
// pass someone else started) without starting a pass: a look, once per source and address.
export function peekAnalysis(id) {
  const s = srcById(id);
  if (!s || S.analysis[id]) return;
  const kinds = kindsFor(s);
  if (!kinds.length) return;
  const path = analysisPath(id, kinds, boringSettings().thresholds);
  if (peeked.get(id) === path) return;
  peeked.set(id, path);
  api(`${path}&cached=1`).then(
    (r) => {
      if (!r?.ready || S.analysis[id] || peeked.get(id) !== path) return;
      S.analysis[id] = { status: 'ready', progress: 1, path, byKind: byKindOf(r), error: '', timer: 0 };
      analysisChanged();
    },
    () => {}, // nothing to show: the panel asks in earnest
  );
}

const byKindOf = (r) => Object.fromEntries(KIND_NAMES.map((k) => [k, kindRanges(r.intervals?.[k])]));

async function askAnalysis(id, rec) {
  clearTimeout(rec.timer);
  let r;
  try {
    r = await api(rec.path);
  } catch (e) {
    if (S.analysis[id] !== rec) return;
    rec.status = 'error';
    rec.error = e.message;
    analysisChanged();
    return;
  }
  if (S.analysis[id] !== rec || rec.status !== 'making') return;
  if (r?.ready) {
    rec.status = 'ready';
    rec.progress = 1;
    rec.byKind = byKindOf(r);
  } else {
    rec.progress = Math.max(rec.progress, Number(r?.progress) || 0);
    rec.timer = setTimeout(() => askAnalysis(id, rec), POLL_MS);
  }
  analysisChanged();
}

// A job record from the event stream: progress for a source whose markers are being made,
// the result as soon as its job is done, and the end of the wait when it failed or was stopped.
export function onAnalysisJob(j) {
  if (j.kind !== 'analysis') return;
  const rec = S.analysis[j.sourceId];
  if (!rec && j.state === 'done') {
    // A pass this page did not ask for ended: its markers are shown if they are the ones wanted.
    peeked.delete(j.sourceId);
    peekAnalysis(j.sourceId);
  }
  if (!rec || rec.status !== 'making') return;
  if (j.state === 'running') {
    rec.progress = Math.max(rec.progress, j.progress || 0);
  } else if (j.state === 'done') {
    askAnalysis(j.sourceId, rec);
    return;
  } else {
    clearTimeout(rec.timer);
    rec.status = 'error';
    rec.error = j.state === 'canceled' ? 'the analysis was stopped' : j.error || 'the analysis failed';
  }
  analysisChanged();
}

// The nearest cut a frame-exact export can make: a frame start, or the source's end.
function snapToFrame(src) {
  if (!src.video) return (t) => t;
  const D = src.duration;
  return (t) => {
    if (t >= D - 1e-6) return D;
    const k = frameNo(t, src);
    const a = frameAt(k, src);
    const b = frameAt(k + 1, src);
    const best = t - a <= b - t ? a : b;
    return best >= D - 1e-6 || !(best < D) ? D : best;
  };
}

const partsCache = new Map(); // source id -> { key, parts }

// The parts the source keeps: its cut plan's when it has one, else those the settings pick
// from its markers; null while it has neither.
export function resultParts(src) {
  if (!src) return null;
  const plan = S.plans[src.id];
  const rec = S.analysis[src.id];
  const b = boringSettings();
  const memo = partsCache.get(src.id);
  const key = [plan, rec?.byKind, src.duration, b.kinds.join(), b.combine, b.before, b.after, b.minKeep, b.minRemove, S.kf[src.id]?.frames];
  if (memo && memo.key.every((v, i) => v === key[i])) return memo.parts;
  let parts = null;
  if (plan) parts = planParts(plan);
  else if (rec?.byKind) {
    const kinds = b.kinds.filter((k) => kindsFor(src).includes(k));
    parts = keptParts(rec.byKind, { ...b, kinds }, src.duration, snapToFrame(src));
  }
  partsCache.set(src.id, { key, parts });
  return parts;
}
