// The top bar's state: undo/redo, the export button, the running export's pill, the export
// queue (running, waiting and finished exports, each cancelled or removed on its own), and the
// background decodes (lanes, analysis, preview copies), each with its own cancel.

import { api } from '../api.js';
import { S } from '../store.js';
import { E, setText, show } from './dom.js';
import * as R from '../rules/export.js';

const BACKGROUND = new Set(['waveform', 'filmstrip', 'proxy', 'analysis']);

function jobPillEl(j, text, button, route) {
  const n = j.state === 'running' ? Math.floor((j.progress || 0) * 100) : 0;
  const el = document.createElement('span');
  el.className = 'bg-job';
  el.dataset.job = j.id;
  el.dataset.state = j.state;
  el.style.setProperty('--p', n + '%');
  const label = document.createElement('span');
  label.textContent = text(n);
  const measured = R.loudnessLines(j);
  if (j.error) label.title = j.error;
  else if (measured.length) label.title = measured.join('\n');
  const stop = document.createElement('button');
  stop.className = 'bg-job-cancel';
  stop.title = button + ': ' + (j.title || j.kind);
  stop.setAttribute('aria-label', stop.title);
  stop.textContent = '✕';
  stop.addEventListener('click', () => api(route, { id: j.id }).catch(() => {}));
  el.append(label, stop);
  return el;
}

// One small pill per job: background decodes while they run (a cancelled lane is asked for
// again the next time its source is shown), and every export the server knows, in the order
// they were posted, until it is removed. The list is the server's, so a reload shows it again.
export function renderBackgroundJobs() {
  const box = E.bgJobs;
  if (!box) return;
  const all = Object.values(S.jobs);
  const exports = all.filter((j) => j.kind === 'export');
  const decodes = all.filter((j) => BACKGROUND.has(j.kind) && j.state === 'running');
  box.replaceChildren(
    ...exports.map((j) => {
      const active = j.state === 'running' || j.state === 'queued';
      return jobPillEl(
        j,
        (n) => `${j.title || 'Export'} ${R.queueLabel(j, n)}`,
        active ? 'Cancel' : 'Remove from the list',
        active ? '/api/job/cancel' : '/api/job/remove',
      );
    }),
    ...decodes.map((j) => jobPillEl(j, (n) => `${j.title || j.kind} ${n}%`, 'Cancel', '/api/job/cancel')),
  );
}

export function renderTopbar() {
  E.btnUndo.disabled = !S.undo.length;
  E.btnRedo.disabled = !S.redo.length;
  const busy = R.exportBusy(S.exportJob);
  E.btnExport.disabled = !S.clips.length && !busy;
  show(E.jobPill, busy);
  if (busy) {
    const n = S.exportJob.state === 'running' ? Math.floor((S.exportJob.progress || 0) * 100) : 0;
    setText(E.jobPill, S.exportJob.state === 'running' ? `Exporting… ${n}%` : 'Export waiting…');
    E.jobPill.style.setProperty('--p', n + '%');
  }
}
