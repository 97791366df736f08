// The program with real ffmpeg, driven over HTTP: one list for the Linux binary and for
// trimora.exe under Wine with ffmpeg.exe beside it (see program.mjs). Paths with a drive
// letter, spaces, non-ASCII letters, a leading dash and either slash; media ranges,
// thumbnails, keyframes, preview copies, every export method checked with ffprobe, cancel,
// overwrite, one export at a time, the session document, and quitting on a console interrupt.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import {
  ffprobe, localPath, onWindows, programPath, run, startProgram, toolProcesses, until,
} from './program.mjs';

let app;
let events;
let fx; // fixture folder
let work; // where exports go
const ids = {};

const SRT = '1\n00:00:00,000 --> 00:00:04,000\nHELLO CAPTIONS\n';

function ffmpeg(args, out) {
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, out]);
}

function makeFixtures(dir) {
  const lavfi = (src) => ['-f', 'lavfi', '-i', src];
  const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
  // 4 s at 25 fps, a keyframe every second, stereo AAC.
  ffmpeg([...lavfi('testsrc2=size=320x240:rate=25:duration=4'), ...lavfi('sine=frequency=440:duration=4'),
    ...h264, '-g', '25', '-keyint_min', '25', '-sc_threshold', '0', '-ac', '2', '-c:a', 'aac', '-shortest'],
  path.join(dir, 'basic.mp4'));
  ffmpeg([...lavfi('color=c=black:size=320x240:rate=25:duration=2'), ...h264], path.join(dir, 'black.mp4'));
  // MPEG-4 Part 2 in AVI: a browser cannot play it, so it gets a preview copy.
  ffmpeg([...lavfi('testsrc2=size=320x240:rate=25:duration=3'), '-c:v', 'mpeg4', '-q:v', '5'], path.join(dir, 'legacy.avi'));
  // Long enough that re-encoding it cannot end before a cancel or an interrupt arrives: five
  // seconds joined to itself 24 times, which costs no encoding.
  ffmpeg([...lavfi('testsrc2=size=640x360:rate=25:duration=5'), ...h264, '-g', '50'], path.join(dir, 'five.mp4'));
  fs.writeFileSync(path.join(dir, 'five.txt'), "file 'five.mp4'\n".repeat(24));
  ffmpeg(['-f', 'concat', '-safe', '0', '-i', path.join(dir, 'five.txt'), '-c', 'copy'], path.join(dir, 'long.mp4'));
  fs.writeFileSync(path.join(dir, 'captions.srt'), SRT);
}

// The names a Windows user's files have, each a copy of basic.mp4.
const NAMES = ['plain.mp4', 'with space.mp4', 'ünïcödé Ölçü 日本.mp4', '-leading dash.mp4'];

before(async () => {
  fx = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-cross-fx-'));
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-cross-out-'));
  makeFixtures(fx);
  for (const n of NAMES) fs.copyFileSync(path.join(fx, 'basic.mp4'), path.join(fx, n));
  app = await startProgram();
  events = await app.events();
  await codecsReady(app);
});

