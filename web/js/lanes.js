// The timeline's media lanes: each source's filmstrip and waveform. The server makes them in
// a job the first time (202 and a job id) and keeps them on disk, so a reload finds them at
// once. Drawn under the clip boxes, quiet, in the source's colour.

import { filmSlots, peakColumns, peakPyramid } from './lanes_math.js';
import { S, srcById } from './state.js';
import { requestDraw } from './store.js';
import { hexA } from './util.js';

export const FILM_TILE_H = 48; // tile height asked of the server; drawn scaled to the lane
const MAX_REFETCH = 3; // a job reported done whose result is still not served: give up

// jobId -> { rec, again }: lanes waiting for the server's job to finish.
const waiting = new Map();

const fresh = () => ({ status: 'loading', progress: 0, refetches: 0 });

// Starts fetching the lanes of a source that it has not got yet.
export function ensureLanes(id) {
  const s = srcById(id);
  if (!s) return;
  const L = (S.lanes[id] ??= { wave: null, film: null });
  // A lane that failed is asked for again when its source is shown again.
  if (!L.wave || L.wave.status === 'error') {
    L.wave = fresh();
    if (s.audio?.length) loadWave(id, L.wave);
    else L.wave.status = 'none';
  }
  if (!L.film || L.film.status === 'error') {
    L.film = fresh();
    if (s.video) loadFilm(id, L.film);
    else L.film.status = 'none';
  }
}

async function get(url) {
  try {
    return await fetch(url);
  } catch {
    return null;
  }
}

// Shared handling of a reply that is not the finished result.
async function notReady(res, rec, again) {
  if (res && res.status === 202) {
    let jobId = null;
    try {
      jobId = (await res.json())?.jobId;
    } catch {
      // Falls through to an error.
    }
    if (jobId != null && rec.refetches < MAX_REFETCH) {
      rec.status = 'making';
      rec.jobId = jobId;
      waiting.set(jobId, { rec, again });
      // The job's end may have arrived before this reply did.
      const known = S.jobs[jobId];
      if (known) onLaneJob(known);
      return;
    }
  }
  rec.status = res && res.status === 404 ? 'none' : 'error';
}

async function loadWave(id, rec) {
  const res = await get('/api/waveform?id=' + encodeURIComponent(id));
  if (res && res.status === 200) {
    const pairs = new Int8Array(await res.arrayBuffer());
    Object.assign(rec, {
      status: 'ready',
      pps: Number(res.headers.get('X-Peaks-Per-Second')) || 100,
      pyr: peakPyramid(pairs),
      cols: null,
      colsKey: '',
    });
  } else {
    await notReady(res, rec, () => loadWave(id, rec));
  }
  requestDraw();
}

async function loadFilm(id, rec) {
  const q = `/api/filmstrip?id=${encodeURIComponent(id)}&h=${FILM_TILE_H}`;
  const res = await get(q + '&index=1');
  if (res && res.status === 200) {
    try {
      const index = await res.json();
      const img = new Image();
      img.src = q;
      await img.decode();
      Object.assign(rec, { status: 'ready', index, img });
    } catch {
      rec.status = 'error';
    }
  } else {
    await notReady(res, rec, () => loadFilm(id, rec));
  }
  requestDraw();
}

// A job record from the event stream; only those the lanes wait for matter here.
export function onLaneJob(j) {
  const w = waiting.get(j.id);
  if (!w) return;
  if (j.state === 'running') {
    w.rec.progress = j.progress || 0;
  } else {
    waiting.delete(j.id);
    if (j.state === 'done') {
      w.rec.refetches++;
      w.again();
    } else {
      w.rec.status = 'error';
    }
  }
  requestDraw();
}

// ---- drawing ----------------------------------------------------------------------------------

// A thin line at the bottom of a lane while the server makes it.
function progressLine(ctx, rec, color, y, xEnd) {
  if (rec.status !== 'making') return;
  ctx.fillStyle = hexA(color, 0.25);
  ctx.fillRect(0, y - 2, xEnd, 2);
  ctx.fillStyle = hexA(color, 0.9);
  ctx.fillRect(0, y - 2, xEnd * Math.min(1, Math.max(0, rec.progress)), 2);
}

export function drawFilmLane(ctx, src, view, W, y, h) {
  const rec = S.lanes[src.id]?.film;
  if (!rec) return;
  const xEnd = Math.min(W, ((src.duration - view.start) / (view.end - view.start || 1)) * W);
  if (rec.status === 'ready') {
    const { times, width: tw, height: th, columns } = rec.index;
    const dw = (tw * h) / th;
    ctx.globalAlpha = 0.5;
    for (const s of filmSlots(times, view, W, dw, src.duration)) {
      const col = s.i % columns;
      const row = Math.floor(s.i / columns);
      ctx.drawImage(rec.img, col * tw, row * th, (tw * s.w) / dw, th, s.x, y, s.w, h);
    }
    ctx.globalAlpha = 1;
    ctx.fillStyle = hexA(src.color, 0.12);
    ctx.fillRect(0, y, xEnd, h);
  }
  progressLine(ctx, rec, src.color, y + h, xEnd);
}

export function drawWaveLane(ctx, src, view, W, y, h) {
  const rec = S.lanes[src.id]?.wave;
  if (!rec) return;
  const xEnd = Math.min(W, ((src.duration - view.start) / (view.end - view.start || 1)) * W);
  if (rec.status === 'ready') {
    // Columns are reduced once per view and width; redraws at the same zoom reuse them.
    const key = `${view.start}:${view.end}:${W}`;
    if (rec.colsKey !== key) {
      rec.cols = peakColumns(rec.pyr, rec.pps, view, W);
      rec.colsKey = key;
    }
    const { mins, maxs } = rec.cols;
    const mid = y + h / 2;
    const k = h / 2 / 127;
    ctx.beginPath();
    for (let c = 0; c < mins.length; c++) {
      if (mins[c] > maxs[c]) continue;
      const top = mid - maxs[c] * k;
      ctx.rect(c, top, 1, Math.max(1, mid - mins[c] * k - top));
    }
    ctx.fillStyle = hexA(src.color, 0.45);
    ctx.fill();
  }
  progressLine(ctx, rec, src.color, y + h, xEnd);
}
