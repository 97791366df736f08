import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/js/rules/export.js';
import { setPathSep } from '../../web/js/rules/paths.js';
import { DEFAULTS } from '../../web/js/rules/settings.js';

afterEach(() => setPathSep('/'));

// The info document as the server publishes it (a subset of the codec table).
const CODECS = [
  { name: 'libx264', label: 'H.264 (CPU, most compatible)', kind: 'video', family: 'h264', defQ: 20, maxQ: 51 },
  { name: 'libx265', label: 'H.265 / HEVC (CPU)', kind: 'video', family: 'hevc', defQ: 24, maxQ: 51 },
  { name: 'libvpx-vp9', label: 'VP9 (CPU)', kind: 'video', family: 'vp9', defQ: 32, maxQ: 63 },
  { name: 'libsvtav1', label: 'AV1 (CPU)', kind: 'video', family: 'av1', defQ: 30, maxQ: 63 },
  { name: 'aac', label: 'AAC', kind: 'audio', family: 'aac' },
  { name: 'libopus', label: 'Opus', kind: 'audio', family: 'opus' },
  { name: 'flac', label: 'FLAC (lossless)', kind: 'audio', family: 'flac' },
];
const INFO = {
  sep: '/',
  codecs: CODECS,
  codecsReady: true,
  captionsOK: true,
  containers: [
    { ext: 'mp4', label: 'MP4', video: ['h264', 'hevc', 'av1'], audio: ['aac', 'mp3', 'opus'] },
    { ext: 'mkv', label: 'MKV', video: ['h264', 'hevc', 'av1', 'vp9'], audio: ['aac', 'opus', 'mp3', 'flac'] },
    { ext: 'mov', label: 'MOV', video: ['h264', 'hevc'], audio: ['aac', 'mp3'] },
    { ext: 'webm', label: 'WebM', video: ['vp9', 'av1'], audio: ['opus'] },
  ],
  smartExts: ['mp4', 'mkv', 'mov'],
  copyExts: ['mp4', 'mkv', 'mov', 'm4v', 'webm', 'ts', 'mts', 'm2ts', 'avi', 'flv', 'wmv', 'mpg', 'mpeg', '3gp', 'mxf', 'ogv'],
};

function src(id, path, o = {}) {
  const { w = 1920, h = 1080, dw = w, dh = h, fps = 25, codec = 'h264', pixFmt = 'yuv420p', audio, video = true, interlaced } = o;
  return {
    id,
    path,
    name: path.split(/[\\/]/).pop(),
    format: o.format ?? 'mov,mp4,m4a,3gp,3g2,mj2',
    duration: o.duration ?? 60,
    video: video ? { codec, width: w, height: h, displayWidth: dw, displayHeight: dh, pixFmt, fps, frameRate: String(fps), ...(interlaced ? { interlaced } : {}) } : null,
    audio: audio ?? [{ codec: 'aac', sampleRate: 48000, channels: 2 }],
  };
}

function mk({ sources = [src('a', '/v/trip.mov')], clips = [['a', 0, 5]], settings = {}, info = {}, ...rest } = {}) {
  return {
    info: { ...INFO, ...info },
    sources,
    clips: clips.map(([s, a, b], i) => ({ id: 'c' + i, src: s, in: a, out: b })),
    captions: {},
    cur: sources[0]?.id ?? null,
    kf: {},
    marks: {},
    exportJob: null,
    settings: { ...DEFAULTS, ...settings },
    ...rest,
  };
}

test('file types offered per mode: lossless adds the sources’ own types the server allows', () => {
  const S = mk({
    sources: [src('a', '/v/a.TS'), src('b', '/v/b.mp4'), src('c', '/v/c.xyz'), src('d', '/v/d.ts')],
    clips: [['a', 0, 1], ['b', 0, 1], ['c', 0, 1], ['d', 0, 1]],
  });
  assert.deepEqual(R.exportExts(S, 'copy'), ['mp4', 'mkv', 'mov', 'webm', 'ts']);
  assert.deepEqual(R.exportExts(S, 'encode'), ['mp4', 'mkv', 'mov', 'webm']);
  assert.deepEqual(R.exportExts(S, 'gif'), ['gif']);
  S.info.copyExts = ['mp4', 'mkv', 'mov', 'webm'];
  assert.deepEqual(R.exportExts(S, 'copy'), ['mp4', 'mkv', 'mov', 'webm'], '"ts" only when the server allows it');
});

