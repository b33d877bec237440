#!/usr/bin/env python3
"""Times a full `lqdmc tree` walk of the loopback media server of
tests/tool/upnp_peer.py (six folders of one page and a 300-object
folder of five, at 64 objects a page), process start included, with the transport's coalesced Browse
and without it (--no-coalesce), for servers that take 0, 40 (rygel) and 200
(gerbera) ms of their own per Browse.  Prints the median of five runs and
the Browse requests per page the server saw.  With --discover (inside a
network namespace of its own: scripts/netns-run.sh) it also times
`lqdmc discover --first` and a whole `discover` from process start to the
first device line.  Nothing is asserted.

  bench/tool_walk.py build/lqdmc [--discover]
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "tool", "upnp_peer.py")
lqdmc = sys.argv[1]
# The tree's pages at 64 objects a page: six folders of one page, and the
# 300-object folder's five.
PAGES = 11
env = dict(os.environ, XDG_CACHE_HOME="/tmp/lqdmc-bench-cache")


def start_peer(*args):
    p = subprocess.Popen([sys.executable, PEER, "--big", "300"] + list(args), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    _, sp, _, _ = p.stdout.readline().split()
    return p, int(sp)


def stats(sp, reset=False):
    with urllib.request.urlopen("http://127.0.0.1:%d/stats%s" % (sp, "?reset" if reset else "")) as r:
        return json.loads(r.read())


def walk(delay):
    p, sp = start_peer("--browse-delay-ms", str(delay))
    nas = "http://127.0.0.1:%d/desc.xml" % sp
    out = {}
    try:
        for label, opts in (("coalesced", []), ("--no-coalesce", ["--no-coalesce"])):
            times = []
            for _ in range(5):
                stats(sp, reset=True)
                t0 = time.monotonic()
                subprocess.run([lqdmc, "ssdp_disable=1", "-q", "--no-cache", "browse_page=64"] + opts +
                               ["tree", nas, "--depth", "64"], check=True, capture_output=True, env=env)
                times.append(time.monotonic() - t0)
            out[label] = (statistics.median(times), len(stats(sp)["browses"]) / PAGES)
    finally:
        p.stdin.close()
        p.wait()
    return out


print("tree walk, %d pages (median of 5, process start included)" % PAGES)
print("server's own time per page   coalesced                --no-coalesce")
for delay in (0, 40, 200):
    r = walk(delay)
    print("%4d ms                      %7.3f s  %.0f req/page    %7.3f s  %.0f req/page"
          % (delay, r["coalesced"][0], r["coalesced"][1], r["--no-coalesce"][0], r["--no-coalesce"][1]))

if "--discover" in sys.argv:
    p, sp = start_peer("--ssdp")
    try:
        for words in (["discover", "--first"], ["discover"]):
            firsts = []
            for _ in range(5):
                t0 = time.monotonic()
                q = subprocess.Popen([lqdmc, "--no-cache", "--timeout", "1000"] + words, stdout=subprocess.PIPE,
                                     text=True, env=env)
                q.stdout.readline()  # the heading comes with the first device
                firsts.append(time.monotonic() - t0)
                q.stdout.read()
                q.wait()
            print("%-18s first device printed %.3f s after start (median of 5)" % (" ".join(words), statistics.median(firsts)))
    finally:
        p.stdin.close()
        p.wait()
