// The live event stream: job records, and the offline overlay when the program is gone.

import { apiURL } from '../api.js';
import { S, notify } from '../store.js';
import { E, show, toast } from './dom.js';
import { exportFinished, renderExportProgress, verdictOutdated } from './export.js';
import { exportBusy, follows } from '../rules/export.js';
import { renderBackgroundJobs, renderTopbar } from './topbar.js';
import { proxyReady, renderScreen } from './viewer.js';

const OFFLINE_AFTER_MS = 2500;

export function connectEvents() {
  const es = new EventSource(apiURL('/api/events'));
  let timer = 0;
  // Each job event carries a record with an id; anything else is not acted on.
  const onRecord = (name, fn) =>
    es.addEventListener(name, (e) => {
      let j;
      try {
        j = JSON.parse(e.data);
      } catch {
        return;
      }
      if (j && j.id) fn(j);
    });
  onRecord('job', onJob);
  onRecord('jobRemoved', (j) => {
    delete S.jobs[j.id];
    renderBackgroundJobs();
  });
  es.addEventListener('open', () => {
    clearTimeout(timer);
    show(E.offline, false);
  });
  es.addEventListener('error', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (es.readyState !== EventSource.OPEN) show(E.offline, true);
    }, OFFLINE_AFTER_MS);
  });
  return es;
}

export function onJob(j) {
  const before = S.jobs[j.id];
  S.jobs[j.id] = j;
  notify('job', j);
  renderBackgroundJobs();
  if (j.kind === 'proxy') {
    // Every reconnection replays all known jobs; an end already handled is not acted on twice
    // (it would reload the player or repeat the error).
    if (before && before.state === j.state && j.state !== 'running') return;
    const sid = j.sourceId;
    if (j.state === 'running') {
      S.proxyJob[sid] = j;
    } else if (j.state === 'done') {
      proxyReady(sid);
    } else {
      delete S.proxyJob[sid];
      if (j.state === 'error' && sid === S.cur) toast('Could not create a preview copy:\n' + (j.error || ''), 'error');
    }
    if (sid === S.cur) renderScreen();
    return;
  }
  if (j.kind === 'export') {
    if (before && before.state !== j.state) verdictOutdated();
    const prev = S.exportJob;
    if (follows(prev, j)) {
      S.exportJob = j;
      if (prev && prev.id === j.id && exportBusy(prev) && !exportBusy(j)) exportFinished(j);
    }
    if (E.dlgExport?.open) renderExportProgress();
    renderTopbar();
  }
}
