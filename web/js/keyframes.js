// Each source's keyframe index, fetched once (polled while the server reads it), and the
// lookups that clips and the timeline make in it.

import { api, sleep } from './api.js';
import { keyAfter, keyBefore, keyOffset, kfPollDelay } from './rules/kf.js';
import { fpsOf } from './rules/settings.js';
import { S, notify, srcById } from './store.js';

export async function ensureKeyframes(id) {
  const s = srcById(id);
  if (!s) return;
  if (!s.video) {
    S.kf[id] = { status: 'done', times: [] };
    return;
  }
  const k = S.kf[id];
  if (k && k.status !== 'error') return;
  S.kf[id] = { status: 'pending', times: [] };
  notify('keyframes', id);
  for (let i = 0; ; i++) {
    let r;
    try {
      r = await api('/api/keyframes?id=' + encodeURIComponent(id));
    } catch {
      S.kf[id] = { status: 'error', times: [] };
      break;
    }
    if (r?.status !== 'pending') {
      S.kf[id] = { status: r?.status || 'error', times: Array.isArray(r?.times) ? r.times : [] };
      if (r?.frames && Array.isArray(r.frames.runs)) S.kf[id].frames = r.frames;
      break;
    }
    await sleep(kfPollDelay(i));
  }
  notify('keyframes', id);
}

const timesOf = (id) => {
  const k = S.kf[id];
  return k && k.status === 'done' ? k.times : null;
};

export const kfBefore = (id, t) => keyBefore(timesOf(id), t);
export const kfAfter = (id, t) => keyAfter(timesOf(id), t);
export const kfOffset = (id, inT) => keyOffset(timesOf(id), inT, fpsOf(srcById(id)));
