// Videos dropped onto the window from a file manager are added. The browser hides where a
// dropped file is: the drop's URI list says it where the file manager put one there, else the
// server looks for the names in the user's folders, and the page says which it cannot find.

import { api } from '../api.js';
import { pathsFromUriList, resolveRequest, unresolvedText } from '../rules/drop.js';
import { splitPath } from '../rules/paths.js';
import { S } from '../store.js';
import { toast } from './dom.js';
import { addPaths } from './sources.js';

const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');

export async function addDropped(files, uriList) {
  if (!S.info?.ffmpegOK) {
    toast('ffmpeg was not found — see the message at the top of the window.', 'error');
    return;
  }
  let paths = pathsFromUriList(uriList, S.info?.sep);
  if (!paths.length && files.length) {
    const folders = [S.settings.lastDir, ...S.sources.map((s) => splitPath(s.path)[0])];
    let found = [];
    try {
      found = (await api('/api/fs/resolve', resolveRequest(files, folders))).paths || [];
    } catch (e) {
      toast(e.message, 'error');
      return;
    }
    paths = found.filter(Boolean);
    const lost = files.filter((_, i) => !found[i]).map((f) => f.name);
    if (lost.length) toast(unresolvedText(lost), 'error', 12000);
  }
  if (paths.length) await addPaths(paths);
}

// busy(): a drag of the page's own (a clip card) that is none of this module's business.
export function bindDrop(busy) {
  window.addEventListener('dragover', (e) => {
    if (busy()) return;
    e.preventDefault();
    if (!carriesFiles(e)) return;
    e.dataTransfer.dropEffect = 'copy';
    document.body.classList.add('dropping');
  });
  window.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) document.body.classList.remove('dropping');
  });
  window.addEventListener('drop', (e) => {
    document.body.classList.remove('dropping');
    if (busy()) return;
    e.preventDefault();
    if (!carriesFiles(e)) return;
    addDropped([...(e.dataTransfer.files || [])], e.dataTransfer.getData('text/uri-list'));
  });
}
