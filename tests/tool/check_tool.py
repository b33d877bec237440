#!/usr/bin/env python3
"""Tests of the host program lqdmc, run by ctest:

  check_tool.py LQDMC golden    every command replayed from the recorded
                                session, against golden output
  check_tool.py LQDMC demo      the demo, against golden output
  check_tool.py LQDMC live      over libcurl against the loopback devices:
                                connection reuse, 401, record then replay
  check_tool.py LQDMC pty       progress lines on a terminal
  check_tool.py LQDMC json      every command with --json: each stdout line
                                one JSON text
  check_tool.py LQDMC stub CC   a library without the exports a command needs
  check_tool.py LQDMC files     the program's own files made hostile: deep
                                nesting, planted links, a cache of stale
                                devices, a long recording, --record that
                                cannot write

--update rewrites the golden files from what the program prints now.
"""
import json
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "tool")
SESSION = os.path.join(FIXTURES, "session.json")

LQDMC = os.path.abspath(sys.argv[1])
UPDATE = "--update" in sys.argv
failures = []
checks = 0


def env():
    # status --watch ends after two polls instead of at Ctrl-C.
    e = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp(), COLUMNS="80", LQDMC_WATCH_POLLS="2")
    return e


# Outside the discover part (which runs in a namespace of its own) the
# library refuses every search: no test sends multicast from here.
NO_SEARCH = ["ssdp_disable=1"]


def run(words, stdin=None, environ=None, search=False, limit_memory=False, timeout=60):
    p = subprocess.run([LQDMC] + ([] if search else NO_SEARCH) + words, capture_output=True, text=True, env=environ or env(), stdin=subprocess.DEVNULL,
                       timeout=timeout, preexec_fn=memory_limit if limit_memory and not SANITIZED else None)
    return p.returncode, p.stdout, p.stderr


# The address space the program may take where a row bounds its memory
# (ulimit -v): the largest row, a 16k-exchange recording of 26 MB, needs
# about 100 MB.  A sanitized build reserves terabytes of shadow memory and
# runs unlimited.
MEMORY_LIMIT = 256 << 20
with open(LQDMC, "rb") as _f:
    _program = _f.read()
SANITIZED = b"__asan_init" in _program or b"__tsan_init" in _program
del _program


def memory_limit():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def mask(text):
    # The remaining lifetime counts down while the program runs.
    return re.sub(r'"expires_ms":\d+', '"expires_ms":N', text)


def check(name, cond, detail=""):
    global checks
    checks += 1
    if not cond:
        failures.append(name)
        print("FAIL %s\n%s" % (name, detail))


def golden(path, cases, prefix):
    out = []
    for words in cases:
        rc, so, se = run(prefix + words)
        out.append("$ lqdmc %s\n%s--- stderr\n%s--- exit %d\n" % (shlex.join(words), mask(so), mask(se), rc))
    text = "\n".join(out)
    if UPDATE:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return
    with open(path, encoding="utf-8") as f:
        want = f.read()
    import difflib
    check(os.path.basename(path), text == want,
          "".join(difflib.unified_diff(want.splitlines(True), text.splitlines(True), "golden", "now")))


# ---- golden: every command replayed -----------------------------------------------

MEDIA = "http://192.0.2.10:8200/media/21.mp4"
GOLDEN = [
    ["discover"], ["--json", "discover"], ["discover", "--renderers"],
    ["info", "living room n"], ["--json", "info", "Living Room TV"], ["info", "living"],
    ["ls", "Living Room NAS"], ["--json", "ls", "living", "1"], ["ls", "living", "4"], ["ls", "-l", "living", "2"],
    ["ls", "living", "999"], ["--width", "40", "ls", "living", "2"],
    ["tree", "living"], ["tree", "living", "1", "--depth", "1"], ["--json", "tree", "living", "1", "--depth", "1"],
    ["cast", "living", MEDIA, "--no-play"], ["--json", "cast", "living", MEDIA, "--no-play"],
    ["play", "living"], ["status", "living"], ["--json", "status", "living"], ["seek", "living", "1:02"],
    ["pause", "living"], ["volume", "living"], ["volume", "living", "40"], ["mute", "living"], ["mute", "living", "on"],
    ["sink", "living"], ["sink", "living", "audio/flac"], ["--json", "sink", "living", "video/x-matroska"],
    ["caps", "living"], ["--json", "caps", "living"], ["next", "living", MEDIA], ["skip", "living", "next"],
    ["cast", "living", "--from", "living room nas", "21"], ["--json", "status", "living", "--watch"],
    ["stop", "living"],
    ["handler", "living"], ["--json", "handler", "living", "1"],
    ["handler-url", "living", '{"name":"So What","path":"111","folder":false,"backend_id":"111"}', "--folder", "11"],
    ["handler-url", "living", '{"id":"112"}'],
    ["doctor", "living room nas"], ["doctor", "living room tv"], ["--json", "doctor", "living room tv"],
    # What a person gets wrong.
    ["ls", "nobody"], ["cast", "living room nas", MEDIA], ["ls"], ["frobnicate"], ["ls", "living", "--bogus"],
    ["volume", "living", "101"], ["seek", "living", "soon"], ["--json", "ls", "living", "999"],
    # Files that cannot be served, refused before any exchange.
    ["cast", "living", "/nonexistent/holiday.mp4"], ["cast", "living", "file:///nonexistent/a%20b.mp4"],
    ["cast", "living", "file://nas/holiday.mp4"], ["cast", "living", "/"], ["cast", "living", "/dev/null"],
    ["cast", "living", "/proc/version"], ["serve", "/proc/version", "/nonexistent/a.mp3"],
    ["cast", "living", MEDIA, "--subs", "a.srt"],
]


