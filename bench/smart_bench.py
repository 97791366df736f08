#!/usr/bin/env python3
"""Smart cut against lossless and full re-encode: one 5-minute clip (In and Out off keyframes)
from a 10-minute 1080p H.264 source with B-frames and a keyframe every 2 s, cut by Trimora's
API in each mode, runs interleaved. Also times a bare ffmpeg encode of just the re-encoded
edges with the smart cut's settings. Prints figures and ratios; never fails on timing.

Usage: bench/smart_bench.py [path/to/trimora] [runs]   (defaults: build/trimora, 2)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from export_bench import Trimora, ffmpeg_fixture, timed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
IN, OUT = 120.52, 420.52  # keyframes at 120 and 122 … 420 and 422


def source(folder):
    """Made once per build folder: about two minutes of encoding."""
    path = os.path.join(folder, "smart-bench-source-v1.mp4")
    if not os.path.exists(path):
        print("making a 10 min 1080p25 H.264 (3 B-frames, GOP 50) + AAC source ...", flush=True)
        part = path + ".part.mp4"
        ffmpeg_fixture("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=600", "-f", "lavfi", "-i",
                       "sine=d=600:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "3",
                       "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-shortest", part)
        os.rename(part, path)
    return path


def edges(src, out):
    """The two re-encoded stretches (In to the keyframe after it, the keyframe before Out to Out)
    encoded by bare ffmpeg with the smart cut's settings."""
    def encode(start, end):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "%.6f" % start,
                        "-i", src, "-map", "0:v", "-vf", "trim=end=%.6f" % (end - start), "-fps_mode", "passthrough",
                        "-c:v", "libx264", "-preset", "veryfast", "-crf", "15", "-bf", "0", "-f", "mpegts", out],
                       check=True)
    return timed(lambda: (encode(IN, 122.0), encode(420.0, OUT)))


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    src = source(os.path.dirname(BIN))
    work = tempfile.mkdtemp(prefix="trimora-smart-bench-")
    try:
        t = Trimora(os.path.join(work, "home"))
        sid = t.api("POST", "/api/probe", json.dumps({"path": src}))[1]["id"]
        clip = [{"src": sid, "in": IN, "out": OUT}]
        # The keyframe scan is shared by every later export: done before the clocks start.
        while t.api("GET", "/api/keyframes?id=" + sid)[1]["status"] == "pending":
            time.sleep(0.2)

        def cut(mode, ext, extra=None):
            body = {"clips": clip, "mode": mode, "join": True, "overwrite": True,
                    "output": os.path.join(work, mode + "." + ext)}
            body.update(extra or {})
            return lambda: t.export(body)

        runs = {"lossless": [], "smart": [], "edges": []}
        for _ in range(RUNS):
            runs["lossless"].append(timed(cut("copy", "mp4")))
            runs["smart"].append(timed(cut("smart", "mp4")))
            runs["edges"].append(edges(src, os.path.join(work, "edge.ts")))
        full = timed(cut("encode", "mp4", {"vcodec": "libx264", "quality": 20, "speed": "balanced", "acodec": "aac",
                                           "abitrate": 192}))
        t.close()

        med = {k: statistics.median(v) for k, v in runs.items()}
        print("5 min clip of a 10 min 1080p25 H.264 source, median of %d runs (full re-encode: one run)" % RUNS)
        print("  lossless cut          %8.2f s" % med["lossless"])
        print("  smart cut             %8.2f s" % med["smart"])
        print("  edges encoded alone   %8.2f s   (%.2f s of video)" % (med["edges"], (122.0 - IN) + (OUT - 420.0)))
        print("  full re-encode        %8.2f s   (libx264 crf 20, medium)" % full)
        print("  smart / lossless              %6.2fx" % (med["smart"] / med["lossless"]))
        print("  smart / (1.5 x lossless + edges) %6.2f   (goal: at most 1)"
              % (med["smart"] / (1.5 * med["lossless"] + med["edges"])))
        print("  full re-encode / smart        %6.1fx   (goal: at least 10x)" % (full / med["smart"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
