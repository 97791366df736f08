// The export dialog's rules: file types, codec corrections, the derived texts and notes, the
// request and the progress/result texts. Pure: every function reads the state object it is
// given (the page passes S), so node tests run them on small fixtures. Whether an export may
// run is never decided here: the server's verdict (POST /api/export/check) is shown as it is.

import { fmtETA, fmtFps, fmtLen } from './format.js';
import { keyOffset } from './kf.js';
import { extOf, joinPath, replaceExt, splitPath, stripExt } from './paths.js';
import { missingInUse } from './relink.js';
import { fpsOf } from './settings.js';
import { captionTracksRequest, tracksRequest } from './tracks.js';

export const LOSSLESS_EXTS = ['mp4', 'mkv', 'mov', 'webm'];
const noCaptions = (mode) => mode === 'copy' || mode === 'smart';

// Labels of the frame rates whose value is a ratio; the others are their own label.
const FPS_LABELS = { '24000/1001': '23.976', '30000/1001': '29.97', '60000/1001': '59.94' };
export const fpsLabel = (v) => FPS_LABELS[v] ?? String(v);

const plural = (n, one, many) => (n === 1 ? one : many);
const byId = (S, id) => S.sources.find((s) => s.id === id);

// The clips' sources in clip order, one entry per clip (missing sources skipped).
function clipSources(S) {
  return S.clips.map((c) => byId(S, c.src)).filter(Boolean);
}

function distinct(list) {
  return [...new Set(list)];
}

// ---- file types ---------------------------------------------------------------------------

// Sound without the picture: the files that keep each audio codec as it is (ffprobe's names;
// Matroska audio takes any), and those each audio encoder writes. The server checks the choice.
const AUDIO_COPY_EXTS = { aac: ['m4a', 'mka'], opus: ['opus', 'mka'], mp3: ['mp3', 'mka'], flac: ['flac', 'mka'], vorbis: ['ogg', 'mka'] };
const AUDIO_ENCODE_EXTS = { aac: ['m4a', 'mka'], libopus: ['opus', 'mka'], libmp3lame: ['mp3', 'mka'], flac: ['flac', 'mka'] };

export const audioOnly = (S) => !!S.settings.audioOnly && (S.settings.mode === 'copy' || S.settings.mode === 'encode');

function audioExts(S, mode) {
  if (mode === 'encode') return AUDIO_ENCODE_EXTS[S.settings.acodec] || AUDIO_ENCODE_EXTS.aac;
  const codec = firstClipSource(S)?.audio?.[0]?.codec || '';
  if (codec.startsWith('pcm_')) return ['wav', 'mka'];
  return AUDIO_COPY_EXTS[codec] || ['mka'];
}

export function exportExts(S, mode) {
  if (mode === 'gif') return ['gif'];
  if (S.settings.audioOnly && (mode === 'copy' || mode === 'encode')) return audioExts(S, mode);
  if (mode === 'encode') return (S.info?.containers || []).map((c) => c.ext);
  if (mode === 'smart') return [...(S.info?.smartExts || [])];
  const copyExts = S.info?.copyExts || [];
  const list = [...LOSSLESS_EXTS];
  for (const s of clipSources(S)) {
    const e = extOf(s.path);
    if (copyExts.includes(e) && !list.includes(e)) list.push(e);
  }
  return list;
}

// Where a remux of the source at `path` goes: beside it, an MKV as MP4 and anything else as MKV.
export function remuxOutput(path) {
  const ext = extOf(path);
  return replaceExt(path, ext === 'mkv' || ext === 'webm' ? 'mp4' : 'mkv');
}

export function firstClipSource(S) {
  const c = S.clips[0];
  return (c && byId(S, c.src)) || (S.cur != null ? byId(S, S.cur) : undefined);
}

export function defaultExt(S) {
  const mode = S.settings.mode;
  if (mode === 'gif') return 'gif';
  if (audioOnly(S)) return audioExts(S, mode)[0];
  if (mode === 'encode') return 'mp4';
  const s = firstClipSource(S);
  const e = s ? extOf(s.path) : '';
  if (mode === 'smart') return (S.info?.smartExts || []).includes(e) ? e : 'mp4';
  return (S.info?.copyExts || []).includes(e) ? e : 'mkv';
}

