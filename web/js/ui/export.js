// The export dialog: the form over S.settings, the server's verdict on it, the export request
// with its overwrite confirmation, and the followed job's progress and result. The dialog's
// rules are in rules/export.js; whether an export may run is the server's to say.

import { api, sleep } from '../api.js';
import { listQuery } from '../rules/filebrowser.js';
import { extOf, joinPath, replaceExt, splitPath } from '../rules/paths.js';
import { S, changed, saveSoon } from '../store.js';
import { E, confirmDlg, h, icon, setText, show, toast } from './dom.js';
import { fileBrowser } from './filebrowser.js';
import { renderTopbar } from './topbar.js';
import { layoutCaptions } from './viewer.js';
import * as R from '../rules/export.js';
import { sourceTracksRequest } from '../rules/tracks.js';

export const exportExts = (mode) => R.exportExts(S, mode);
export const defaultExt = () => R.defaultExt(S);
export const defaultOutput = () => R.defaultOutput(S);
export const willBurnCaptions = () => R.willBurnCaptions(S);

const isOpen = () => !!E.dlgExport?.open;
let starting = false; // an export request is on its way

const radios = (name) => [...E.exportForm.querySelectorAll(`input[name="${name}"]`)];

// The page's words for the GIF dithering methods the server offers; others show their name.
const DITHER_LABELS = {
  sierra2_4a: 'Smooth (best looking)',
  bayer: 'Pattern (smaller file)',
  none: 'None (smallest, may show bands)',
};

function fillSelect(sel, options, value) {
  sel.replaceChildren(...options.map(([v, label]) => h('option', { value: v }, label)));
  sel.value = value;
}

// ---- the form -----------------------------------------------------------------------------

export function fillExport() {
  const st = S.settings;
  for (const r of radios('mode')) r.checked = r.value === st.mode;
  for (const r of radios('join')) r.checked = r.value === (st.join ? '1' : '0');
  const plan = R.fillPlan(S);
  fillSelect(E.exContainer, plan.exts.map((e) => [e, '.' + e]), plan.ext);
  if (document.activeElement !== E.exOutput) E.exOutput.value = st.output;
  E.exAllAudio.checked = !!st.allAudio;
  E.exNoAudioCopy.checked = !!st.noAudio;
  E.exGain.value = String(st.audioGain || 0);
  E.exLoudness.value = st.loudness || '';
  show(E.exLevelRow, st.mode !== 'gif');
  E.exSplitBy.value = st.splitBy || '';
  E.exSplitEvery.value = String(st.splitMinutes);
  E.exSplitSize.value = String(st.splitMB);
  E.exChapters.checked = st.chapters !== false;
  E.exAudioOnly.checked = !!st.audioOnly;
  show(E.exAudioOnlyRow, st.mode === 'copy' || st.mode === 'encode');
  show(E.exChaptersRow, !!st.join && st.mode !== 'gif');
  show(E.exAllAudioRow, plan.showAllAudio);
  fillSelect(
    E.exVCodec,
    plan.vrows.length ? plan.vrows.map((c) => [c.name, c.label]) : [['', plan.vPlaceholder]],
    plan.vrows.length ? st.vcodec : '',
  );
  E.exQuality.max = String(plan.maxQ);
  E.exQuality.value = String(st.quality);
  E.exSpeed.value = st.speed;
  E.exHeight.value = String(st.height);
  E.exFPS.value = st.fps;
  fillSelect(E.exACodec, [...plan.arows.map((c) => [c.name, c.label]), ['none', 'No audio']], st.acodec);
  E.exABitrate.value = String(st.abitrate);
  E.exGifHeight.value = String(st.gifHeight);
  E.exGifFPS.value = String(st.gifFps);
  const dithers = S.info?.gifDithers || [st.gifDither];
  fillSelect(E.exGifDither, dithers.map((d) => [d, DITHER_LABELS[d] ?? d]), st.gifDither);
  E.exGifLoop.value = st.gifLoop ? '1' : '0';
  E.exCapSize.value = st.captionSize;
  E.exCapStyle.value = st.captionStyle;
  updateExportView();
}

// ---- the server's verdict ----------------------------------------------------------------

const CHECK_DELAY_MS = 150;
let verdict = null; // the latest answer: { key, ok, problems, warnings, outputs }
let checkTimer = null;
let checkAbort = null;
let checkKey = null; // the settings the timer or the request in flight is for

