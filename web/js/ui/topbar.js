// The top bar's state: undo/redo, the export button, the running export's pill, and the
// background decodes (lanes, analysis, preview copies), each with its own cancel.

import { api } from '../api.js';
import { S } from '../store.js';
import { E, setText, show } from './dom.js';

const BACKGROUND = new Set(['waveform', 'filmstrip', 'proxy', 'analysis']);

// One small pill a running background job: what it makes, how far, and a cancel button. A
// cancelled lane is asked for again the next time its source is shown.
export function renderBackgroundJobs() {
  const box = E.bgJobs;
  if (!box) return;
  const running = Object.values(S.jobs).filter((j) => BACKGROUND.has(j.kind) && j.state === 'running');
  box.replaceChildren(
    ...running.map((j) => {
      const n = Math.floor((j.progress || 0) * 100);
      const el = document.createElement('span');
      el.className = 'bg-job';
      el.dataset.job = j.id;
      el.style.setProperty('--p', n + '%');
      const label = document.createElement('span');
      label.textContent = `${j.title || j.kind} ${n}%`;
      const stop = document.createElement('button');
      stop.className = 'bg-job-cancel';
      stop.title = 'Cancel: ' + (j.title || j.kind);
      stop.setAttribute('aria-label', stop.title);
      stop.textContent = '✕';
      stop.addEventListener('click', () => api('/api/job/cancel', { id: j.id }).catch(() => {}));
      el.append(label, stop);
      return el;
    }),
  );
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
