// The "boring parts" panel: which kinds of marker to remove, their thresholds (a change asks
// the server again), the margins and shortest lengths, the live count, and the ways out:
// clips in one undo step, a cut plan to edit by hand, a plan marked by hand, and a preview
// that plays the source skipping what would be removed.

import { fmtLen } from '../rules/format.js';
import {
  REMOVABLE, keepsText, planFromParts, removeRange, skipTarget, wholePlan,
} from '../rules/boring.js';
import { MARKER_KINDS, THRESHOLDS } from '../rules/markers.js';
import { S, cur, marksOf, newId, renderAll, requestDraw, saveSoon } from '../store.js';
import { boringSettings, ensureAnalysis, kindsFor, resultParts } from './analysis.js';
import { E, h, setText, show, toast } from './dom.js';
import { setMode } from './export.js';
import { commit } from './sources.js';
import { seek } from './viewer.js';

const REQUERY_MS = 400;
// How far ahead of a removed stretch the preview jumps (per 1× of speed): the frame loop looks
// about every 16 ms, so it jumps before the first removed frame shows.
const PREVIEW_LEAD = 0.03;

const plural = (n, one, many = one + 's') => `${n} ${n === 1 ? one : many}`;
const FOUND = { silence: ['silence', 'silences'], black: ['black stretch', 'black stretches'], freeze: ['freeze', 'freezes'], scene: ['scene change', 'scene changes'] };

// ---- settings ---------------------------------------------------------------------------------

function setBoring(change) {
  S.settings.boring = { ...boringSettings(), ...change };
  saveSoon();
  renderBoring();
  requestDraw();
}

let requery = 0;
function setThreshold(key, value) {
  setBoring({ thresholds: { ...boringSettings().thresholds, [key]: value } });
  clearTimeout(requery);
  requery = setTimeout(() => S.boringPanel && S.cur != null && ensureAnalysis(S.cur), REQUERY_MS);
}

// ---- the ways out -----------------------------------------------------------------------------

function setPlan(id, plan) {
  const plans = { ...S.plans };
  if (plan) plans[id] = plan;
  else delete plans[id];
  S.plans = plans;
}

// The kept parts become the source's clips, in its place in the list, named by their order.
function makeClips() {
  const s = cur();
  const parts = resultParts(s);
  if (!s || !parts?.length) return;
  const mine = S.clips.filter((c) => c.src === s.id).length;
  const fresh = parts.map((p, i) => ({ id: newId(), src: s.id, in: p.in, out: p.out, name: `Piece ${i + 1}` }));
  commit(() => {
    const first = S.clips.findIndex((c) => c.src === s.id);
    const rest = S.clips.filter((c) => c.src !== s.id);
    rest.splice(first < 0 ? rest.length : first, 0, ...fresh);
    S.clips = rest;
    S.sel = null;
  });
  // These clips are cut anywhere: smart cut keeps them frame-exact without re-encoding it all.
  const smart = S.settings.mode === 'copy';
  if (smart) setMode('smart');
  toast(
    `Made ${plural(fresh.length, 'clip')} (${fmtLen(parts.reduce((t, p) => t + p.out - p.in, 0))})` +
      (mine ? `, replacing this video's ${plural(mine, 'clip')}` : '') +
      (smart ? '.\nExport method: Smart, for frame-exact cuts.' : '.'),
    'ok',
  );
}

function editAsCutPoints() {
  const s = cur();
  const parts = resultParts(s);
  if (!s || !parts) return;
  commit(() => setPlan(s.id, planFromParts(parts, s.duration)));
}

function markWhatToRemove() {
  const s = cur();
  if (!s) return;
  commit(() => setPlan(s.id, wholePlan(s.duration)));
  toast('Set In and Out around a part you do not want, then press X. The rest becomes the clips.', 'ok', 6000);
}

// X: the In→Out range leaves the cut plan (one is started from the whole source).
export function removeMarked() {
  const s = cur();
  if (!s) return;
  const m = marksOf(s.id);
  if (m.in == null && m.out == null) {
    toast('Set In and Out around the part to remove first (I and O keys).');
    return;
  }
  const plan = S.plans[s.id] ?? wholePlan(s.duration);
  const next = removeRange(plan, m.in ?? 0, m.out ?? s.duration);
  // The panel shows what is left, and how to take a stretch back.
  S.boringPanel = true;
  commit(() => {
    setPlan(s.id, next);
    S.marks[s.id] = { in: null, out: null };
  });
}

function useMarkers() {
  const s = cur();
  if (!s || !S.plans[s.id]) return;
  commit(() => setPlan(s.id, null));
}

// ---- preview ----------------------------------------------------------------------------------

function togglePreview() {
  const s = cur();
  const v = E.video;
  if (S.preview) {
    S.preview = false;
    v.pause();
    renderAll();
    return;
  }
  const parts = resultParts(s);
  if (!s || !parts?.length) return;
  S.preview = s.id;
  const to = skipTarget(parts, S.time, s.duration);
  if (to != null) seek(to >= s.duration ? parts[0].in : to, false);
  v.play().catch(() => {});
  renderAll();
}

// From the frame loop while the source plays: over a removed stretch, on to the next part.
export function previewTick(s) {
  if (!S.preview || s.id !== S.preview) return;
  const parts = resultParts(s);
  if (!parts) return;
  const to = skipTarget(parts, S.time, s.duration, PREVIEW_LEAD * Math.max(1, S.rate));
  if (to == null) return;
  if (to >= s.duration) E.video.pause();
  else seek(to, false);
}

// ---- the panel --------------------------------------------------------------------------------

