"""Figures the load test used to assert and no longer does: API requests served and the
slowest answer while 50 pages listen, and how long 200 simultaneous thumbnail requests take
(with how many were rendered). Usage: load_bench.py <trimora binary> [seconds, default 20]"""
import json
import subprocess
import sys
import tempfile
import threading
import time

from trimora_bench import BenchFailed, Trimora, run_threads


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as home:
        video = home + "/clip.mp4"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3",
                        "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-shortest", video],
                       check=True)
        t = Trimora(binary, home, keep_alive=True)
        try:
            status, body = t.request("POST", "/api/probe", json.dumps({"path": video}))
            src = json.loads(body)["id"]
            pages = [t.open_events() for _ in range(50)]

            stop = time.perf_counter() + seconds
            lock = threading.Lock()
            stats = {"requests": 0, "failures": 0, "worst": 0.0}

            def client(c):
                me = t.client()
                k = 0
                while time.perf_counter() < stop:
                    target = ["/api/info", "/api/session", "/api/keyframes?id=" + src][(k + c) % 3]
                    t0 = time.perf_counter()
                    st, _ = me.request("GET", target)
                    took = time.perf_counter() - t0
                    with lock:
                        stats["requests"] += 1
                        stats["failures"] += st != 200
                        stats["worst"] = max(stats["worst"], took)
                    k += 1
                    time.sleep(0.01)

            run_threads(client, [(c,) for c in range(4)])
            if stats["requests"] == 0 or stats["failures"] == stats["requests"]:
                raise BenchFailed("API load: %d requests, %d failed" % (stats["requests"], stats["failures"]))
            print("%-44s %s" % ("API, 4 clients with 50 pages open", "%d requests in %.0f s, worst %.0f ms, %d failed" %
                                (stats["requests"], seconds, stats["worst"] * 1000, stats["failures"])))

            rendered = [0]
            t0 = time.perf_counter()

            def thumb(i):
                me = t.client(timeout=600)  # the queue behind three renders is long on a busy machine
                st, data = me.request("GET", "/api/thumb?id=%s&t=%.3f&h=%d" % (src, (i % 100) * 0.025, 90 + 2 * (i % 3)))
                if st == 200 and len(data) > 100:
                    with lock:
                        rendered[0] += 1

            run_threads(thumb, [(i,) for i in range(200)])
            if rendered[0] == 0:
                raise BenchFailed("no thumbnail of 200 was rendered")
            print("%-44s %s" % ("200 thumbnail requests at once", "%d rendered, all answered in %.1f s" %
                                (rendered[0], time.perf_counter() - t0)))
            for p in pages:
                p.close()
        finally:
            t.close()


if __name__ == "__main__":
    main()
