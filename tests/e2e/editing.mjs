// Support for the editing tests (marks and clips, timeline, keys): a long 25 fps fixture
// beside the shared ones, and a project reset that keeps one page open across tests.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fixtures } from './lib.mjs';

// 100 s at 25 fps with a keyframe every 2 s, small enough to make in a second or two.
export function longFixture() {
  const out = path.join(fixtures().dir, 'long25.mp4');
  if (fs.existsSync(out)) return out;
  // Made under a name of its own and moved into place, so parallel test files never see
  // half a file.
  const tmp = `${out}.${process.pid}.mp4`;
  const r = spawnSync(
    'ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25:duration=100',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
      '-g', '50', '-keyint_min', '50', '-sc_threshold', '0', '-movflags', '+faststart',
      tmp,
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error('ffmpeg failed making long25.mp4:\n' + r.stderr);
  fs.renameSync(tmp, out);
  return out;
}

/**
 * Empties the project in the open page and adds the given videos; resolves once the first
 * is shown with its keyframes read and its metadata loaded.
 */
export async function freshProject(page, paths) {
  await page.evaluate(async (paths) => {
    const { S } = window.trimora;
    const { unloadViewer } = await import('/js/ui/viewer.js');
    for (const d of document.querySelectorAll('dialog[open]')) d.close();
    Object.assign(S, { sources: [], clips: [], captions: {}, marks: {}, sel: null, undo: [], redo: [], cur: null });
    S.settings.mode = 'copy';
    unloadViewer();
    document.getElementById('toasts').replaceChildren();
    if (paths.length) await (await import('/js/ui/sources.js')).addPaths(paths);
  }, paths);
  if (!paths.length) return;
  await page.waitForFunction(
    (n) => {
      const { S } = window.trimora;
      const v = document.getElementById('video');
      return S.sources.length === n && S.sources.every((s) => S.kf[s.id]?.status === 'done') && v.readyState >= 1;
    },
    paths.length,
  );
}

// The texts of the visible toasts, oldest first.
export const toasts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.innerText));

// The last toast's text, waiting for one that matches when a pattern is given.
export async function lastToast(page, match) {
  if (match) {
    await page.waitForFunction(
      (m) => [...document.querySelectorAll('#toasts .toast')].some((t) => t.innerText.includes(m)),
      match,
    );
  }
  const all = await toasts(page);
  return all[all.length - 1];
}

// Clip ranges as [in, out] pairs rounded to the millisecond.
export const ranges = (page) =>
  page.evaluate(() => window.trimora.S.clips.map((c) => [Math.round(c.in * 1000) / 1000, Math.round(c.out * 1000) / 1000]));

// Seeks the viewer through its own module and waits for the video to settle there.
export async function seekTo(page, t, quantize = true) {
  await page.evaluate(
    async ([t, q]) => {
      (await import('/js/ui/viewer.js')).seek(t, q);
    },
    [t, quantize],
  );
  await page.waitForFunction(() => !document.getElementById('video').seeking);
}

export const round3 = (t) => Math.round(t * 1000) / 1000;
