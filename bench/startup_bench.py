"""Cold and warm start-up side by side: time from launch to the printed address with an
empty cache folder (the ffmpeg check runs) and again with the check remembered there.
Usage: startup_bench.py <trimora binary> [rounds]"""
import statistics
import sys
import tempfile

from trimora_bench import Trimora


def start_once(binary, home):
    t = Trimora(binary, home, keep_alive=True)
    try:
        return t.startup * 1000
    finally:
        t.close()


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cold, warm = [], []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as home:
            cold.append(start_once(binary, home))  # fresh cache folder
            warm.append(start_once(binary, home))  # the check remembered by the first start
    print("%-44s %s" % ("start-up to address, cold (median of %d)" % rounds, "%.1f ms" % statistics.median(cold)))
    print("%-44s %s" % ("start-up to address, warm (median of %d)" % rounds, "%.1f ms" % statistics.median(warm)))
    print("%-44s %s" % ("warm / cold", "x%.2f" % (statistics.median(warm) / statistics.median(cold))))


if __name__ == "__main__":
    main()
