#!/usr/bin/env python3
"""The analysis pass (silence, black, still picture, scene changes) of a two-hour 720p source
through the server, against the very ffmpeg commands the server ran (the sound's decode and the
picture's with the same filters, read from the running children); silence alone against a bare
decode of the sound; thumbnails while idle against thumbnails while a pass runs; and a new file's
first picture with the markers lane's look for stored results beside it against without.

Each comparison runs its sides in turn (interleaved), the bare commands at the priority the
server gave its own (read from the running child), so both sides meet the same load. Wall times
decide the goals; CPU seconds (children and server together) are printed beside them, since on
a busy machine they show where extra time went when the wall clock cannot. A missed goal is
named and the script exits 3 (2 when a measurement broke).

The source is one minute (720p at 5 fps, so a pass takes minutes rather than a quarter of an
hour; with a black stretch, a still stretch and pauses in the tone) looped by stream copy to
two hours, made once and kept in the user's cache folder.

Usage: bench/analysis_bench.py [path/to/trimora] [runs]   (defaults: build/trimora, 1 pass; silence 5)
ANALYSIS_PASS=0 leaves out the whole pass (both sides take a quarter of an hour on a busy machine).
"""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import lanes_bench
import trimora_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 1
WHOLE_PASS = os.environ.get("ANALYSIS_PASS", "1") != "0"
SILENCE_RUNS = max(RUNS, 5)
CACHE = trimora_bench.BENCH_CACHE
PASS_GOAL = 1.05      # the pass through the server against its commands alone
SILENCE_GOAL = 1.05   # silence through the server against a bare decode of the sound
THUMB_GOAL = 1.25     # a thumbnail during a pass against one while idle
FIRST_GOAL = 1.05     # a new file's first picture with the markers lane's look against without it
FIRST_RUNS = 5


def source():
    video = ("testsrc2=s=1280x720:r=5:d=20[a];color=black:s=1280x720:r=5:d=20[b];"
             "testsrc2=s=1280x720:r=5:d=10,tpad=stop_mode=clone:stop_duration=5[c];"
             "testsrc2=s=1280x720:r=5:d=5,negate[d];[a][b][c][d]concat=n=4,format=yuv420p")
    audio = "aevalsrc='0.5*sin(2*PI*440*t)*not(between(t,12,14)+between(t,45,46))':s=48000:d=60"
    return trimora_bench.looped_two_hours("analysis-720p-v1.mp4", [
        "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
        "-b:v", "1500k", "-c:a", "aac", "-b:a", "96k", "-ac", "2"])