after(async () => {
  events?.close();
  await app?.stop();
  fs.rmSync(fx, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
});

// Encoder detection runs in the background; re-encodes need it finished.
const codecsReady = (program) =>
  until(async () => (await program.get('/api/info')).json?.codecsReady, 120000, 'encoder detection');

async function probe(p) {
  const r = await app.post('/api/probe', { path: p });
  assert.equal(r.status, 200, `${p}: ${r.text}`);
  return r.json;
}
async function idOf(file) {
  if (!ids[file]) ids[file] = (await probe(programPath(file))).id;
  return ids[file];
}
// A fresh output folder with a space and a non-ASCII letter in its name.
function outDir(name) {
  const d = path.join(work, `${name} ø`);
  fs.mkdirSync(d, { recursive: true });
  return d;
}
const clip = (src, a, b) => ({ src, in: a, out: b });
const listDir = (d) => fs.readdirSync(d).sort();

test('info names the platform and finds ffmpeg', async () => {
  const info = (await app.get('/api/info')).json;
  assert.equal(info.os, onWindows ? 'windows' : 'linux');
  assert.equal(info.sep, onWindows ? '\\' : '/');
  assert.equal(info.ffmpegOK, true);
});

test('probe: names with spaces, non-ASCII letters and a leading dash, in every spelling', async () => {
  for (const name of NAMES) {
    const file = path.join(fx, name);
    const native = programPath(file);
    const j = await probe(native);
    assert.equal(j.path, native, name);
    assert.equal(j.name, name);
    assert.equal(j.size, fs.statSync(file).size, name);
    assert.ok(Math.abs(j.duration - 4) < 0.1, `${name}: ${j.duration}`);
    assert.equal(j.video.codec, 'h264', name);
    assert.equal(j.audio[0].codec, 'aac', name);
    if (onWindows) {
      // Forward slashes, mixed ones and a lower-case drive letter name the same file.
      const forward = native.replaceAll('\\', '/');
      const mixed = native.slice(0, 3) + forward.slice(3).replace('/', '\\');
      for (const spelling of [forward, mixed]) {
        const k = await probe(spelling);
        assert.equal(k.id, j.id, spelling);
        assert.equal(k.path, native, spelling);
      }
      const lower = await probe('z' + native.slice(1));
      assert.equal(lower.name, name);
    }
  }
  const missing = await app.post('/api/probe', { path: programPath(path.join(fx, 'nope ü.mp4')) });
  assert.equal(missing.status, 400);
  assert.equal(missing.json.error, 'file not found: ' + programPath(path.join(fx, 'nope ü.mp4')));
});

test('media bytes: whole file, ranges, HEAD and 416 for a non-ASCII name', async () => {
  const file = path.join(fx, NAMES[2]);
  const bytes = fs.readFileSync(file);
  const id = await idOf(file);
  const whole = await app.get('/api/media/' + id);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers.get('content-type'), 'video/mp4');
  assert.ok(whole.bytes.equals(bytes));
  const part = await app.get('/api/media/' + id, { Range: 'bytes=100-1123' });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get('content-range'), `bytes 100-1123/${bytes.length}`);
  assert.ok(part.bytes.equals(bytes.subarray(100, 1124)));
  const tail = await app.get('/api/media/' + id, { Range: 'bytes=-10' });
  assert.ok(tail.bytes.equals(bytes.subarray(bytes.length - 10)));
  const head = await app.request('HEAD', '/api/media/' + id);
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-length'), String(bytes.length));
  assert.equal(head.bytes.length, 0);
  const beyond = await app.get('/api/media/' + id, { Range: `bytes=${bytes.length + 5}-` });
  assert.equal(beyond.status, 416);
});

test('thumbnails and keyframes of a non-ASCII, leading-dash and spaced name', async () => {
  for (const name of NAMES.slice(1)) {
    const id = await idOf(path.join(fx, name));
    const t = await app.get(`/api/thumb?id=${id}&t=1.5&h=90`);
    assert.equal(t.status, 200, `${name}: ${t.text.slice(0, 200)}`);
    assert.equal(t.headers.get('content-type'), 'image/jpeg');
    assert.deepEqual([...t.bytes.subarray(0, 2)], [0xff, 0xd8], name);
    const kf = await until(async () => {
      const j = (await app.get('/api/keyframes?id=' + id)).json;
      return j.status !== 'pending' && j;
    }, 120000, 'keyframes of ' + name);
    assert.deepEqual({ status: kf.status, error: kf.error, times: kf.times }, { status: 'done', error: '', times: [0, 1, 2, 3] }, name);
    assert.deepEqual(kf.frames.runs, [[100, 0.04]], name);
  }
});

test('a preview copy is made once, plays as H.264/AAC and is served', async () => {
  const id = await idOf(path.join(fx, 'legacy.avi'));
  const first = await app.post('/api/proxy', { id });
  assert.ok(first.json.jobId, first.text);
  const { last } = await events.follow(first.json.jobId);
  assert.equal(last.state, 'done', JSON.stringify(last));
  assert.deepEqual((await app.post('/api/proxy', { id })).json, { ready: true });
  const served = await app.get(`/api/media/${id}?proxy=1`);
  assert.equal(served.status, 200);
  const copy = path.join(work, 'proxy-copy.mp4');
  fs.writeFileSync(copy, served.bytes);
  const p = ffprobe(copy);
  assert.equal(p.video.codec_name, 'h264');
  assert.ok(Math.abs(p.duration - 3) < 0.2, String(p.duration));
});