test('default output: beside the first clip’s source, switching type with the mode', () => {
  setPathSep('\\');
  const S = mk({ sources: [src('a', 'D:\\video\\trip.mov'), src('b', 'D:\\other\\x.avi')] });
  assert.equal(R.defaultOutput(S), 'D:\\video\\trip_edit.mov');
  S.settings.output = R.defaultOutput(S);
  const switchTo = (mode) => {
    S.settings.output = R.outputForMode(S, mode);
    S.settings.mode = mode;
    return S.settings.output;
  };
  // The untouched proposal follows the mode.
  assert.equal(switchTo('encode'), 'D:\\video\\trip_edit.mp4');
  assert.equal(switchTo('gif'), 'D:\\video\\trip_edit.gif');
  assert.equal(switchTo('copy'), 'D:\\video\\trip_edit.mov');
  // A path of the user's own keeps a type the new mode can write, and changes one it cannot.
  S.settings.output = 'E:\\out\\mine.mkv';
  assert.equal(switchTo('encode'), 'E:\\out\\mine.mkv');
  assert.equal(switchTo('gif'), 'E:\\out\\mine.gif');
  assert.equal(switchTo('copy'), 'E:\\out\\mine.mov');
  S.settings.output = '';
  assert.equal(switchTo('encode'), '');
  S.settings.mode = 'copy';
  // A lossless type that the server does not allow falls back to mkv.
  S.clips = [{ id: 'x', src: 'b', in: 0, out: 1 }];
  S.info.copyExts = ['mp4', 'mkv'];
  assert.equal(R.defaultExt(S), 'mkv');
  // Without clips the current source counts; without any source there is no proposal.
  S.clips = [];
  S.cur = 'a';
  assert.equal(R.defaultOutput(S), 'D:\\video\\trip_edit.mkv');
  S.sources = [];
  assert.equal(R.defaultOutput(S), '');
});

test('a proposal made for a source no clip uses any more is stale; the user’s own names never are', () => {
  setPathSep('/');
  const S = mk({ sources: [src('a', '/v/trip.mov'), src('b', '/v/talk.mkv')], clips: [['b', 0, 1]] });
  const cases = [
    ['/v/trip_edit.mov', true],
    ['/v/trip_edit3.mp4', true],
    ['/out/talk_edit.mkv', false],
    ['/out/talk_edit2.mp4', false],
    ['/out/final.mp4', false],
    ['/out/trip.mp4', false],
    ['', false],
  ];
  for (const [out, stale] of cases) assert.equal(R.outputIsStale(S, out), stale, out);
  S.clips = [];
  S.cur = 'a';
  assert.equal(R.outputIsStale(S, '/v/trip_edit.mov'), false, 'without clips the current source counts');
});

test('an output type the mode does not allow is corrected; an allowed one stays', () => {
  const cases = [
    ['copy', '/o/x.gif', '/o/x.mov'], // the first clip's own type
    ['copy', '/o/x.MKV', '/o/x.MKV'],
    ['encode', '/o/x.ts', '/o/x.mp4'],
    ['encode', '/o/x.webm', '/o/x.webm'],
    ['gif', '/o/x.mp4', '/o/x.gif'],
    ['gif', '/o/noext', '/o/noext.gif'],
    ['encode', '', ''],
  ];
  for (const [mode, out, want] of cases) {
    const S = mk({ settings: { mode, output: out } });
    assert.equal(R.correctedOutput(S), want, `${mode} ${out}`);
  }
  // When the default type is not allowed either, the first allowed one is taken.
  const S = mk({ settings: { mode: 'encode', output: '/o/x.avi' }, info: { containers: [{ ext: 'mkv', video: [], audio: [] }] } });
  assert.equal(R.correctedOutput(S), '/o/x.mkv');
});

test('fillPlan corrects codecs to what the container can carry', () => {
  // WebM cannot carry H.264: the first allowed encoder, with its own default quality.
  let S = mk({ settings: { mode: 'encode', output: '/o/x.webm', vcodec: 'libx264', quality: 18, acodec: 'aac' } });
  let p = R.fillPlan(S);
  assert.deepEqual(p.vrows.map((c) => c.name), ['libvpx-vp9', 'libsvtav1']);
  assert.equal(S.settings.vcodec, 'libvpx-vp9');
  assert.equal(S.settings.quality, 32);
  assert.equal(p.maxQ, 63);
  assert.equal(S.settings.acodec, 'libopus');

  // An allowed choice is kept with its quality; "none" is never replaced.
  S = mk({ settings: { mode: 'encode', output: '/o/x.mkv', vcodec: 'libx265', quality: 30, acodec: 'none' } });
  p = R.fillPlan(S);
  assert.equal(S.settings.vcodec, 'libx265');
  assert.equal(S.settings.quality, 30);
  assert.equal(S.settings.acodec, 'none');
  assert.deepEqual(p.arows.map((c) => c.name), ['aac', 'libopus', 'flac']);

  // A GIF has no container row: every video encoder is listed.
  S = mk({ settings: { mode: 'gif', output: '/o/x.gif' } });
  assert.equal(R.fillPlan(S).vrows.length, 4);

  // Before detection has found anything: no rows, a placeholder, nothing corrected.
  S = mk({ settings: { mode: 'encode', output: '/o/x.mp4', vcodec: 'libx264' }, info: { codecs: null, codecsReady: false } });
  p = R.fillPlan(S);
  assert.deepEqual([p.vrows, p.vPlaceholder, p.maxQ, S.settings.vcodec], [[], 'Checking encoders…', 51, 'libx264']);
  S.info.codecsReady = true;
  assert.equal(R.fillPlan(S).vPlaceholder, 'No encoder available');
});

