// The empty source list shows the last videos the user added; those no longer on disk are
// greyed out, and a click adds one again.

import { api } from '../api.js';
import { splitPath } from '../rules/paths.js';
import { S } from '../store.js';
import { E, h, show } from './dom.js';

const found = new Map(); // path -> whether it was there when last asked
let asked = ''; // the list last asked about, while the empty state shows

export function renderRecent() {
  const list = S.recent || [];
  const on = !S.sources.length && list.length > 0;
  show(E.recentBox, on);
  if (!on) {
    asked = '';
    return;
  }
  E.recentList.replaceChildren(
    ...list.map((p) => {
      const [folder, name] = splitPath(p);
      const gone = found.get(p) === false;
      return h(
        'button',
        { class: 'recent-item' + (gone ? ' missing' : ''), 'data-path': p, title: gone ? p + '\n(not found)' : p, disabled: gone },
        h('span', { class: 'recent-name' }, name),
        h('span', { class: 'recent-folder' }, folder),
      );
    }),
  );
  const key = list.join('\n');
  if (key === asked) return;
  asked = key;
  api('/api/fs/exists', { paths: list })
    .then((r) => {
      list.forEach((p, i) => found.set(p, !!r?.exists?.[i]));
      if (asked === key) renderRecent();
    })
    .catch(() => {});
}

export function bindRecent(addPaths) {
  E.recentList.addEventListener('click', (e) => {
    const item = e.target.closest('.recent-item');
    if (item && !item.disabled) addPaths([item.dataset.path]);
  });
}
