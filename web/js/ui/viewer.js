// The viewer: which picture the screen shows (the file itself, a preview copy, or still
// frames), the playhead, playback, sound, the time display and the caption preview.

import { api, apiURL } from '../api.js';
import { ensureKeyframes } from '../keyframes.js';
import { activeCues, captionBox, parseCaption } from '../rules/captext.js';
import { keyJump, onKeyframe } from '../rules/kf.js';
import { clamp } from '../rules/math.js';
import { fpsOf } from '../rules/settings.js';
import { shownTurn, turnTransform } from '../rules/turn.js';
import { RATES, REVERSE_TICK_MS, fmtRate, nextForwardRate, nextReverseRate, reverseStep } from '../rules/shuttle.js';
import {
  S, activeRange, changed, cur, fmtT, frameAt, frameBefore, frameFloor, frameNo, framesOf, renderAll, requestDraw,
  saveSoon, selClip, srcById, thumbURL,
} from '../store.js';
import { insideFrame } from '../rules/frames.js';
import { followPlayhead } from '../zoom.js';
import { E, h, setIcon, setText, show, toast } from './dom.js';
import { ensureLanes } from './lanes.js';
import { LivePlayer, liveSupported } from './live.js';

let pendingSeek = null; // applied once the element has its metadata
let loadedFor = null; // "<source id>:<mode>" of what the element holds
let stillWant = null; // address of the still frame last asked for
let stillTimer = 0;
let capShown = null; // active cue texts joined by NUL
let live = null; // the LivePlayer feeding the element in mode "live"

const STILL_CALM_MS = 60;

// A source the browser plays only through the live remux starts there; any other, as it is.
export const playMode = (src) => (src && S.play[src.id]) || (liveSupported(src) ? 'live' : 'direct');

export function isVideoMode() {
  const s = cur();
  return !!s && playMode(s) !== 'still';
}

const mediaURL = (s, mode) => apiURL('/api/media/' + encodeURIComponent(s.id) + (mode === 'proxy' ? '?proxy=1' : ''));

function releaseVideo() {
  const v = E.video;
  // Hanging up ends the server's remux.
  live?.close();
  live = null;
  if (v.hasAttribute('src')) {
    v.removeAttribute('src');
    v.load();
  }
}

export function loadSource(id, { start = 0 } = {}) {
  const s = srcById(id);
  // A missing file has nothing to show until it is located.
  if (!s || s.missing) return;
  stopReverse();
  S.cur = id;
  S.playSelEnd = null;
  S.preview = false;
  const sc = selClip();
  if (sc && sc.src !== id) S.sel = null;
  S.time = clamp(start, 0, s.duration);
  S.view = { start: 0, end: s.duration };
  ensureKeyframes(id);
  ensureLanes(id);
  attachMedia();
  changed();
}

export function attachMedia() {
  const s = cur();
  if (!s) return;
  const v = E.video;
  v.pause();
  const mode = playMode(s);
  const key = s.id + ':' + mode;
  if (mode === 'still') {
    releaseVideo();
    if (loadedFor !== key) E.still.removeAttribute('src');
    loadedFor = key;
    updateStill(true);
  } else if (loadedFor !== key) {
    loadedFor = key;
    if (mode === 'live') {
      releaseVideo();
      pendingSeek = null;
      live = new LivePlayer(v, s, (why) => {
        console.warn('live remux failed:', why);
        if (cur() === s && playMode(s) === 'live') unplayable();
      });
      live.open(videoTime(s, S.time));
    } else {
      live?.close();
      live = null;
      pendingSeek = S.time;
      v.src = mediaURL(s, mode);
    }
  } else {
    seekVideo(S.time);
  }
  renderScreen();
}

export function unloadViewer() {
  E.video.pause();
  releaseVideo();
  loadedFor = null;
  pendingSeek = null;
  clearTimeout(stillTimer);
  stillWant = null;
  E.still.removeAttribute('src');
  S.time = 0;
  S.view = { start: 0, end: 1 };
  renderAll();
}

// The browser cannot show this source's picture: still frames, and a preview copy once.
function unplayable() {
  const s = cur();
  if (!s) return;
  const old = playMode(s);
  S.play[s.id] = 'still';
  releaseVideo();
  loadedFor = s.id + ':still';
  pendingSeek = null;
  if (old === 'direct' || old === 'live') startProxy(s.id);
  else if (old === 'proxy') toast('The preview copy could not be played either — showing still frames.', 'error');
  updateStill(true);
  renderScreen();
}

