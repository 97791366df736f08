// The timeline's visible time range: zoom, pan and keeping the playhead in view.

import { fpsOf } from './rules/settings.js';
import { clampView, followStart, zoomView } from './rules/timeline.js';
import { S, cur, requestDraw } from './store.js';

export function setView(s, e) {
  const src = cur();
  if (!src) return;
  S.view = clampView(s, e, src.duration);
  requestDraw();
}

export function zoom(factor, anchor = S.time) {
  const src = cur();
  if (!src) return;
  const v = zoomView(S.view, factor, anchor, src.duration, fpsOf(src));
  setView(v.start, v.end);
}

export function zoomFit() {
  const src = cur();
  if (src) setView(0, src.duration);
}

// jump: centre the playhead instead of paging.
export function followPlayhead(jump) {
  const src = cur();
  if (!src) return;
  const start = followStart(S.view, S.time, src.duration, jump);
  if (start != null) setView(start, start + (S.view.end - S.view.start));
}