// Every export method, each output checked with ffprobe. `smart` included.
const exportCases = [
  {
    name: 'lossless, separate files',
    body: (ids) => ({ clips: [clip(ids.basic, 0, 1), clip(ids.uni, 2, 3)], mode: 'copy', join: false }),
    output: 'cut.mp4',
    files: ['cut_01.mp4', 'cut_02.mp4'],
    check: (p) => {
      assert.equal(p['cut_01.mp4'].video.codec_name, 'h264');
      for (const f of ['cut_01.mp4', 'cut_02.mp4']) assert.ok(Math.abs(p[f].duration - 1) < 0.15, `${f}: ${p[f].duration}`);
    },
  },
  {
    name: 'lossless, joined',
    body: (ids) => ({ clips: [clip(ids.basic, 0, 1), clip(ids.dash, 2, 3)], mode: 'copy', join: true }),
    output: 'joined.mkv',
    files: ['joined.mkv'],
    check: (p) => {
      const j = p['joined.mkv'];
      assert.deepEqual([j.video.codec_name, j.audio.codec_name], ['h264', 'aac']);
      assert.ok(Math.abs(j.duration - 2) < 0.15, String(j.duration));
    },
  },
  {
    name: 're-encode, joined, different sources',
    body: (ids) => ({
      clips: [clip(ids.uni, 0.5, 2), clip(ids.black, 0, 1)], mode: 'encode', join: true, vcodec: 'libx264',
      quality: 70, speed: 'fast', acodec: 'aac', abitrate: 0, height: 120, fps: '30',
    }),
    output: 'mix ü.mp4',
    files: ['mix ü.mp4'],
    check: (p) => {
      const j = p['mix ü.mp4'];
      assert.deepEqual([j.video.codec_name, j.video.height, j.video.width, j.video.r_frame_rate], ['h264', 120, 160, '30/1']);
      assert.equal(j.audio.codec_name, 'aac');
      assert.ok(Math.abs(j.duration - 2.5) < 0.1, String(j.duration));
    },
  },
  {
    name: 'animated GIF',
    body: (ids) => ({ clips: [clip(ids.space, 0, 1)], mode: 'gif', join: true, fps: '10', height: 60, loop: true }),
    output: 'anim.gif',
    files: ['anim.gif'],
    check: (p) => {
      const g = p['anim.gif'];
      assert.deepEqual([g.video.codec_name, g.video.height, g.video.nb_read_packets], ['gif', 60, '10']);
    },
  },
  {
    name: 'captions burned in',
    captions: true,
    body: (ids, srt) => ({
      clips: [clip(ids.black, 0, 1)], mode: 'encode', join: true, vcodec: 'libx264', speed: 'fast', acodec: 'none',
      height: 240, captions: { [ids.black]: srt }, captionSize: 'large',
    }),
    output: 'captioned.mkv',
    files: ['captioned.mkv'],
    check: (p, dir, t) => {
      // Wine's DirectWrite gives libass no font, so the caption is drawn empty there; the
      // export still proves that ffmpeg.exe read the caption file through the filter graph.
      if (onWindows) return t.diagnostic('caption pixels not checked under Wine (no DirectWrite fonts)');
      // The black clip shows its caption: bright pixels where there were none.
      const frame = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-ss', '0.5', '-i', path.join(dir, 'captioned.mkv'),
        '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 16 << 20 });
      assert.equal(frame.status, 0);
      assert.ok(frame.stdout.filter((b) => b > 128).length > 50, 'caption pixels');
    },
  },
  {
    name: 'smart cut',
    body: (ids) => ({ clips: [clip(ids.basic, 0.5, 2.5)], mode: 'smart', join: true }),
    output: 'smart.mp4',
    files: ['smart.mp4'],
    check: (p) => assert.ok(Math.abs(p['smart.mp4'].duration - 2) < 0.1, String(p['smart.mp4'].duration)),
  },
];