function statusText(s) {
  if (!s) return { text: 'Add a video first.', error: false };
  if (!kindsFor(s).length) return { text: 'This video has neither sound nor pictures to look at.', error: true };
  const rec = S.analysis[s.id];
  if (!rec) return { text: '', error: false };
  if (rec.status === 'error') return { text: 'Could not find the markers: ' + rec.error, error: true };
  if (rec.status === 'making') return { text: `Looking for markers… ${Math.floor(rec.progress * 100)}%`, error: false };
  const found = MARKER_KINDS.filter((k) => kindsFor(s).includes(k.kind)).map((k) =>
    plural(rec.byKind[k.kind].length, ...FOUND[k.kind]));
  return { text: 'Found ' + found.join(', ') + '.', error: false };
}

function setValue(input, v) {
  // A field being typed into keeps what is typed.
  if (document.activeElement !== input && input.value !== String(v)) input.value = String(v);
}

export function renderBoring() {
  show(E.boring, S.boringPanel);
  E.btnBoring?.classList.toggle('on', S.boringPanel);
  if (!S.boringPanel) return;
  const s = cur();
  if (s) ensureAnalysis(s.id);
  const b = boringSettings();
  const st = statusText(s);
  setText(E.brStatus, st.text);
  E.brStatus.classList.toggle('error', st.error);
  const has = s ? kindsFor(s) : [];
  for (const el of E.brKinds.querySelectorAll('[data-kind]')) {
    el.checked = b.kinds.includes(el.dataset.kind);
    el.disabled = !has.includes(el.dataset.kind);
  }
  E.brCombine.value = b.combine;
  for (const el of E.brThresholds.querySelectorAll('[data-key]')) {
    const t = THRESHOLDS.find((x) => x.key === el.dataset.key);
    setValue(el, b.thresholds[t.key] ?? t.def);
    el.disabled = !has.includes(t.kind);
  }
  setValue(E.brBefore, b.before);
  setValue(E.brAfter, b.after);
  setValue(E.brMinKeep, b.minKeep);
  setValue(E.brMinRemove, b.minRemove);

  const plan = s && S.plans[s.id];
  const parts = resultParts(s);
  setText(E.brCount, parts ? keepsText(parts, s.duration) : '');
  setText(
    E.brPlanHint,
    plan ? 'Cut points: click the strip along the top of the timeline to keep (green) or remove (red) a stretch; X removes In→Out.' : '',
  );
  for (const el of [E.brKinds, E.brCombine, E.brBefore, E.brAfter, E.brMinKeep, E.brMinRemove]) {
    el.closest('.field, label')?.classList.toggle('dim', !!plan);
  }
  E.brClips.disabled = !parts?.length;
  E.brPlan.disabled = !parts;
  show(E.brPlan, !plan);
  show(E.brMark, !plan);
  show(E.brRemove, !!plan);
  show(E.brAuto, !!plan);
  E.brPreview.disabled = !parts?.length;
  E.brPreview.classList.toggle('on', !!S.preview);
  setText(E.brPreview.querySelector('span'), S.preview ? 'Stop preview' : 'Preview');
}

function numberField(input, apply) {
  input.addEventListener('input', () => {
    const v = Number(input.value);
    if (input.value !== '' && Number.isFinite(v)) apply(v);
  });
  // Leaving a field that holds no number shows the value in use again.
  input.addEventListener('change', () => renderBoring());
}

export function toggleBoringPanel(open = !S.boringPanel) {
  S.boringPanel = open;
  if (open && S.cur != null) ensureAnalysis(S.cur, true);
  if (!open && S.preview) {
    S.preview = false;
    E.video.pause();
  }
  renderAll();
}

export function bindBoring() {
  E.brThresholds.replaceChildren(
    ...THRESHOLDS.map((t) =>
      h(
        'label',
        null,
        t.label,
        h('span', null, h('input', { type: 'number', 'data-key': t.key, min: t.min, max: t.max, step: t.step }), t.unit ? ' ' + t.unit : ''),
      ),
    ),
  );
  for (const el of E.brThresholds.querySelectorAll('[data-key]')) numberField(el, (v) => setThreshold(el.dataset.key, v));
  E.brKinds.addEventListener('change', (e) => {
    const k = e.target.dataset.kind;
    if (!REMOVABLE.includes(k)) return;
    const kinds = boringSettings().kinds.filter((x) => x !== k);
    if (e.target.checked) kinds.push(k);
    setBoring({ kinds: REMOVABLE.filter((x) => kinds.includes(x)) });
  });
  E.brCombine.addEventListener('change', () => setBoring({ combine: E.brCombine.value }));
  numberField(E.brBefore, (v) => setBoring({ before: Math.max(0, v) }));
  numberField(E.brAfter, (v) => setBoring({ after: Math.max(0, v) }));
  numberField(E.brMinKeep, (v) => setBoring({ minKeep: Math.max(0, v) }));
  numberField(E.brMinRemove, (v) => setBoring({ minRemove: Math.max(0, v) }));
  E.btnBoring.addEventListener('click', () => {
    toggleBoringPanel();
    E.btnBoring.blur();
  });
  E.brClose.addEventListener('click', () => toggleBoringPanel(false));
  E.brClips.addEventListener('click', makeClips);
  E.brPlan.addEventListener('click', editAsCutPoints);
  E.brMark.addEventListener('click', markWhatToRemove);
  E.brRemove.addEventListener('click', removeMarked);
  E.brAuto.addEventListener('click', useMarkers);
  E.brPreview.addEventListener('click', togglePreview);
  // Buttons give up focus so that Space and Enter reach the editor's keys afterwards.
  E.boring.addEventListener('click', (e) => e.target.closest('button')?.blur());
}
