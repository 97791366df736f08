// The export settings' defaults, the source palette and a source's frame grid.

export const DEFAULTS = Object.freeze({
  mode: 'copy',
  join: true,
  output: '',
  allAudio: true,
  noAudio: false,
  audioOnly: false,
  vcodec: 'libx264',
  quality: 20,
  speed: 'balanced',
  height: 0,
  fps: '',
  acodec: 'aac',
  abitrate: 192,
  gifHeight: 480,
  gifFps: '15',
  gifDither: 'sierra2_4a',
  gifLoop: true,
  burnCaptions: true,
  chapters: true,
  audioGain: 0,
  loudness: '',
  splitBy: '',
  splitMinutes: 10,
  splitMB: 1000,
  captionSize: 'medium',
  captionStyle: 'outline',
  lastDir: '',
  volume: 1,
  muted: false,
});

export const PALETTE = Object.freeze([
  '#4c8dff', '#3ccf91', '#ff8a4c', '#c77dff', '#ffd23f', '#ff5d8f', '#2ec4d6', '#a3d14b',
]);

export function fpsOf(src) {
  const f = src && src.video && src.video.fps;
  return f > 0 ? f : 30;
}

// The start of the frame that holds t.
export function floorToFrame(t, src) {
  const fps = fpsOf(src);
  return Math.floor(t * fps + 0.001) / fps;
}