export function defaultOutput(S) {
  const s = firstClipSource(S);
  if (!s) return '';
  const [dir, name] = splitPath(s.path);
  return joinPath(dir, stripExt(name) + '_edit.' + defaultExt(S));
}

// Whether the output is a proposal made for a source that no clip uses any more
// (trip_edit.mp4, trip_edit3.mp4 while the clips now come from talk.mkv): the dialog then
// proposes afresh. A name of the user's own is never replaced.
export function outputIsStale(S, path = S.settings.output) {
  if (!path) return false;
  const m = /^(.*)_edit\d*$/.exec(stripExt(splitPath(path)[1]));
  if (!m) return false;
  const used = S.clips.length ? S.clips.map((c) => byId(S, c.src)) : [firstClipSource(S)];
  return !used.some((s) => s && stripExt(splitPath(s.path)[1]) === m[1]);
}

// The output path with its extension made one that the mode allows (fill step 2). An empty
// path stays empty: there is nothing to correct yet.
export function correctedOutput(S, path = S.settings.output) {
  if (!path) return path;
  const allowed = exportExts(S, S.settings.mode);
  if (allowed.includes(extOf(path))) return path;
  const def = defaultExt(S);
  return replaceExt(path, allowed.includes(def) ? def : allowed[0]);
}

// The next output name after an export: the stem counted on (trip_edit → trip_edit2, and
// trip_edit2 → trip_edit3) until neither the file nor its numbered parts are among the names
// in its folder.
export function nextFreeOutput(path, names) {
  const [dir, name] = splitPath(path);
  const ext = extOf(name);
  const stem = stripExt(name);
  const m = /^(.*\D)(\d{1,3})$/.exec(stem);
  const base = m ? m[1] : stem;
  const taken = new Set(names.map((n) => n.toLowerCase()));
  const used = (s) => taken.has(`${s}.${ext}`.toLowerCase()) || [...taken].some((n) => n.startsWith(`${s}_`.toLowerCase()) && n.endsWith(`.${ext}`));
  for (let n = m ? Number(m[2]) + 1 : 2; ; n++) {
    if (!used(base + n)) return joinPath(dir, `${base}${n}.${ext}`);
  }
}

// The output path after switching to another mode: a path that is still the proposal of the
// old mode follows the new mode's proposal (trip_edit.mov becomes trip_edit.mp4 for
// re-encoding); a path of the user's own keeps its type unless the new mode cannot write it.
export function outputForMode(S, mode) {
  const out = S.settings.output;
  const was = defaultOutput(S);
  const next = { ...S, settings: { ...S.settings, mode } };
  if (out && out === was) return defaultOutput(next);
  if (out && !exportExts(S, mode).includes(extOf(out))) return replaceExt(out, defaultExt(next));
  return out;
}

// ---- codecs -------------------------------------------------------------------------------

export function containerRow(S, ext) {
  return (S.info?.containers || []).find((c) => c.ext === ext);
}

export function codecRows(S, kind, row) {
  return (S.info?.codecs || []).filter(
    (c) => c.kind === kind && (!row || (row[kind] || []).includes(c.family)),
  );
}

export const codecByName = (S, name) => (S.info?.codecs || []).find((c) => c.name === name);

// Fill steps 2 to 8 on the settings: corrects the output's extension and the codec choices,
// and returns the lists the form shows.
export function fillPlan(S) {
  const st = S.settings;
  st.output = correctedOutput(S);
  const exts = exportExts(S, st.mode);
  const ext = extOf(st.output);
  const row = containerRow(S, ext);
  const vrows = codecRows(S, 'video', row);
  if (vrows.length && !vrows.some((c) => c.name === st.vcodec)) {
    st.vcodec = vrows[0].name;
    st.quality = vrows[0].defQ;
  }
  let arows = codecRows(S, 'audio', row);
  if (audioOnly(S)) {
    arows = codecRows(S, 'audio').filter((c) => AUDIO_ENCODE_EXTS[c.name]);
    // Sound alone needs a codec; its file type follows the codec chosen.
    if (arows.length && !arows.some((c) => c.name === st.acodec)) st.acodec = arows[0].name;
    st.output = correctedOutput(S);
  } else if (st.acodec !== 'none' && arows.length && !arows.some((c) => c.name === st.acodec)) st.acodec = arows[0].name;
  const codec = vrows.find((c) => c.name === st.vcodec);
  return {
    exts,
    ext,
    vrows,
    arows,
    vPlaceholder: S.info?.codecsReady ? 'No encoder available' : 'Checking encoders…',
    maxQ: codec ? codec.maxQ : 51,
    showAllAudio: (S.settings.mode === 'copy' || S.settings.mode === 'smart') &&
      clipSources(S).some((s) => (s.audio || []).length > 1),
  };
}

