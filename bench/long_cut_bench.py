#!/usr/bin/env python3
"""A lossless 10-minute cut of a 2-hour source through Trimora's API (every check included: the
keyframe lookup, the packets read around Out, the output's own checks) against bare
`ffmpeg -ss ... -t ... -c copy` of the same range. Prints figures and the ratio; never fails on
timing. The source (160x90, stream-copied loops of one minute) is made once and kept in the
user's cache folder.

Usage: bench/long_cut_bench.py [path/to/trimora] [runs]   (defaults: build/trimora, 3)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import export_bench
import trimora_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CACHE = trimora_bench.BENCH_CACHE


def two_hour_source():
    return trimora_bench.looped_two_hours("two-hours-v1.mp4", [
        "-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=60", "-f", "lavfi", "-i", "sine=d=60:sample_rate=48000",
        "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-bf", "3",
        "-c:a", "aac", "-b:a", "32k"])


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    print("a 2-hour 160x90 H.264 + AAC source (cached in %s) ..." % CACHE, flush=True)
    src = two_hour_source()
    work = tempfile.mkdtemp(prefix="trimora-long-cut-")
    try:
        t = export_bench.Trimora(os.path.join(work, "home"))
        sid = t.api("POST", "/api/probe", json.dumps({"path": src}))[1]["id"]
        while t.api("GET", "/api/keyframes?id=" + sid)[1]["status"] == "pending":  # a cached index, as in use
            time.sleep(0.01)
        out_api, out_direct = os.path.join(work, "api.mp4"), os.path.join(work, "direct.mp4")
        # 10 minutes from 1:00:00.3: the copy starts at the keyframe at 1:00:00.
        body = {"clips": [{"src": sid, "in": 3600.3, "out": 4200.3}], "mode": "copy", "join": True,
                "output": out_api, "overwrite": True}
        cmd = ["ffmpeg", *export_bench.BASE, "-ss", "3600", "-t", "600.3", "-i", src, "-map", "0:0", "-map", "0:1",
               "-c", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", out_direct]
        direct, api = [], []
        for _ in range(RUNS):  # interleaved, so load changes hit both sides alike
            direct.append(export_bench.timed(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)))
            api.append(export_bench.timed(lambda: t.export(body)))
        t.close()
        d, a = statistics.median(direct), statistics.median(api)
        print()
        print("%-30s %12s %12s %7s" % ("median of %d" % RUNS, "bare ffmpeg", "via API", "ratio"))
        print("%-30s %s %s %7.3f   (goal <= 1.20)" % ("lossless 10 min of 2 h", export_bench.ms(d), export_bench.ms(a),
                                                      a / d))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
