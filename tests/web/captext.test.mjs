import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activeCues, parseCaption, captionBox } from '../../web/js/rules/captext.js';

test('activeCues: start <= t < end with 1 ms of lead, in cue order', () => {
  const cues = [
    { start: 1, end: 3, text: 'a' },
    { start: 2, end: 4, text: 'b' },
    { start: 4, end: 5, text: 'c' },
  ];
  const at = (t) => activeCues(cues, t).map((c) => c.text).join('');
  assert.equal(at(0.5), '');
  assert.equal(at(0.9995), 'a');
  assert.equal(at(2.5), 'ab');
  assert.equal(at(3.9995), 'c'); // the next cue takes over a frame boundary early, not late
  assert.equal(at(5), '');
  assert.deepEqual(activeCues(undefined, 1), []);
});

test('parseCaption keeps only i, b and u, nested, and drops override blocks', () => {
  for (const [text, want] of [
    ['plain', ['plain']],
    ['{\\an8}Top', ['Top']],
    ['{\\fs20\\c&H00FF00&}big {not an override}', ['big {not an override}']],
    ['<i>it</i> and <B>bold</B>', [{ tag: 'i', children: ['it'] }, ' and ', { tag: 'b', children: ['bold'] }]],
    ['<i>a<b>b</i>c</b>d', [{ tag: 'i', children: ['a', { tag: 'b', children: ['b'] }, 'c'] }, 'd']],
    ['<font color="red">red</font> text', ['red', ' text']],
    ['</i></b>extra closers', ['extra closers']],
    ['<u>open to the end', [{ tag: 'u', children: ['open to the end'] }]],
    ['a < b and c > d', ['a < b and c > d']],
    ['<i class="x">attrs go</I>', [{ tag: 'i', children: ['attrs go'] }]],
    ['<br>x<br/>', ['x']],
    ['x <3', ['x <3']],
    ['line one\nline two', ['line one\nline two']],
    ['<script>alert(1)</script>', ['alert(1)']],
    ['<img src=x onerror=alert(1)>', []],
  ]) {
    assert.deepEqual(parseCaption(text), want, text);
  }
});

test('captionBox places the overlay where the export burns captions', () => {
  // 16:9 picture letterboxed in a wider 1000×400 screen: picture 711.1×400.
  const b = captionBox(1000, 400, 1920, 1080, 'medium');
  const pw = 400 * (16 / 9);
  const u = 400 / 288;
  assert.ok(Math.abs(b.u - u) < 1e-9);
  assert.ok(Math.abs(b.left - ((1000 - pw) / 2 + 10 * u)) < 1e-9);
  assert.ok(Math.abs(b.width - (pw - 20 * u)) < 1e-9);
  assert.ok(b.width < 1000 && b.left > 0);
  assert.ok(Math.abs(b.left + b.width / 2 - 500) < 1e-9, 'centred over the picture');
  assert.ok(Math.abs(b.bottom - 10 * u) < 1e-9);
  assert.ok(Math.abs(b.lineHeight - 16 * u) < 1e-9);
  assert.ok(Math.abs(b.fontSize - (16 * u) / 1.117) < 1e-9);

  // A taller screen: bars above and below, the box sits above the lower bar.
  const t = captionBox(400, 1000, 1920, 1080, 'large');
  const ph = 400 / (16 / 9);
  assert.ok(Math.abs(t.bottom - ((1000 - ph) / 2 + 10 * (ph / 288))) < 1e-9);
  assert.ok(Math.abs(t.lineHeight - 21 * (ph / 288)) < 1e-9);

  // Without a picture size the whole screen counts; unknown sizes are medium.
  const w = captionBox(576, 288, 0, 0, 'huge');
  assert.equal(w.u, 1);
  assert.equal(w.lineHeight, 16);
  assert.equal(w.left, 10);
  assert.equal(w.width, 556);
  assert.equal(captionBox(10, 10, 1, 1, 'small').width, 10 - 20 * (10 / 288));
  assert.equal(captionBox(0, 0, 1920, 1080, 'small').width, 0);
});
