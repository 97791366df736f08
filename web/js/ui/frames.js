// "Save frame": the frame under the playhead, written full size as PNG by the server.

import { api } from '../api.js';
import { joinPath, splitPath, stripExt } from '../rules/paths.js';
import { cutTime } from '../rules/segments.js';
import { S, cur } from '../store.js';
import { toast } from './dom.js';
import { savedToast } from './export.js';
import { pickSavePath } from './sources.js';

// Shift+F: where the Save dialog starts ("trip_00-01-23.456.png" beside the source).
const suggestedName = (s, t) => `${stripExt(s.name)}_${cutTime(t).replaceAll(':', '-')}.png`;

export async function saveFrame(choose = false) {
  const s = cur();
  if (!s) {
    toast('Open a video first.');
    return;
  }
  if (!s.video) {
    toast('This source has no picture to save.');
    return;
  }
  const t = S.time;
  let path = null;
  if (choose) {
    path = await pickSavePath('frame', joinPath(splitPath(s.path)[0], suggestedName(s, t)));
    if (!path) return;
  }
  try {
    const r = await api('/api/snapshot', { id: s.id, t, ...(path ? { path } : {}) });
    savedToast(`Saved ${splitPath(r.path)[1]}`, r.path);
  } catch (e) {
    toast(e.message, 'error');
  }
}
