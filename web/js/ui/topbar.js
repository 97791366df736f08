// The top bar's state: undo/redo, the export button and the running export's pill.

import { S } from '../store.js';
import { E, setText, show } from './dom.js';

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
