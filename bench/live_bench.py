#!/usr/bin/env python3
"""Time to first picture for an MKV with H.264 video and AC-3 sound (Chromium decodes the
picture, not the sound): the live remux (GET /api/media/{id}/live) against the preview copy
(POST /api/proxy, then its file), side by side on one source in one run. The figure is the
time until the bytes the player needs for its first picture have arrived: for the remux the
init segment and the first whole fragment, for the copy the finished job and the file's head.
The copy's time grows with the source's length; the remux's does not.

Usage: bench/live_bench.py [path/to/trimora]   (default: build/trimora)
"""
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

import trimora_bench
from trimora_bench import BenchFailed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "trimora"))
MINUTES = int(os.environ.get("LIVE_BENCH_MINUTES", "5"))
RUNS = 3


def make_source():
    """One minute of 720p H.264 (a keyframe every 2 s) with AC-3, looped by stream copy."""
    return trimora_bench.looped_minutes("ac3-720p-%dmin-v1.mkv" % MINUTES, [
        "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=60", "-f", "lavfi", "-i", "sine=f=440:d=60:sample_rate=48000",
        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2M", "-g", "50", "-pix_fmt", "yuv420p",
        "-c:a", "ac3", "-b:a", "192k", "-ac", "2"], MINUTES)


def boxes_complete(buf):
    """True once `buf` holds a whole 'moof' box followed by its whole 'mdat'."""
    pos, seen_moof = 0, False
    while pos + 8 <= len(buf):
        size = int.from_bytes(buf[pos:pos + 4], "big")
        kind = buf[pos + 4:pos + 8]
        if size < 8 or pos + size > len(buf):
            return False
        if kind == b"moof":
            seen_moof = True
        elif kind == b"mdat" and seen_moof:
            return True
        pos += size
    return False


def dechunk(raw):
    """The body bytes of a chunked reply received so far (whole chunks only)."""
    body, pos = bytearray(), 0
    while True:
        eol = raw.find(b"\r\n", pos)
        if eol < 0:
            return bytes(body)
        size = int(raw[pos:eol].split(b";")[0] or b"0", 16)
        if size == 0 or eol + 2 + size > len(raw):
            return bytes(body)
        body += raw[eol + 2:eol + 2 + size]
        pos = eol + 2 + size + 2


def remux_first_picture(t, sid, start):
    """Seconds from the request until a whole first fragment is in (the connection is then dropped)."""
    began = time.perf_counter()
    s = socket.create_connection((t.host, t.port))
    s.sendall(("GET /api/media/%s/live?from=%g HTTP/1.1\r\nHost: %s:%d\r\nCookie: %s\r\nX-Trimora-Key: %s\r\n\r\n"
               % (sid, start, t.host, t.port, t.cookie, t.key)).encode())
    raw = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                raise BenchFailed("the remux ended before its first fragment: %r" % raw[:300])
            raw += got
            head, sep, rest = raw.partition(b"\r\n\r\n")
            if not sep:
                continue
            if not head.startswith(b"HTTP/1.1 200"):
                raise BenchFailed("the remux was refused: %r" % raw[:300])
            if boxes_complete(dechunk(rest)):
                return time.perf_counter() - began
    finally:
        s.close()


def proxy_first_picture(t, sid, events):
    began = time.perf_counter()
    status, data = t.request("POST", "/api/proxy", json.dumps({"id": sid}))
    reply = json.loads(data)
    if status != 200 or "jobId" not in reply:
        raise BenchFailed("the preview copy did not start: %d %s" % (status, reply))
    for raw in events:
        line = raw.decode("utf-8", "replace").strip()
        if not line.startswith("data: "):
            continue
        job = json.loads(line[6:])
        if job.get("id") == reply["jobId"] and job.get("state") != "running":
            if job["state"] != "done":
                raise BenchFailed("the preview copy ended %s: %s" % (job["state"], job.get("error")))
            break
    else:
        raise BenchFailed("the event stream ended")
    status, head = t.request("GET", "/api/media/%s?proxy=1" % sid)
    if status != 200 or not head:
        raise BenchFailed("the finished copy was not served: %d" % status)
    return time.perf_counter() - began


def main():
    work = tempfile.mkdtemp(prefix="trimora-live-bench-")
    t = None
    try:
        src = make_source()
        t = trimora_bench.Trimora(BIN, os.path.join(work, "home"))
        status, data = t.request("POST", "/api/probe", json.dumps({"path": src}))
        media = json.loads(data)
        if status != 200 or "live" not in media:
            raise BenchFailed("the source is not offered the remux: %d %s" % (status, str(media)[:300]))
        sid, length = media["id"], media["duration"]
        starts = [0, length / 2]
        remux = {s: statistics.median(remux_first_picture(t, sid, s) for _ in range(RUNS)) for s in starts}
        events = t.open_events()
        proxy = proxy_first_picture(t, sid, events)
        print("source: %d min 1280x720 H.264 + AC-3 in MKV (%.1f MB)" % (MINUTES, os.path.getsize(src) / 1e6))
        print("time to first picture (bytes for the first frame received; median of %d for the remux):" % RUNS)
        print("  live remux from 0 s          %9.1f ms" % (remux[0] * 1000))
        print("  live remux from %5.0f s      %9.1f ms   (a seek: a new remux there)" % (starts[1], remux[starts[1]] * 1000))
        print("  preview copy (whole encode)  %9.1f ms   (%.1fx the source's speed; grows with its length)"
              % (proxy * 1000, length / proxy))
        print("  remux is %.0fx sooner" % (proxy / remux[0]))
    except BenchFailed as e:
        print("FAILED:", e)
        return 1
    finally:
        if t:
            t.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
