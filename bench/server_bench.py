#!/usr/bin/env python3
"""Server figures of a release build: idle memory and memory after 10,000 mixed requests,
requests per second for /api/info with 32 keep-alive clients (alone and with 50 open event
streams), and the cost of one publish to 50 streams. Prints figures only; never fails on time.

Usage: bench/server_bench.py TRIMORA_BINARY HTTP_LOAD_BINARY PUBLISH_BENCH_BINARY
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import trimora_bench

BIN, LOAD, PUB = (os.path.abspath(a) for a in sys.argv[1:4])


class Trimora(trimora_bench.Trimora):
    def load(self, clients, seconds):
        out = subprocess.run([LOAD, str(self.port), self.cookie, "/api/info?k=" + self.key, str(clients), str(seconds)],
                             capture_output=True, text=True, check=True).stdout.split()
        return int(out[0]), float(out[1]), float(out[2]), float(out[3]), int(out[4])


def main():
    rows = []
    with tempfile.TemporaryDirectory() as home:
        t = Trimora(BIN, home, keep_alive=True)
        try:
            time.sleep(1.0)  # encoder detection settles
            idle = t.rss_kib()
            mixed = [("GET", "/api/info", None), ("GET", "/api/session", None),
                     ("POST", "/api/session", json.dumps({"version": 1, "clips": list(range(50))})),
                     ("GET", "/api/fs/list?path=" + home, None), ("POST", "/api/job/cancel", '{"id":"x"}'),
                     ("GET", "/", None), ("GET", "/app.js", None), ("GET", "/api/keyframes?id=000000000000", None),
                     ("POST", "/api/probe", '{"path":"/nonexistent.mp4"}'), ("GET", "/missing.css", None)]
            t0 = time.perf_counter()
            for i in range(10000):
                m, target, body = mixed[i % len(mixed)]
                t.request(m, target, body)
            mixed_secs = time.perf_counter() - t0
            after = t.rss_kib()

            n, rps, p50, p99, err = t.load(32, 5)
            streams = [t.open_events() for _ in range(50)]
            n2, rps2, p50b, p99b, err2 = t.load(32, 5)
            with_streams_rss = t.rss_kib()
            for s in streams:
                s.close()
            peak = t.rss_kib("VmHWM")
        finally:
            t.close()

    pub = subprocess.run([PUB], capture_output=True, text=True, check=True).stdout

    print("%-44s %s" % ("start-up to printed address", "%.1f ms" % (t.startup * 1000)))
    print("%-44s %s" % ("idle RSS", "%.1f MiB" % (idle / 1024)))
    print("%-44s %s" % ("RSS after 10,000 mixed requests", "%.1f MiB (x%.2f of idle; %.0f req/s serial)" %
                        (after / 1024, after / idle, 10000 / mixed_secs)))
    print("%-44s %s" % ("/api/info, 32 clients", "%.0f req/s, p50 %.2f ms, p99 %.2f ms, %d errors" % (rps, p50, p99, err)))
    print("%-44s %s" % ("/api/info, 32 clients + 50 event streams", "%.0f req/s (x%.2f), p50 %.2f ms, p99 %.2f ms, %d errors" %
                        (rps2, rps2 / rps if rps else 0, p50b, p99b, err2)))
    print("%-44s %s" % ("RSS with 50 event streams open", "%.1f MiB (peak %.1f MiB)" % (with_streams_rss / 1024, peak / 1024)))
    print()
    print("%-34s %10s %10s %10s" % ("in-process", "p50", "p99", "p99.9"))
    sys.stdout.write(pub)


if __name__ == "__main__":
    main()
