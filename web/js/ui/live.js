// Playing a source through the server's live remux (GET /api/media/{id}/live): the picture is
// copied into fragmented MP4 as it is read, so playback starts at once where a preview copy
// would first have to be encoded whole. A MediaSource takes the fragments; a seek outside what
// it holds starts a new remux there (and hangs up the old one, which ends its ffmpeg).
// The fragments carry the source's own times plus a fixed lead; timestampOffset takes the lead
// and the source's start time away, so the element's clock is the page's.

import { apiURL, keyHeaders } from '../api.js';

const AHEAD_S = 30; // buffered beyond the playhead before reading pauses
const KEEP_BEHIND_S = 20; // kept behind it when the buffer is trimmed
// A seek this far past the end of what the running remux has delivered waits for it rather
// than starting again (a play-through or a few frame steps forward).
const CATCH_UP_S = 3;

const mimeOf = (s) => `video/mp4; codecs="${s.live.codecs}"`;

// True when this source plays through the remux in this browser.
export function liveSupported(s) {
  return !!(s && s.live && globalThis.MediaSource && MediaSource.isTypeSupported(mimeOf(s)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class LivePlayer {
  // onFail(message): the remux could not be played (the caller falls back to still frames).
  constructor(video, src, onFail) {
    this.video = video;
    this.src = src;
    this.onFail = onFail;
    this.gen = 0; // the running stream's number; a newer one ends the older
    this.ctrl = null;
    this.sb = null;
    this.from = 0; // where the running stream started
    this.running = false;
    this.closed = false;
  }

  // Points the element at a new MediaSource and starts the remux at element time t.
  open(t) {
    const ms = new MediaSource();
    this.ms = ms;
    this.url = URL.createObjectURL(ms);
    ms.addEventListener(
      'sourceopen',
      () => {
        if (this.closed) return;
        try {
          this.sb = ms.addSourceBuffer(mimeOf(this.src));
          ms.duration = this.src.duration;
        } catch (e) {
          this.fail(e);
          return;
        }
        this.start(t);
      },
      { once: true },
    );
    this.video.src = this.url;
  }

  // Moves the element to t, starting a new remux there unless the data is (or is about to be) held.
  seek(t) {
    this.want = t;
    if (!this.sb) return; // the stream starts at the wanted time once the source opens
    if (!this.holds(t)) this.start(t);
    // Seeking at once: until the new data is in, the element reports that it is seeking.
    this.video.currentTime = t;
  }

  holds(t) {
    const b = this.sb.buffered;
    let reached = this.from; // how far the running stream has delivered
    for (let i = 0; i < b.length; i++) {
      if (b.start(i) <= t + 0.001 && t < b.end(i)) return true;
      if (b.start(i) <= this.from + 0.001 && this.from < b.end(i)) reached = b.end(i);
    }
    // The running stream started before t and will reach it shortly.
    return this.running && t >= this.from - 0.001 && t < reached + CATCH_UP_S;
  }

  close() {
    this.closed = true;
    this.gen++;
    this.ctrl?.abort();
    if (this.url) URL.revokeObjectURL(this.url);
  }

  fail(e) {
    if (this.closed) return;
    this.close();
    this.onFail(e && e.message ? e.message : String(e));
  }

  async start(t) {
    const gen = ++this.gen;
    this.ctrl?.abort();
    const ctrl = new AbortController();
    this.ctrl = ctrl;
    this.want = t;
    this.from = t;
    this.running = true;
    const sb = this.sb;
    const live = this.src.live;
    try {
      await this.idle();
      if (gen !== this.gen) return;
      // The old stream may have stopped inside a fragment: the parser starts afresh.
      if (this.ms.readyState === 'open') sb.abort();
      sb.timestampOffset = -(live.clockAhead + (Number(this.src.startTime) || 0));
      const res = await fetch(apiURL(`/api/media/${encodeURIComponent(this.src.id)}/live?from=${t.toFixed(6)}`), {
        headers: keyHeaders(),
        signal: ctrl.signal,
      });
      if (!res.ok) throw new Error((await res.text()).trim() || `HTTP ${res.status}`);
      const reader = res.body.getReader();
      let first = true;
      for (;;) {
        const { done, value } = await reader.read();
        if (gen !== this.gen) return reader.cancel().catch(() => {});
        if (done) break;
        await this.append(value);
        if (gen !== this.gen) return reader.cancel().catch(() => {});
        if (first && this.video.readyState >= 1) {
          first = false;
          if (Math.abs(this.video.currentTime - this.want) > 1e-4) this.video.currentTime = this.want;
        }
        await this.room(gen);
      }
      this.running = false;
      // The source's end is in: the element may end there.
      await this.idle();
      if (gen === this.gen && this.ms.readyState === 'open') this.ms.endOfStream();
    } catch (e) {
      if (gen !== this.gen || e.name === 'AbortError') return;
      this.fail(e);
    }
  }

  // Resolves when the buffer takes appends again.
  idle() {
    const sb = this.sb;
    if (!sb.updating) return Promise.resolve();
    return new Promise((r) => sb.addEventListener('updateend', r, { once: true }));
  }

  async append(bytes) {
    for (let tries = 0; ; tries++) {
      await this.idle();
      try {
        this.sb.appendBuffer(bytes);
        await this.idle();
        return;
      } catch (e) {
        // Full: what lies behind the playhead goes, then once more.
        if (e.name !== 'QuotaExceededError' || tries > 0) throw e;
        await this.trim(0);
      }
    }
  }

  async trim(keep = KEEP_BEHIND_S) {
    const end = this.video.currentTime - keep;
    if (end <= 0) return;
    await this.idle();
    this.sb.remove(0, end);
    await this.idle();
  }

  // Waits while enough lies ahead of the playhead; trims what is far behind it.
  async room(gen) {
    for (;;) {
      if (gen !== this.gen) return;
      const b = this.sb.buffered;
      const t = this.video.currentTime;
      let ahead = 0; // of the held stretch the playhead is in (ranges further on do not count)
      for (let i = 0; i < b.length; i++) if (b.start(i) <= t + 0.001 && t < b.end(i)) ahead = b.end(i) - t;
      if (b.length && b.start(0) < t - 2 * KEEP_BEHIND_S) await this.trim();
      if (ahead < AHEAD_S) return;
      await sleep(250);
    }
  }
}