test('"keep all audio tracks" is offered only for a source with several tracks', () => {
  const two = [{ codec: 'aac', sampleRate: 48000, channels: 2 }, { codec: 'ac3', sampleRate: 48000, channels: 6 }];
  assert.equal(R.fillPlan(mk()).showAllAudio, false);
  assert.equal(R.fillPlan(mk({ sources: [src('a', '/v/a.mkv', { audio: two })] })).showAllAudio, true);
  const mode = (m) => mk({ sources: [src('a', '/v/a.mkv', { audio: two })], settings: { mode: m } });
  assert.deepEqual(['copy', 'smart', 'encode', 'gif'].map((m) => R.fillPlan(mode(m)).showAllAudio), [true, true, false, false]);
});

test('quality text relative to the codec’s default', () => {
  const codec = { defQ: 20 };
  const cases = [
    [14, '14 — near lossless, very large file'],
    [15, '15 — very high quality'],
    [17, '17 — very high quality'],
    [18, '18 — high quality'],
    [19, '19 — high quality'],
    [20, '20 — recommended balance'],
    [24, '24 — smaller file'],
    [29, '29 — small file, visible loss'],
    [30, '30 — very small, low quality'],
  ];
  for (const [q, want] of cases) assert.equal(R.qualityText(q, codec), want);
  assert.equal(R.qualityText(20, undefined), '');
});

test('output size keeps the display shape and evens odd results', () => {
  const v = (dw, dh) => ({ displayWidth: dw, displayHeight: dh, width: dw, height: dh });
  const cases = [
    [v(1920, 1080), 0, [1920, 1080]],
    [v(1920, 1080), 1080, [1920, 1080]],
    [v(1920, 1080), 720, [1280, 720]],
    [v(1920, 1080), 480, [854, 480]], // 853.33 rounds to 853, odd → 854
    [v(1440, 1080), 360, [480, 360]],
    [v(321, 241), 0, [322, 242]],
  ];
  for (const [video, target, want] of cases) assert.deepEqual(R.outSize(video, target), want, `${video.displayWidth} ${target}`);
});

test('summary line', () => {
  const two = [['a', 0, 2.5], ['a', 10, 12]];
  const cases = [
    [{ mode: 'copy', join: true }, [['a', 0, 5]], '1 clip · 5.00 s total → one video file'],
    [{ mode: 'copy', join: false }, [['a', 0, 5]], '1 clip · 5.00 s total → one video file'],
    [{ mode: 'copy', join: true }, two, '2 clips · 4.50 s total → one video file'],
    [{ mode: 'encode', join: false }, two, '2 clips · 4.50 s total → 2 separate files'],
    [{ mode: 'gif', join: true }, two, '2 clips · 4.50 s total → one animated GIF'],
    [{ mode: 'gif', join: false }, two, '2 clips · 4.50 s total → 2 separate GIFs'],
  ];
  for (const [settings, clips, want] of cases) assert.equal(R.summaryText(mk({ settings, clips })), want);
  const S = mk({ settings: { mode: 'encode' } });
  S.captions.a = { path: '/v/trip.srt', name: 'trip.srt', cues: [] };
  assert.equal(R.summaryText(S), '1 clip · 5.00 s total → one video file with captions');
  S.settings.mode = 'copy';
  assert.equal(R.summaryText(S), '1 clip · 5.00 s total → one video file');
});

test('caption hints, ticking and visibility', () => {
  const withCaps = (settings = {}, info = {}) => {
    const S = mk({
      sources: [src('a', '/v/a.mp4'), src('b', '/v/b.mp4'), src('c', '/v/c.mp4')],
      clips: [['a', 0, 1], ['b', 0, 1], ['c', 0, 1], ['a', 2, 3]],
      settings: { mode: 'encode', ...settings },
      info,
    });
    S.captions.a = { path: '/v/a.srt', name: 'a.srt', cues: [] };
    S.captions.b = { path: '/v/b.srt', name: 'b.srt', cues: [] };
    return S;
  };
  const cases = [
    [{ mode: 'copy' }, {}, "Lossless export copies the picture unchanged, so it can't add captions. Choose Re-encode or GIF to burn them in."],
    [{}, { codecsReady: false, captionsOK: false }, 'Checking whether ffmpeg can draw captions…'],
    [{}, { captionsOK: false }, "This ffmpeg can't draw captions: it was built without libass (the subtitles filter)."],
    [{}, {}, 'From a.srt, b.srt · 1 clip comes from a video without captions'],
    [{ burnCaptions: false }, {}, ''],
  ];
  for (const [settings, info, want] of cases) assert.equal(R.captionHint(withCaps(settings, info)), want);

  const S = withCaps({ mode: 'gif' });
  S.clips.push({ id: 'x', src: 'c', in: 5, out: 6 });
  assert.equal(R.captionHint(S), 'From a.srt, b.srt · 2 clips come from a video without captions');

  let v = R.viewModel(withCaps());
  assert.deepEqual([v.showCaptions, v.capChecked, v.capLook, v.capEnabled], [true, true, true, true]);
  v = R.viewModel(withCaps({ mode: 'copy' }));
  assert.deepEqual([v.showCaptions, v.capChecked, v.capLook, v.capEnabled], [true, false, false, false]);
  v = R.viewModel(mk({ settings: { mode: 'encode' } }));
  assert.equal(v.showCaptions, false, 'no caption file in use');
});