async function startProxy(id) {
  try {
    const r = await api('/api/proxy', { id });
    if (r && r.ready) {
      proxyReady(id);
    } else if (r && r.jobId && !S.proxyJob[id] && !S.jobs[r.jobId]) {
      // The job's own events replace this record; one that already arrived wins.
      S.proxyJob[id] = { id: r.jobId, kind: 'proxy', sourceId: id, state: 'running', progress: 0 };
    }
  } catch (e) {
    toast('Could not create a preview: ' + e.message, 'error');
  }
  renderScreen();
}

export function proxyReady(id) {
  S.play[id] = 'proxy';
  delete S.proxyJob[id];
  if (S.cur === id) {
    loadedFor = null;
    attachMedia();
  }
  renderScreen();
}

function updateStill(now) {
  const s = cur();
  if (!s || playMode(s) !== 'still' || !s.video) return;
  clearTimeout(stillTimer);
  const url = thumbURL(s.id, S.time, Math.min(720, s.video.displayHeight || 720));
  if (url === stillWant) return;
  stillWant = url;
  const fetchIt = () => {
    const img = new Image();
    img.onload = () => {
      if (stillWant === url) E.still.src = url;
    };
    img.src = url;
  };
  if (now) fetchIt();
  else stillTimer = setTimeout(fetchIt, STILL_CALM_MS);
}

// ---- positioning ----------------------------------------------------------------------

// The page counts time from the source's start, as the server does. The browser plays a file
// on the file's own clock, which runs ahead by a positive start time (a negative one it
// moves to 0); a preview copy starts at 0.
const clockShift = (s) => (playMode(s) === 'direct' ? Math.max(0, Number(s.startTime) || 0) : 0);

// The element's time for page time t: inside the frame shown at t, clear of its edges.
function videoTime(s, t) {
  const v = E.video;
  const at = insideFrame(framesOf(s), t) + clockShift(s);
  return Number.isFinite(v.duration) ? Math.min(at, v.duration) : at;
}

// The page time of the element's current position.
export const pageTime = (s) => Math.max(0, E.video.currentTime - clockShift(s));

function seekVideo(t) {
  if (!isVideoMode()) return;
  const v = E.video;
  if (live) live.seek(videoTime(cur(), t));
  else if (v.readyState >= 1) v.currentTime = videoTime(cur(), t);
  else pendingSeek = t;
}

export function seek(t, quantize = true) {
  const s = cur();
  if (!s) return;
  t = clamp(Number(t) || 0, 0, s.duration);
  if (quantize) t = frameFloor(t, s);
  S.time = t;
  seekVideo(t);
  updateStill(false);
  followPlayhead(true);
  renderTime();
  requestDraw();
}

export function syncTime() {
  const v = E.video;
  if (!isVideoMode() || v.readyState < 1 || v.seeking) return;
  // A paused element stands inside a frame, which the page's time already names when it was
  // the page that put it there (the end of the source included); else the frame's start.
  const s = cur();
  const t = pageTime(s);
  if (!v.paused) S.time = t;
  else if (frameNo(t, s) !== frameNo(S.time, s)) S.time = frameFloor(t, s);
}

export function seekBy(d) {
  if (!cur()) return;
  syncTime();
  seek(S.time + d);
}

export function stepFrames(n) {
  const s = cur();
  if (!s) return;
  stopReverse();
  E.video.pause();
  syncTime();
  const last = Math.max(0, framesOf(s).n - 1);
  seek(frameAt(clamp(frameNo(S.time, s) + n, 0, last), s), false);
}

export function gotoKey(dir) {
  const s = cur();
  if (!s) return;
  const k = S.kf[s.id];
  if (!k || k.status !== 'done') {
    toast(
      k && k.status === 'error'
        ? 'Keyframe positions are not available for this video.'
        : 'Still reading keyframe positions…',
    );
    return;
  }
  syncTime();
  const t = keyJump(k.times, S.time, fpsOf(s), dir);
  if (t != null) seek(t, false);
}

export function gotoMark(which) {
  const s = cur();
  if (!s) return;
  const r = activeRange();
  if (which === 'in') {
    if (r.in != null) seek(r.in, false);
  } else if (r.out != null) {
    // The last frame the range keeps: the one before Out.
    seek(Math.max(r.in ?? 0, frameBefore(r.out, s)), false);
  }
}

// ---- playback and sound ----------------------------------------------------------------

function startPlayback() {
  // A start refused by the browser (autoplay rules) is not worth a message.
  E.video.play().catch(() => {});
}

