// Session autosave and restore: the project goes to the server as one document after every
// change (debounced) and when the page unloads, and comes back when the page opens again.

import { api, keyHeaders } from '../api.js';
import { ensureKeyframes } from '../keyframes.js';
import { DEFAULTS } from '../rules/settings.js';
import { S, assignColor, newId } from '../store.js';
import { toast } from './dom.js';
import { loadSource } from './viewer.js';
import * as D from '../rules/session.js';

const SAVE_DELAY_MS = 700;
// Browsers refuse keep-alive requests whose bodies in flight exceed 64 KiB together.
const KEEPALIVE_MAX = 60 * 1024;

let timer = 0;
// A stored project that could not be loaded (ffmpeg missing, or none of its videos could be
// read): saved back unchanged until the user has a project again, so that a missing tool or
// an unplugged drive does not cost the user their work.
let held = null;

export function saveSoon() {
  clearTimeout(timer);
  timer = setTimeout(saveNow, SAVE_DELAY_MS);
}

export function saveNow() {
  clearTimeout(timer);
  timer = 0;
  if (!S.restored) return;
  if (held && S.sources.some((s) => !s.missing)) held = null;
  const body = JSON.stringify(D.buildSession(S, held));
  post(body, new Blob([body]).size <= KEEPALIVE_MAX);
}

function post(body, keepalive) {
  fetch('/api/session', { method: 'POST', headers: keyHeaders({ 'Content-Type': 'application/json' }), body, keepalive }).catch(
    () => {
      // Refused keep-alive (its quota is shared with other saves still in flight): once more
      // as a plain request. Other failures are ignored; the next change saves again.
      if (keepalive) post(body, false);
    },
  );
}

export async function restoreSession() {
  try {
    let doc = null;
    try {
      doc = await api('/api/session');
    } catch {
      // Counts as an empty document.
    }
    if (doc == null || typeof doc !== 'object' || Array.isArray(doc)) doc = {};
    S.settings = D.readSettings(doc, DEFAULTS);
    S.recent = D.readRecent(doc);
    const paths = D.storedSources(doc);
    if (!paths.length) return;
    if (!S.info?.ffmpegOK) {
      held = D.heldProject(doc);
      toast('Your last project is kept and opens again once ffmpeg is available.');
      return;
    }
    await rebuild(doc, paths);
  } finally {
    S.restored = true;
  }
}

async function rebuild(doc, paths) {
  const results = await Promise.all(paths.map((path) => api('/api/probe', { path }).catch(() => null)));
  const plan = D.planRestore(doc, results, S.sources.map((s) => s.id));
  if (!plan.add.some((m) => !m.missing) && !S.sources.length) held = D.heldProject(doc);
  for (const m of plan.add) {
    m.color = assignColor(m);
    S.sources.push(m);
  }
  S.clips = plan.clips.map((c) => ({ id: newId(), ...c }));
  Object.assign(S.marks, plan.marks);
  S.plans = { ...S.plans, ...plan.plans };

  const files = await Promise.all(plan.captionReads.map(({ path }) => api('/api/captions', { path }).catch(() => null)));
  const lost = [];
  plan.captionReads.forEach(({ id, path }, i) => {
    if (files[i]) S.captions[id] = files[i];
    else lost.push(path);
  });
  if (plan.missing.length) toast(D.missingToast(plan.missing), 'error');
  if (lost.length) toast(D.lostCaptionsToast(lost), 'error');

  for (const s of S.sources) ensureKeyframes(s.id);
  const show = plan.current ?? S.sources.find((s) => !s.missing)?.id;
  if (show != null) loadSource(show, { start: plan.time });
}