test('numbered file names hint', () => {
  const clips = (n) => Array.from({ length: n }, (_, i) => ['a', i, i + 0.5]);
  const hint = (n, settings) => R.numberedHint(mk({ clips: clips(n), settings: { output: '/v/trip_edit.mp4', join: false, ...settings } }));
  assert.equal(hint(12), 'Files are named trip_edit_01.mp4 … trip_edit_12.mp4');
  assert.equal(hint(120), 'Files are named trip_edit_001.mp4 … trip_edit_120.mp4');
  assert.equal(hint(2, { output: 'C:\\v\\My.Clip.MKV' }), 'Files are named My.Clip_01.MKV … My.Clip_02.MKV');
  assert.equal(hint(1), '');
  assert.equal(hint(12, { join: true }), '');
  assert.equal(hint(12, { output: '' }), '');
});

test('output hint: size and rate per mode, black bars for mixed shapes when joining', () => {
  const sources = [src('a', '/v/a.mp4', { fps: 30000 / 1001 }), src('b', '/v/b.mp4', { w: 1440, h: 1080 }), src('m', '/v/m.m4a', { video: false })];
  const S = (settings, clips = [['m', 0, 1], ['a', 0, 1]]) => mk({ sources, clips, settings });
  const cases = [
    [{ mode: 'copy' }, undefined, ''],
    [{ mode: 'encode', height: 0, fps: '' }, undefined, 'Output: 1920×1080, 29.97 fps'],
    [{ mode: 'encode', height: 720, fps: '24000/1001' }, undefined, 'Output: 1280×720, 23.976 fps'],
    [{ mode: 'encode', height: 720, fps: '50' }, undefined, 'Output: 1280×720, 50 fps'],
    [{ mode: 'gif', gifHeight: 480, gifFps: '15' }, undefined, 'Output: 854×480, 15 fps, no sound'],
    [{ mode: 'encode', height: 0, join: true }, [['a', 0, 1], ['b', 0, 1]], 'Output: 1920×1080, 29.97 fps · clips with a different shape get black bars'],
    [{ mode: 'encode', height: 0, join: false }, [['a', 0, 1], ['b', 0, 1]], 'Output: 1920×1080, 29.97 fps'],
    [{ mode: 'encode' }, [['m', 0, 1]], ''],
  ];
  for (const [settings, clips, want] of cases) assert.equal(R.outputHint(S(settings, clips)), want, JSON.stringify(settings));
  const v = R.viewModel(S({ mode: 'gif' }));
  assert.deepEqual([v.gifHint !== '', v.encHint], [true, '']);
});