export function qualityText(quality, codec) {
  if (!codec) return '';
  const rel = quality - codec.defQ;
  let t;
  if (rel <= -6) t = 'near lossless, very large file';
  else if (rel <= -3) t = 'very high quality';
  else if (rel < 0) t = 'high quality';
  else if (rel === 0) t = 'recommended balance';
  else if (rel <= 4) t = 'smaller file';
  else if (rel <= 9) t = 'small file, visible loss';
  else t = 'very small, low quality';
  return `${quality} — ${t}`;
}

// ---- derived texts ------------------------------------------------------------------------

export function outSize(video, target) {
  let w = video.displayWidth || video.width || 0;
  let h = video.displayHeight || video.height || 0;
  if (target > 0 && target !== h && h > 0) {
    w = (w * target) / h;
    h = target;
  }
  const even = (x) => {
    const r = Math.round(x);
    return r % 2 ? r + 1 : r;
  };
  return [even(w), even(h)];
}

const clipLen = (c) => c.out - c.in;
export const totalLength = (S) => S.clips.reduce((t, c) => t + clipLen(c), 0);

// A subtitle track chosen to burn in takes the place of the source's caption file.
const burnTrackOf = (S, id) => S.tracks?.[id]?.burn ?? null;
const hasCaptions = (S, id) => !!S.captions[id] || burnTrackOf(S, id) != null;

export function willBurnCaptions(S) {
  const st = S.settings;
  return (
    !noCaptions(st.mode) &&
    !audioOnly(S) && !!st.burnCaptions && !!S.info?.captionsOK && S.clips.some((c) => hasCaptions(S, c.src))
  );
}

export function summaryText(S) {
  const st = S.settings;
  const n = S.clips.length;
  const gif = st.mode === 'gif';
  let result;
  if (st.join || n === 1) result = gif ? 'one animated GIF' : 'one video file';
  else result = n + (gif ? ' separate GIFs' : ' separate files');
  return (
    `${n} ${plural(n, 'clip', 'clips')} · ${fmtLen(totalLength(S))} total → ${result}` +
    (willBurnCaptions(S) ? ' with captions' : '')
  );
}

// The caption files the clips' sources have, distinct, in clip order.
export function captionFilesInUse(S) {
  const seen = new Map();
  for (const c of S.clips) {
    const f = S.captions[c.src];
    if (f && burnTrackOf(S, c.src) == null && !seen.has(f.path)) seen.set(f.path, f);
  }
  return [...seen.values()];
}

export function captionsPossible(S) {
  return !noCaptions(S.settings.mode) && !!S.info?.captionsOK;
}

export function captionHint(S) {
  const st = S.settings;
  if (st.mode === 'copy') {
    return "Lossless export copies the picture unchanged, so it can't add captions. Choose Re-encode or GIF to burn them in.";
  }
  if (st.mode === 'smart') {
    return "Smart export copies most of the picture unchanged, so it can't add captions. Choose Re-encode or GIF to burn them in.";
  }
  if (!S.info?.codecsReady) return 'Checking whether ffmpeg can draw captions…';
  if (!S.info?.captionsOK) return "This ffmpeg can't draw captions: it was built without libass (the subtitles filter).";
  if (!st.burnCaptions) return '';
  const names = captionFilesInUse(S).map((f) => f.name);
  for (const id of new Set(S.clips.map((c) => c.src))) {
    const t = burnTrackOf(S, id);
    if (t != null) names.push(`subtitle track ${t} of ${S.sources.find((s) => s.id === id)?.name ?? 'a video'}`);
  }
  const k = S.clips.filter((c) => !hasCaptions(S, c.src)).length;
  let text = 'From ' + names.join(', ');
  if (k) text += ` · ${k} clip${k === 1 ? ' comes' : 's come'} from a video without captions`;
  return text;
}

