// The audio and subtitle tracks of each source an export keeps: the table's rows, the edits
// made on it, and the request's "tracks" and "captionTracks" members. A source's choice is
// { picks: [{ index, keep, default }], burn: index | null }, picks in output order; a source
// without one exports as it always did (the first audio track, or all with allAudio; text
// subtitles). Pure: node tests load this module.

const isObj = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

export const TEXT_SUBTITLES = new Set(['subrip', 'srt', 'ass', 'ssa', 'mov_text', 'webvtt', 'text']);
export const isTextSubtitle = (codec) => TEXT_SUBTITLES.has(codec);

// The source's audio and subtitle streams, in the file's order.
export function choosableStreams(src) {
  return (src?.streams ?? []).filter((s) => s.type === 'audio' || s.type === 'subtitle');
}

// What an export without a choice keeps: the first audio track (every one with allAudio)
// and the text subtitles.
function plainPicks(src, allAudio) {
  let audioSeen = 0;
  return choosableStreams(src).map((s) => ({
    index: s.index,
    keep: s.type === 'audio' ? allAudio || audioSeen++ === 0 : isTextSubtitle(s.codec),
    default: !!s.default,
  }));
}

// The table's rows in output order: each stream with its kind, codec, language, title,
// channels, whether it is kept and whether it is the default of its kind.
export function trackRows(src, choice, allAudio = false) {
  const streams = new Map(choosableStreams(src).map((s) => [s.index, s]));
  const picks = choice ? choice.picks.filter((p) => streams.has(p.index)) : plainPicks(src, allAudio);
  return picks.map((p) => {
    const s = streams.get(p.index);
    return {
      index: p.index,
      kind: s.type,
      codec: s.codec,
      language: s.language ?? '',
      title: s.title ?? '',
      channels: s.channels ?? 0,
      keep: !!p.keep,
      default: !!p.default,
      text: s.type === 'subtitle' && isTextSubtitle(s.codec),
      burn: choice?.burn === p.index,
    };
  });
}

const picksOf = (rows) => rows.map((r) => ({ index: r.index, keep: r.keep, default: r.default }));
const burnOf = (rows) => rows.find((r) => r.burn)?.index ?? null;

export function withKeep(rows, index, keep) {
  return { picks: picksOf(rows.map((r) => (r.index === index ? { ...r, keep } : r))), burn: burnOf(rows) };
}

// The track becomes its kind's one default; the default itself clicked again is none.
export function withDefault(rows, index) {
  const row = rows.find((r) => r.index === index);
  if (!row) return { picks: picksOf(rows), burn: burnOf(rows) };
  const on = !row.default;
  const next = rows.map((r) => (r.kind !== row.kind ? r : { ...r, default: r.index === index ? on : false }));
  return { picks: picksOf(next), burn: burnOf(rows) };
}

// Moves a track one place up (step -1) or down (+1) among the tracks of its kind.
export function moved(rows, index, step) {
  const at = rows.findIndex((r) => r.index === index);
  if (at < 0) return { picks: picksOf(rows), burn: burnOf(rows) };
  const kind = rows[at].kind;
  let to = at + step;
  while (to >= 0 && to < rows.length && rows[to].kind !== kind) to += step;
  const next = rows.slice();
  if (to >= 0 && to < rows.length) [next[at], next[to]] = [next[to], next[at]];
  return { picks: picksOf(next), burn: burnOf(rows) };
}

// A text subtitle track to burn in as captions, or none (the same one again).
export function withBurn(rows, index) {
  const row = rows.find((r) => r.index === index);
  const burn = row && row.text && !row.burn ? index : null;
  return { picks: picksOf(rows), burn };
}

// The sources the clips use, once each, in clip order.
function usedSources(S) {
  return [...new Set(S.clips.map((c) => c.src))];
}

// The request's "tracks": every used source with a choice.
export function tracksRequest(S) {
  const out = {};
  for (const id of usedSources(S)) if (S.tracks?.[id]) out[id] = S.tracks[id].picks.map((p) => ({ ...p }));
  return out;
}

// The "tracks" of a remux of one source: its choice alone, whether or not a clip uses it.
export function sourceTracksRequest(S, id) {
  return S.tracks?.[id] ? { [id]: S.tracks[id].picks.map((p) => ({ ...p })) } : {};
}

// The request's "captionTracks": every used source with a track to burn in.
export function captionTracksRequest(S) {
  const out = {};
  for (const id of usedSources(S)) if (S.tracks?.[id]?.burn != null) out[id] = S.tracks[id].burn;
  return out;
}

// A stored choice checked against the source as probed now: picks of streams it no longer
// has go, and a choice left with nothing is none.
export function readChoice(value, src) {
  if (!isObj(value) || !Array.isArray(value.picks)) return null;
  const streams = new Map(choosableStreams(src).map((s) => [s.index, s]));
  const seen = new Set();
  const picks = [];
  for (const p of value.picks) {
    if (!isObj(p) || !Number.isInteger(p.index) || !streams.has(p.index) || seen.has(p.index)) continue;
    seen.add(p.index);
    picks.push({ index: p.index, keep: p.keep !== false, default: p.default === true });
  }
  if (!picks.length) return null;
  const b = value.burn;
  const burn = Number.isInteger(b) && streams.has(b) && isTextSubtitle(streams.get(b).codec) ? b : null;
  return { picks, burn };
}

// "English · eng · 2 ch": a row's description.
export function trackLabel(row) {
  const parts = [row.title, row.language, row.codec];
  if (row.kind === 'audio' && row.channels) parts.push(`${row.channels} ch`);
  return parts.filter(Boolean).join(' · ');
}
