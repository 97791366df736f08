// The division of rendering, the shared change hook and the per-frame loop.

import { E, setText, show } from './dom.js';
import seams from './seams.js';
import { S, cur, fpsOf } from './state.js';
import { renderRecent } from './recent.js';
import { renderSources } from './sources.js';
import { renderTime, renderPlay, renderScreen, seek, playMode } from './viewer.js';

let dirty = true;

export function requestDraw() {
  dirty = true;
}

function draw() {
  dirty = false;
  seams.drawTimeline();
}

export function renderTopbar() {
  E.btnUndo.disabled = !S.undo.length;
  E.btnRedo.disabled = !S.redo.length;
  const running = S.exportJob?.state === 'running';
  E.btnExport.disabled = !S.clips.length && !running;
  show(E.jobPill, running);
  if (running) {
    const n = Math.floor((S.exportJob.progress || 0) * 100);
    setText(E.jobPill, `Exporting… ${n}%`);
    E.jobPill.style.setProperty('--p', n + '%');
  }
}

export function renderAll() {
  renderSources();
  renderRecent();
  seams.renderClips();
  seams.renderMarks();
  renderTime();
  renderPlay();
  renderScreen();
  renderTopbar();
  requestDraw();
}

// Every change of the project ends here: redraw everything and schedule a save.
export function changed() {
  renderAll();
  seams.saveSoon();
}

function frame() {
  const s = cur();
  const v = E.video;
  if (s && playMode(s) !== 'still' && !v.paused && !v.seeking) {
    S.time = v.currentTime;
    if (S.playSelEnd != null && S.time >= S.playSelEnd) {
      const end = S.playSelEnd;
      S.playSelEnd = null;
      v.pause();
      seek(Math.max(0, end - 1 / fpsOf(s)));
    }
    seams.followPlayhead(false);
    renderTime();
    draw();
  } else if (dirty) {
    draw();
  }
  requestAnimationFrame(frame);
}

export function startFrameLoop() {
  requestAnimationFrame(frame);
}
