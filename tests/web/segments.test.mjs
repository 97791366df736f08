import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutTime, parseCSV, parseSegments, toCSV, toCutList, sourcesToOpen } from '../../web/js/rules/segments.js';

const sources = [
  { id: 'a', path: '/v/trip.mp4', duration: 120 },
  { id: 'b', path: 'C:\\clips\\Été, "2024".mkv', duration: 4000 },
];
const rows = [
  { source: '/v/trip.mp4', src: 'a', in: 1.5, out: 3.25, name: 'Beach, "sunset" – été ☀' },
  { source: '/v/trip.mp4', src: 'a', in: 0, out: 61.001, name: '' },
  { source: 'C:\\clips\\Été, "2024".mkv', src: 'b', in: 3599.5, out: 3723.042, name: 'multi\nline' },
];
const want = (r) => ({ src: r.src, in: r.in, out: r.out, name: r.name });

test('CSV round trip keeps commas, quotes, line breaks and non-ASCII', () => {
  const csv = toCSV(rows);
  assert.match(csv, /^source,in,out,name\r\n\/v\/trip\.mp4,1\.5,3\.25,"Beach, ""sunset"" – été ☀"\r\n/);
  const back = parseSegments(csv, sources, null);
  assert.deepEqual(back.errors, []);
  assert.deepEqual(back.clips, rows.map(want));
});

test('cut list round trip, grouped per source', () => {
  const text = toCutList(rows);
  assert.equal(
    text,
    '# /v/trip.mp4\n00:00:01.500 00:00:03.250 Beach, "sunset" – été ☀\n00:00:00.000 00:01:01.001\n\n' +
      '# C:\\clips\\Été, "2024".mkv\n00:59:59.500 01:02:03.042 multi line\n',
  );
  const back = parseSegments(text, sources, null);
  assert.deepEqual(back.errors, []);
  assert.deepEqual(back.clips, rows.map((r) => ({ ...want(r), name: r.name.replace('\n', ' ') })));
});

test('times as seconds, MM:SS(.mmm) and HH:MM:SS(.mmm); unnamed lists go to the current source', () => {
  const text = '5 7.25 a\n01:02 01:03.5 b\n0:01:04 00:01:05.125 c\r\n';
  const { clips, errors } = parseSegments(text, sources, 'a');
  assert.deepEqual(errors, []);
  assert.deepEqual(
    clips.map((c) => [c.src, c.in, c.out, c.name]),
    [['a', 5, 7.25, 'a'], ['a', 62, 63.5, 'b'], ['a', 64, 65.125, 'c']],
  );
  const csv = parseSegments('source,in,out,name\n,1,2,x\n', sources, 'b');
  assert.deepEqual(csv.clips, [{ src: 'b', in: 1, out: 2, name: 'x' }]);
  assert.equal(cutTime(3723.0424), '01:02:03.042');
});

test('bad lines are refused by number, good ones kept', () => {
  const text = [
    'source,in,out,name',
    '/v/trip.mp4,3,2,backwards',
    '/v/trip.mp4,5,5,empty',
    '/v/trip.mp4,100,130,too long',
    '/v/trip.mp4,1,soon,unreadable',
    '/v/gone.mp4,1,2,not open',
    '/v/trip.mp4,1,2,good',
    'just one field',
    '"trip.mp4",10,11,"by name, quoted"',
  ].join('\n');
  const { clips, errors } = parseSegments(text, sources, 'a');
  assert.deepEqual(errors, [
    'line 2: In must be before Out',
    'line 3: In must be before Out',
    'line 4: 00:02:10.000 is past the end of trip.mp4',
    'line 5: unreadable time "soon"',
    'line 6: gone.mp4 is not open',
    'line 8: expected source,in,out,name',
  ]);
  assert.deepEqual(
    clips.map((c) => c.name),
    ['good', 'by name, quoted'],
  );
  const cut = parseSegments('# /v/trip.mp4\n1 2 ok\n\nnonsense\n4 3 back\n', sources, null);
  assert.deepEqual(cut.errors, ['line 4: expected "in out name"', 'line 5: In must be before Out']);
  assert.equal(parseSegments('1 2 x', sources, null).errors[0], 'line 1: no video is open');
});

test('CSV records keep their starting line across quoted line breaks', () => {
  const { records, error } = parseCSV('h\r\n"a\nb",1\nc,2\n');
  assert.equal(error, null);
  assert.deepEqual(records.map((r) => r.line), [1, 2, 4]);
  assert.equal(parseCSV('h\n"open,1\n').error, 'line 2: a quoted field is never closed');
});

test('CSV cells a spreadsheet would run as formulas are neutralised, and restored on reading', () => {
  const names = ['=HYPERLINK("http://x","y")', '+1', '-2+3', '@SUM(A1)', '\tx', "'=already", "''+two", "'plain", 'a=b'];
  const list = names.map((name, i) => ({ source: '/v/trip.mp4', src: 'a', in: i, out: i + 1, name }));
  const csv = toCSV(list);
  for (const { fields } of parseCSV(csv).records.slice(1)) assert.doesNotMatch(fields[3], /^[=+\-@\t\r]/);
  assert.match(csv, /,"'=HYPERLINK\(""http:\/\/x"",""y""\)"\r\n/);
  assert.match(csv, /,'\+1\r\n/);
  assert.match(csv, /,'plain\r\n/);
  const back = parseSegments(csv, sources, null);
  assert.deepEqual(back.errors, []);
  // Names are trimmed on reading, as for every list.
  assert.deepEqual(back.clips.map((c) => c.name), names.map((n) => n.trim()));
});

test('the videos a list names by full path that are not open yet', () => {
  const open = [{ id: 'a', path: '/v/a.mp4', duration: 10 }];
  const csv = 'source,in,out,name\n/v/a.mp4,0,1,\n/w/b.mkv,0,1,\n"/w/b.mkv",2,3,again\nrel/c.mp4,0,1,\nC:\\v\\d.mp4,0,1,\n,0,1,\n/w/short,1\n';
  assert.deepEqual(sourcesToOpen(csv, open), ['/w/b.mkv', 'C:\\v\\d.mp4'], 'relative names and short lines are not paths to open');
  const cuts = '# /v/a.mp4\n0 1\n#  /x/e.mov \n0 1 Intro\n# f.mp4\n1 2\n';
  assert.deepEqual(sourcesToOpen(cuts, open), ['/x/e.mov']);
  assert.deepEqual(sourcesToOpen('', open), []);
});