test('lossless notes: keyframe pre-roll and pending keyframes', () => {
  const sources = [src('a', '/v/a.mp4'), src('b', '/v/b.mp4', { w: 1280, h: 720, dw: 1280, dh: 720 })];
  const kf = { a: { status: 'done', times: [0, 2, 4] }, b: { status: 'done', times: [0, 1] } };
  // In at 3 s: 1 s after the keyframe at 2; 2.01 s lies within half a frame of it.
  let S = mk({ sources, kf, clips: [['a', 3, 3.5], ['a', 2.01, 2.5]], settings: { mode: 'copy', join: true } });
  assert.deepEqual(R.notes(S), ["1 clip doesn't start on a keyframe and will begin up to 1.00 s earlier than marked. Choose Re-encode for frame-exact cuts."]);
  S.clips.push({ id: 'z', src: 'b', in: 1.5, out: 1.9 });
  assert.match(R.notes(S)[0], /^2 clips don't start on a keyframe and will begin up to 1\.00 s earlier/);

  S = mk({ kf: { a: { status: 'pending', times: [] } }, settings: { mode: 'copy' } });
  assert.deepEqual(R.notes(S), ['Still reading keyframe positions…']);
});

test('GIF length and encoder detection warnings', () => {
  const gif = (join, clips) => R.notes(mk({ clips, settings: { mode: 'gif', join } }));
  assert.deepEqual(gif(true, [['a', 0, 20], ['a', 30, 41]]), [
    'The GIF will be 31.0 s long. GIF files get large quickly; a lower resolution or frame rate keeps them smaller.',
  ]);
  assert.deepEqual(gif(false, [['a', 0, 20], ['a', 30, 60]]), []);
  assert.match(gif(false, [['a', 0, 31], ['a', 40, 45]])[0], /^The longest GIF will be 31\.0 s long\./);
  assert.match(gif(false, [['a', 0, 31]])[0], /^The GIF will be/);
  const enc = mk({ settings: { mode: 'encode' }, info: { codecsReady: false } });
  assert.deepEqual(R.notes(enc), ['Checking which encoders (including GPU encoders) are available…']);
});

test('the export button follows the server’s verdict on the settings shown, and the running state', () => {
  const S = mk({ settings: { acodec: 'flac' } });
  const yes = { ok: true, problems: [], warnings: [], outputs: ['/v/o.mkv'], current: true };
  let v = R.viewModel(S, yes);
  assert.deepEqual([v.running, v.goEnabled, v.bitrateEnabled], [false, true, false]);
  assert.equal(R.viewModel(S).goEnabled, false, 'no verdict yet');
  assert.equal(R.viewModel(S, { ...yes, current: false }).goEnabled, false, 'a verdict on other settings');
  const no = { ok: false, problems: ['lossless join needs all sources to have the same format'], warnings: [], outputs: [], current: true };
  v = R.viewModel(S, no);
  assert.deepEqual([v.goEnabled, v.problems], [false, ['Lossless join needs all sources to have the same format.']]);
  // While an export runs or waits, the next one joins the queue.
  for (const state of ['running', 'queued']) {
    S.exportJob = { id: 'j', state, progress: 0.1 };
    v = R.viewModel(S, yes);
    assert.deepEqual([v.running, v.goEnabled, v.goLabel], [true, true, 'Add to queue'], state);
  }
  S.exportJob = { id: 'j', state: 'done' };
  assert.deepEqual([R.viewModel(S, yes).running, R.viewModel(S, yes).goLabel], [false, 'Export']);
  S.exportJob = null;
  S.clips = [];
  assert.equal(R.viewModel(S, yes).goEnabled, false);
});

test('server texts are shown as sentences; its warnings follow the page’s notes', () => {
  assert.equal(R.sentence('choose where to save the export'), 'Choose where to save the export.');
  assert.equal(R.sentence('Use Re-encode.'), 'Use Re-encode.');
  assert.equal(R.sentence(''), '');
  const S = mk({ settings: { mode: 'encode' }, info: { codecsReady: false } });
  const v = R.viewModel(S, { ok: true, problems: [], warnings: ['audio bitrate 5000 kb/s is out of range; 192 kb/s is used'], current: true });
  assert.deepEqual(v.warnings, [
    'Checking which encoders (including GPU encoders) are available…',
    'Audio bitrate 5000 kb/s is out of range; 192 kb/s is used.',
  ]);
});

test('the request carries every field, mode-specific values where the mode needs them', () => {
  const S = mk({
    sources: [src('a', '/v/a.mp4'), src('b', '/v/b.mp4')],
    clips: [['a', 1, 2], ['b', 3, 4.5]],
    settings: { mode: 'encode', acodec: 'none', height: 720, fps: '30000/1001', gifHeight: 240, gifFps: '10', quality: 23, abitrate: 128 },
  });
  S.captions.a = { path: '/v/a.srt', name: 'a.srt', cues: [] };
  S.clips[1].name = 'Beach, "day"';
  let r = R.buildRequest(S, '/o/out.mp4', false);
  assert.deepEqual(r, {
    clips: [{ src: 'a', in: 1, out: 2 }, { src: 'b', in: 3, out: 4.5, name: 'Beach, "day"' }],
    mode: 'encode',
    join: true,
    output: '/o/out.mp4',
    overwrite: false,
    allAudio: true,
    noVideo: false,
    noAudio: true,
    vcodec: 'libx264',
    quality: 23,
    speed: 'balanced',
    height: 720,
    fps: '30000/1001',
    acodec: 'none',
    abitrate: 128,
    dither: 'sierra2_4a',
    loop: true,
    captions: { a: '/v/a.srt' },
    captionSize: 'medium',
    captionStyle: 'outline',
    chapters: true,
  });
  S.settings.chapters = false;
  assert.equal(R.buildRequest(S, '/o/out.mp4', false).chapters, false);
  S.settings.mode = 'gif';
  r = R.buildRequest(S, '/o/out.gif', true);
  assert.deepEqual([r.height, r.fps, r.overwrite], [240, '10', true]);
  S.settings.mode = 'copy';
  S.settings.noAudio = true;
  r = R.buildRequest(S, '/o/out.mp4', false);
  assert.deepEqual([r.noAudio, r.captions], [true, {}], 'lossless: its own audio switch, never captions');
  S.settings.mode = 'encode';
  S.settings.burnCaptions = false;
  assert.deepEqual(R.buildRequest(S, '/o/x.mp4').captions, {});
});

test('split: the request field of each choice, and the row’s words from the server’s verdict', () => {
  for (const [settings, want] of [
    [{ splitBy: '' }, {}],
    [{ splitBy: 'every', splitMinutes: 2.5 }, { split: { every: 150 } }],
    [{ splitBy: 'every', splitMinutes: 1 / 3 }, { split: { every: 20 } }],
    [{ splitBy: 'chapters' }, { split: { chapters: true } }],
    [{ splitBy: 'size', splitMB: 700 }, { split: { size: 700 } }],
    [{ splitBy: 'size', splitMB: '' }, { split: { size: 0 } }],
  ]) {
    assert.deepEqual(R.splitRequest(settings), want, JSON.stringify(settings));
  }
  const S = mk({ sources: [src('a', '/v/a.mp4')], clips: [['a', 0, 9]], settings: { splitBy: 'every' } });
  assert.deepEqual(R.buildRequest(S, '/o/x.mp4').split, { every: 600 });
  const outputs = ['/o/x_01.mp4', '/o/x_02.mp4', '/o/x_03.mp4'];
  for (const [verdict, want] of [
    [null, ''],
    [{ ok: true, current: false, outputs }, ''],
    [{ ok: false, current: true, outputs: [] }, ''],
    [{ ok: true, current: true, outputs }, '3 files, each cut where asked.'],
    [{ ok: true, current: true, outputs, pieceMoves: [0, 0, 0.001] }, '3 files; every piece starts on a keyframe where asked.'],
    [
      { ok: true, current: true, outputs, pieceMoves: [0, 0.477, 0.977] },
      '3 files; lossless pieces start at a keyframe: 2 of them start earlier than asked, by up to 0.98 s.',
    ],
  ]) {
    assert.equal(R.splitHint(S, verdict), want, JSON.stringify(verdict));
  }
  S.settings.splitBy = '';
  assert.equal(R.splitHint(S, { ok: true, current: true, outputs }), '', 'no split, no words');
});

test('replace question lists up to four names', () => {
  const six = [1, 2, 3, 4, 5, 6].map((i) => `D:\\v\\trip_0${i}.mp4`);
  assert.equal(
    R.replaceQuestion(six),
    '6 files already exist:\ntrip_01.mp4\ntrip_02.mp4\ntrip_03.mp4\ntrip_04.mp4\n…\n\nReplace them?',
  );
  assert.equal(R.replaceQuestion(['/o/out.mp4']), 'This file already exists:\nout.mp4\n\nReplace it?');
});

test('speeds as people write them', () => {
  for (const [raw, want] of [
    ['1.73x', '1.7×'],
    ['1.73e+03x', '1730×'],
    ['12.4x', '12×'],
    ['0.456x', '0.5×'],
    ['0.0412x', '0.04×'],
    ['N/A', ''],
    ['0x', ''],
    ['', ''],
    [undefined, ''],
  ]) {
    assert.equal(R.fmtSpeed(raw), want, String(raw));
  }
});

test('progress, result and finished toasts', () => {
  assert.deepEqual(R.progressView({ step: 'Cutting clip 1 of 2', progress: 0.4567, speed: '3.1x', eta: 125 }), {
    width: '45.7%',
    waiting: false,
    text: 'Cutting clip 1 of 2… 45% · 3.1×',
    eta: 'about 2 min 05 s left',
  });
  assert.deepEqual(R.progressView({ progress: 0.01, eta: 80 }), { width: '1.0%', waiting: false, text: 'Working… 1%', eta: '' });
  assert.deepEqual(
    [0.00004, 0.0042, 0.0999, 0.1, 0.999].map((progress) => R.progressView({ progress }).text),
    ['Working… <0.1%', 'Working… 0.4%', 'Working… 9.9%', 'Working… 10%', 'Working… 99%'],
  );
  assert.deepEqual(R.progressView({ step: 'Reading keyframes', progress: 0, elapsed: 3 }), {
    width: '0.0%',
    waiting: true,
    text: 'Reading keyframes…',
    eta: '',
  });
  // No estimate from the server yet: projected from the elapsed time.
  assert.equal(R.progressView({ progress: 0.25, elapsed: 10, speed: '1.73e+03x' }).eta, 'about 30 s left');
  assert.equal(R.progressView({ progress: 0.25, elapsed: 10, speed: '1.73e+03x' }).text, 'Working… 25% · 1730×');
  assert.deepEqual(R.resultView({ state: 'done', elapsed: 4.2, outputs: ['/o/a.mp4'] }), {
    kind: 'ok',
    title: 'Export finished in 4 s — 1 file saved',
    outputs: ['/o/a.mp4'],
    loudness: [],
  });
  assert.equal(R.resultView({ state: 'done', elapsed: 61, outputs: ['/a', '/b'] }).title, 'Export finished in 1 min 01 s — 2 files saved');
  assert.deepEqual(R.resultView({ state: 'error', error: 'boom' }), { kind: 'error', text: 'Export failed:\nboom' });
  assert.deepEqual(R.resultView({ state: 'canceled' }), { kind: 'warn', text: 'Export canceled.' });
  assert.deepEqual(R.finishedToast({ state: 'done', outputs: ['/a', '/b'] }), ['Export finished — 2 file(s) saved', 'ok']);
  assert.deepEqual(R.finishedToast({ state: 'error' }), ['Export failed — open Export for details.', 'error']);
  assert.equal(R.finishedToast({ state: 'canceled' }), null);
});

test('measured loudness: one line per file and track, named only where there are several', () => {
  const m = (output, track, integrated) => ({ output, track, integrated, truePeak: -2.04, range: 0 });
  for (const [loudness, want] of [
    [undefined, []],
    [[m(1, 1, -21.75)], ['Loudness measured: −21.8 LUFS, true peak −2.0 dBTP, range 0.0 LU']],
    [
      [m(1, 1, -20), m(1, 2, -30.04)],
      ['Loudness measured (track 1): −20.0 LUFS, true peak −2.0 dBTP, range 0.0 LU',
        'Loudness measured (track 2): −30.0 LUFS, true peak −2.0 dBTP, range 0.0 LU'],
    ],
    [
      [m(1, 1, -20), m(2, 1, 3)],
      ['Loudness measured (file 1): −20.0 LUFS, true peak −2.0 dBTP, range 0.0 LU',
        'Loudness measured (file 2): 3.0 LUFS, true peak −2.0 dBTP, range 0.0 LU'],
    ],
    [[m(1, 1, -20), m(2, 2, -20)].slice(1), ['Loudness measured: −20.0 LUFS, true peak −2.0 dBTP, range 0.0 LU']],
  ]) {
    assert.deepEqual(R.loudnessLines({ state: 'done', loudness }), want, JSON.stringify(loudness));
  }
  assert.equal(R.resultView({ state: 'done', elapsed: 1, outputs: ['/a'], loudness: [m(1, 1, -16)] }).loudness.length, 1);
});

test('smart export: its file types from the server, and the re-encoded seconds unless refused', () => {
  const smart = (o) => mk({ ...o, settings: { mode: 'smart', join: true, ...(o.settings || {}) } });
  assert.deepEqual(R.exportExts(smart({}), 'smart'), ['mp4', 'mkv', 'mov']);
  assert.deepEqual(R.exportExts(smart({ info: { smartExts: ['mkv'] } }), 'smart'), ['mkv']);
  assert.equal(R.defaultExt(smart({ sources: [src('a', '/v/trip.webm')] })), 'mp4');

  // Keyframes at 0, 2, 4 …: clip 1 re-encodes 1.5 s (0.5 → 2) and 0.5 s (6 → 6.5); clip 2
  // has no keyframe inside and counts whole.
  const kf = { a: { status: 'done', times: [0, 2, 4, 6, 8] } };
  const S = smart({ clips: [['a', 0.5, 6.5], ['a', 8.2, 9]], kf });
  assert.equal(R.smartEncodedSeconds(S).toFixed(2), '2.80');
  assert.match(R.notes(S)[0], /^At most 2\.8 s of .* will be re-encoded/);
  assert.deepEqual(R.notes(S, true), [], 'a refused export re-encodes nothing');
  assert.equal(R.smartEncodedSeconds(smart({ kf: { a: { status: 'pending' } } })), null);
  assert.equal(R.captionsPossible(smart({})), false);
  const noAudio = smart({ settings: { noAudio: true } });
  assert.equal(R.buildRequest(noAudio, '/v/o.mp4', false).noAudio, true);
});

test('the next output name after an export', () => {
  const cases = [
    // [previous output, names in its folder, proposal]
    ['/v/trip_edit.mp4', ['trip_edit.mp4'], '/v/trip_edit2.mp4'],
    ['/v/trip_edit.mp4', ['trip_edit.mp4', 'trip_edit2.mp4', 'TRIP_EDIT3.MP4'], '/v/trip_edit4.mp4'],
    ['/v/trip_edit2.mp4', ['trip_edit.mp4', 'trip_edit2.mp4'], '/v/trip_edit3.mp4'],
    // Separate files were numbered: trip_edit2_01.mp4 takes the name trip_edit2.
    ['/v/trip_edit.mp4', ['trip_edit_01.mp4', 'trip_edit_02.mp4', 'trip_edit2_01.mp4'], '/v/trip_edit3.mp4'],
    // Only a short trailing number counts; a year stays part of the name.
    ['/v/video2024.mp4', ['video2024.mp4'], '/v/video20242.mp4'],
    ['/v/take 9.mkv', ['take 9.mkv', 'take 10.mkv'], '/v/take 11.mkv'],
    ['/v/a.gif', ['a.gif', 'a2.mp4'], '/v/a2.gif'],
  ];
  for (const [prev, names, want] of cases) assert.equal(R.nextFreeOutput(prev, names), want, prev + ' ' + names);
});

test('which export the dialog follows while a queue runs', () => {
  const job = (id, state) => ({ id, state });
  const cases = [
    // followed, heard, follows
    [null, job('a', 'running'), true],
    [null, job('a', 'queued'), true],
    [null, job('a', 'done'), false],
    [job('a', 'queued'), job('a', 'running'), true],
    [job('a', 'running'), job('a', 'canceled'), true],
    [job('a', 'queued'), job('b', 'running'), false],
    [job('a', 'running'), job('b', 'queued'), false],
    [job('a', 'done'), job('b', 'running'), true],
    [job('a', 'error'), job('b', 'done'), false],
  ];
  for (const [followed, heard, want] of cases) {
    assert.equal(R.follows(followed, heard), want, `${JSON.stringify(followed)} hears ${JSON.stringify(heard)}`);
  }
  assert.equal(R.progressView({ state: 'queued', progress: 0 }).text, 'Waiting for the exports before it…');
});

test('audio only: the file types that fit the sound, a codec always, no captions; ignored by Smart and GIF', () => {
  const sound = (codec) => src('a', '/v/trip.mkv', { audio: [{ codec, sampleRate: 48000, channels: 2 }] });
  const cases = [
    // mode, first source's audio codec, acodec, file types offered
    ['copy', 'aac', 'aac', ['m4a', 'mka']],
    ['copy', 'opus', 'aac', ['opus', 'mka']],
    ['copy', 'mp3', 'aac', ['mp3', 'mka']],
    ['copy', 'ac3', 'aac', ['mka']],
    ['copy', 'pcm_s16le', 'aac', ['wav', 'mka']],
    ['encode', 'ac3', 'libopus', ['opus', 'mka']],
    ['encode', 'ac3', 'flac', ['flac', 'mka']],
  ];
  for (const [mode, codec, acodec, exts] of cases) {
    const S = mk({ sources: [sound(codec)], settings: { mode, acodec, audioOnly: true } });
    assert.deepEqual(R.exportExts(S, mode), exts, `${mode} ${codec} ${acodec}`);
    assert.equal(R.defaultOutput(S), '/v/trip_edit.' + exts[0]);
  }
  // "No audio" cannot stand: the first encoder that writes sound alone is chosen, and the file follows it.
  const S = mk({ settings: { mode: 'encode', acodec: 'none', audioOnly: true, output: '/o/x.mp4' } });
  S.captions.a = { path: '/v/a.srt', name: 'a.srt', cues: [] };
  R.fillPlan(S);
  assert.equal(S.settings.acodec, 'aac');
  assert.equal(S.settings.output, '/o/x.m4a');
  const r = R.buildRequest(S, S.settings.output, false);
  assert.deepEqual([r.noVideo, r.noAudio, r.captions], [true, false, {}]);
  for (const mode of ['smart', 'gif']) {
    S.settings.mode = mode;
    assert.equal(R.buildRequest(S, '/o/x.mp4', false).noVideo, false, mode);
  }
});

test('a remux goes beside its source into the other container', () => {
  for (const [from, to] of [
    ['/v/a.mkv', '/v/a.mp4'],
    ['/v/a.MKV', '/v/a.mp4'],
    ['/v/a.webm', '/v/a.mp4'],
    ['/v/a.mp4', '/v/a.mkv'],
    ['/v/a.mov', '/v/a.mkv'],
    ['/v/clip.ts', '/v/clip.mkv'],
  ]) {
    assert.equal(R.remuxOutput(from), to, from);
  }
});

test('apply to other files: one joined export per unused source with the same times; too short ones named', () => {
  const S = mk({
    sources: [src('a', '/v/a.mp4'), src('b', '/w/b.mkv', { duration: 30 }), src('c', '/w/c.mov', { duration: 4 })],
    clips: [['a', 1, 2], ['a', 3, 5]],
    settings: { mode: 'copy', join: false, output: '/o/a_edit.mp4' },
  });
  let plan = R.batchPlan(S);
  assert.deepEqual(plan.requests.map((r) => [r.req.output, r.req.join, r.req.clips]), [
    ['/w/b_edit.mp4', true, [{ src: 'b', in: 1, out: 2 }, { src: 'b', in: 3, out: 5 }]],
    ['/w/c_edit.mp4', true, [{ src: 'c', in: 1, out: 2 }, { src: 'c', in: 3, out: 5 }]],
  ]);
  assert.equal(plan.problems.length, 1);
  assert.match(plan.problems[0], /^c\.mov is too short for clip 2/);
  S.clips = S.clips.slice(0, 1);
  plan = R.batchPlan(S);
  assert.deepEqual(plan.problems, []);
});
