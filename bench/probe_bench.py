#!/usr/bin/env python3
"""Media-path figures of a release build: start-up time, idle memory, and the overhead of
probing, keyframe scans and thumbnails through the server compared with running the same
ffprobe/ffmpeg command directly. Prints figures and ratios; never fails on timing.

Usage: bench/probe_bench.py [path/to/trimora]   (default: build/trimora)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import trimora_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def make_fixtures(d):
    short = os.path.join(d, "short.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10", "-f", "lavfi", "-i", "sine=d=10",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac", short)
    long = os.path.join(d, "long.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=600", "-c:v", "libx264", "-preset", "ultrafast",
           "-g", "60", long)
    return short, long


class Trimora(trimora_bench.Trimora):
    def __init__(self, home):
        super().__init__(BIN, home)

    def info(self):
        return json.loads(self.request("GET", "/api/info")[1])


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def paired(direct_fn, api_fn, runs):
    """Medians of alternating runs, so a change in the machine's load hits both sides alike."""
    d, a = [], []
    for _ in range(runs):
        d.append(median_time(direct_fn, 1))
        a.append(median_time(api_fn, 1))
    return statistics.median(d), statistics.median(a)


def ms(s):
    return "%8.2f ms" % (s * 1000)


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    work = tempfile.mkdtemp(prefix="trimora-bench-")
    try:
        print("making fixtures (10 s 720p, 10 min 240p) ...", flush=True)
        short, long = make_fixtures(work)

        startups = []
        for i in range(7):
            t = Trimora(os.path.join(work, "home%d" % i))
            startups.append(t.startup)
            time.sleep(0.2)
            t.close()
        version = median_time(lambda: subprocess.run(["ffmpeg", "-hide_banner", "-version"],
                                                      stdout=subprocess.PIPE, check=True), 7)

        t = Trimora(os.path.join(work, "home"))
        for _ in range(400):
            if t.info().get("codecsReady"):
                break
            time.sleep(0.05)
        time.sleep(1)
        rss = t.rss_kib()

        # Probe: the same ffprobe command, through the server and directly.
        probe_cmd = ["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", short]
        body = json.dumps({"path": short})
        direct, api = paired(lambda: subprocess.run(probe_cmd, stdout=subprocess.PIPE, check=True),
                             lambda: t.request_ok("POST", "/api/probe", body), 21)
        media_id = json.loads(t.request("POST", "/api/probe", body)[1])["id"]

        # Keyframe scan of a 10-minute source: every scan needs a path of its own.
        scan_cmd = ["ffprobe", "-v", "error", "-select_streams", "0", "-show_entries", "packet=pts_time,flags",
                    "-of", "csv=p=0", long]
        scans = iter(range(1000))

        def scan_via_api():
            path = os.path.join(work, "long%d.mp4" % next(scans))
            os.link(long, path)
            sid = json.loads(t.request("POST", "/api/probe", json.dumps({"path": path}))[1])["id"]
            start = time.perf_counter()
            while json.loads(t.request("GET", "/api/keyframes?id=" + sid)[1])["status"] == "pending":
                time.sleep(0.001)
            return time.perf_counter() - start

        kf_d, kf_a = [], []
        for _ in range(5):
            kf_d.append(median_time(lambda: subprocess.run(scan_cmd, stdout=subprocess.PIPE, check=True), 1))
            kf_a.append(scan_via_api())
        kf_direct, kf_api = statistics.median(kf_d), statistics.median(kf_a)

        # Thumbnails: cold renders at distinct times, then hits of one cached frame.
        thumb_cmd = lambda ts: ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "%.6f" % ts, "-i",
                                short, "-map", "0:0", "-frames:v", "1", "-vf", "scale=-2:90", "-f", "image2pipe",
                                "-c:v", "mjpeg", "-q:v", "5", "-"]
        n = iter(range(1000))
        cold_direct, cold_api = paired(
            lambda: subprocess.run(thumb_cmd(4.5), stdout=subprocess.PIPE, check=True),
            lambda: t.request_ok("GET", "/api/thumb?id=%s&t=%.3f&h=90" % (media_id, 0.5 + next(n) * 0.009)), 11)
        t.request_ok("GET", "/api/thumb?id=%s&t=5.000&h=90" % media_id)
        warm = median_time(lambda: t.request_ok("GET", "/api/thumb?id=%s&t=5.000&h=90" % media_id), 200)
        idle_rss_after = t.rss_kib()
        t.close()

        print()
        print("start-up to printed address  %s   (median of 7; target <= 50 ms)" % ms(statistics.median(startups)))
        print("  of which ffmpeg -version   %s   (the tool check start-up must wait for)" % ms(version))
        print("idle RSS after detection     %8d KiB (target <= 12 MiB = 12288 KiB)" % rss)
        print("RSS after the run below      %8d KiB" % idle_rss_after)
        print()
        print("%-28s %11s %11s %7s" % ("", "direct", "via API", "ratio"))
        print("%-28s %s %s %7.3f   (target <= 1.10)" % ("probe (median of 21)", ms(direct), ms(api), api / direct))
        print("%-28s %s %s %7.3f   (target <= 1.05)" % ("keyframe scan, 10 min (5)", ms(kf_direct), ms(kf_api), kf_api / kf_direct))
        print("%-28s %s %s %7.3f" % ("thumbnail, cold (11)", ms(cold_direct), ms(cold_api), cold_api / cold_direct))
        print("%-28s %11s %s          (round trip on one connection)" % ("thumbnail, cache hit", "", ms(warm)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