// The request the settings stand for, with what else the verdict depends on (the encoders
// known so far).
function checkKeyNow() {
  const req = R.buildRequest(S, (S.settings.output || '').trim(), false);
  return JSON.stringify([req, !!S.info?.codecsReady]);
}

// Asks the server about the settings shown, once they have rested a moment; a newer question
// cancels an older one, so only the latest answer is kept.
function askVerdict(key) {
  if (key === checkKey) return;
  checkKey = key;
  clearTimeout(checkTimer);
  checkAbort?.abort();
  checkAbort = null;
  checkTimer = setTimeout(async () => {
    const ctl = new AbortController();
    checkAbort = ctl;
    let answer;
    try {
      // Asked about the file that Export would write: a folder typed means a file inside it.
      const req = JSON.parse(key)[0];
      req.output = await intoFolder(req.output);
      if (ctl.signal.aborted) return;
      answer = await api('/api/export/check', req, { signal: ctl.signal });
    } catch (e) {
      if (ctl.signal.aborted) return;
      answer = { ok: false, problems: [e.message], warnings: [], outputs: [] };
    }
    if (checkAbort !== ctl) return;
    checkAbort = null;
    verdict = { key, ...answer };
    if (isOpen()) updateExportView();
  }, CHECK_DELAY_MS);
}

// The verdict also depends on the exports waiting or running (their files are taken): asked
// again when one starts or ends.
export function verdictOutdated() {
  verdict = null;
  checkKey = null;
  if (isOpen()) updateExportView();
}

export function updateExportView() {
  const key = checkKeyNow();
  if (isOpen() && S.clips.length && key !== verdict?.key) askVerdict(key);
  const v = R.viewModel(S, verdict && { ...verdict, current: verdict.key === key });
  show(E.exCopyOpts, v.showCopy);
  show(E.exEncOpts, v.showEnc);
  show(E.exGifOpts, v.showGif);
  show(E.exSplitEveryRow, v.splitEvery);
  show(E.exSplitSizeRow, v.splitSize);
  setText(E.exSplitHint, v.splitHint);
  setText(E.exSummary, v.summary);
  show(E.exCapOpts, v.showCaptions);
  setText(E.exCapHint, v.capHint);
  E.exCaptions.checked = v.capChecked;
  show(E.exCapLook, v.capLook);
  setText(E.exOutHint, v.outHint);
  setText(E.exQLabel, v.qLabel);
  setText(E.exEncHint, v.encHint);
  setText(E.exGifHint, v.gifHint);
  setText(E.exProblem, v.problems.join('\n\n'));
  show(E.exProblem, v.problems.length > 0);
  show(E.exSwitch, v.offerEncode);
  show(E.exMakeFolder, !!v.makeFolder);
  E.exMakeFolder.dataset.path = v.makeFolder;
  show(E.exFixRow, v.offerEncode || !!v.makeFolder);
  setText(E.exWarn, v.warnings.join('\n\n'));
  show(E.exWarn, v.warnings.length > 0);

  E.exGo.disabled = !v.goEnabled || starting;
  setText(E.exGoLabel, v.goLabel);
  show(E.exCancel, v.running);
  // The form stays open while an export runs or waits: the next one joins the queue.
  E.exABitrate.disabled = !v.bitrateEnabled;
  E.exCaptions.disabled = !v.capEnabled;
}

export function setMode(mode) {
  const st = S.settings;
  if (mode === st.mode) return;
  st.output = R.outputForMode(S, mode);
  st.mode = mode;
  if (isOpen()) fillExport();
  changed();
}

// A field wrote its setting: refill the form (or only the view) and schedule a save.
function fieldChanged(refill = true) {
  if (refill) fillExport();
  else updateExportView();
  saveSoon();
}

function bindField(id, event, apply, refill = true) {
  E[id].addEventListener(event, (e) => {
    apply(e.target);
    fieldChanged(refill);
  });
}

// ---- opening and closing ------------------------------------------------------------------

let refreshing = false;

// Encoder detection may still run: fetch the info document again until it is ready.
async function refreshCodecs() {
  if (refreshing) return;
  refreshing = true;
  try {
    for (let i = 0; i < 60 && !S.info?.codecsReady; i++) {
      await sleep(500);
      try {
        S.info = await api('/api/info');
      } catch {
        // The next round tries again.
      }
    }
  } finally {
    refreshing = false;
  }
  if (isOpen()) fillExport();
}

