#!/usr/bin/env python3
"""The analysis pass (silence, black, still picture, scene changes) of a two-hour 720p source
through the server, against the very ffmpeg commands the server ran (the sound's decode and the
picture's with the same filters, read from the running children); and silence alone against a
bare decode of the sound. Then whether a running pass delays the first picture: thumbnail times while idle and
while a pass runs. Prints figures; never fails on time.

The source is one minute (720p at 5 fps, so a pass takes minutes rather than a quarter of an
hour; with a black stretch, a still stretch and pauses in the tone) looped by stream copy to
two hours, made once and kept in the user's cache folder.

Usage: bench/analysis_bench.py [path/to/trimora] [runs]   (defaults: build/trimora, 1)
"""
import json
import os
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
CACHE = trimora_bench.BENCH_CACHE


def source():
    video = ("testsrc2=s=1280x720:r=5:d=20[a];color=black:s=1280x720:r=5:d=20[b];"
             "testsrc2=s=1280x720:r=5:d=10,tpad=stop_mode=clone:stop_duration=5[c];"
             "testsrc2=s=1280x720:r=5:d=5,negate[d];[a][b][c][d]concat=n=4,format=yuv420p")
    audio = "aevalsrc='0.5*sin(2*PI*440*t)*not(between(t,12,14)+between(t,45,46))':s=48000:d=60"
    return trimora_bench.looped_two_hours("analysis-720p-v1.mp4", [
        "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
        "-b:v", "1500k", "-c:a", "aac", "-b:a", "96k", "-ac", "2"])


def bare(cmd, src):
    """The server's command on its own, its output thrown away as the server reads it. The
    server names the source by the descriptor it holds open; this reads it by its path."""
    cmd = list(cmd)
    cmd[cmd.index("-i") + 1] = src
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def thumb_times(t, sid, at):
    """Seconds for each thumbnail at the times `at` (each a new one, so none from the cache)."""
    out = []
    for s in at:
        start = time.perf_counter()
        status, body = t.request("GET", "/api/thumb?id=%s&t=%.3f&h=90" % (sid, s))
        if status != 200:
            raise SystemExit("thumbnail at %.3f: %d %s" % (s, status, body[:200]))
        out.append(time.perf_counter() - start)
    return out


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    print("a 2-hour 1280x720 5 fps H.264 + AAC source (cached in %s) ..." % CACHE, flush=True)
    src = source()
    # Read once, so neither side of the first comparison pays for a cold disk.
    with open(src, "rb") as f:
        while f.read(1 << 24):
            pass
    work = tempfile.mkdtemp(prefix="trimora-analysis-")
    t = None
    try:
        home = os.path.join(work, "home")
        t = trimora_bench.Trimora(BIN, home)
        sid = json.loads(t.request("POST", "/api/probe", json.dumps({"path": src}))[1])["id"]
        cache = os.path.join(home, ".cache", "trimora", "analysis")
        waves = os.path.join(home, ".cache", "trimora", "waveforms")
        every = "/api/analysis/%s" % sid
        silence = every + "?kinds=silence"

        # The sound's decode (its samples on standard output) and the picture's (-progress).
        api, ffm, sapi, sown, plain = [], [], [], [], []
        cmds = scmd = None
        found = {}
        for _ in range(RUNS):  # interleaved, so load changes hit both sides alike
            lanes_bench.clear(cache)
            lanes_bench.clear(waves)
            took, cmds = lanes_bench.through_api_all(t, every, ["s16le", "-progress"])
            api.append(took)
            found = json.loads(t.request("GET", every)[1])["intervals"]
            ffm.append(sum(bare(c, src) for c in cmds))
            print("  pass: %.2f s through the server, %.2f s its commands alone" % (api[-1], ffm[-1]), flush=True)
        for _ in range(max(RUNS, 3)):
            lanes_bench.clear(cache)
            took, (scmd,) = lanes_bench.through_api_all(t, silence, ["s16le"])
            sapi.append(took)
            sown.append(bare(scmd, src))
            plain.append(bare(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", src,
                               "-map", "0:a:0", "-f", "null", "-"], src))
            print("  silence: %.2f s through the server, %.2f s its command alone, %.2f s a bare decode"
                  % (sapi[-1], sown[-1], plain[-1]), flush=True)

        # Thumbnails at fresh times while idle, then while a whole pass runs.
        idle = thumb_times(t, sid, [600.3 + 60 * i for i in range(5)])
        lanes_bench.clear(cache)
        status, body = t.request("GET", every)
        if status != 202:
            raise SystemExit("the pass did not start: %d %s" % (status, body[:200]))
        job = json.loads(body)["jobId"]
        time.sleep(2)  # well into the decode
        busy = thumb_times(t, sid, [630.7 + 60 * i for i in range(5)])
        t.request("POST", "/api/job/cancel", json.dumps({"id": job}))

        m = statistics.median
        print("found: %s" % ", ".join("%d %s" % (len(v), k) for k, v in found.items()))
        print("analysis pass through the server:  %7.2f s (median of %d)" % (m(api), len(api)))
        print("  its ffmpeg commands alone:        %7.2f s  -> %.3fx (goal <= 1.05x)" % (m(ffm), m(api) / m(ffm)))
        print("silence alone through the server:  %7.2f s (median of %d)" % (m(sapi), len(sapi)))
        print("  its ffmpeg command alone:         %7.2f s  -> %.3fx" % (m(sown), m(sapi) / m(sown)))
        print("  bare decode of the sound:         %7.2f s  -> %.3fx (goal <= 1.05x)" % (m(plain), m(sapi) / m(plain)))
        print("thumbnail, idle:                    %7.3f s (median of %d)" % (m(idle), len(idle)))
        print("thumbnail, during a pass:           %7.3f s  -> %.2fx" % (m(busy), m(busy) / m(idle)))
        print("pass commands: " + "\n  ".join(" ".join(c) for c in cmds))
        print("silence command: " + " ".join(scmd))
    finally:
        if t:
            t.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
