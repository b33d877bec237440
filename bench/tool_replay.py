#!/usr/bin/env python3
"""Times `lqdmc replay` of recordings of 4k, 8k and 16k exchanges: `ls` of
1,024, 2,048 and 4,096 objects from the loopback media server of
tests/tool/upnp_peer.py at one object a page (four Browse exchanges a
page, and the description GET), recorded once each with --record, then
replayed; process start and printing included.  Prints the median of five
runs of each and the recording's size.  Nothing is asserted.

  bench/tool_replay.py build/lqdmc [OTHER_LQDMC]

With a second program (an older build, say) both are timed on the same
recordings, side by side.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "tool", "upnp_peer.py")
programs = sys.argv[1:]
env = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp())
RUNS = 5


def timed(words):
    t0 = time.monotonic()
    p = subprocess.run(words, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.monotonic() - t0
    if p.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(words))
    return took


def main():
    peer = subprocess.Popen([sys.executable, PEER, "--big", "4096"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        _, sp, _, _ = peer.stdout.readline().split()
        nas = "http://127.0.0.1:%s/desc.xml" % sp
        print("| exchanges | recording | " + " | ".join(os.path.relpath(p) for p in programs) + " |")
        print("|---|---|" + "---|" * len(programs))
        for objects in (1024, 2048, 4096):
            rec = os.path.join(env["XDG_CACHE_HOME"], "rec%d.json" % objects)
            subprocess.run([programs[0], "-q", "--no-cache", "ssdp_disable=1", "browse_page=1", "--record", rec, "ls",
                            nas, "4", "--limit", str(objects)], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            with open(rec) as f:
                n = len(json.load(f)["exchanges"])
            cells = []
            for prog in programs:
                runs = [timed([prog, "-q", "--no-cache", "replay", rec]) for _ in range(RUNS)]
                cells.append("%.2f s" % statistics.median(runs))
            print("| %d | %.1f MB | %s |" % (n, os.path.getsize(rec) / 1e6, " | ".join(cells)))
    finally:
        peer.stdin.close()
        peer.wait(timeout=10)


if __name__ == "__main__":
    main()