export function numberedHint(S) {
  const st = S.settings;
  const n = S.clips.length;
  if (st.join || n <= 1 || !st.output) return '';
  const name = splitPath(st.output)[1];
  const stem = stripExt(name);
  const ext = name.slice(stem.length); // with its point, as typed
  const w = Math.max(2, String(n).length);
  const at = (i) => `${stem}_${String(i).padStart(w, '0')}${ext}`;
  return `Files are named ${at(1)} … ${at(n)}`;
}

export function outputHint(S) {
  const st = S.settings;
  if (noCaptions(st.mode)) return '';
  const vids = clipSources(S).filter((s) => s.video);
  const first = vids[0];
  if (!first) return '';
  const gif = st.mode === 'gif';
  const [w, h] = outSize(first.video, Number(gif ? st.gifHeight : st.height) || 0);
  let rate;
  if (gif) rate = `${st.gifFps} fps, no sound`;
  else if (st.fps) rate = `${fpsLabel(st.fps)} fps`;
  else rate = fmtFps(first.video.fps);
  let text = `Output: ${w}×${h}, ${rate}`;
  if (st.join) {
    const shapes = distinct(vids.map((s) => (s.video.displayWidth / s.video.displayHeight).toFixed(3)));
    if (shapes.length > 1) text += ' · clips with a different shape get black bars';
  }
  return text;
}

function kfOffsetOf(S, c) {
  const k = S.kf[c.src];
  return keyOffset(k && k.status === 'done' ? k.times : null, c.in, fpsOf(byId(S, c.src)));
}

// Seconds a smart export re-encodes, at most: from each In to the first keyframe at or after
// it, and from the last keyframe before each Out (that tail is copied when it can be). A clip
// without a keyframe inside, or whose keyframes are unknown, counts whole. Null while
// keyframes are still being read.
export function smartEncodedSeconds(S) {
  let total = 0;
  for (const c of S.clips) {
    const k = S.kf[c.src];
    if (k?.status === 'pending') return null;
    const times = k?.status === 'done' ? k.times : [];
    const lo = c.in - 0.0005, hi = c.out - 0.0005;
    const inside = times.filter((t) => t >= lo && t < hi);
    if (!inside.length) {
      total += clipLen(c);
      continue;
    }
    total += inside[0] - c.in + (c.out - inside[inside.length - 1]);
  }
  return total;
}

// The page's own notes on what the export will do with these settings (the server's problems
// and warnings come with its verdict). refused: the server refuses the export as it stands.
export function notes(S, refused = false) {
  const st = S.settings;
  const n = S.clips.length;
  const out = [];
  if (st.mode === 'copy') {
    const offs = S.clips.map((c) => kfOffsetOf(S, c)).filter((o) => o > 0);
    if (offs.length) {
      const k = offs.length;
      out.push(
        `${k} clip${k === 1 ? " doesn't" : "s don't"} start on a keyframe and will begin up to ` +
          `${Math.max(...offs).toFixed(2)} s earlier than marked. Choose Re-encode for frame-exact cuts.`,
      );
    }
    if (S.clips.some((c) => S.kf[c.src]?.status === 'pending')) out.push('Still reading keyframe positions…');
  } else if (st.mode === 'gif') {
    const longest = st.join ? totalLength(S) : Math.max(0, ...S.clips.map(clipLen));
    if (longest > 30) {
      out.push(
        `${st.join || n === 1 ? 'The GIF' : 'The longest GIF'} will be ${fmtLen(longest)} long. ` +
          'GIF files get large quickly; a lower resolution or frame rate keeps them smaller.',
      );
    }
  } else if (st.mode === 'smart' && !refused) {
    const secs = smartEncodedSeconds(S);
    if (secs == null) out.push('Still reading keyframe positions…');
    else {
      out.push(
        `At most ${secs.toFixed(1)} s of ${fmtLen(totalLength(S))} will be re-encoded (the frames around each cut); ` +
          'the rest is copied untouched.',
      );
    }
  } else if (st.mode === 'encode' && !S.info?.codecsReady) {
    out.push('Checking which encoders (including GPU encoders) are available…');
  }
  return out;
}