export function openExport() {
  if (isOpen()) return;
  const running = R.exportBusy(S.exportJob);
  if (!S.clips.length && !running) {
    toast('Add some clips first.');
    return;
  }
  if (!S.settings.output || R.outputIsStale(S)) S.settings.output = R.defaultOutput(S);
  fillExport();
  renderExportProgress();
  E.dlgExport.showModal();
  refreshCodecs();
  if (!running && savedTo && S.settings.output === savedTo) proposeFreshName(savedTo);
  savedTo = null;
}

// ---- output proposals ---------------------------------------------------------------------

// The output of the last export that finished: the next opening proposes a new name instead.
let savedTo = null;

async function folderNames(dir) {
  try {
    const r = await api(listQuery(dir, 'video', true));
    return (r?.entries || []).map((e) => e.name);
  } catch {
    return null;
  }
}

async function proposeFreshName(previous) {
  const names = await folderNames(splitPath(previous)[0]);
  // The user may have typed or chosen a name meanwhile.
  if (!names || !isOpen() || S.settings.output !== previous || document.activeElement === E.exOutput) return;
  S.settings.output = R.nextFreeOutput(previous, names);
  fieldChanged();
}

// A typed path that names an existing folder means "save into it", under the proposed name.
// (Without this the extension would be added to it: the folder name plus .mp4 beside it.)
// Asked of the parent's listing, which exists far more often than a typed path does.
async function intoFolder(path) {
  if (!path || R.exportExts(S, S.settings.mode).includes(extOf(path))) return path;
  const [dir, name] = splitPath(path.replace(/(.)[\\/]+$/, '$1'));
  if (!dir || !name) return path;
  let r;
  try {
    r = await api(listQuery(dir, 'video', false));
  } catch {
    return path;
  }
  const folder = (r?.entries || []).find((e) => e.dir && e.name === name);
  return folder ? joinPath(folder.path, splitPath(R.defaultOutput(S))[1]) : path;
}

