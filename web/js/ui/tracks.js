// The track table of a source in the source list: which audio and subtitle tracks an export
// keeps, in what order, which is each kind's default, and a text subtitle track to burn in.

import { S, changed, srcById } from '../store.js';
import { h } from './dom.js';
import { choosableStreams, moved, trackLabel, trackRows, withBurn, withDefault, withKeep } from '../rules/tracks.js';

const open = new Set();

export function trackChip(s) {
  if (!choosableStreams(s).length) return null;
  const on = open.has(s.id);
  return h(
    'button',
    {
      class: 'chip-btn tracks' + (S.tracks[s.id] ? ' on' : ''),
      'data-role': 'tracks',
      'aria-expanded': on ? 'true' : 'false',
      title: 'Choose the audio and subtitle tracks to export',
    },
    'Tracks',
  );
}

function rowElement(r) {
  const kind = r.kind === 'audio' ? 'Audio' : 'Subtitles';
  const burnTitle = r.text
    ? 'Burn this track into the picture as captions (Re-encode and GIF)'
    : "Picture subtitles (PGS, DVD) can't be burned in as captions";
  return h(
    'tr',
    { 'data-index': String(r.index), class: r.keep ? '' : 'dropped' },
    h('td', {}, h('input', { type: 'checkbox', 'data-role': 'track-keep', checked: r.keep, title: 'Keep this track' })),
    h('td', { class: 'kind' }, kind),
    h('td', { class: 'label', title: trackLabel(r) }, trackLabel(r) || `track ${r.index}`),
    h(
      'td',
      {},
      h(
        'button',
        { class: 'mini' + (r.default ? ' on' : ''), 'data-role': 'track-default', 'aria-pressed': String(r.default), title: 'Default track of its kind' },
        'default',
      ),
    ),
    h(
      'td',
      {},
      r.kind === 'subtitle'
        ? h(
            'button',
            { class: 'mini' + (r.burn ? ' on' : ''), 'data-role': 'track-burn', 'aria-pressed': String(r.burn), disabled: !r.text, title: burnTitle },
            'burn in',
          )
        : null,
    ),
    h(
      'td',
      { class: 'move' },
      h('button', { class: 'mini', 'data-role': 'track-up', title: 'Move up' }, '↑'),
      h('button', { class: 'mini', 'data-role': 'track-down', title: 'Move down' }, '↓'),
    ),
  );
}

export function tracksPanel(s) {
  if (!open.has(s.id) || !choosableStreams(s).length) return null;
  const rows = trackRows(s, S.tracks[s.id], !!S.settings.allAudio);
  return h(
    'div',
    { class: 'track-panel', 'data-role': 'track-panel' },
    h('table', { class: 'track-table' }, h('tbody', {}, rows.map(rowElement))),
    S.tracks[s.id] ? h('button', { class: 'chip-btn', 'data-role': 'track-reset', title: 'Export the tracks as before' }, 'Reset') : null,
  );
}

// Handles a click inside a source entry; true when it was the track table's.
export function onTrackClick(id, target) {
  const role = target.closest('[data-role]')?.dataset.role;
  const s = srcById(id);
  if (!s || !role) return false;
  if (role === 'tracks') {
    if (open.has(id)) open.delete(id);
    else open.add(id);
    changed();
    return true;
  }
  if (role === 'track-reset') {
    delete S.tracks[id];
    changed();
    return true;
  }
  if (role === 'track-panel') return true;
  if (!role.startsWith('track-')) return false;
  const index = Number(target.closest('tr')?.dataset.index);
  const rows = trackRows(s, S.tracks[id], !!S.settings.allAudio);
  const row = rows.find((r) => r.index === index);
  if (!row) return true;
  const next = {
    'track-keep': () => withKeep(rows, index, !row.keep),
    'track-default': () => withDefault(rows, index),
    'track-burn': () => withBurn(rows, index),
    'track-up': () => moved(rows, index, -1),
    'track-down': () => moved(rows, index, 1),
  }[role];
  if (next) {
    S.tracks[id] = next();
    changed();
  }
  return true;
}
