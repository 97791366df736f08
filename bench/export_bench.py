#!/usr/bin/env python3
"""Export overhead of a release build: the same lossless cut and the same re-encode run through
Trimora's API (POST /api/export until the job's final event) and as the equivalent bare ffmpeg
command, interleaved, side by side. Prints figures and ratios; never fails on timing.

Usage: bench/export_bench.py [path/to/trimora] [runs]   (defaults: build/trimora, 5)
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
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BASE = ["-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1", "-nostats"]


def ffmpeg_fixture(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


class Trimora(trimora_bench.Trimora):
    def __init__(self, home):
        super().__init__(BIN, home)
        self.events = self.open_events()

    def api(self, method, target, body=None):
        status, data = self.request(method, target, body)
        return status, json.loads(data)

    def wait_job(self, job_id):
        # Chunk-size lines and comments are skipped: only "data:" lines carry job records.
        for raw in self.events:
            line = raw.decode("utf-8", "replace").strip()
            if not line.startswith("data: "):
                continue
            job = json.loads(line[6:])
            if job.get("id") == job_id and job.get("state") != "running":
                return job
        raise SystemExit("event stream ended")

    def export(self, body):
        status, reply = self.api("POST", "/api/export", json.dumps(body))
        if status != 200:
            raise SystemExit("export refused: %s" % reply)
        job = self.wait_job(reply["jobId"])
        if job["state"] != "done":
            raise SystemExit("export ended %s: %s" % (job["state"], job.get("error")))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def ms(s):
    return "%9.1f ms" % (s * 1000)


def main():
    if not os.path.exists(BIN):
        raise SystemExit("no binary at %s (build it first, or pass its path)" % BIN)
    work = tempfile.mkdtemp(prefix="trimora-export-bench-")
    try:
        print("making a 60 s 720p30 H.264 + stereo AAC source (keyframe every 2 s) ...", flush=True)
        src = os.path.join(work, "source.mp4")
        ffmpeg_fixture("-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=60", "-f", "lavfi", "-i",
                       "sine=d=60:sample_rate=48000", "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
                       "-keyint_min", "60", "-sc_threshold", "0", "-c:a", "aac", src)

        t = Trimora(os.path.join(work, "home"))
        for _ in range(400):
            if t.api("GET", "/api/info")[1].get("codecsReady"):
                break
            time.sleep(0.05)
        sid = t.api("POST", "/api/probe", json.dumps({"path": src}))[1]["id"]
        while t.api("GET", "/api/keyframes?id=" + sid)[1]["status"] == "pending":  # a cached index
            time.sleep(0.01)

        out_api, out_direct = os.path.join(work, "api.mp4"), os.path.join(work, "direct.mp4")
        # Lossless: 10.3 .. 50 s snaps back to the keyframe at 10 s.
        copy_body = {"clips": [{"src": sid, "in": 10.3, "out": 50}], "mode": "copy", "join": True,
                     "output": out_api, "overwrite": True}
        copy_cmd = ["ffmpeg", *BASE, "-ss", "9.999500", "-t", "40.000500", "-i", src, "-map", "0:0", "-map", "0:1",
                    "-c", "copy", "-avoid_negative_ts", "make_zero", "-map_metadata", "0", "-map_chapters", "-1",
                    "-copypriorss", "0", "-movflags", "+faststart", out_direct]
        # Re-encode: 10 s at 720p with libx264 "fast" and AAC.
        enc_body = {"clips": [{"src": sid, "in": 20, "out": 30}], "mode": "encode", "join": True, "output": out_api,
                    "overwrite": True, "vcodec": "libx264", "quality": 23, "speed": "fast", "acodec": "aac",
                    "abitrate": 192}
        graph = ("[0:0]scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                 "pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p[v0];"
                 "[0:1]aresample=48000,aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a0];"
                 "[v0][a0]concat=n=1:v=1:a=1[outv][outa]")
        enc_cmd = ["ffmpeg", *BASE, "-ss", "19.999500", "-t", "10.000000", "-i", src, "-filter_complex", graph,
                   "-map", "[outv]", "-map", "[outa]", "-c:v", "libx264", "-crf", "23", "-preset", "veryfast",
                   "-c:a", "aac", "-b:a", "192k", "-map_chapters", "-1", "-movflags", "+faststart", out_direct]

        rows = []
        for name, body, cmd, target in (("lossless cut, 40 s", copy_body, copy_cmd, 1.10),
                                        ("re-encode, 10 s 720p", enc_body, enc_cmd, 1.03)):
            direct, api = [], []
            for _ in range(RUNS):  # interleaved, so load changes hit both sides alike
                direct.append(timed(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)))
                api.append(timed(lambda: t.export(body)))
            rows.append((name, statistics.median(direct), statistics.median(api), target))
        t.close()

        print()
        print("%-24s %12s %12s %7s" % ("median of %d" % RUNS, "bare ffmpeg", "via API", "ratio"))
        for name, d, a, target in rows:
            print("%-24s %s %s %7.3f   (target <= %.2f)" % (name, ms(d), ms(a), a / d, target))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