def test_golden():
    golden(os.path.join(FIXTURES, "golden.txt"), GOLDEN, ["--width", "80", "--no-cache", "replay", SESSION])
    # Usage, not a recording: help texts and the overview.
    golden(os.path.join(FIXTURES, "help.txt"), [["--help"], ["ls", "--help"], ["replay", "--help"]], [])


def test_demo():
    golden(os.path.join(FIXTURES, "demo.txt"), [["demo"]], ["--width", "100"])
    rc, so, _ = run(["--json", "demo"])
    lines = so.splitlines()
    check("demo --json", rc == 0 and lines and all(json.loads(l) is not None for l in lines), so)


# ---- json: every command's stdout is JSON lines only ------------------------------

FIX = os.path.join(ROOT, "tests", "fixtures")
# Every command, on the recorded session (network commands) or on fixture
# files; failures too, whose stdout must then be empty or JSON as well.
JSON_REPLAYED = [
    ["discover"], ["discover", "--renderers"], ["ls", "living"], ["ls", "-l", "living", "2"], ["ls", "living", "999"],
    ["tree", "living", "1", "--depth", "1"], ["info", "living room nas"], ["info", "Living Room TV"],
    ["cast", "living", MEDIA, "--no-play"], ["cast", "living", MEDIA], ["play", "living"], ["pause", "living"],
    ["stop", "living"], ["seek", "living", "1:02"], ["status", "living"], ["volume", "living"],
    ["volume", "living", "40"], ["mute", "living"], ["mute", "living", "on"], ["sink", "living"],
    ["sink", "living", "audio/flac"], ["handler", "living"], ["handler", "living", "1"],
    ["handler-url", "living", '{"id":"112"}'], ["doctor", "living room nas"], ["doctor", "living room tv"],
    ["caps", "living"], ["next", "living", MEDIA], ["skip", "living", "next"],
    ["ls", "nobody"], ["watch"], ["search", "living", "jazz"], ["show", "living", "21"],
]
JSON_FILES = [
    ["demo"], ["replay", SESSION, "status", "living"],
    ["ssdp", os.path.join(FIX, "ssdp", "reply_minidlna.txt")],
    ["ssdp_port=70000", "nope=1"],
    ["browse_page=64", "ssdp", os.path.join(FIX, "ssdp", "reply_minidlna.txt")],
    ["desc", os.path.join(FIX, "desc", "media_server.xml"), "http://192.0.2.10:8200/desc.xml"],
    ["didl", os.path.join(FIX, "didl", "resources.xml")],
    ["didl", os.path.join(FIX, "desc", "media_server.json")],
    ["resolve", "http://192.0.2.10:8200/a/desc.xml", "../ctl"],
    ["serve", os.path.join(FIX, "no-such-file.mp4")],
]


def test_json():
    rc, overview, _ = run(["--help"])
    names = set(re.findall(r"^  ([a-z][a-z-]*) ", overview, re.M))
    covered = set()
    for prefix, cases in ((["--no-cache", "replay", SESSION], JSON_REPLAYED), ([], JSON_FILES)):
        for words in cases:
            covered.update(w for w in words if w in names)
            rc, so, se = run(["--json"] + prefix + words)
            bad = []
            for line in so.splitlines():
                try:
                    json.loads(line)
                except ValueError:
                    bad.append(line)
            check("--json %s: stdout is JSON lines" % " ".join(words[:2]), not bad and rc in (0, 1),
                  "exit %d; not JSON: %r\n%s" % (rc, bad[:3], se[-400:]))
            # What a failure says on stderr is JSON too.
            if rc == 1:
                check("--json %s: the failure is JSON on stderr" % " ".join(words[:2]),
                      all(json.loads(l) is not None for l in se.splitlines() if l.startswith("{")), se)
    check("--json: every command run", names and names <= covered | {"help"}, "not run: %s" % sorted(names - covered))


# ---- live: libcurl against the loopback devices ---------------------------------