def cpu_seconds(pid):
    """User and system seconds of a process and of its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def bare(cmd, src, nice):
    """The command on its own at nice value `nice`, its output thrown away: (wall, cpu) seconds.
    The server names the source by the descriptor it holds open; this reads it by its path."""
    cmd = list(cmd)
    cmd[cmd.index("-i") + 1] = src
    lift = max(0, (nice or 0) - os.nice(0))
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   preexec_fn=(lambda: os.nice(lift)) if lift else None)
    return time.perf_counter() - start, children_cpu() - cpu


def through(t, target, markers):
    """The finished result through the server: (wall, cpu, commands, nice values)."""
    nices = []
    cpu = cpu_seconds(t.proc.pid)
    took, cmds = lanes_bench.through_api_all(t, target, markers, nices)
    return took, cpu_seconds(t.proc.pid) - cpu, cmds, nices


def thumb_times(t, sid, at):
    """Seconds for each thumbnail at the times `at` (each a new one, so none from the cache)."""
    out = []
    for s in at:
        start = time.perf_counter()
        status, body = t.request("GET", "/api/thumb?id=%s&t=%.3f&h=90" % (sid, s))
        if status != 200:
            raise trimora_bench.BenchFailed("thumbnail at %.3f: %d %s" % (s, status, body[:200]))
        out.append(time.perf_counter() - start)
    return out


def first_picture(t, path, peek):
    """Seconds from adding a file (its probe) to its first picture (the thumbnail at 0), with or
    without the markers lane's look for stored results (cached=1, which the page sends as a file
    is added) running beside the thumbnail, as it does in the page."""
    start = time.perf_counter()
    status, body = t.request("POST", "/api/probe", json.dumps({"path": path}))
    if status != 200:
        raise trimora_bench.BenchFailed("probe of %s: %d %s" % (path, status, body[:200]))
    sid = json.loads(body)["id"]
    looks = []
    if peek:
        other = t.client()
        looks = [threading.Thread(target=lambda: looks.append(other.request(
            "GET", "/api/analysis/%s?kinds=silence,black,freeze,scene&cached=1" % sid)))]
        looks[0].start()
    status, body = t.request("GET", "/api/thumb?id=%s&t=0&h=90" % sid)
    took = time.perf_counter() - start
    if status != 200:
        raise trimora_bench.BenchFailed("first thumbnail of %s: %d %s" % (path, status, body[:200]))
    if peek:
        looks[0].join()
        if looks[-1][0] not in (200, 404):
            raise trimora_bench.BenchFailed("the markers lane's look: %d %s" % (looks[-1][0], looks[-1][1][:200]))
    return took


def load():
    return "load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count())


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    print("a 2-hour 1280x720 5 fps H.264 + AAC source (cached in %s) ..." % CACHE, flush=True)
    src = source()
    # Read once, so neither side of the first comparison pays for a cold disk.
    with open(src, "rb") as f:
        while f.read(1 << 24):
            pass
    print("at the start: " + load(), flush=True)
    work = tempfile.mkdtemp(prefix="trimora-analysis-")
    t = None
    missed = []
    m = statistics.median
    try:
        home = os.path.join(work, "home")
        t = trimora_bench.Trimora(BIN, home)
        sid = json.loads(t.request("POST", "/api/probe", json.dumps({"path": src}))[1])["id"]
        cache = os.path.join(home, ".cache", "trimora", "analysis")
        waves = os.path.join(home, ".cache", "trimora", "waveforms")
        every = "/api/analysis/%s" % sid
        silence = every + "?kinds=silence"

        # The whole pass: the sound's decode (samples on standard output) and the picture's (-progress).
        api, ffm, api_cpu, ffm_cpu = [], [], [], []
        cmds, nices, found = None, None, {}
        for _ in range(RUNS if WHOLE_PASS else 0):
            lanes_bench.clear(cache)
            lanes_bench.clear(waves)
            took, cpu, cmds, nices = through(t, every, ["s16le", "-progress"])
            api.append(took)
            api_cpu.append(cpu)
            found = json.loads(t.request("GET", every)[1])["intervals"]
            alone = [bare(c, src, n) for c, n in zip(cmds, nices)]
            ffm.append(sum(w for w, _ in alone))
            ffm_cpu.append(sum(c for _, c in alone))
            print("  pass: %.2f s through the server, %.2f s its commands alone" % (api[-1], ffm[-1]), flush=True)

        # Silence alone, against its own command and a bare decode of the sound, in turn.
        sapi, sown, plain, sapi_cpu, sown_cpu, plain_cpu = [], [], [], [], [], []
        scmd = snice = None
        for _ in range(SILENCE_RUNS):
            lanes_bench.clear(cache)
            took, cpu, (scmd,), (snice,) = through(t, silence, ["s16le"])
            sapi.append(took)
            sapi_cpu.append(cpu)
            w, c = bare(scmd, src, snice)
            sown.append(w)
            sown_cpu.append(c)
            w, c = bare(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", src,
                         "-map", "0:a:0", "-f", "null", "-"], src, snice)
            plain.append(w)
            plain_cpu.append(c)
            print("  silence: %.2f s through the server, %.2f s its command alone, %.2f s a bare decode"
                  % (sapi[-1], sown[-1], plain[-1]), flush=True)

        # Thumbnails at fresh times while idle, then while a whole pass runs, then idle again.
        idle = thumb_times(t, sid, [600.3 + 60 * i for i in range(6)])
        lanes_bench.clear(cache)
        status, body = t.request("GET", every)
        if status != 202:
            raise trimora_bench.BenchFailed("the pass did not start: %d %s" % (status, body[:200]))
        job = json.loads(body)["jobId"]
        time.sleep(2)  # well into the decode
        busy = thumb_times(t, sid, [630.7 + 60 * i for i in range(12)])
        t.request("POST", "/api/job/cancel", json.dumps({"id": job}))
        idle += thumb_times(t, sid, [645.1 + 60 * i for i in range(6)])

        # A new file's first picture with and without the markers lane's look, in turn; each
        # run a new name (a hard link) so nothing of it is known yet.
        plain_first, peek_first = [], []
        for i in range(FIRST_RUNS):
            for peek, into in ((False, plain_first), (True, peek_first)):
                name = os.path.join(work, "first-%d-%d.mp4" % (i, peek))
                os.link(src, name)
                into.append(first_picture(t, name, peek))

        def verdict(ratio, goal, name):
            if ratio <= goal:
                return "goal <= %.2fx: met" % goal
            missed.append(name)
            return "goal <= %.2fx: MISSED" % goal

        print("at the end: " + load())
        if found:
            print("found: %s" % ", ".join("%d %s" % (len(v), k) for k, v in found.items()))
        print("children ran at nice %s (the bare commands too)" % sorted(set((nices or []) + [snice])))
        if WHOLE_PASS:
            r = m(api) / m(ffm)
            print("analysis pass through the server:  %7.2f s, %7.2f s CPU (median of %d)" % (m(api), m(api_cpu), len(api)))
            print("  its ffmpeg commands alone:        %7.2f s, %7.2f s CPU  -> %.3fx  %s"
                  % (m(ffm), m(ffm_cpu), r, verdict(r, PASS_GOAL, "pass vs its commands")))
        else:
            print("analysis pass: left out (ANALYSIS_PASS=0)")
        r = m(sapi) / m(plain)
        print("silence alone through the server:  %7.2f s, %7.2f s CPU (median of %d)" % (m(sapi), m(sapi_cpu), len(sapi)))
        print("  its ffmpeg command alone:         %7.2f s, %7.2f s CPU  -> %.3fx" % (m(sown), m(sown_cpu), m(sapi) / m(sown)))
        print("  bare decode of the sound:         %7.2f s, %7.2f s CPU  -> %.3fx  %s"
              % (m(plain), m(plain_cpu), r, verdict(r, SILENCE_GOAL, "silence vs a bare decode")))
        r = m(busy) / m(idle)
        print("thumbnail, idle:                    %7.3f s (median of %d)" % (m(idle), len(idle)))
        print("thumbnail, during a pass:           %7.3f s (median of %d)  -> %.2fx  %s"
              % (m(busy), len(busy), r, verdict(r, THUMB_GOAL, "thumbnails during a pass")))
        r = m(peek_first) / m(plain_first)
        print("first picture of a new file:        %7.3f s (median of %d)" % (m(plain_first), len(plain_first)))
        print("  with the markers lane's look:     %7.3f s (median of %d)  -> %.2fx  %s"
              % (m(peek_first), len(peek_first), r, verdict(r, FIRST_GOAL, "first picture with analysis")))
        if cmds:
            print("pass commands: " + "\n  ".join(" ".join(c) for c in cmds))
        print("silence command: " + " ".join(scmd))
    except trimora_bench.BenchFailed as e:
        print("measurement failed: %s" % e)
        sys.exit(2)
    finally:
        if t:
            t.close()
        shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("GOALS MISSED: " + "; ".join(missed))
        sys.exit(3)


if __name__ == "__main__":
    main()