// "Apply to other files…": the same clip times and settings over every source no clip uses, one
// joined file per source named after it. `problems` names each file too short for a clip; then
// nothing is to run.
export function batchPlan(S) {
  const used = new Set(S.clips.map((c) => c.src));
  const others = S.sources.filter((s) => !used.has(s.id));
  const ext = extOf(S.settings.output) || defaultExt(S);
  const problems = [];
  const requests = others.map((s) => {
    S.clips.forEach((c, i) => {
      if (c.out > (s.duration || 0) + 0.001) {
        problems.push(`${s.name} is too short for clip ${i + 1}: it ends at ${fmtLen(s.duration || 0)}, the clip at ${fmtLen(c.out)}`);
      }
    });
    const [dir, name] = splitPath(s.path);
    const req = buildRequest(S, joinPath(dir, `${stripExt(name)}_edit.${ext}`), false);
    req.join = true;
    req.clips = req.clips.map((c) => ({ ...c, src: s.id }));
    req.captions = willBurnCaptions(S) && S.captions[s.id] ? { [s.id]: S.captions[s.id].path } : {};
    return { source: s, req };
  });
  return { requests, problems };
}

// A server text as the dialog shows it: a sentence, with its capital and its full stop.
export function sentence(text) {
  const t = String(text || '').trim();
  if (!t) return '';
  return t[0].toUpperCase() + t.slice(1) + (/[.!?…]$/.test(t) ? '' : '.');
}

// What the dialog shows of the server's verdict on the settings as they are now (verdict: its
// reply, current: whether it answers these very settings; null: none yet).
export function verdictTexts(verdict) {
  if (!verdict) return { problems: [], warnings: [] };
  return { problems: (verdict.problems || []).map(sentence), warnings: (verdict.warnings || []).map(sentence) };
}

// Everything updateExportView shows, as data. verdict: the server's latest answer, with
// `current` true when it was given for the settings shown.
export function viewModel(S, verdict = null) {
  const st = S.settings;
  const mode = st.mode;
  const running = exportBusy(S.exportJob);
  const possible = captionsPossible(S);
  const hint = outputHint(S);
  const told = verdictTexts(verdict);
  // The page's own fact, not a rule of the export: these files are not where the project says.
  const lost = missingInUse(S);
  const lostText = lost.length
    ? [`${lost.length === 1 ? 'A video' : `${lost.length} videos`} of these clips could not be found (${lost.join(', ')}). Use Locate… in the list of sources first.`]
    : [];
  return {
    showCopy: mode === 'copy' || mode === 'smart',
    showEnc: mode === 'encode',
    showGif: mode === 'gif',
    splitHint: splitHint(S, verdict),
    splitEvery: st.splitBy === 'every',
    splitSize: st.splitBy === 'size',
    summary: summaryText(S),
    showCaptions: captionFilesInUse(S).length > 0,
    capHint: captionHint(S),
    capChecked: possible && !!st.burnCaptions,
    capLook: possible && !!st.burnCaptions,
    capEnabled: possible,
    outHint: numberedHint(S),
    qLabel: qualityText(Number(st.quality), codecByName(S, st.vcodec)),
    encHint: mode === 'encode' ? hint : '',
    gifHint: mode === 'gif' ? hint : '',
    problems: [...lostText, ...told.problems],
    warnings: [...notes(S, told.problems.length > 0), ...told.warnings],
    running,
    // Another export is queued behind a running one.
    goLabel: running ? 'Add to queue' : 'Export',
    goEnabled: S.clips.length > 0 && !lost.length && !!verdict?.current && verdict.ok === true,
    // The server says Re-encode would run what it refuses now, or names the missing folder.
    offerEncode: !lost.length && !!verdict?.current && verdict.ok === false && verdict.switchTo === 'encode',
    makeFolder: verdict?.current && verdict.ok === false && verdict.missingFolder ? verdict.missingFolder : '',
    bitrateEnabled: st.acodec !== 'none' && st.acodec !== 'flac',
  };
}

