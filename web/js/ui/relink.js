// Locating a source whose file had moved: the user picks the file, the other missing files
// found under their names in the same folder are offered too, and the project takes them all
// in one undo step.

import { api } from '../api.js';
import { ensureKeyframes } from '../keyframes.js';
import { splitPath } from '../rules/paths.js';
import { applyRelink, isMissing, siblingPaths } from '../rules/relink.js';
import { S, assignColor, srcById } from '../store.js';
import { confirmDlg, toast } from './dom.js';
import { commit, pickFiles } from './sources.js';
import { loadSource } from './viewer.js';

const probeOrNull = (path) => api('/api/probe', { path }).catch(() => null);

export async function locateSource(id) {
  const s = srcById(id);
  if (!isMissing(s)) return;
  const paths = await pickFiles('video', S.settings.lastDir || splitPath(s.path)[0], false);
  if (!paths.length || !srcById(id)) return;
  let media;
  try {
    media = await api('/api/probe', { path: paths[0] });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  const folder = splitPath(media.path)[0];
  const found = { [id]: media };
  const siblings = siblingPaths(S.sources, folder, id);
  const probed = await Promise.all(siblings.map((x) => probeOrNull(x.path)));
  const others = siblings.map((x, i) => [x.id, probed[i]]).filter(([, m]) => m);
  if (others.length) {
    const names = others.map(([, m]) => m.name);
    const ok = await confirmDlg(
      `${others.length === 1 ? 'Another missing video is' : `${others.length} other missing videos are`} in the same folder:\n` +
        names.join('\n') +
        `\nRelink ${others.length === 1 ? 'it' : 'them'} too?`,
      'Relink all',
    );
    if (ok) for (const [oid, m] of others) found[oid] = m;
  }
  const wasCur = S.cur;
  let done = [];
  commit(() => {
    // A relinked source keeps the colour its clips were shown in.
    for (const [oid, m] of Object.entries(found)) m.color = srcById(m.id)?.color ?? srcById(oid)?.color ?? assignColor(m);
    done = applyRelink(S, found);
  });
  for (const oid of done) ensureKeyframes(found[oid].id);
  if (wasCur == null || isMissing(srcById(wasCur)) || !srcById(wasCur)) loadSource(media.id);
  const n = done.length;
  toast(n === 1 ? `Relinked ${media.name}` : `Relinked ${n} videos`, 'ok');
}
