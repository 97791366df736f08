// Project ▸ Export timeline… / Import timeline…: the cut handed to an editor as a timeline
// file, and a timeline file read back as clips over the open videos.

import { api } from '../api.js';
import { clipRecords } from '../rules/export.js';
import { splitPath } from '../rules/paths.js';
import { placeImported, suggestedTimelinePath, TIMELINE_HINTS } from '../rules/timeline_file.js';
import { S, newId } from '../store.js';
import { E, show, toast } from './dom.js';
import { commit, pickFiles, pickSavePath } from './sources.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function refreshChoice() {
  const fcp = E.tlFormat.value === 'fcpxml';
  show(E.tlVersion, fcp);
  show(E.tlVersionLabel, fcp);
  E.tlHint.textContent = TIMELINE_HINTS[E.tlFormat.value] ?? '';
}

// The chosen format and version, or null when the dialog was cancelled.
function chooseFormat() {
  const dlg = E.dlgTimeline;
  E.tlFormat.value = S.settings.timelineFormat || 'fcpxml';
  E.tlVersion.value = S.settings.fcpxmlVersion || '1.10';
  refreshChoice();
  return new Promise((resolve) => {
    let answer = null;
    E.tlFormat.onchange = refreshChoice;
    E.tlOk.onclick = () => {
      answer = { format: E.tlFormat.value, version: E.tlVersion.value };
      dlg.close();
    };
    dlg.addEventListener('close', () => resolve(answer), { once: true });
    dlg.showModal();
    E.tlFormat.focus();
  });
}

export async function exportTimeline() {
  if (!S.clips.length) {
    toast('Add some clips first: a timeline lists the clips in order.');
    return;
  }
  const choice = await chooseFormat();
  if (!choice) return;
  S.settings.timelineFormat = choice.format;
  S.settings.fcpxmlVersion = choice.version;
  const suggested = suggestedTimelinePath(S.sources, S.clips, choice.format, S.settings.lastTimeline);
  const path = await pickSavePath('timeline', suggested);
  if (!path) return;
  try {
    const body = { format: choice.format, clips: clipRecords(S), path };
    if (choice.format === 'fcpxml') body.version = choice.version;
    const r = await api('/api/timeline/export', body);
    S.settings.lastTimeline = r.path;
    toast(`Saved the timeline as ${splitPath(r.path)[1]}`, 'ok');
  } catch (e) {
    toast(e.message, 'error');
  }
}

export async function importTimeline() {
  const last = S.settings.lastTimeline;
  const paths = await pickFiles('timeline', last ? splitPath(last)[0] : S.settings.lastDir, false);
  if (!paths.length) return;
  let reply;
  try {
    reply = await api('/api/timeline/import', { path: paths[0] });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  const { clips, errors } = placeImported(reply, S.sources);
  if (clips.length) commit(() => S.clips.push(...clips.map((c) => ({ id: newId(), ...c }))));
  if (errors.length) {
    const more = errors.length > 8 ? `\n…and ${errors.length - 8} more` : '';
    const head = clips.length ? `Imported ${plural(clips.length, 'clip')}; ` : 'Nothing imported; ';
    toast(`${head}${plural(errors.length, 'clip')} left out:\n` + errors.slice(0, 8).join('\n') + more, 'error');
  } else if (clips.length) toast(`Imported ${plural(clips.length, 'clip')}`, 'ok');
  else toast('The timeline lists no clips.');
}
