// The program under test for the suites that run on both platforms: the Linux binary
// (TRIMORA_BIN), or trimora.exe under Wine (TRIMORA_EXE, with ffmpeg.exe and ffprobe.exe in
// its folder; WINEPREFIX is the private prefix scripts/wine-e2e made). Paths go to the
// program in its own form (Z:\… under Wine) and come back to ours for checking.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { watchAddress } from '../e2e/address.mjs';

export const EXE = process.env.TRIMORA_EXE || '';
export const onWindows = EXE !== '';
const WINE = process.env.WINE || 'wine';

if (!onWindows && !process.env.TRIMORA_BIN) throw new Error('set TRIMORA_BIN (Linux) or TRIMORA_EXE (Wine)');

// Wine maps the whole Unix tree to drive Z:.
export function programPath(p) {
  return onWindows ? 'Z:' + path.resolve(p).replaceAll('/', '\\') : path.resolve(p);
}
export function localPath(p) {
  if (!onWindows) return p;
  const m = /^[zZ]:(.*)$/.exec(p);
  if (!m) throw new Error('not on drive Z: ' + p);
  return m[1].replaceAll('\\', '/') || '/';
}
export const sep = onWindows ? '\\' : '/';

// The folder whose name appears in every tool process the program starts, so a look at
// /proc finds them (Wine shows a Windows program's own path as its command line).
let toolDir = null;
export function toolFolder() {
  if (toolDir) return toolDir;
  if (onWindows) {
    toolDir = path.dirname(path.resolve(EXE));
  } else {
    toolDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-cross-tools-'));
    for (const t of ['ffmpeg', 'ffprobe']) {
      const found = spawnSync('sh', ['-c', `command -v ${t}`], { encoding: 'utf8' }).stdout.trim();
      if (!found) throw new Error(t + ' is not on PATH');
      fs.symlinkSync(found, path.join(toolDir, t));
    }
  }
  return toolDir;
}

// Live tool processes of this run: ffmpeg/ffprobe started from the tool folder (under Wine
// perhaps behind its loader), not the program that names them in its own arguments.
export function toolProcesses() {
  const marker = path.basename(toolFolder());
  const tool = /^ff(mpeg|probe)(\.exe)?$/i;
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let args;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const base = (a) => a.split(/[\\/]/).pop();
    const i = args.findIndex((a) => !base(a).startsWith('wine'));
    if (i >= 0 && tool.test(base(args[i])) && args[i].includes(marker)) found.push({ pid: Number(pid), cmd: args.join(' ') });
  }
  return found;
}

