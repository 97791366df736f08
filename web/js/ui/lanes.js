// The timeline's media lanes: each source's filmstrip and waveform. The server makes them in
// a job the first time (202 and a job id) and keeps them on disk, so a reload finds them at
// once. Drawn under the clip boxes, quiet, in the source's colour.

import { apiURL, keyHeaders } from '../api.js';
import { filmSlots, paintPeaks, peakColumns, peakPyramid, rgbaPixel } from '../rules/lanes.js';
import { hexA } from '../rules/math.js';
import { shownTurn } from '../rules/turn.js';
import { S, requestDraw, srcById } from '../store.js';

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
    return await fetch(url, { headers: keyHeaders() });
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
    try {
      const pairs = new Int8Array(await res.arrayBuffer());
      Object.assign(rec, {
        status: 'ready',
        pps: Number(res.headers.get('X-Peaks-Per-Second')) || 100,
        pyr: peakPyramid(pairs),
        key: '',
      });
    } catch {
      rec.status = 'error';
    }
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
      img.src = apiURL(q);
      await img.decode();
      Object.assign(rec, { status: 'ready', index, img, key: '' });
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

// Draws a lane's bitmap, painting it again only when the view, size or colour changed (redraws
// at the same zoom only blit it), and its progress line while the server makes it.
function drawLane(ctx, rec, src, view, W, y, h, paint) {
  const xEnd = Math.min(W, ((src.duration - view.start) / (view.end - view.start || 1)) * W);
  if (rec.status === 'ready') {
    const dpr = window.devicePixelRatio || 1;
    const key = `${view.start}:${view.end}:${W}:${h}:${dpr}:${src.color}:${shownTurn(S, src)}`;
    if (rec.key !== key) {
      rec.key = key;
      paint(dpr, xEnd);
    }
    if (rec.canvas.width > 0 && rec.canvas.height > 0) ctx.drawImage(rec.canvas, 0, y, W, h);
  }
  progressLine(ctx, rec, src.color, y + h, xEnd);
}

export function drawFilmLane(ctx, src, view, W, y, h) {
  const rec = S.lanes[src.id]?.film;
  if (!rec) return;
  drawLane(ctx, rec, src, view, W, y, h, (dpr, xEnd) => paintFilm(rec, src, view, W, h, dpr, xEnd));
}

function paintFilm(rec, src, view, W, h, dpr, xEnd) {
  const cv = (rec.canvas ??= document.createElement('canvas'));
  cv.width = Math.round(W * dpr);
  cv.height = Math.round(h * dpr);
  if (!(cv.width > 0 && cv.height > 0)) return;
  const c2 = cv.getContext('2d');
  c2.setTransform(dpr, 0, 0, dpr, 0, 0);
  const { times, width: tw, height: th, columns } = rec.index;
  const deg = shownTurn(S, src);
  const quarter = deg % 180 !== 0;
  const dw = quarter ? (th * h) / tw : (tw * h) / th;
  c2.globalAlpha = 0.5;
  for (const s of filmSlots(times, view, W, dw, src.duration)) {
    const col = s.i % columns;
    const row = Math.floor(s.i / columns);
    if (!deg) {
      c2.drawImage(rec.img, col * tw, row * th, (tw * s.w) / dw, th, s.x, 0, s.w, h);
      continue;
    }
    // A turned tile: drawn about its centre, cut at the slot's end like a plain one.
    const [pw, ph] = quarter ? [h, dw] : [dw, h];
    c2.save();
    c2.beginPath();
    c2.rect(s.x, 0, s.w, h);
    c2.clip();
    c2.translate(s.x + dw / 2, h / 2);
    c2.rotate((deg * Math.PI) / 180);
    c2.drawImage(rec.img, col * tw, row * th, tw, th, -pw / 2, -ph / 2, pw, ph);
    c2.restore();
  }
  c2.globalAlpha = 1;
  c2.fillStyle = hexA(src.color, 0.12);
  c2.fillRect(0, 0, xEnd, h);
}

function paintWave(rec, cols, w, h, dpr, color) {
  const cv = (rec.canvas ??= document.createElement('canvas'));
  cv.width = w;
  cv.height = h;
  if (!(w > 0 && h > 0)) return;
  const c2 = cv.getContext('2d');
  if (rec.img?.width !== w || rec.img?.height !== h) rec.img = c2.createImageData(w, h);
  paintPeaks(new Uint32Array(rec.img.data.buffer), w, h, cols, dpr, rgbaPixel(color, 0.45));
  c2.putImageData(rec.img, 0, 0);
}

export function drawWaveLane(ctx, src, view, W, y, h) {
  const rec = S.lanes[src.id]?.wave;
  if (!rec) return;
  drawLane(ctx, rec, src, view, W, y, h, (dpr) =>
    paintWave(rec, peakColumns(rec.pyr, rec.pps, view, W), Math.round(W * dpr), Math.round(h * dpr), dpr, src.color),
  );
}
