// Timeline files (FCPXML, xmeml, MLT, EDL, OTIO): the names they are saved under and the
// placing of an imported timeline's clips on the open sources. Pure: node tests load this module.

import { joinPath, splitPath, stripExt } from './paths.js';
import { cutTime, sourceFinder } from './segments.js';

export const TIMELINE_EXTS = { fcpxml: '.fcpxml', xmeml: '.xml', mlt: '.mlt', edl: '.edl', otio: '.otio' };

export const TIMELINE_HINTS = {
  fcpxml: 'Final Cut Pro refuses versions newer than itself: pick the version your editor reads.',
  xmeml: 'Premiere Pro and DaVinci Resolve read this as an XML sequence.',
  mlt: 'Opens in editors built on MLT and renders with melt.',
  edl: 'One frame rate for the whole list; sources are named by file.',
  otio: 'Reads in editors and tools with OpenTimelineIO support.',
};

// Where the Save dialog starts: beside the first clip's video, named after it.
export function suggestedTimelinePath(sources, clips, format, last = '') {
  const ext = TIMELINE_EXTS[format] ?? '';
  if (last) return joinPath(splitPath(last)[0], stripExt(splitPath(last)[1]) + ext);
  const first = sources.find((s) => s.id === clips[0]?.src) ?? sources[0];
  if (!first) return '';
  const [dir, name] = splitPath(first.path);
  return joinPath(dir, stripExt(name) + '_timeline' + ext);
}

/**
 * The server's import reply ({clips: [{path, in, out, name?}], problems}) as clips of the open
 * `sources` ({id, path, duration}), matched by path, then by file name. Returns {clips, errors}:
 * the server's problems first, then one error per clip that could not be placed, by number.
 */
export function placeImported(reply, sources) {
  const find = sourceFinder(sources);
  const clips = [];
  const errors = [...(reply?.problems ?? [])];
  (reply?.clips ?? []).forEach((c, i) => {
    const label = `clip ${i + 1}${c.name ? ` (${c.name})` : ''}`;
    const src = find(c.path);
    if (!src) {
      errors.push(`${label}: ${splitPath(c.path)[1]} is not open`);
      return;
    }
    // Past the end by less than a frame's rounding is the last frame, not an error.
    if (Number.isFinite(src.duration) && c.in >= src.duration) {
      errors.push(`${label}: ${cutTime(c.in)} is past the end of ${splitPath(src.path)[1]}`);
      return;
    }
    const out = Number.isFinite(src.duration) ? Math.min(c.out, src.duration) : c.out;
    if (!(c.in < out)) {
      errors.push(`${label}: In must be before Out`);
      return;
    }
    clips.push({ src: src.id, in: c.in, out, ...(c.name ? { name: c.name } : {}) });
  });
  return { clips, errors };
}
