#!/usr/bin/env python3
"""Serving bounds of a release build: threads and RSS with 500 open event streams and 500 idle
connections (and /api/info latency meanwhile), and RSS after 40 refused 20 MiB uploads.
Prints figures only; never fails on time.

Usage: bench/bounds_bench.py TRIMORA_BINARY
"""
import os
import resource
import socket
import statistics
import sys
import tempfile
import threading
import time

import trimora_bench

BIN = os.path.abspath(sys.argv[1])


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def info_latencies(t, n=200):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        status, _ = t.request("GET", "/api/info")
        if status != 200:
            raise trimora_bench.BenchFailed("/api/info answered %d" % status)
        out.append((time.perf_counter() - t0) * 1000)
    out.sort()
    return statistics.median(out), out[int(len(out) * 0.99) - 1]


def refused_upload(host, port, body):
    try:
        s = socket.create_connection((host, port))
        s.sendall(("POST /api/session HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\n\r\n"
                   % (host, port, len(body))).encode())
        try:
            s.sendall(body)
        except OSError:
            pass  # the server answered and closed without reading it
        s.settimeout(30)
        while s.recv(65536):
            pass
    except OSError:
        pass


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard), hard))
    with tempfile.TemporaryDirectory() as home:
        t = trimora_bench.Trimora(BIN, home, keep_alive=True)
        try:
            time.sleep(1.0)  # encoder detection settles
            idle_rss = t.rss_kib()
            idle_threads = threads(t.proc.pid)
            p50_0, p99_0 = info_latencies(t)
            streams = [t.open_events() for _ in range(500)]
            idle = [socket.create_connection((t.host, t.port)) for _ in range(500)]
            time.sleep(0.5)
            busy_threads = threads(t.proc.pid)
            busy_rss = t.rss_kib()
            p50, p99 = info_latencies(t)
            for s in streams:
                s.close()
            for s in idle:
                s.close()
        finally:
            t.close()

        t = trimora_bench.Trimora(BIN, home, keep_alive=True)
        try:
            time.sleep(1.0)
            before = t.rss_kib()
            body = b"x" * (20 << 20)
            senders = [threading.Thread(target=refused_upload, args=(t.host, t.port, body)) for _ in range(40)]
            for s in senders:
                s.start()
            for s in senders:
                s.join()
            time.sleep(0.5)
            flood = t.rss_kib()
            peak = t.rss_kib("VmHWM")
        finally:
            t.close()

    print("%-52s %s" % ("threads idle", "%d" % idle_threads))
    print("%-52s %s" % ("threads, 500 event streams + 500 idle connections", "%d" % busy_threads))
    print("%-52s %s" % ("RSS idle / with 500 streams + 500 idle", "%.1f MiB / %.1f MiB" % (idle_rss / 1024, busy_rss / 1024)))
    print("%-52s %s" % ("/api/info serial, idle", "p50 %.2f ms, p99 %.2f ms" % (p50_0, p99_0)))
    print("%-52s %s" % ("/api/info serial, 500 streams + 500 idle", "p50 %.2f ms, p99 %.2f ms" % (p50, p99)))
    print("%-52s %s" % ("RSS before / after 40 refused 20 MiB uploads", "%.1f MiB / %.1f MiB (peak %.1f MiB)" %
                        (before / 1024, flood / 1024, peak / 1024)))


if __name__ == "__main__":
    main()