// Waits for cond() to hold, checking every 100 ms up to `ms`.
export async function until(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Starts the program with --no-browser on a free port. Options: home (reuse a Linux home
 * across restarts), args. Resolves once it printed its address.
 */
export async function startProgram({ home, args = [] } = {}) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.TRIMORA_WEB_ROOT;
  let cmd;
  let argv;
  if (onWindows) {
    Object.assign(env, { WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' });
    if (!env.WINEPREFIX) throw new Error('WINEPREFIX is not set');
    cmd = WINE;
    argv = [EXE, '--no-browser', '--keep-alive', ...args];
  } else {
    home ??= fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-cross-home-'));
    Object.assign(env, { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') });
    const tools = toolFolder();
    cmd = process.env.TRIMORA_BIN;
    argv = ['--no-browser', '--keep-alive', '--ffmpeg', path.join(tools, 'ffmpeg'), '--ffprobe', path.join(tools, 'ffprobe'), ...args];
  }
  const proc = spawn(cmd, argv, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) =>
    proc.on('exit', (code, signal) => {
      // Wine's own service processes, started by this one, inherit its pipes and outlive
      // it: the pipes are let go here or the test file would never end.
      setTimeout(() => {
        proc.stdout.destroy();
        proc.stderr.destroy();
        proc.stdin.destroy();
      }, 200);
      resolve({ code, signal });
    }),
  );
  // A new Wine prefix takes a while to wake up on a busy machine.
  const printed = watchAddress(proc, exited, 120000, () => stderr);
  const url = await printed.url;
  const u = new URL(url);
  // The token exchange sets the access cookie and hands out the API key in its redirect
  // ("/#k=KEY"), as the page gets them.
  const exchange = await fetch(url, { redirect: 'manual' });
  const key = /#k=([0-9a-f]+)$/.exec(exchange.headers.get('location') || '')?.[1];
  if (!key) throw new Error('token exchange gave no key: ' + exchange.status);
  const cookie = (exchange.headers.get('set-cookie') || '').split(';')[0];
  const auth = { Cookie: cookie, 'X-Trimora-Key': key };
  const request = async (method, target, body, headers = {}) => {
    const send = () => fetch(u.origin + target, {
      method,
      headers: { ...auth, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      redirect: 'manual',
    });
    let res;
    try {
      res = await send();
    } catch (e) {
      // The server closes a keep-alive connection idle for 5 s; a busy client can still pick it
      // for the next request, which the server then never read. Sent again, once, on a new one.
      if (!['UND_ERR_SOCKET', 'ECONNRESET'].includes(e?.cause?.code)) throw e;
      res = await send();
    }
    const bytes = Buffer.from(await res.arrayBuffer());
    let json = null;
    try {
      json = JSON.parse(bytes.toString('utf8'));
    } catch {}
    return { status: res.status, headers: res.headers, bytes, text: bytes.toString('utf8'), json };
  };
  return {
    url,
    origin: u.origin,
    home,
    proc,
    exited,
    stdout: () => printed.text,
    stderr: () => stderr.replaceAll('\r', ''),
    get: (target, headers) => request('GET', target, undefined, headers),
    post: (target, body) => request('POST', target, body ?? {}),
    request,
    events: () => openEvents(u.origin, auth),
    // The console interrupt (Wine turns SIGINT into a Ctrl-C event).
    interrupt: () => proc.kill('SIGINT'),
    async stop() {
      // Under Wine a SIGINT that lands while the program forks a child (encoder detection
      // starts several as the program starts) wedges Wine itself, so the interrupt waits for
      // detection to end; only the quit-at-start check interrupts earlier on purpose.
      if (onWindows && proc.exitCode == null && proc.signalCode == null) {
        await until(async () => (await request('GET', '/api/info').catch(() => null))?.json?.codecsReady ?? true,
          60000, 'encoder detection').catch(() => {});
      }
      if (proc.exitCode == null && proc.signalCode == null) proc.kill('SIGINT');
      const killer = setTimeout(() => proc.kill('SIGKILL'), 20000);
      const r = await exited;
      clearTimeout(killer);
      return r;
    },
  };
}

// The event stream as job records: next(jobId) gives the next record of that job.
async function openEvents(origin, auth) {
  const ctrl = new AbortController();
  const res = await fetch(origin + '/api/events', { headers: auth, signal: ctrl.signal });
  if (res.status !== 200) throw new Error('events: ' + res.status);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  const queue = [];
  let wake = null;
  (async () => {
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        buf += decoder.decode(value, { stream: true });
        let at;
        while ((at = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, at);
          buf = buf.slice(at + 2);
          const data = /^data: (.*)$/m.exec(block);
          if (block.startsWith('event: job\n') && data) queue.push(JSON.parse(data[1]));
          wake?.();
        }
      }
    } catch {}
    queue.push(null);
    wake?.();
  })();
  const next = async (jobId, ms = 300000) => {
    const end = Date.now() + ms;
    for (;;) {
      while (queue.length) {
        const j = queue.shift();
        if (j === null) throw new Error('event stream ended');
        if (j.id === jobId) return j;
      }
      const left = end - Date.now();
      if (left <= 0) throw new Error('no event for job ' + jobId);
      await new Promise((r) => {
        wake = r;
        setTimeout(r, Math.min(left, 1000));
      });
    }
  };
  return {
    next,
    // Follows a job to its end (or, with `until`, to the first record for which it holds).
    async follow(jobId, { until: stop, ms = 300000 } = {}) {
      const seen = [];
      for (;;) {
        const j = await next(jobId, ms);
        seen.push(j);
        if (j.state !== 'running' || (stop && stop(j))) return { last: j, seen };
      }
    },
    close: () => ctrl.abort(),
  };
}

// ffprobe's view of an output (the Linux ffprobe reads what either program wrote).
export function ffprobe(file, extra = []) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', ...extra, file], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error('ffprobe ' + file + ': ' + r.stderr);
  const j = JSON.parse(r.stdout);
  const of = (t) => j.streams.find((s) => s.codec_type === t) ?? null;
  return { ...j, video: of('video'), audio: of('audio'), duration: Number(j.format.duration) };
}

export function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