for (const c of exportCases) {
  test(`export: ${c.name}`, { skip: c.skip }, async (t) => {
    if (c.captions) {
      const info = (await app.get('/api/info')).json;
      // Only the Windows ffmpeg may lack libass (scripts/windows-ffmpeg says why); Linux must draw.
      if (onWindows && !info.captionsOK) return t.skip('this ffmpeg.exe has no subtitles filter');
      assert.equal(info.captionsOK, true);
    }
    const idsNow = {
      basic: await idOf(path.join(fx, 'basic.mp4')),
      black: await idOf(path.join(fx, 'black.mp4')),
      space: await idOf(path.join(fx, NAMES[1])),
      uni: await idOf(path.join(fx, NAMES[2])),
      dash: await idOf(path.join(fx, NAMES[3])),
    };
    const dir = outDir(c.name.replace(/\W+/g, '-'));
    const srt = path.join(fx, 'captions.srt');
    const body = { ...c.body(idsNow, programPath(srt)), output: programPath(path.join(dir, c.output)) };
    const r = await app.post('/api/export', body);
    assert.equal(r.status, 200, r.text);
    const { last } = await events.follow(r.json.jobId);
    assert.equal(last.state, 'done', JSON.stringify(last));
    assert.deepEqual(last.outputs, c.files.map((f) => programPath(path.join(dir, f))));
    assert.deepEqual(listDir(dir), [...c.files].sort(), 'nothing else is left in the folder');
    const probes = Object.fromEntries(c.files.map((f) => [f, ffprobe(path.join(dir, f), ['-count_packets'])]));
    c.check(probes, dir, t);
  });
}

test('an existing output is refused and kept', async () => {
  const dir = outDir('overwrite');
  fs.writeFileSync(path.join(dir, 'keep.mp4'), 'old bytes');
  const body = { clips: [clip(await idOf(path.join(fx, 'basic.mp4')), 0, 1)], mode: 'copy', join: true,
    output: programPath(path.join(dir, 'keep.mp4')) };
  const r = await app.post('/api/export', body);
  assert.equal(r.status, 409);
  assert.deepEqual(r.json, { error: 'output file already exists', exists: [programPath(path.join(dir, 'keep.mp4'))] });
  assert.equal(fs.readFileSync(path.join(dir, 'keep.mp4'), 'utf8'), 'old bytes');
});

// A re-encode of the long fixture, started; resolves once ffmpeg reports progress.
async function startLongExport(program, stream, dir, name) {
  const probed = await program.post('/api/probe', { path: programPath(path.join(fx, 'long.mp4')) });
  assert.equal(probed.status, 200, probed.text);
  const id = probed.json.id;
  const r = await program.post('/api/export', {
    clips: [clip(id, 0, 120)], mode: 'encode', join: true, vcodec: 'libx264', speed: 'slow', quality: 95,
    acodec: 'none', output: programPath(path.join(dir, name)),
  });
  assert.equal(r.status, 200, r.text);
  const { last } = await stream.follow(r.json.jobId, { until: (j) => j.progress > 0 });
  assert.equal(last.state, 'running', JSON.stringify(last));
  return { jobId: r.json.jobId, id };
}

test('one export at a time, the next one waits; cancel leaves no partial file and no ffmpeg behind', async () => {
  const dir = outDir('cancel');
  const { jobId, id } = await startLongExport(app, events, dir, 'long.mkv');
  assert.ok(toolProcesses().length > 0, 'ffmpeg runs from the tool folder');
  const second = await app.post('/api/export', { clips: [clip(id, 0, 1)], mode: 'copy', join: true,
    output: programPath(path.join(dir, 'other.mp4')) });
  assert.equal(second.status, 200, second.text);
  const waiting = await events.follow(second.json.jobId);
  assert.equal(waiting.last.state, 'queued', JSON.stringify(waiting.last));
  assert.deepEqual((await app.post('/api/job/cancel', { id: second.json.jobId })).json, { ok: true });
  assert.equal((await events.follow(second.json.jobId)).last.state, 'canceled');

  assert.deepEqual((await app.post('/api/job/cancel', { id: jobId })).json, { ok: true });
  const { last } = await events.follow(jobId);
  assert.equal(last.state, 'canceled', JSON.stringify(last));
  assert.deepEqual(listDir(dir), [], 'the partial output is removed');
  await until(() => toolProcesses().length === 0, 30000, () => 'ffmpeg to end: ' + JSON.stringify(toolProcesses()));
});

