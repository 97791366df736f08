#!/usr/bin/env python3
"""Two builds of the program side by side: /api/info with keep-alive clients against each,
rounds interleaved so both see the same machine. Prints figures only; never fails on time.
A build from before the API key is driven with its cookie alone.

Usage: bench/compare_servers.py HTTP_LOAD_BINARY BEFORE_BINARY AFTER_BINARY [clients=32] [rounds=3]
"""
import os
import subprocess
import sys
import tempfile

from trimora_bench import Trimora


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    load = os.path.abspath(sys.argv[1])
    builds = {"before": os.path.abspath(sys.argv[2]), "after": os.path.abspath(sys.argv[3])}
    clients = sys.argv[4] if len(sys.argv) > 4 else "32"
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    figures = {name: [] for name in builds}
    with tempfile.TemporaryDirectory() as home:
        running = {}
        try:
            for name, binary in builds.items():
                os.makedirs(os.path.join(home, name))
                running[name] = Trimora(binary, os.path.join(home, name), keep_alive=True)
            for _ in range(rounds):
                for name, t in running.items():
                    target = "/api/info" + ("?k=" + t.key if t.key else "")
                    out = subprocess.run([load, str(t.port), t.cookie, target, clients, "4"], capture_output=True,
                                         text=True, check=True).stdout.split()
                    figures[name].append((float(out[1]), float(out[2]), float(out[3]), int(out[4])))
        finally:
            for t in running.values():
                t.proc.terminate()
                t.proc.wait(10)
    print("/api/info, %s keep-alive clients, %d interleaved rounds of 4 s" % (clients, rounds))
    for name, rows in figures.items():
        print("  %-7s " % name + " | ".join("%6.0f req/s p50 %.2f ms p99 %.2f ms err %d" % r for r in rows))
    ratio = sum(r[0] for r in figures["after"]) / max(1.0, sum(r[0] for r in figures["before"]))
    print("  after / before, requests per second: %.2f" % ratio)


if __name__ == "__main__":
    main()
