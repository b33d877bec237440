#!/usr/bin/env python3
"""Times `lqdmc ls` of a 4,096-object folder (16 pages of 256, 64 Browse
exchanges) from the loopback media server of tests/tool/upnp_peer.py, with
the transport's connection reuse and with a new connection per exchange
(--no-reuse).  Prints the median and the fastest of 15 runs each, and the
connections the server saw.  Nothing is asserted.

  bench/tool_reuse.py build/lqdmc
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
lqdmc = sys.argv[1]
peer = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tool", "upnp_peer.py"), "--big", "4096"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
_, sp, _, _ = peer.stdout.readline().split()
nas = "http://127.0.0.1:%s/desc.xml" % sp


def connections():
    with urllib.request.urlopen("http://127.0.0.1:%s/stats" % sp) as r:
        return json.loads(r.read())["connections"]


try:
    for extra in ([], ["--no-reuse"]):
        times, before = [], connections()
        for _ in range(15):
            t = time.perf_counter()
            p = subprocess.run([lqdmc, "-q", "--no-cache", "ssdp_disable=1"] + extra + ["ls", nas, "4"],
                               capture_output=True)
            times.append((time.perf_counter() - t) * 1000)
            if p.returncode != 0 or p.stdout.count(b"\n") != 4097:
                sys.exit("ls failed: " + p.stderr.decode())
        print("%-12s median %6.1f ms  fastest %6.1f ms  %5.1f connections per run"
              % (" ".join(extra) or "reuse", statistics.median(times), min(times), (connections() - before) / 15))
finally:
    peer.stdin.close()
    peer.wait()