test('the session document is kept in the user folder across restarts', async () => {
  const doc = `{"sources":[{"path":${JSON.stringify(programPath(path.join(fx, NAMES[2])))}}],"clips":[]}`;
  const first = await startProgram();
  try {
    assert.equal((await first.post('/api/session', doc)).status, 200);
  } finally {
    await first.stop();
  }
  const stored = onWindows ? appDataSession() : [path.join(first.home, '.config/trimora/session.json')];
  assert.equal(stored.length, 1, 'one session file: ' + stored);
  assert.equal(fs.readFileSync(stored[0], 'utf8'), doc);
  const again = await startProgram({ home: first.home });
  try {
    const r = await again.get('/api/session');
    assert.equal(r.text, doc);
  } finally {
    await again.stop();
  }
});

// %APPDATA% of the prefix's user.
function appDataSession() {
  const users = path.join(process.env.WINEPREFIX, 'drive_c/users');
  return fs.readdirSync(users)
    .map((u) => path.join(users, u, 'AppData/Roaming/trimora/session.json'))
    .filter((f) => fs.existsSync(f));
}

test('a program interrupted as it starts leaves no ffmpeg behind', async (t) => {
  // Encoder detection starts its ffmpeg runs at once; the exit must wait for them.
  // Under Wine a SIGINT that lands in a thread inside fork() (Wine starts a Windows child by
  // forking) wedges Wine itself: its handler creates a thread while fork holds malloc's
  // locks, so the Ctrl-C never reaches the program. Such a run is killed and tried again;
  // the program's own shutdown limit (5 s) bounds everything that is ours.
  for (let attempt = 1; ; attempt++) {
    const p = await startProgram();
    p.interrupt();
    const exit = await Promise.race([p.exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
    if (exit === 'still running' && onWindows && attempt < 3) {
      t.diagnostic(`attempt ${attempt}: the interrupt was lost in Wine; killed and tried again`);
      p.proc.kill('SIGKILL');
      await p.exited;
      // The child being started when Wine wedged never reached its kill job; it goes by hand.
      await until(() => {
        const left = toolProcesses();
        for (const c of left) try { process.kill(c.pid, 'SIGKILL'); } catch {}
        return left.length === 0;
      }, 10000, 'the wedged run\'s ffmpeg.exe to end');
      continue;
    }
    if (exit === 'still running') await p.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, p.stderr());
    break;
  }
  await until(() => toolProcesses().length === 0, 30000, () => 'ffmpeg to end: ' + JSON.stringify(toolProcesses()));
});

test('a console interrupt during an export ends the program and every ffmpeg', async () => {
  const p = await startProgram();
  await codecsReady(p);
  const stream = await p.events();
  const dir = outDir('interrupt');
  try {
    await startLongExport(p, stream, dir, 'long.mp4');
    assert.ok(toolProcesses().length > 0);
  } finally {
    stream.close();
  }
  p.interrupt();
  const exit = await Promise.race([p.exited, new Promise((r) => setTimeout(() => r('still running'), 60000))]);
  if (exit === 'still running') await p.stop();
  assert.deepEqual(exit, { code: 0, signal: null }, p.stderr());
  assert.match(p.stderr(), /shutting down \(interrupted\)/);
  await until(() => toolProcesses().length === 0, 30000, () => 'ffmpeg to end: ' + JSON.stringify(toolProcesses()));
  assert.deepEqual(listDir(dir), [], 'no partial output is left');
});