// ---- the request and the job --------------------------------------------------------------

// The clips as the server's export routes take them.
export function clipRecords(S) {
  return S.clips.map((c) => ({
    src: c.src,
    in: c.in,
    out: c.out,
    ...(c.name ? { name: c.name } : {}),
    ...(S.rotate?.[c.src] ? { rotate: S.rotate[c.src] } : {}),
  }));
}

const nonEmpty = (key, obj) => (Object.keys(obj).length ? { [key]: obj } : {});

export function buildRequest(S, output, overwrite) {
  const st = S.settings;
  const gif = st.mode === 'gif';
  const captions = {};
  if (willBurnCaptions(S)) {
    for (const c of S.clips) if (S.captions[c.src] && burnTrackOf(S, c.src) == null) captions[c.src] = S.captions[c.src].path;
  }
  return {
    clips: clipRecords(S),
    mode: st.mode,
    join: !!st.join,
    output,
    overwrite: !!overwrite,
    allAudio: !!st.allAudio,
    noVideo: audioOnly(S),
    noAudio: st.mode === 'copy' || st.mode === 'smart' ? !!st.noAudio : st.acodec === 'none',
    vcodec: st.vcodec,
    quality: Number(st.quality),
    speed: st.speed,
    height: Number(gif ? st.gifHeight : st.height) || 0,
    fps: String(gif ? st.gifFps : st.fps),
    acodec: st.acodec,
    abitrate: Number(st.abitrate),
    dither: st.gifDither,
    loop: !!st.gifLoop,
    captions,
    ...nonEmpty('captionTracks', willBurnCaptions(S) ? captionTracksRequest(S) : {}),
    ...nonEmpty('tracks', tracksRequest(S)),
    ...(!gif && Number(st.audioGain) ? { volume: Number(st.audioGain) } : {}),
    ...(!gif && st.loudness ? { loudness: { target: Number(st.loudness), truePeak: -1 } } : {}),
    ...splitRequest(st),
    captionSize: st.captionSize,
    captionStyle: st.captionStyle,
    chapters: st.chapters !== false,
  };
}

// The "split" field of the settings: pieces every so many seconds, at chapters, or by size.
export function splitRequest(st) {
  if (st.splitBy === 'every') return { split: { every: Math.round(Number(st.splitMinutes) * 60 * 1000) / 1000 || 0 } };
  if (st.splitBy === 'chapters') return { split: { chapters: true } };
  if (st.splitBy === 'size') return { split: { size: Number(st.splitMB) || 0 } };
  return {};
}

// What the split row says, from the server's verdict: how many files, and how far a lossless
// copy moves the pieces' starts back to their keyframes (the server's "pieceMoves").
export function splitHint(S, verdict) {
  if (!S.settings.splitBy || !verdict?.current || !verdict.ok) return '';
  const n = (verdict.outputs || []).length;
  const files = `${n} ${plural(n, 'file', 'files')}`;
  const moves = verdict.pieceMoves;
  if (!Array.isArray(moves)) return `${files}, each cut where asked.`;
  const most = Math.max(0, ...moves);
  if (most < 0.0015) return `${files}; every piece starts on a keyframe where asked.`;
  const moved = moves.filter((m) => m >= 0.0015).length;
  return `${files}; lossless pieces start at a keyframe: ${moved} of them start earlier than asked, by up to ${most.toFixed(2)} s.`;
}

export function replaceQuestion(paths) {
  const n = paths.length;
  const names = paths.slice(0, 4).map((p) => splitPath(p)[1]);
  if (n > 4) names.push('…');
  const head = n === 1 ? 'This file already exists' : `${n} files already exist`;
  return `${head}:\n${names.join('\n')}\n\nReplace ${n === 1 ? 'it' : 'them'}?`;
}