class Peer:
    def __init__(self, *args):
        self.p = subprocess.Popen([sys.executable, os.path.join(HERE, "upnp_peer.py")] + list(args),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        _, sp, _, rp = self.p.stdout.readline().split()
        self.sp, self.rp = int(sp), int(rp)
        self.nas = "http://127.0.0.1:%d/desc.xml" % self.sp
        self.tv = "http://127.0.0.1:%d/desc.xml" % self.rp

    def stats(self, port):
        with urllib.request.urlopen("http://127.0.0.1:%d/stats" % port) as r:
            return json.loads(r.read())

    def stats_reset(self, port):
        with urllib.request.urlopen("http://127.0.0.1:%d/stats?reset" % port) as r:
            return json.loads(r.read())

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def test_live():
    peer = Peer("--big", "300")
    try:
        # One connection carries the description and one Browse exchange
        # for each of six pages (the library's four identical POSTs of a
        # page are coalesced); without reuse each exchange opens its own;
        # without coalescing every POST reaches the server.
        rc, so, se = run(["-q", "--no-cache", "browse_page=50", "ls", peer.nas, "4"])
        s = peer.stats(peer.sp)
        check("ls over one connection", rc == 0 and so.count("Episode") == 300 and (s["connections"], s["requests"]) == (1, 7),
              "%s %s %s" % (s, se, so[-200:]))
        # --stats: what the transport did, as the server saw it: six pages,
        # 24 Browse exchanges of the library, six of them sent.
        rc, so, se = run(["-q", "--no-cache", "--stats", "browse_page=50", "ls", peer.nas, "4"])
        st = json.loads(se.splitlines()[-1]).get("stats", {}) if rc == 0 and se else {}
        check("ls --stats", (st.get("browses"), st.get("browses_sent"), st.get("coalesced"), st.get("resent")) ==
              (24, 6, 18, 0) and st.get("sent") == 7 and st.get("connects") == 1, se)
        for opts, conns, reqs in ((["--no-reuse"], 7, 7), (["--no-coalesce"], 1, 25), (["--no-reuse", "--no-coalesce"], 25, 25)):
            before = peer.stats(peer.sp)
            rc, so, se = run(["-q", "--no-cache"] + opts + ["browse_page=50", "ls", peer.nas, "4"])
            s = peer.stats(peer.sp)
            check("ls %s" % " ".join(opts), rc == 0 and so.count("Episode") == 300 and
                  (s["connections"] - before["connections"], s["requests"] - before["requests"]) == (conns, reqs),
                  "%s %s" % (s, se))

        # What the live run printed, a replay of its recording prints too.
        for opts, words in (([], ["ls", peer.nas, "4"]), ([], ["tree", peer.nas]), ([], ["ls", "-l", peer.nas, "2"]),
                            ([], ["sink", peer.tv]), (["--json"], ["status", peer.tv]), ([], ["handler", peer.nas]),
                            ([], ["doctor", peer.nas]), (["--json"], ["info", peer.tv]), ([], ["show", peer.nas, "21"])):
            with tempfile.NamedTemporaryFile(suffix=".json") as f:
                live = run(opts + ["--width", "90", "--no-cache", "browse_page=40", "--record", f.name] + words)
                again = run(opts + ["--width", "90", "--no-cache", "replay", f.name])
                check("record then replay: %s" % " ".join(words),
                      live[0] == 0 and live[0] == again[0] and mask(live[1]) == mask(again[1]),
                      "live:\n%s%s\nreplay:\n%s%s" % (live[1], live[2], again[1], again[2]))

        # One object's every field and resource, the playable one marked.
        rc, so, se = run(["--no-cache", "--width", "120", "show", peer.nas, "21"])
        check("show", rc == 0 and "resource 1 (best)" in so and "why " in so and "video/mp4" in so, so + se)
        rc, so, se = run(["--json", "--no-cache", "show", peer.nas, "21"])
        m = json.loads(so) if rc == 0 and so.strip() else {}
        check("show --json", m.get("id") == "21" and any(r.get("best") for r in m.get("res", [])), so + se)

        # Casting over the network: the whole cast says what it took, the
        # exact one sends one SetAVTransportURI and Play; the renderer's own
        # state comes back.
        e = env()
        media = "http://127.0.0.1:%d/media/21.mp4" % peer.sp
        rc, so, se = run(["--no-cache", "cast", peer.tv, media], environ=e)
        check("live cast", rc == 0 and "playing 21.mp4 (video/mp4, full-dlna metadata, 1 attempt)" in so, so + se)
        rc, so, se = run(["--json", "--no-cache", "cast", peer.tv, media], environ=e)
        c = json.loads(so).get("cast") if rc == 0 else None
        check("live cast --json", c and c.get("state") == "PLAYING" and c.get("stopped_first") is True, so + se)
        for words in (["cast", peer.tv, media, "--exact"], ["pause", peer.tv]):
            rc, so, se = run(["--no-cache"] + words, environ=e)
            check("live " + " ".join(words[:1] + words[3:]), rc == 0, se)
        rc, so, se = run(["--json", "--no-cache", "status", peer.tv], environ=e)
        st = json.loads(so) if rc == 0 else {}
        check("live status", st.get("state") == "PAUSED_PLAYBACK" and st.get("state_code") == 1 and st.get("position_s") == 12 and st.get("volume") == 35,
              so + se)

        # The cache: a device found once is found again by name alone.
        rc, so, se = run(["info", peer.nas], environ=e)
        rc2, so2, se2 = run(["ls", "loop n"], environ=e)
        check("cache finds a name", rc == 0 and rc2 == 0 and "Music/" in so2, se + se2)
    finally:
        peer.close()

    peer = Peer("--auth")
    try:
        rc, so, se = run(["--no-cache", "ls", peer.nas])
        check("401 from the server", rc == 1 and "HTTP 401" in se and "LQDMC_E_AUTH (-12)" in se and
              "hint: the device refused access" in se, se)
    finally:
        peer.close()

    test_refusals()

    test_big_folder()
    test_search_and_bounds()

    # Nothing listens there: a clear failure, not a hang.
    rc, so, se = run(["--no-cache", "--connect-timeout", "1", "info", "http://127.0.0.1:9/desc.xml"])
    check("unreachable description", rc == 1 and "cannot fetch the description" in se, se)


def test_search_and_bounds():
    """search, ls --sort and info's capabilities on the loopback server; and
    listings that never end or loop, bounded in time and memory."""
    peer = Peer("--big", "300", "--hostile")
    try:
        rc, so, se = run(["--no-cache", "search", peer.nas, "episode 01"])
        check("search by title", rc == 0 and so.count("Episode 01") == 100 and "Episode 02" not in so, so[-300:] + se)
        rc, so, se = run(["--json", "--no-cache", "search", peer.nas, "SO WHAT"])
        lines = [json.loads(x) for x in so.splitlines()] if rc == 0 else []
        check("search --json", [x.get("id") for x in lines] == ["111"], so + se)
        rc, so, se = run(["--no-cache", "search", peer.nas, "caf\u00e9", "--albums"])
        check("search --albums", rc == 0 and "Café del Mar/" in so and "Sunset" not in so, so + se)
        rc, so, se = run(["--no-cache", "search", peer.nas, "episode", "--sort", "-dc:title", "--limit", "2"])
        check("search --sort --limit", rc == 0 and so.index("Episode 0300") < so.index("Episode 0299") and
              "objects 1 to 2 of 300" in se, so + se)
        rc, so, se = run(["--no-cache", "search", peer.nas, "x", "--artists"])
        check("search by a property the server lacks", rc == 1 and "cannot search by artist" in se, se)
        rc, so, se = run(["--no-cache", "ls", peer.nas, "1", "--sort", "-dc:title"])
        check("ls --sort", rc == 0 and so.index("Jazz/") < so.index("Café del Mar/"), so + se)
        rc, so, se = run(["--no-cache", "info", peer.nas])
        check("info shows capabilities", rc == 0 and "search  dc:title, upnp:class" in so and "sort    dc:title" in so, so)

        # Endless and looping folders end, in bounded time and memory.
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        t0 = time.monotonic()
        rc, so, se = run(["--no-cache", "browse_max_items=5000", "ls", peer.nas, "H6"])
        took = time.monotonic() - t0
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        check("endless folder stops at browse_max_items", rc == 0 and so.count("Again ") == 5000 and
              "stopped after 5000 objects at the setting browse_max_items" in se and took < 30 and
              max(rss, before) < 512 * 1024, "%s %.1f s %d KB" % (se, took, rss))
        rc, so, se = run(["--no-cache", "ls", peer.nas, "H7"])
        check("the same objects again end the listing", rc == 0 and so.count("Same ") == 10, so + se)
        rc, so, se = run(["--no-cache", "tree", peer.nas, "H5", "--depth", "3"])
        check("tree marks a folder met again", rc == 0 and "Loop/  (shown already: folder H5, not walked again)" in so
              and so.count("Loop/") == 1 and "Root/" in so, so + se)
    finally:
        peer.close()

def hint_of(stderr):
    m = re.search(r"^  hint: (.*)$", stderr, re.M)
    return m.group(1) if m else ""


def test_refusals():
    """What the host program says when a renderer refuses: the renderer's
    own error read from its HTTP 500 Fault, a hint chosen by what it said
    and the state it is in, and a Play of a renderer that already plays
    taken as done."""
    peer = Peer("--strict")
    try:
        e = env()
        tv = ["--no-cache"]
        media = "http://127.0.0.1:%d/media/21.mp4" % peer.sp

        def cmd(*words):
            return run(tv + list(words), environ=e)

        rc, so, se = cmd("cast", peer.tv, media)
        check("strict renderer: cast", rc == 0, se)
        rc, so, se = cmd("play", peer.tv)
        check("play while playing: already playing, exit 0", rc == 0 and so == "Loop TV: already playing\n" and se == "",
              so + se)
        rc, so, se = cmd("--json", "play", peer.tv)
        check("play while playing --json", rc == 0 and json.loads(so).get("already") == "playing", so + se)
        for words, code, hint in (
                (["cast", peer.tv, media, "--exact"], "UPnP error 705 Transport is locked",
                 "the renderer is playing and locked: `lqdmc stop RENDERER` first, or `lqdmc cast` without --exact, "
                 "which stops it itself"),
                (["pause"], None, None),
                (["pause"], "UPnP error 701 Transition not available",
                 "the renderer is already paused (or has no media): `lqdmc play RENDERER` resumes it"),
                (["stop"], None, None),
                (["seek", peer.tv, "10"], "UPnP error 701 Transition not available",
                 "the renderer is stopped: seek while it plays or is paused (`lqdmc play RENDERER` first)"),
                (["cast", peer.tv, media.replace(".mp4", ".mkv"), "--exact"], "UPnP error 714 Illegal MIME-type",
                 "the renderer does not take this type: `lqdmc sink RENDERER` lists the formats it takes; "
                 "`lqdmc cast` without --exact tries the type's other names")):
            if len(words) == 1:
                words = words + [peer.tv]
            rc, so, se = cmd(*words)
            if code is None:
                check("strict renderer: %s" % words[0], rc == 0, se)
                continue
            check("%s refused: the device's words" % " ".join(words[:1] + words[3:]),
                  rc == 1 and code in se and "LQDMC_E_UPNP (-6)" in se, se)
            check("%s refused: the hint" % " ".join(words[:1] + words[3:]), hint_of(se) == hint, se)
    finally:
        peer.close()

    peer = Peer("--fault", "Seek=402", "--fault", "Play=718", "--fault", "SetAVTransportURI=714")
    try:
        for words, code, hint in (
                (["seek", peer.tv, "1:02"], "UPnP error 402 Invalid Args",
                 "the renderer refused the arguments sent (InstanceID 0, Unit REL_TIME, Target 0:01:02): "
                 "--record FILE keeps the exchange for a report"),
                (["play", peer.tv], "UPnP error 718 Invalid InstanceID",
                 "the renderer refused InstanceID 0, which every renderer must take (sent: InstanceID 0, Speed 1): "
                 "--record FILE keeps the exchange for a report"),
                (["cast", peer.tv, "http://127.0.0.1:%d/media/21.mp4" % peer.sp], "UPnP error 714 Illegal MIME-type",
                 "the renderer takes this type under none of its names: `lqdmc sink RENDERER` lists the formats it "
                 "takes (--mime TYPE sends another)")):
            rc, so, se = run(["--no-cache"] + words)
            check("%s refused with %s" % (words[0], code[11:14]), rc == 1 and code in se and hint_of(se) == hint, se)
    finally:
        peer.close()

    # A transport failure keeps its own hint; a status without a UPnP error
    # says the device answered.
    with open(SESSION, encoding="utf-8") as f:
        rec = json.load(f)
    for what, change, hint in (
            ("transport failure", lambda x: (x.pop("status"), x.pop("body"), x.update(error="Failed to connect")),
             "no usable answer: is the device on and on this network? `lqdmc doctor DEVICE` checks it"),
            ("HTTP 500 without a Fault", lambda x: x.update(status=500, body=""),
             "the device answered HTTP 500 and did not say why: `lqdmc doctor DEVICE` checks what works; "
             "--record FILE keeps the answer for a report")):
        r = json.loads(json.dumps(rec))
        for x in r["exchanges"]:
            if x["method"] == "POST" and any(h.endswith('#Play"') for h in x.get("headers", [])):
                change(x)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(r, f)
        rc, so, se = run(["--no-cache", "replay", f.name, "play", "living"])
        os.unlink(f.name)
        check("play: %s" % what, rc == 1 and "LQDMC_E_NET (-3)" in se and hint_of(se) == hint, se)


def test_big_folder():
    """A folder over the item table's 4,096 records, listed in calls of at
    most 4,096 objects, each page asking for no more than the call lacks."""
    peer = Peer("--big", "10000")
    try:
        def pages(*calls, per_page=1):
            out = []
            for start, count in calls:
                for p in range(start, start + count, 500):
                    out += [[p, min(500, start + count - p)]] * per_page
            return out

        page = ["--no-cache", "browse_page=500"]
        rc, so, se = run(["--json"] + page + ["ls", peer.nas, "4"])
        ids = [json.loads(l)["id"] for l in so.splitlines()]
        s = peer.stats(peer.sp)
        check("ls of 10,000 objects: each once, in order", rc == 0 and ids == ["4.%d" % i for i in range(10000)], se)
        check("ls of 10,000 objects: three calls", s["browses"] == pages((0, 4096), (4096, 4096), (8192, 1808 + 192)),
              str(s["browses"]))

        for words, want_rows, want_err, want_browses in (
                (["--offset", "9999", "--limit", "1"], ["Episode 10000"], "", pages((9999, 1))),
                (["--offset", "100", "--limit", "5"], ["Episode %04d" % i for i in range(101, 106)],
                 "lqdmc: objects 101 to 105 of 10000; --offset 105 lists on\n", pages((100, 5))),
                (["--offset", "5000", "--limit", "5000"], ["Episode %04d" % i for i in range(5001, 10001)], "",
                 pages((5000, 4096), (9096, 904))),
                (["--offset", "10000"], [], "", pages((10000, 4096))[:1])):
            peer.stats_reset(peer.sp)
            rc, so, se = run(page + ["ls", peer.nas, "4"] + words)
            rows = re.findall(r"Episode \d+", so)
            s = peer.stats(peer.sp)
            check("ls %s" % " ".join(words), rc == 0 and rows == want_rows and se == want_err and s["browses"] == want_browses,
                  "%s\n%s%s" % (s["browses"][:12], so[-300:], se))
        # Without coalescing, the library's four exchanges of a page all
        # reach the server.
        peer.stats_reset(peer.sp)
        rc, so, se = run(["--no-coalesce"] + page + ["ls", peer.nas, "4", "--offset", "9000", "--limit", "600"])
        s = peer.stats(peer.sp)
        check("ls --no-coalesce", rc == 0 and s["browses"] == pages((9000, 600), per_page=4), str(s["browses"]))
        rc, so, se = run(page + ["ls", peer.nas, "4", "--offset", "10000"])
        check("ls beyond the end", rc == 0 and so == "(no objects from index 10000: the folder holds 10000)\n", so + se)
        rc, so, se = run(["ls", peer.nas, "4", "--limit", "0"])
        check("ls --limit 0 is a usage error", rc == 2 and "--limit must be a whole number from 1" in se, se)

        rc, so, se = run(page + ["--width", "0", "tree", peer.nas, "4", "--depth", "1"])
        lines = so.splitlines()
        check("tree of 10,000 objects", rc == 0 and len(lines) == 10001 and lines[1].startswith("├── Episode 0001")
              and lines[-1].startswith("└── Episode 10000"), se + so[-200:])

        rc, out = run_pty(page + ["ls", peer.nas, "4"])
        progress = re.findall(r"\r\x1b\[K([^\r\n]*)", out)
        check("ls shows the calls' progress", rc == 0 and "listing Loop NAS 4: 4096 of 10000 objects" in progress
              and "listing Loop NAS 4: 10000 of 10000 objects" in progress, repr(progress[:20]))
    finally:
        peer.close()


# ---- pty: progress on a terminal ----------------------------------------------------

def run_pty(words, search=False):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(env())
        os.execv(LQDMC, [LQDMC] + ([] if search else NO_SEARCH) + words)
    out = b""
    while True:
        r, _, _ = select.select([fd], [], [], 30)
        if not r:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode("utf-8", "replace")


def test_pty():
    peer = Peer("--big", "200")
    try:
        rc, out = run_pty(["--no-cache", "browse_page=50", "ls", peer.nas, "4"])
        progress = re.findall(r"\r\x1b\[K([^\r\n]*)", out)
        check("ls shows pages as they arrive",
              rc == 0 and "listing Loop NAS 4: 50 of 200 objects" in progress
              and "listing Loop NAS 4: 200 of 200 objects" in progress and "Episode 0200" in out, repr(out[:600]))
        rc, out = run_pty(["-q", "--no-cache", "browse_page=50", "ls", peer.nas, "4"])
        check("--quiet shows no progress", rc == 0 and "\x1b[K" not in out, repr(out[:300]))
    finally:
        peer.close()


def cast_file_on_pty(peer, path, *opts):
    """lqdmc cast of a local file to the loopback renderer, on a terminal:
    fetches the served URL once as a renderer would, then presses Ctrl-C
    when the status line counts that request.  (exit status, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(env())
        os.execv(LQDMC, [LQDMC] + NO_SEARCH + ["--no-cache", "cast", peer.tv, path] + list(opts))
    out, fetched, interrupted, t0 = b"", None, False, time.monotonic()
    while time.monotonic() - t0 < 30:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
        text = out.decode("utf-8", "replace")
        m = re.search(r" at (http://127\.0\.0\.1:\d+/\S+)", text)
        if m and fetched is None and "playing" in text:
            req = urllib.request.Request(m.group(1), headers={"Range": "bytes=2-5"})
            with urllib.request.urlopen(req, timeout=5) as resp:
                fetched = (resp.status, resp.read())
        if fetched and not interrupted and "(1 request)" in text:
            os.kill(pid, signal.SIGINT)
            interrupted = True
    if not interrupted:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode("utf-8", "replace"), fetched


def test_pty_cast_file():
    peer = Peer()
    d = tempfile.mkdtemp()
    try:
        path = os.path.join(d, "tone.mp3")
        with open(path, "wb") as f:
            f.write(b"ID3-not-really-an-mp3")
        for opts, state in (([], "STOPPED"), (["--keep-playing"], "PLAYING")):
            rc, out, fetched = cast_file_on_pty(peer, path, *opts)
            status = re.findall(r"\r\x1b\[K([^\r\n]*)", out)
            check("cast FILE %s: serves the file and casts its URL" % " ".join(opts),
                  fetched == (206, b"3-no") and "Loop TV: playing tone (audio/mpeg, full-dlna metadata)" in out,
                  "%r %r" % (fetched, out[-600:]))
            check("cast FILE %s: logs the renderer's request" % " ".join(opts),
                  "127.0.0.1 GET /" in out and "Range: bytes=2-5 -> 206 bytes 2-5" in out, repr(out[-600:]))
            check("cast FILE %s: a status line with the state, position and requests" % " ".join(opts),
                  any(re.match(r"Loop TV: playing  0:\d\d / .*  tone  \(1 request\)$", s) for s in status),
                  repr(status))
            rc2, so, se = run(["--json", "--no-cache", "status", peer.tv])
            st = json.loads(so).get("state") if rc2 == 0 else None
            check("cast FILE %s: Ctrl-C exits 0 and leaves the renderer %s" % (" ".join(opts), state),
                  rc == 0 and st == state, "exit %d, state %s: %r" % (rc, st, out[-300:]))
    finally:
        peer.close()
        shutil.rmtree(d, ignore_errors=True)


# ---- discover: a real search, inside a network namespace of the test's own -----------

def netns_refusal():
    """Why this process must not send SSDP multicast, or "" when it may: only
    the loopback may be there, and this must not be process 1's namespace."""
    names = [n for _, n in socket.if_nameindex()]
    if names != ["lo"]:
        return "interfaces %s" % names
    try:
        mine, init = os.stat("/proc/self/ns/net"), os.stat("/proc/1/ns/net")
    except OSError:
        return ""  # process 1's namespace cannot be examined from a user namespace
    if (mine.st_dev, mine.st_ino) == (init.st_dev, init.st_ino):
        return "this is the network namespace of process 1"
    return ""


def test_discover():
    why = netns_refusal()
    if why:
        print("refusing to search: %s; run through scripts/netns-run.sh" % why)
        sys.exit(1)
    peer = Peer("--ssdp")
    try:
        rc, so, se = run(["--width", "120", "--no-cache", "discover", "--timeout", "600"], search=True)
        check("discover finds both", rc == 0 and re.search(r"server +Loop NAS +Loop Vault 2 +127\.0\.0\.1:%d" % peer.sp, so)
              and re.search(r"renderer +Loop TV", so), so + se)
        rc, so, se = run(["--json", "--no-cache", "discover", "--renderers", "--timeout", "600"], search=True)
        kinds = [json.loads(l)["kind"] for l in so.splitlines()]
        check("discover --renderers", rc == 0 and kinds == [2], so + se)
        # A name with no cache and no URL: found by a search.
        rc, so, se = run(["--no-cache", "--timeout", "600", "ls", "loop nas"], search=True)
        check("a name found by a search", rc == 0 and "Music/" in so, so + se)
        # Each device is printed once its description is read: --first and
        # --wait-for end the search there, long before its time is up.
        for words, want in ((["--first"], r"(server +Loop NAS|renderer +Loop TV)"),
                            (["--renderers", "--first"], r"renderer +Loop TV"),
                            (["--wait-for", "loop tv"], r"renderer +Loop TV"),
                            (["--wait-for", "uuid:5E1F0000-D1A5-4C0E-9D41-00000000A001"], r"server +Loop NAS")):
            t0 = time.monotonic()
            rc, so, se = run(["--width", "120", "--no-cache", "discover", "--timeout", "20000"] + words, search=True)
            took = time.monotonic() - t0
            check("discover %s" % " ".join(words), rc == 0 and re.search(want, so) and took < 15, "%.1f s\n%s%s" % (took, so, se))
        # A name look-up with an empty cache ends its search once the device
        # named has answered, as --wait-for does; the command then runs.
        for words, want in ((["status", "loop tv"], "state"), (["ls", "loop nas"], "Music/"),
                            (["--json", "info", "Loop TV"], '"udn"')):
            e = env()
            t0 = time.monotonic()
            rc, so, se = run(["--timeout", "20000"] + words, environ=e, search=True)
            took = time.monotonic() - t0
            check("look-up of %s stops searching" % words[-1], rc == 0 and want in so and took < 15,
                  "%.1f s\n%s%s" % (took, so, se))
        rc, so, se = run(["--no-cache", "discover", "--timeout", "600", "--wait-for", "nobody"], search=True)
        check("discover --wait-for a device that is not there", rc == 1 and "'nobody' did not answer within 600 ms" in se, so + se)
        rc, out = run_pty(["--no-cache", "discover", "--timeout", "1500"], search=True)
        check("discover counts on a terminal", rc == 0 and re.search(r"searching: \d found, \d\.\d s left", out), repr(out))
        # The demo on devices named by URL never searches, though it may.
        seen = peer.stats(peer.sp)["searches"]
        rc, so, se = run(["--no-cache", "demo", "--live", peer.nas, peer.tv], search=True)
        check("demo --live sends no M-SEARCH", seen > 0 and rc == 0 and "Loop TV" in so and
              peer.stats(peer.sp)["searches"] == seen, "%d searches before; %s%s" % (seen, so, se))
    finally:
        peer.close()


# ---- files: the program's own files made hostile ------------------------------------

def deep(n, left="[", right="]"):
    return left * n + right * n


class Silent:
    """A listener that takes every connection and never answers: a device
    whose address now belongs to nothing that speaks HTTP."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(c)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


def cache_text(entries):
    return json.dumps({"devices": [dict(udn=u, name=n, kind=1, location=l, device_type="urn:schemas-upnp-org:device:MediaServer:1",
                                        seen=s) for u, n, l, s in entries]})


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_files():
    peer = Peer("--big", "4096")
    try:
        files_deep(peer)
        files_links(peer)
        files_stale()
        files_long_recording(peer)
        files_record_unwritable(peer)
    finally:
        peer.close()


def files_deep(peer):
    """140,000 nested arrays (280 KB) where the program reads JSON: a clear
    error within the memory limit, never a crash of the stack."""
    deep_rec = tempfile.mktemp(suffix=".json")
    write(deep_rec, '{"lqdmc_recording":1,"devices":%s}' % deep(140000))
    deep_obj = tempfile.mktemp(suffix=".json")
    write(deep_obj, '{"lqdmc_recording":1,"x":%s}' % deep(140000, '{"a":', "}").replace('{"a":}', '{"a":1}'))
    ok_rec, over_rec = tempfile.mktemp(suffix=".json"), tempfile.mktemp(suffix=".json")
    write(ok_rec, '{"lqdmc_recording":1,"x":%s}' % deep(63))  # 64 levels with the root
    write(over_rec, '{"lqdmc_recording":1,"x":%s}' % deep(64))
    # (name, cache file text, words, exit status, what stderr says)
    for name, cache, words, want_rc, want in (
            ("cache of nested arrays", '{"devices":%s}' % deep(140000), ["ls", "NAS"], 1, "searching for 'NAS': ssdp disabled"),
            ("recording of nested arrays", None, ["replay", deep_rec], 1,
             # the opening bracket of the 65th level, the root object the first
             "not JSON: nested deeper than 64 levels at offset %d" % (len('{"lqdmc_recording":1,"devices":') + 63)),
            ("recording of nested objects", None, ["replay", deep_obj], 1, "not JSON: nested deeper than 64 levels"),
            ("recording 64 levels deep", None, ["replay", ok_rec], 2, "names no command"),
            ("recording 65 levels deep", None, ["replay", over_rec], 1, "not JSON: nested deeper than 64 levels"),
            ("entry of nested arrays", None, ["replay", SESSION, "handler-url", "living", deep(60000)], 2,
             "ENTRY_JSON must be a JSON object")):
        e = env()
        if cache is not None:
            write(os.path.join(e["XDG_CACHE_HOME"], "lqdmc", "devices.json"), cache)
        rc, so, se = run(words, environ=e, limit_memory=True)
        check("files: %s" % name, rc == want_rc and want in se, "exit %d\n%s" % (rc, se[-400:]))


def files_links(peer):
    """Links planted in the cache directory: the one at the name a temporary
    file of the old writer took (devices.json.PID), and the cache itself.
    Their targets stay as they were; the cache is a file of mode 0600."""
    for name, plant in (("devices.json.PID", "devices.json.$$"), ("devices.json", "devices.json")):
        e = env()
        d = os.path.join(e["XDG_CACHE_HOME"], "lqdmc")
        os.makedirs(d)
        victim = os.path.join(e["XDG_CACHE_HOME"], "victim")
        write(victim, "precious\n")
        # The shell plants the link under its own PID, which exec keeps.
        script = 'ln -s "$1" "$2/%s" && exec "$3" ssdp_disable=1 info "$4"' % plant
        p = subprocess.run(["sh", "-c", script, "sh", victim, d, LQDMC, peer.nas], capture_output=True, text=True, env=e,
                           timeout=60)
        cache = os.path.join(d, "devices.json")
        st = os.lstat(cache) if os.path.lexists(cache) else None
        with open(victim) as f:
            kept = f.read()
        check("files: link planted at %s" % name,
              p.returncode == 0 and kept == "precious\n" and st is not None and (st.st_mode & 0o170777) == 0o100600
              and "Loop NAS" in open(cache).read(),
              "exit %d, victim %r, cache %s\n%s" % (p.returncode, kept[:80], st and oct(st.st_mode), p.stderr))


def files_stale():
    """64 cached servers called NAS whose addresses no longer answer: they
    are tried at once, and none is started after the search window, so the
    look-up costs about one window and one time-out (64 one after another
    took 64 time-outs)."""
    silent = Silent()
    try:
        e = env()
        entries = [("uuid:stale-%02d" % i, "NAS", "http://127.0.0.1:%d/desc%02d.xml" % (silent.port, i), 2000000000 - i)
                   for i in range(64)]
        cache = os.path.join(e["XDG_CACHE_HOME"], "lqdmc", "devices.json")
        write(cache, cache_text(entries))
        t0 = time.monotonic()
        rc, so, se = run(["--timeout", "1000", "--max-time", "1", "ls", "NAS"], environ=e, limit_memory=True)
        took = time.monotonic() - t0
        tried = len(silent.accepted)
        with open(cache) as f:
            left = [d["udn"] for d in json.load(f)["devices"]]
        # One window (1 s) and one time-out (1 s) at most, with room for a
        # slow machine; eight at a time means at most sixteen tries (fewer
        # when the transport holds some back for their shared host).
        check("files: 64 stale cached devices", rc == 1 and "searching for 'NAS': ssdp disabled" in se and took < 6
              and 1 <= tried <= 16 and left == [u for u, _, _, _ in entries[tried:]],
              "exit %d in %.1f s, %d tried, %d left\n%s" % (rc, took, tried, len(left), se))
    finally:
        silent.close()


def files_long_recording(peer):
    """A recording of 16,385 exchanges (4,096 pages of one object, four
    Browse exchanges each) replays to what the live run printed, within the
    memory limit.  Its time is measured by bench/tool_replay.py."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        words = ["-q", "--no-cache", "browse_page=1", "ls", peer.nas, "4"]
        live = run(["--record", f.name] + words, timeout=120)
        n = len(json.load(open(f.name))["exchanges"])
        again = run(["-q", "--no-cache", "replay", f.name], limit_memory=True, timeout=120)
        check("files: replay of %d exchanges" % n, n == 16385 and live[0] == 0 and again[0] == 0 and live[1] == again[1]
              and live[1].count("Episode") == 4096, "live %d, replay %d\n%s" % (live[0], again[0], again[2][-300:]))


def files_record_unwritable(peer):
    """--record to a file that cannot be written fails the run: before any
    exchange when it cannot be opened, at the end when writing fails."""
    d = tempfile.mkdtemp()
    for name, path, before_any in (("a missing directory", os.path.join(d, "no", "such.json"), True),
                                   ("a directory", d, True),
                                   ("a full device", "/dev/full", False)):
        if not os.path.exists(path) and not before_any:
            continue
        seen = peer.stats(peer.sp)["requests"]
        rc, so, se = run(["--no-cache", "--record", path, "info", peer.nas])
        sent = peer.stats(peer.sp)["requests"] - seen
        check("files: --record to %s" % name, rc == 1 and "cannot write the recording " + path in se
              and (sent == 0) == before_any, "exit %d, %d requests\n%s%s" % (rc, sent, so, se))


# ---- stub: a library without the newer exports -------------------------------------

STUB = r"""
const char *lqdmc_version(void) { return "0.9.0"; }
const char *lqdmc_last_error(void) { return ""; }
int lqdmc_last_code(void) { return 0; }
const char *lqdmc_last_json(void) { return ""; }
int lqdmc_config(const char *k, const char *v) { (void)k; (void)v; return 0; }
int lqdmc_set_io(const void *io) { (void)io; return 0; }
"""


def test_stub(cc):
    d = tempfile.mkdtemp()
    src, so = os.path.join(d, "stub.c"), os.path.join(d, "libstub.so")
    with open(src, "w") as f:
        f.write(STUB)
    subprocess.run([cc, "-shared", "-fPIC", "-o", so, src], check=True)
    rc, so_, se = run(["--lib", so, "--no-cache", "ls", "nas"])
    check("missing export named", rc == 1 and "lqdmc_device_count missing from the library" in se, se)
    rc, so_, se = run(["--lib", os.path.join(d, "nope.so"), "ls", "nas"])
    check("library not found", rc == 1 and "cannot load" in se, se)


# The exports each part needs; while the library lacks them the part is
# skipped (exit 77), and says so.
NEEDS = {"golden": ["lqdmc_browse", "lqdmc_cast_play", "lqrch_get"], "demo": ["lqdmc_browse", "lqdmc_cast_play"],
         "live": ["lqdmc_browse", "lqdmc_cast_play", "lqrch_get"], "pty": ["lqdmc_browse"], "discover": ["lqdmc_browse"],
         "files": ["lqdmc_browse", "lqrch_get"]}


def missing_exports(names):
    if not names:
        return []
    rc, so, _ = run(["--version"])
    m = re.search(r"\(library (.*)\)", so)
    # readelf rather than loading it: a sanitized build cannot be loaded here.
    syms = subprocess.run(["readelf", "--dyn-syms", "-W", m.group(1)], capture_output=True, text=True).stdout if m else ""
    have = set(re.findall(r" ((?:lqdmc|lqrch)_\w+)@", syms))
    return [n for n in names if n not in have]


def main():
    what = sys.argv[2]
    missing = missing_exports(NEEDS.get(what, []))
    if missing:
        print("skipped: the library has no %s yet" % ", ".join(missing))
        sys.exit(77)
    if what == "golden":
        test_golden()
    elif what == "demo":
        test_demo()
    elif what == "live":
        test_live()
    elif what == "pty":
        test_pty_cast_file()
        test_pty()
    elif what == "json":
        test_json()
    elif what == "discover":
        test_discover()
    elif what == "files":
        test_files()
    elif what == "stub":
        test_stub(sys.argv[3])
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
