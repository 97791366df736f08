import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  RULER, niceStep, rulerLabel, rulerTicks, clampView, minSpan, zoomView, followStart, handleAt, dragMark,
  hoverTime, forEachKeyColumn, clipAtTime, wheelIntent, viewForClip, timeToX, xToTime,
} from '../../web/js/rules/timeline.js';

const close = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg ?? ''} ${a} != ${b}`);

test('niceStep takes the first listed step not below the raw one, capped at four hours', () => {
  for (const [raw, want] of [
    [0, 0.1], [0.05, 0.1], [0.1, 0.1], [0.11, 0.2], [0.95, 1], [1, 1], [1.01, 2], [12, 15], [16, 30],
    [1000, 1800], [14400, 14400], [20000, 14400],
  ]) {
    assert.equal(niceStep(raw), want, `raw ${raw}`);
  }
});

test('rulerLabel: tenths below a 1 s step, whole seconds above, hours only when non-zero', () => {
  for (const [t, step, want] of [
    [0, 0.5, '0:00.0'],
    [5.5, 0.5, '0:05.5'],
    [0.30000000000000004, 0.1, '0:00.3'],
    [59.99999999, 0.2, '1:00.0'], // float noise rolls over instead of printing 60.0
    [65.2, 0.2, '1:05.2'],
    [3605.5, 0.5, '1:00:05.5'],
    [0, 1, '0:00'],
    [90, 1, '1:30'],
    [600, 60, '10:00'],
    [3600, 600, '1:00:00'],
    [7325, 5, '2:02:05'],
  ]) {
    assert.equal(rulerLabel(t, step), want, `${t} @ ${step}`);
  }
});

test('a 10 s view 1000 px wide: 1 s labelled steps with 0.2 s minor ticks', () => {
  const { step, minor, ticks } = rulerTicks({ start: 0, end: 10 }, 1000);
  assert.equal(step, 1);
  close(minor, 0.2);
  const majors = ticks.filter((t) => t.major);
  assert.deepEqual(majors.map((t) => t.label), ['0:00', '0:01', '0:02', '0:03', '0:04', '0:05', '0:06', '0:07', '0:08', '0:09', '0:10']);
  assert.equal(majors[1].x, 100.5);
  assert.equal(ticks.length, 51);
  assert.ok(ticks.filter((t) => !t.major).every((t) => t.label === null));
  // A view starting between ticks begins at the first tick inside it.
  const mid = rulerTicks({ start: 2.1, end: 12.1 }, 1000).ticks;
  close(mid[0].t, 2.2);
  assert.equal(mid[0].major, false);
});

test('clampView keeps the span inside the source; a span of the length or more shows all', () => {
  assert.deepEqual(clampView(-5, 5, 60), { start: 0, end: 10 });
  assert.deepEqual(clampView(55, 65, 60), { start: 50, end: 60 });
  assert.deepEqual(clampView(20, 30, 60), { start: 20, end: 30 });
  assert.deepEqual(clampView(10, 80, 60), { start: 0, end: 60 });
  assert.deepEqual(clampView(0, 60, 60), { start: 0, end: 60 });
});

test('zoom stops at ten frames, never below 0.25 s nor above the source', () => {
  close(minSpan(60, 30), 1 / 3);
  assert.equal(minSpan(60, 120), 0.25);
  assert.equal(minSpan(0.2, 30), 0.2);
  for (const [fps, want] of [[30, 1 / 3], [120, 0.25], [25, 0.4]]) {
    let v = { start: 0, end: 60 };
    for (let i = 0; i < 20; i++) v = clampView(...Object.values(zoomView(v, 0.5, 30, 60, fps)), 60);
    close(v.end - v.start, want, `fps ${fps}`);
  }
  const out = zoomView({ start: 10, end: 20 }, 100, 15, 60, 25);
  close(out.end - out.start, 60);
});

test('zooming keeps the anchor at the same place on screen', () => {
  const view = { start: 20, end: 40 };
  const anchor = 35;
  const before = timeToX(anchor, view, 800);
  for (const f of [0.5, 0.8, 1.3]) {
    const v = zoomView(view, f, anchor, 600, 25);
    close(timeToX(anchor, v, 800), before, `factor ${f}`);
    close(v.end - v.start, 20 * f);
  }
});

test('following the playhead', () => {
  const v = { start: 10, end: 20 };
  const cases = [
    // [view, t, jump, new start or null]
    [{ start: 0, end: 60 }, 59, false, null], // whole source shown: never scrolls
    [{ start: 0, end: 60 }, 70, true, null],
    [v, 30, true, 25], // outside, seek: centred
    [v, 5, true, 0],
    [v, 30, false, 29], // outside, playback: 10 % from the left
    [v, 19.9, false, 18.9], // past 98 % while playing: moves on
    [v, 19.9, true, null], // a seek inside the view leaves it alone
    [v, 19.7, false, null], // below 98 %
    [v, 20, true, null], // the right edge is inside
  ];
  for (const [view, t, jump, want] of cases) {
    const got = followStart(view, t, 60, jump);
    if (want === null) assert.equal(got, null, `t ${t} jump ${jump}`);
    else close(got, want, `t ${t} jump ${jump}`);
  }
});

test('handle hits: Out wins, 6 px either side, never in the ruler band', () => {
  const view = { start: 0, end: 10 };
  const W = 1000;
  const both = { in: 5, out: 5.05 }; // 5 px apart
  assert.equal(handleAt(502, 40, both, view, W), 'out');
  assert.equal(handleAt(500, 40, both, view, W), 'out', 'within reach of both');
  assert.equal(handleAt(498, 40, both, view, W), 'in');
  assert.equal(handleAt(494, 40, both, view, W), 'in');
  assert.equal(handleAt(493, 40, both, view, W), null);
  assert.equal(handleAt(512, 40, both, view, W), null);
  assert.equal(handleAt(500, RULER - 2 - 0.5, both, view, W), null, 'ruler band scrubs');
  assert.equal(handleAt(500, RULER - 2, both, view, W), 'out');
  assert.equal(handleAt(500, 40, { in: null, out: null }, view, W), null);
  assert.equal(handleAt(100, 40, { in: 1, out: null }, view, W), 'in');
});

test('handle drags never bring In and Out closer than one frame', () => {
  const f = 1 / 25;
  const D = 10;
  close(dragMark('in', 8, { in: 2, out: 6 }, D, 25), 6 - f);
  close(dragMark('in', -1, { in: 2, out: 6 }, D, 25), 0);
  close(dragMark('out', 1, { in: 2, out: 6 }, D, 25), 2 + f);
  close(dragMark('out', 12, { in: 2, out: 6 }, D, 25), D);
  // Scratch marks with one side unset fall back to the source's ends.
  close(dragMark('in', 11, { in: null, out: null }, D, 25), D - f);
  close(dragMark('out', 0, { in: null, out: null }, D, 25), f);
  close(dragMark('in', 3, { in: 1, out: null }, D, 25), 3);
});

test('hover times snap to 1/150 of the span, never finer than a frame', () => {
  close(hoverTime(10.03, { start: 0, end: 150 }, 25, 150), 10); // q = 1 s
  close(hoverTime(10.6, { start: 0, end: 150 }, 25, 150), 11);
  close(hoverTime(1.013, { start: 0, end: 1.5 }, 25, 150), 1); // q = 1 frame (0.04 s), not 0.01
  close(hoverTime(1.03, { start: 0, end: 1.5 }, 25, 150), 1.04);
  close(hoverTime(149.9, { start: 0, end: 150 }, 25, 149.5), 149.5, 'clamped to the length');
});

test('keyframe ticks: one per occupied pixel column, only inside the view', () => {
  const n = 100000;
  const times = Array.from({ length: n }, (_, i) => (i * 3600) / n);
  const W = 1000;
  for (const view of [{ start: 0, end: 3600 }, { start: 100, end: 160 }, { start: 1799.9, end: 1800.2 }]) {
    const cols = [];
    forEachKeyColumn(times, view, W, (x) => cols.push(x));
    const naive = new Set();
    for (const t of times) if (t >= view.start && t <= view.end) naive.add(Math.round(((t - view.start) / (view.end - view.start)) * W));
    assert.deepEqual(cols, [...naive], `view ${view.start}…${view.end}`);
  }
  let calls = 0;
  forEachKeyColumn([], { start: 0, end: 1 }, W, () => calls++);
  forEachKeyColumn([5, 6], { start: 0, end: 4 }, W, () => calls++);
  assert.equal(calls, 0);
});

test('double click picks the last clip of the current source that holds the time', () => {
  const clips = [
    { id: 'a', src: 's', in: 0, out: 5 },
    { id: 'b', src: 'other', in: 0, out: 10 },
    { id: 'c', src: 's', in: 4, out: 8 },
  ];
  assert.equal(clipAtTime(clips, 's', 4.5).id, 'c');
  assert.equal(clipAtTime(clips, 's', 5).id, 'c');
  assert.equal(clipAtTime(clips, 's', 0).id, 'a');
  assert.equal(clipAtTime(clips, 's', 8).id, 'c');
  assert.equal(clipAtTime(clips, 's', 9), null);
});

test('wheel: shift or a wider horizontal delta pans; otherwise down zooms out', () => {
  const view = { start: 0, end: 100 };
  assert.deepEqual(wheelIntent({ deltaX: 0, deltaY: 50, shiftKey: true }, view, 1000), { pan: 5 });
  assert.deepEqual(wheelIntent({ deltaX: -20, deltaY: 5, shiftKey: false }, view, 1000), { pan: -2 });
  assert.deepEqual(wheelIntent({ deltaX: 30, deltaY: 50, shiftKey: true }, view, 1000), { pan: 3 });
  const down = wheelIntent({ deltaX: 0, deltaY: 100, shiftKey: false }, view, 1000);
  close(down.zoom, Math.exp(0.15));
  assert.ok(wheelIntent({ deltaX: 0, deltaY: -100, shiftKey: false }, view, 1000).zoom < 1);
});

test('a selected clip outside the view re-centres it, widened to 1.2 × the clip when needed', () => {
  const view = { start: 0, end: 10 };
  assert.equal(viewForClip(view, { in: 2, out: 8 }), null);
  assert.deepEqual(viewForClip(view, { in: 20, out: 24 }), { start: 17, end: 27 });
  const wide = viewForClip(view, { in: 8, out: 28 });
  close(wide.start, 6);
  close(wide.end, 30);
});

test('pointer positions map back to clamped times', () => {
  const view = { start: 10, end: 20 };
  close(xToTime(500, view, 1000, 60), 15);
  close(xToTime(-50, { start: 0, end: 10 }, 1000, 60), 0);
  close(xToTime(1000, { start: 50, end: 70 }, 1000, 60), 60);
  // An empty span counts as one second rather than dividing by zero.
  close(timeToX(0.5, { start: 0, end: 0 }, 100), 50);
});

test('ruler labels keep clear of the playhead', async () => {
  const { labelX } = await import('../../web/js/rules/timeline.js');
  for (const [lx, w, px, want, why] of [
    [3.5, 25, 300.5, 3.5, 'far away'],
    [3.5, 25, 0.5, 8.5, 'playhead on its tick: just past it'],
    [103.5, 25, 95.5, 103.5, 'playhead 8 px before'],
    [103.5, 25, 104.5, 112.5, 'playhead over its first character'],
    [103.5, 25, 118.5, null, 'playhead in its middle: left out'],
    [103.5, 25, 136.5, 103.5, 'playhead 8 px after its end'],
  ]) {
    assert.equal(labelX(lx, w, px), want, why);
  }
});