export function togglePlay() {
  if (S.reverse) {
    stopReverse();
    return;
  }
  if (!isVideoMode()) return;
  const v = E.video;
  if (v.paused) {
    S.playSelEnd = null;
    if (S.time >= cur().duration - 0.05) seek(0);
    startPlayback();
  } else {
    v.pause();
  }
}

// ---- speed and shuttle -----------------------------------------------------------------------

export function setRate(r) {
  const v = E.video;
  S.rate = r;
  // The default rate survives a new address; the current one is reset by every load.
  v.defaultPlaybackRate = r;
  v.playbackRate = r;
  renderRate();
}

// L: play, and each further press while playing doubles the speed.
export function playFaster() {
  if (!isVideoMode()) return;
  stopReverse();
  const v = E.video;
  const playing = !v.paused;
  setRate(nextForwardRate(playing, S.rate));
  if (playing) return;
  S.playSelEnd = null;
  if (S.time >= cur().duration - 0.05) seek(0);
  startPlayback();
}

export function pause() {
  stopReverse();
  E.video.pause();
}

// J: play backwards, each further press faster. The element is paused and the playhead moved
// back by the time passed at that speed; a tick that finds the last move still seeking waits,
// so a slow decoder shows fewer pictures but the playhead keeps the right pace.
let reverseTimer = 0;
let reverseFrom = 0;

export function playReverse() {
  if (!cur()) return;
  E.video.pause();
  syncTime();
  S.reverse = nextReverseRate(S.reverse);
  renderRate();
  renderPlay();
  if (reverseTimer) return;
  reverseFrom = performance.now();
  reverseTimer = setInterval(reverseTick, REVERSE_TICK_MS);
}

function reverseTick() {
  if (!cur()) {
    stopReverse();
    return;
  }
  if (E.video.seeking) return;
  const now = performance.now();
  const t = reverseStep(S.time, S.reverse, now - reverseFrom);
  reverseFrom = now;
  if (t == null) {
    stopReverse();
    seek(0);
    return;
  }
  seek(t, false);
}

export function stopReverse() {
  if (!reverseTimer && !S.reverse) return;
  clearInterval(reverseTimer);
  reverseTimer = 0;
  S.reverse = 0;
  renderRate();
  renderPlay();
}

export function renderRate() {
  const r = S.reverse ? -S.reverse : S.rate;
  setText(E.btnSpeed, fmtRate(r));
  E.btnSpeed.classList.toggle('on', r !== 1);
  setText(E.speedBadge, fmtRate(r));
  show(E.speedBadge, r !== 1 && !!cur());
}

export function playSelection() {
  if (!isVideoMode()) return;
  const s = cur();
  const r = activeRange();
  const a = r.in ?? 0;
  const b = r.out ?? s.duration;
  if (!(b > a)) return;
  seek(a, false);
  S.playSelEnd = b;
  startPlayback();
}

export function toggleMute() {
  const v = E.video;
  v.muted = !v.muted;
  S.settings.muted = v.muted;
  renderMute();
  saveSoon();
}

function onVolume() {
  const v = E.video;
  v.volume = Number(E.volume.value);
  v.muted = false;
  S.settings.volume = v.volume;
  S.settings.muted = false;
  renderMute();
  saveSoon();
}

// Start-up: the player takes the saved volume and mute settings.
export function applyPlayerSettings() {
  const v = E.video;
  const vol = Number(S.settings.volume);
  v.volume = clamp(Number.isNaN(vol) ? 0 : vol, 0, 1);
  v.muted = !!S.settings.muted;
  E.volume.value = String(v.volume);
  renderMute();
}

// ---- rendering ----------------------------------------------------------------------------

export function renderTime() {
  renderCaptions();
  const s = cur();
  setText(E.tcCur, fmtT(s ? S.time : 0));
  setText(E.tcDur, fmtT(s ? s.duration : 0));
  let frame = '';
  if (s && s.video) {
    frame = 'frame ' + frameNo(S.time, s);
    const k = S.kf[s.id];
    if (k && k.status === 'done' && onKeyframe(k.times, frameAt(frameNo(S.time, s), s), fpsOf(s))) frame += ' · keyframe';
  }
  setText(E.tcFrame, frame);
}

export function renderPlay() {
  setIcon(E.btnPlay.querySelector('svg'), E.video.paused && !S.reverse ? 'play' : 'pause');
}

export function renderMute() {
  setIcon(E.btnMute.querySelector('svg'), E.video.muted ? 'mute' : 'vol');
}

