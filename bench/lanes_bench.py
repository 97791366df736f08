#!/usr/bin/env python3
"""Waveform and filmstrip of a two-hour 1080p H.264/AAC source made at run time: time through
the server (request to finished product) against the very ffmpeg command the server ran, read
from the running child, and against a plain audio decode. Prints figures; never fails on time.

Usage: bench/lanes_bench.py [path/to/trimora]   (default: build/trimora)
"""
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import trimora_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))
RUNS = int(os.environ.get("LANES_RUNS", "3"))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def make_source(d):
    """One minute at 5 fps (a keyframe every 10 s), looped by stream copy to two hours."""
    seg = os.path.join(d, "seg.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=5:d=60", "-f", "lavfi", "-i", "sine=f=440:d=60:sample_rate=48000",
           "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "200k", "-g", "50", "-sc_threshold", "0",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "2", seg)
    out = os.path.join(d, "two-hours.mp4")
    ffmpeg("-stream_loop", "119", "-i", seg, "-c", "copy", out)
    os.remove(seg)
    return out


def child_nice(pid):
    """A process's nice value (field 19 of /proc/<pid>/stat), None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[16])
    except (OSError, ValueError, IndexError):
        return None


class ChildWatch(threading.Thread):
    """Records the command line of the first child of `pid` whose arguments contain `marker`."""

    def __init__(self, pid, marker):
        super().__init__(daemon=True)
        self.pid, self.marker, self.cmd, self.stop = pid, marker, None, False
        self.nice = None  # the child's nice value when seen

    def run(self):
        while not self.stop and self.cmd is None:
            for stat in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(stat) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    if ppid != self.pid:
                        continue
                    with open(stat[:-4] + "cmdline", "rb") as f:
                        args = [a.decode() for a in f.read().split(b"\0")[:-1]]
                    if self.marker in args:
                        self.cmd = args
                        self.nice = child_nice(int(stat.split("/")[2]))
                        return
                except (OSError, ValueError, IndexError):
                    pass
            time.sleep(0.01)


def through_api_all(t, target, markers, nices=None):
    """Seconds from the first request to the finished result, and the ffmpeg command seen for
    each of `markers` (an argument only that run has), in the order given; the nice value each
    ran at is added to `nices` when given."""
    watches = [ChildWatch(t.proc.pid, m) for m in markers]
    for w in watches:
        w.start()
    start = time.perf_counter()
    status, body = t.request("GET", target)
    while status == 202:
        time.sleep(0.02)
        status, body = t.request("GET", target)
    took = time.perf_counter() - start
    for w in watches:
        w.stop = True
        w.join()
    if status != 200:
        raise SystemExit("%s: %d %s" % (target, status, body[:200]))
    cmds = [w.cmd for w in watches]
    if None in cmds:
        raise SystemExit("not every ffmpeg run of %s was seen: %s" % (target, cmds))
    if nices is not None:
        nices.extend(w.nice for w in watches)
    return took, cmds


def through_api(t, target, marker):
    """Seconds from the first request to the finished product, and the ffmpeg command run."""
    took, (cmd,) = through_api_all(t, target, [marker])
    return took, cmd


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    work = tempfile.mkdtemp(prefix="trimora-lanes-")
    t = None
    try:
        started = time.perf_counter()
        src = make_source(work)
        print("source: 2 h 1080p H.264 (5 fps, keyframe every 10 s) + AAC 48 kHz stereo, %.0f MB, made in %.1f s"
              % (os.path.getsize(src) / 1e6, time.perf_counter() - started), flush=True)
        home = os.path.join(work, "home")
        t = trimora_bench.Trimora(BIN, home)
        sid = json.loads(t.request("POST", "/api/probe", json.dumps({"path": src}))[1])["id"]
        cache = os.path.join(home, ".cache", "trimora")
        film_target = "/api/filmstrip?id=%s&h=48&index=1" % sid
        wave_target = "/api/waveform?id=%s" % sid

        # A fresh source: the keyframe scan runs first, inside the filmstrip's time.
        first_film, film_cmd = through_api(t, film_target, "framecrc")
        tiles = len(json.loads(t.request("GET", film_target)[1])["times"])
        print("filmstrip, fresh source (keyframe scan + decode): %.2f s, %d tiles" % (first_film, tiles), flush=True)
        if film_cmd is None:
            raise SystemExit("the filmstrip's ffmpeg was not seen")
        sprite = os.path.join(work, "bare-sprite.jpg")
        film_bare_cmd = [sprite if a.endswith(".part.jpg") else a for a in film_cmd]

        wave_api, wave_bare, plain, film_api, film_bare = [], [], [], [], []
        wave_cmd = None
        for _ in range(RUNS):
            clear(os.path.join(cache, "waveforms"))
            took, cmd = through_api(t, wave_target, "s16le")
            wave_api.append(took)
            wave_cmd = wave_cmd or cmd
            if wave_cmd is None:
                raise SystemExit("the waveform's ffmpeg was not seen")
            wave_bare.append(timed(wave_cmd))
            plain.append(timed(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-vn", "-i", src,
                                "-map", "0:a:0", "-f", "null", "-"]))
            clear(os.path.join(cache, "filmstrips"))
            film_api.append(through_api(t, film_target, "framecrc")[0])
            film_bare.append(timed(film_bare_cmd))

        m = statistics.median
        print("waveform through the server:        %6.2f s (median of %d)" % (m(wave_api), RUNS))
        print("  its ffmpeg command alone:          %6.2f s  -> %.2fx (goal <= 1.10x)" % (m(wave_bare), m(wave_api) / m(wave_bare)))
        print("  plain decode (-vn ... -f null):    %6.2f s  -> %.2fx" % (m(plain), m(wave_api) / m(plain)))
        print("filmstrip through the server:       %6.2f s (median of %d, keyframes known; goal <= 10 s)" % (m(film_api), RUNS))
        print("  its ffmpeg command alone:          %6.2f s  -> %.2fx (goal <= 1.05x)" % (m(film_bare), m(film_api) / m(film_bare)))
        print("  seek-per-tile estimate: one thumbnail-style seek of the same file x %d tiles:" % tiles, end=" ")
        one = timed(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "3600", "-i", src, "-map", "0:v:0",
                     "-frames:v", "1", "-vf", "scale=-2:48", "-f", "image2pipe", "-c:v", "mjpeg", "-"])
        print("%.2f s" % (one * tiles))
        print("waveform command: " + " ".join(wave_cmd))
    finally:
        if t:
            t.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