async function makeOutputFolder(path) {
  if (!path) return;
  try {
    await api('/api/fs/mkdir', { path });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  // The same settings, asked again: the folder is there now.
  verdict = null;
  checkKey = null;
  updateExportView();
}

function onClose() {
  // A finished export's result has been seen once the dialog closes.
  if (S.exportJob && !R.exportBusy(S.exportJob)) {
    S.exportJob = null;
    renderTopbar();
  }
}

// ---- progress and result ------------------------------------------------------------------

function resultBox(job) {
  const r = R.resultView(job);
  if (r.kind !== 'ok') return h('div', { class: 'notice ' + r.kind }, r.text);
  return h(
    'div',
    { class: 'notice ok' },
    h('b', null, r.title),
    h('div', { class: 'paths' }, r.outputs.join('\n')),
    r.loudness.length ? h('div', { class: 'loudness' }, r.loudness.join('\n')) : null,
    r.outputs.length
      ? h('button', { class: 'btn', id: 'exReveal', onclick: () => reveal(r.outputs[0]) }, icon('folder'), 'Show in folder')
      : null,
  );
}

export async function reveal(path) {
  try {
    await api('/api/reveal', { path });
  } catch (e) {
    toast(e.message, 'error');
  }
}

// "Saved …" for a file the program wrote, with the way to find it.
export function savedToast(text, path) {
  toast(
    h('span', { class: 'toast-msg' }, text + ' ', h('button', { class: 'toast-btn', 'data-path': path, onclick: () => reveal(path) }, 'Show in folder')),
    'ok',
    8000,
  );
}

export function renderExportProgress() {
  const job = S.exportJob;
  const running = R.exportBusy(job);
  show(E.exProgress, running);
  if (running) {
    const p = R.progressView(job);
    E.exBar.style.width = p.width;
    E.exProgress.classList.toggle('waiting', p.waiting);
    setText(E.exPText, p.text);
    setText(E.exPEta, p.eta);
  }
  const finished = !!job && !running && !!R.resultView(job);
  if (finished) {
    E.exResult.replaceChildren(resultBox(job));
    requestAnimationFrame(() => E.exResult.scrollIntoView({ behavior: 'smooth', block: 'nearest' }));
  } else {
    E.exResult.replaceChildren();
  }
  show(E.exResult, finished);
  updateExportView();
}

export function exportFinished(job) {
  if (job.state === 'done' && job.outputs?.length) savedTo = S.settings.output;
  if (isOpen()) return;
  const t = R.finishedToast(job);
  if (t) toast(t[0], t[1]);
}

// ---- starting and cancelling --------------------------------------------------------------

export async function startExport(overwrite = false) {
  if (starting) return;
  const output = await intoFolder(E.exOutput.value.trim());
  S.settings.output = output;
  E.exOutput.value = output;
  if (!output) {
    toast('Choose where to save the export.', 'error');
    return;
  }
  if (starting) return;
  const req = R.buildRequest(S, output, overwrite);
  saveSoon();
  starting = true;
  updateExportView();
  let again = false;
  const queuedBehind = R.exportBusy(S.exportJob);
  try {
    const r = await api('/api/export', req);
    // The job's events may have come first; then its record is already known.
    const known = S.jobs[r.jobId];
    const followed = S.exportJob?.id === r.jobId;
    if (known) {
      S.exportJob = known;
      if (!R.exportBusy(known) && !followed) exportFinished(known);
    } else {
      S.exportJob = { id: r.jobId, kind: 'export', state: queuedBehind ? 'queued' : 'running', progress: 0, step: 'Starting' };
    }
    // The server now counts this export's files as taken.
    verdictOutdated();
  } catch (e) {
    if (e.status === 409 && Array.isArray(e.data?.exists)) {
      again = await confirmDlg(R.replaceQuestion(e.data.exists), 'Replace');
    } else if (queuedBehind) {
      // The export already followed goes on; this one was not added.
      toast(R.sentence(e.message), 'error');
    } else {
      S.exportJob = { id: 'local', kind: 'export', state: 'error', error: e.message };
    }
  } finally {
    starting = false;
  }
  if (again) return startExport(true);
  renderExportProgress();
  renderTopbar();
}

// A source copied whole into the other container, queued with the exports; followed by the
// pill and the dialog when no other export is.
export async function remuxSource(id, overwrite = false) {
  const s = S.sources.find((x) => x.id === id);
  if (!s) return;
  const output = R.remuxOutput(s.path);
  try {
    const tracks = sourceTracksRequest(S, id);
    const r = await api('/api/remux', { src: id, output, overwrite, allAudio: true, ...(tracks[id] ? { tracks } : {}) });
    if (!R.exportBusy(S.exportJob)) {
      S.exportJob = S.jobs[r.jobId] || { id: r.jobId, kind: 'export', state: 'running', progress: 0, step: 'Remuxing' };
    }
    toast(`Remuxing into ${splitPath(output)[1]}…`, 'ok');
    renderTopbar();
  } catch (e) {
    if (e.status === 409 && Array.isArray(e.data?.exists)) {
      if (await confirmDlg(R.replaceQuestion(e.data.exists), 'Replace')) return remuxSource(id, true);
      return;
    }
    toast(R.sentence(e.message), 'error');
  }
}

// Every planned export is checked first; only when all pass are they queued, one by one.
async function applyToOthers() {
  const plan = R.batchPlan(S);
  if (!plan.requests.length) {
    toast('Add the other videos to the project first: the clips are applied to every video no clip uses.');
    return;
  }
  let problems = plan.problems;
  if (!problems.length) {
    const verdicts = await Promise.all(
      plan.requests.map(({ req }) => api('/api/export/check', req).catch((e) => ({ ok: false, problems: [e.message] }))),
    );
    problems = verdicts.flatMap((v, i) => (v.ok ? [] : (v.problems || []).map((p) => `${plan.requests[i].source.name}: ${p}`)));
  }
  if (problems.length) {
    toast('Nothing was exported:\n' + problems.map(R.sentence).join('\n'), 'error');
    return;
  }
  const names = plan.requests.map(({ source }) => source.name);
  if (!(await confirmDlg(`Export the same ${S.clips.length === 1 ? 'clip' : 'clips'} from:\n${names.join('\n')}`, 'Export'))) return;
  for (const { req } of plan.requests) {
    try {
      await api('/api/export', req);
    } catch (e) {
      if (e.status === 409 && Array.isArray(e.data?.exists) && (await confirmDlg(R.replaceQuestion(e.data.exists), 'Replace'))) {
        await api('/api/export', { ...req, overwrite: true }).catch((err) => toast(R.sentence(err.message), 'error'));
      } else if (e.status !== 409 || !Array.isArray(e.data?.exists)) {
        toast(R.sentence(e.message), 'error');
      }
    }
  }
}

function cancelExport() {
  const job = S.exportJob;
  if (R.exportBusy(job)) api('/api/job/cancel', { id: job.id }).catch(() => {});
}

// ---- the output path ------------------------------------------------------------------------

export async function browseOutput() {
  const current = E.exOutput.value.trim() || R.defaultOutput(S);
  let chosen = null;
  let fallBack = true;
  if (S.info?.nativeDialogs) {
    try {
      const r = await api('/api/dialog/save', { path: current });
      if (r?.supported) {
        fallBack = false;
        chosen = r.path || null;
      }
    } catch (e) {
      if (e.status === 409) fallBack = false;
    }
  }
  if (fallBack) chosen = await fileBrowser({ mode: 'save', path: current });
  if (!chosen) return;
  S.settings.output = chosen;
  fillExport();
  saveSoon();
}

// ---- binding --------------------------------------------------------------------------------

export function bindExport() {
  const st = () => S.settings;
  E.exportForm.addEventListener('change', (e) => {
    const t = e.target;
    if (t.name === 'mode') setMode(t.value);
    else if (t.name === 'join') {
      st().join = t.value === '1';
      fieldChanged();
    }
  });
  E.exOutput.addEventListener('input', () => {
    st().output = E.exOutput.value;
    fieldChanged(false);
  });
  E.exOutput.addEventListener('change', async () => {
    const typed = E.exOutput.value.trim();
    st().output = typed;
    const into = await intoFolder(typed);
    if (st().output === typed) st().output = into;
    E.exOutput.value = st().output;
    fieldChanged();
  });
  E.exOutput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') E.exOutput.blur();
  });
  bindField('exContainer', 'change', (el) => {
    const base = st().output || R.defaultOutput(S);
    if (base) st().output = replaceExt(base, el.value);
    E.exOutput.value = st().output;
  });
  E.exBrowse.addEventListener('click', () => browseOutput());
  bindField('exAllAudio', 'change', (el) => (st().allAudio = el.checked));
  bindField('exNoAudioCopy', 'change', (el) => (st().noAudio = el.checked));
  bindField('exGain', 'change', (el) => (st().audioGain = Number(el.value) || 0));
  bindField('exLoudness', 'change', (el) => (st().loudness = el.value));
  bindField('exChapters', 'change', (el) => (st().chapters = el.checked));
  bindField('exSplitBy', 'change', (el) => (st().splitBy = el.value));
  bindField('exSplitEvery', 'change', (el) => (st().splitMinutes = Number(el.value) || 0));
  bindField('exSplitSize', 'change', (el) => (st().splitMB = Number(el.value) || 0));
  bindField('exAudioOnly', 'change', (el) => {
    st().audioOnly = el.checked;
    // The proposal follows to the file type of the new choice.
    if (st().output && !R.exportExts(S, st().mode).includes(extOf(st().output))) st().output = R.correctedOutput(S);
  });
  bindField('exVCodec', 'change', (el) => {
    st().vcodec = el.value;
    const c = R.codecByName(S, el.value);
    if (c) st().quality = c.defQ;
  });
  bindField('exSpeed', 'change', (el) => (st().speed = el.value));
  bindField('exQuality', 'input', (el) => (st().quality = Number(el.value)), false);
  bindField('exHeight', 'change', (el) => (st().height = Number(el.value)));
  bindField('exFPS', 'change', (el) => (st().fps = el.value));
  bindField('exACodec', 'change', (el) => (st().acodec = el.value));
  bindField('exABitrate', 'change', (el) => (st().abitrate = Number(el.value)));
  bindField('exGifHeight', 'change', (el) => (st().gifHeight = Number(el.value)));
  bindField('exGifFPS', 'change', (el) => (st().gifFps = el.value));
  bindField('exGifDither', 'change', (el) => (st().gifDither = el.value));
  bindField('exGifLoop', 'change', (el) => (st().gifLoop = el.value === '1'));
  bindField('exCaptions', 'change', (el) => (st().burnCaptions = el.checked));
  bindField('exCapSize', 'change', (el) => {
    st().captionSize = el.value;
    layoutCaptions();
  });
  bindField('exCapStyle', 'change', (el) => {
    st().captionStyle = el.value;
    layoutCaptions();
  });
  E.exGo.addEventListener('click', () => startExport(false));
  E.exSwitch.addEventListener('click', () => setMode('encode'));
  E.exMakeFolder.addEventListener('click', () => makeOutputFolder(E.exMakeFolder.dataset.path));
  E.exCancel.addEventListener('click', cancelExport);
  E.exApplyOthers.addEventListener('click', applyToOthers);
  E.dlgExport.addEventListener('close', onClose);
}