// The picture shown as the source's turn asks; the element is turned, so its own fit applies first.
function turnScreen(s) {
  const deg = shownTurn(S, s);
  const box = E.screen.getBoundingClientRect();
  const v = s?.video;
  const t = turnTransform(deg, box.width, box.height, v?.displayWidth, v?.displayHeight);
  E.video.style.transform = t;
  E.still.style.transform = t;
}

export function renderScreen() {
  const s = cur();
  const mode = playMode(s);
  show(E.noSource, !s);
  show(E.video, !!s && mode !== 'still');
  show(E.still, !!s && mode === 'still');
  let msg = '';
  let centred = false;
  if (s && !s.video) {
    msg = '♪  Audio only';
    centred = true;
  } else if (s && mode === 'still') {
    const job = S.proxyJob[s.id];
    msg = job
      ? "This format can't be played by the browser directly.\nCreating a preview copy… " +
        Math.round((job.progress || 0) * 100) +
        '%  (you can already scrub and cut)'
      : 'Preview not available — showing still frames.';
  }
  turnScreen(s);
  setText(E.screenMsg, msg);
  E.screenMsg.classList.toggle('center', centred);
  show(E.screenMsg, !!msg);
  layoutCaptions();
}

// Cue text as page content: text nodes and nested i/b/u elements only.
export function captionNodes(text) {
  const build = (nodes) =>
    nodes.map((n) => (typeof n === 'string' ? document.createTextNode(n) : h(n.tag, null, build(n.children))));
  return build(parseCaption(text));
}

function renderCaptions() {
  const s = cur();
  const file = s && S.captions[s.id];
  const cues = file ? activeCues(file.cues, S.time) : [];
  const key = cues.map((c) => c.text).join('\0');
  if (key === capShown) return;
  capShown = key;
  E.captions.replaceChildren(...cues.map((c) => h('div', { class: 'cap' }, h('span', null, captionNodes(c.text)))));
  show(E.captions, cues.length > 0);
}

export function layoutCaptions() {
  const scr = E.screen;
  const s = cur();
  const v = s && s.video;
  const b = captionBox(scr.clientWidth, scr.clientHeight, v?.displayWidth, v?.displayHeight, S.settings.captionSize);
  const st = E.captions.style;
  st.left = b.left + 'px';
  st.width = b.width + 'px';
  st.bottom = b.bottom + 'px';
  st.fontSize = b.fontSize + 'px';
  st.lineHeight = b.lineHeight + 'px';
  st.setProperty('--u', b.u + 'px');
  E.captions.classList.toggle('box', S.settings.captionStyle === 'box');
}

function bindSpeedMenu() {
  const menu = E.speedMenu;
  menu.replaceChildren(...RATES.map((r) => h('button', { class: 'speed-item', 'data-rate': String(r) }, fmtRate(r))));
  menu.addEventListener('beforetoggle', (e) => {
    if (e.newState !== 'open') return;
    for (const b of menu.children) b.classList.toggle('on', Number(b.dataset.rate) === S.rate);
    // Opens above the button, its right edge on the button's.
    const r = E.btnSpeed.getBoundingClientRect();
    menu.style.right = `${document.documentElement.clientWidth - r.right}px`;
    menu.style.bottom = `${window.innerHeight - r.top + 4}px`;
  });
  menu.addEventListener('click', (e) => {
    const b = e.target.closest('[data-rate]');
    if (!b) return;
    setRate(Number(b.dataset.rate));
    menu.hidePopover();
  });
}

// ---- binding ------------------------------------------------------------------------------

export function bindViewer() {
  const v = E.video;
  v.addEventListener('loadedmetadata', () => {
    const s = cur();
    if (!s || !loadedFor || !loadedFor.startsWith(s.id + ':') || playMode(s) === 'still') return;
    if (s.video && v.videoWidth === 0) {
      unplayable();
      return;
    }
    if (pendingSeek != null) {
      v.currentTime = videoTime(s, pendingSeek);
      pendingSeek = null;
    }
    renderScreen();
  });
  v.addEventListener('error', () => {
    if (v.hasAttribute('src')) unplayable();
  });
  for (const ev of ['play', 'pause', 'ended']) v.addEventListener(ev, renderPlay);
  // Any forward start (the play button, Space, P) ends a backwards run.
  v.addEventListener('play', stopReverse);
  v.addEventListener('seeked', requestDraw);
  E.volume.addEventListener('input', onVolume);
  bindSpeedMenu();
  new ResizeObserver(() => {
    turnScreen(cur());
    layoutCaptions();
  }).observe(E.screen);
}