// ffmpeg's speed ("1.73x", "1.73e+03x", "N/A") as people write it: "1.7×", "1730×"; empty
// when it says nothing.
export function fmtSpeed(speed) {
  const x = Number.parseFloat(String(speed ?? ''));
  if (!Number.isFinite(x) || x <= 0) return '';
  const digits = x >= 10 ? 0 : x >= 0.1 ? 1 : 2;
  return `${Number(x.toFixed(digits))}×`;
}

// Below 10 % a tenth shows, so a long export visibly moves from its first seconds.
function fmtPercent(p) {
  const pct = p * 100;
  if (pct >= 10) return `${Math.floor(pct)}%`;
  const tenths = Math.floor(pct * 10) / 10;
  return tenths > 0 ? `${tenths}%` : '<0.1%';
}

// `waiting`: nothing counted yet, so the bar moves without a number rather than sit at 0 %.
// The time left is the server's estimate while it has one, else a projection of the elapsed
// time over the share done.
export function progressView(job) {
  if (job.state === 'queued') return { width: '0%', waiting: true, text: 'Waiting for the exports before it…', eta: '' };
  const p = Number(job.progress) || 0;
  const speed = fmtSpeed(job.speed);
  const waiting = p <= 0;
  let eta = job.eta > 0 ? job.eta : 0;
  if (!eta && p > 0.02 && job.elapsed > 0) eta = (job.elapsed / p) * (1 - p);
  return {
    width: (p * 100).toFixed(1) + '%',
    waiting,
    text: `${job.step || 'Working'}…` + (waiting ? '' : ` ${fmtPercent(p)}`) + (speed ? ` · ${speed}` : ''),
    eta: eta > 0 && p > 0.02 && p < 1 ? `about ${fmtETA(eta)} left` : '',
  };
}

// A job still to finish: running, or waiting its turn in the queue.
export const exportBusy = (job) => job?.state === 'running' || job?.state === 'queued';

// An export's state in the queue list (n: the running one's whole percent).
export function queueLabel(job, n) {
  switch (job.state) {
    case 'running':
      return `${n}%`;
    case 'queued':
      return '· waiting';
    case 'done':
      return '✓';
    case 'error':
      return '· failed';
    case 'canceled':
      return '· canceled';
    default:
      return '';
  }
}

// Whether an export job the page hears of becomes the one the dialog and pill follow: the one
// followed itself, or one that runs or waits when the one followed has ended (an export started
// in another window). While the followed export runs or waits, the others of the queue are only
// listed.
export function follows(followed, job) {
  if (followed?.id === job.id) return true;
  return !exportBusy(followed) && exportBusy(job);
}

// The loudness a normalised export measured before levelling, one line per file and track
// (the server's "loudness" of the job); named by file and track only where there are several.
export function loudnessLines(job) {
  const all = Array.isArray(job?.loudness) ? job.loudness : [];
  const files = new Set(all.map((l) => l.output)).size > 1;
  const tracks = new Set(all.map((l) => l.track)).size > 1;
  const num = (x, digits = 1) => (Number(x) || 0).toFixed(digits).replace('-', '−');
  return all.map((l) => {
    const which = [files ? `file ${l.output}` : '', tracks ? `track ${l.track}` : ''].filter(Boolean).join(', ');
    return (
      `Loudness measured${which ? ` (${which})` : ''}: ${num(l.integrated)} LUFS, ` +
      `true peak ${num(l.truePeak)} dBTP, range ${num(l.range)} LU`
    );
  });
}

export function resultView(job) {
  const outputs = job.outputs || [];
  const n = outputs.length;
  switch (job.state) {
    case 'done':
      return {
        kind: 'ok',
        title: `Export finished in ${fmtETA(job.elapsed)} — ${n} ${plural(n, 'file', 'files')} saved`,
        outputs,
        loudness: loudnessLines(job),
      };
    case 'error':
      return { kind: 'error', text: 'Export failed:\n' + (job.error || '') };
    case 'canceled':
      return { kind: 'warn', text: 'Export canceled.' };
    default:
      return null;
  }
}

// The toast for an export that ended while the dialog was closed: [text, kind], or null.
export function finishedToast(job) {
  if (job.state === 'done') return [`Export finished — ${(job.outputs || []).length} file(s) saved`, 'ok'];
  if (job.state === 'error') return ['Export failed — open Export for details.', 'error'];
  return null;
}
