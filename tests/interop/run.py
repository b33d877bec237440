#!/usr/bin/env python3
"""Interop tests: the library and the lqdmc program against the real peers of
the lab that scripts/peers.sh brought up.

    run.py BUILD_DIR [GROUP ...]      groups: discover servers renderers tool files

Every command that talks to a peer runs in the lab's client namespace.  Each
check prints one line, "ok", "FAIL", "known" (a failure this file expects,
with the reason) or "skip"; a failure names the peer, the step and what was
seen.  Timings are printed at the end (never asserted) and written to
BUILD_DIR/interop-timings.json.  Exit status: 0 when nothing failed, 1
otherwise, 77 when no lab is up.
"""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import media_tree  # noqa: E402

PEERS_SH = os.path.join(ROOT, "scripts", "peers.sh")
PROBE = os.path.join(ROOT, "scripts", "upnp-probe.py")
HOSTILE = os.path.join(ROOT, "tests", "hostile", "hostile_lan.py")
NO_SUCH_OBJECT = "lqdmc-interop-no-such-object"

# Differences between what the library does and what these peers need that
# are known and reported, keyed by (peer, step); a step "browse (walk)" is
# also found under (peer, "browse").  A known failure does not fail the run;
# a known failure that passes fails it, so that the entry goes.
KNOWN = {
}
NO_CDS1 = "no ContentDirectory:1 service"


class Missing(Exception):
    """The library lacks an export a step needs: the step is skipped."""


class Results:
    def __init__(self):
        self.passed = self.failed = self.skipped = self.known = 0
        self.timings = {}
        self.notes = {}
        self.lock = threading.Lock()

    def check(self, peer, step, ok, seen=""):
        with self.lock:
            why = KNOWN.get((peer, step)) or KNOWN.get((peer, step.split(" (")[0]))
            if ok and why:
                print("FAIL %s: %s: passes, but is listed as known (%s): drop it from KNOWN"
                      % (peer, step, why))
                self.failed += 1
            elif ok:
                print("ok   %s: %s" % (peer, step))
                self.passed += 1
            elif why:
                print("known %s: %s: %s (seen: %s)" % (peer, step, why, seen))
                self.known += 1
            else:
                print("FAIL %s: %s: %s" % (peer, step, seen))
                self.failed += 1
            sys.stdout.flush()
        return ok

    def skip(self, peer, step, why):
        print("skip %s: %s: %s" % (peer, step, why))
        self.skipped += 1

    def time(self, key, ms):
        self.timings[key] = round(ms, 1)

    def note(self, peer, what, text):
        """A finding reported, not checked: printed and kept beside the timings."""
        print("note %s: %s: %s" % (peer, what, text))
        self.notes.setdefault(peer, {})[what] = text


R = Results()


def load_env():
    lab = os.environ.get("LQP_DIR", os.path.join(os.environ.get("TMPDIR", "/tmp"), "lqdmc-peers"))
    path = os.path.join(lab, "env")
    if not os.path.exists(path):
        return None
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            env[k] = shlex.split(v)[0] if v else ""
    return env


class Lab:
    """The lab's facts and a way to run commands in its client namespace."""

    def __init__(self, env, build):
        self.env = env
        self.build = build
        self.ns = env["LQP_CLIENT_NS"]
        self.inodes = env["LQP_NETNS_INODES"].split()
        ino = str(os.stat("/run/netns/" + self.ns).st_ino)
        if ino not in self.inodes or ino == str(os.stat("/proc/self/ns/net").st_ino):
            raise SystemExit("interop: %s is not a namespace of the lab" % self.ns)
        self.cache = tempfile.mkdtemp(prefix="lqdmc-interop-")

    def peer(self, name, what):
        return self.env["LQP_%s_%s" % (name.upper().replace("-", "_"), what)]

    def peers(self, role):
        return [p for p in self.env["LQP_PEERS"].split() if self.peer(p, "ROLE") == role]

    def run(self, argv, timeout=120):
        """Runs argv in the client namespace; returns (status, stdout, stderr)."""
        cmd = ["ip", "netns", "exec", self.ns, "env",
               "LQP_NETNS_INODES=" + " ".join(self.inodes),
               # The program's remembered devices stay out of the user's home.
               "XDG_CACHE_HOME=" + self.cache, "HOME=" + self.cache] + argv
        try:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return -1, "", "timed out after %d s" % timeout
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self, argv):
        cmd = ["ip", "netns", "exec", self.ns, "env",
               "LQP_NETNS_INODES=" + " ".join(self.inodes)] + argv
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def probe(self, *args):
        rc, out, err = self.run(["python3", PROBE] + list(args))
        if rc != 0:
            raise RuntimeError(err.strip() or "probe failed")
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def built(self, *paths):
        """The first of paths (relative to the build) that is an executable."""
        for p in paths:
            full = os.path.join(self.build, p)
            if os.access(full, os.X_OK):
                return full
        return None

    def client_path(self):
        return self.built("tests/interop/interop_client", "tests/interop_client")

    def client(self, *args, timeout=300):
        """Runs interop_client; returns (lines as JSON, skip reason or None)."""
        exe = self.client_path()
        if not exe:
            return None, "interop_client is not built"
        rc, out, err = self.run([exe] + [str(a) for a in args], timeout=timeout)
        if rc == 77:
            return None, out.strip() or "skipped"
        if rc != 0:
            raise RuntimeError("interop_client %s: exit %d: %s%s" % (args[0], rc, err.strip(), out[-300:]))
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")], None

    def tool_path(self):
        return self.built("tools/lqdmc", "lqdmc")

    def tool(self, *args, timeout=120):
        """lqdmc with JSON lines, no progress and no remembered devices.
        Raises Missing when the program says the library lacks an export."""
        rc, out, err = self.run([self.tool_path(), "--json", "--no-cache", "-q"] + [str(a) for a in args],
                                timeout=timeout)
        for line in (out + err).splitlines():
            if rc != 0 and "missing from the library" in line:
                raise Missing(line.strip())
        return rc, out, err

    def has_command(self, name):
        if not self.tool_path():
            return False
        rc, _, _ = self.run([self.tool_path(), name, "--help"], timeout=20)
        return rc == 0


def short(v, n=300):
    s = v if isinstance(v, str) else json.dumps(v, ensure_ascii=False)
    return s if len(s) <= n else s[:n] + "..."


# ------------------------------------------------------------------ discover

def kind_of(role):
    return {"server": 1, "renderer": 2}[role]


def check_found(lab, label, devices, names):
    by_udn = {d.get("udn", "").lower(): d for d in devices}
    for name in names:
        udn = lab.peer(name, "UDN").lower()
        d = by_udn.get(udn)
        want = kind_of(lab.peer(name, "ROLE"))
        R.check(name, label, d is not None and d.get("kind") == want,
                "not found among %s" % sorted(by_udn) if d is None
                else "kind %s, want %d" % (d.get("kind"), want))


def test_discover(lab):
    names = lab.env["LQP_PEERS"].split()
    got, why = lab.client("discover", 3, 3000)
    if why:
        return R.skip("all", "discover", why)
    head, devices = got[0], got[1:]
    R.time("discover (kind 3, 3000 ms)", head["ms"])
    R.check("all", "discover returns the device count", head["n"] == len(devices),
            "returned %s for %d devices (%s)" % (head["n"], len(devices), head["error"]))
    check_found(lab, "discover finds it with its kind", devices, names)

    # A renderer that comes up while a search runs is found by its announcement.
    late = "gmediarender" if "gmediarender" in names else lab.peers("renderer")[-1]
    subprocess.run(["bash", PEERS_SH, "stop", late], check=True)
    try:
        exe = lab.client_path()
        p = lab.start([exe, "discover", "3", "8000"])
        time.sleep(1.5)
        t0 = time.monotonic()
        subprocess.run(["bash", PEERS_SH, "start", late], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        R.time("%s restart until it answers" % late, (time.monotonic() - t0) * 1000)
        out, err = p.communicate(timeout=60)
        lines = [json.loads(x) for x in out.decode().splitlines() if x.startswith("{")]
        check_found(lab, "found when it announces during a search", lines[1:], [late])
    finally:
        subprocess.run(["bash", PEERS_SH, "start", late], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    # A second search, after the late peer is up, sees everything again.
    got, _ = lab.client("discover", 2, 2000)
    check_found(lab, "a later renderer search finds it", got[1:], lab.peers("renderer"))


def test_presence(lab):
    """lqdmc watch keeps the list true: a renderer switched off goes, switched
    on comes back, and a server restarted is read again."""
    if not lab.has_command("watch"):
        return R.skip("all", "watch", "lqdmc has no watch command")
    import signal
    p = lab.start([lab.tool_path(), "--json", "--no-cache", "-q", "watch"])
    events = []
    cv = threading.Condition()

    def reader():
        for line in p.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                e = {"bad": line.decode("utf-8", "replace")}
            with cv:
                events.append((time.monotonic(), e))
                cv.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def wait_for(pred, since, timeout):
        end = time.monotonic() + timeout
        with cv:
            while True:
                for t, e in events:
                    if t >= since and pred(e):
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                cv.wait(left)

    def about(name, *changes):
        udn = lab.peer(name, "UDN").lower()
        return lambda e: e.get("udn", "").lower() == udn and e.get("change") in changes

    names = lab.env["LQP_PEERS"].split()
    start = time.monotonic()
    for n in names:
        R.check(n, "watch lists it", wait_for(about(n, "present", "added"), start, 15) is not None,
                "not listed: %s" % short([e for _, e in events]))
    off = "gmediarender" if "gmediarender" in names else lab.peers("renderer")[-1]
    try:
        t0 = time.monotonic()
        subprocess.run(["bash", PEERS_SH, "stop", off], check=True, stdout=subprocess.DEVNULL)
        t = wait_for(about(off, "removed"), t0, 10)
        R.check(off, "watch sees it switched off", t is not None, "no removal: %s" % short([e for _, e in events]))
        if t is not None:
            R.time("%s switch-off to removal" % off, (t - t0) * 1000)
        t0 = time.monotonic()
        subprocess.run(["bash", PEERS_SH, "start", off], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        t = wait_for(about(off, "added", "updated"), t0, 30)
        R.check(off, "watch sees it switched on", t is not None, "not added again: %s" % short([e for _, e in events]))
        if t is not None:
            R.time("%s switch-on to listed" % off, (t - t0) * 1000)
    finally:
        subprocess.run(["bash", PEERS_SH, "start", off], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if "minidlna" in names:
        t0 = time.monotonic()
        subprocess.run(["bash", PEERS_SH, "stop", "minidlna"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["bash", PEERS_SH, "start", "minidlna"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        t = wait_for(about("minidlna", "added", "updated"), t0, 30)
        R.check("minidlna", "watch reads it again after a restart", t is not None,
                "not re-read: %s" % short([e for _, e in events if e.get("udn", "").lower() ==
                                           lab.peer("minidlna", "UDN").lower()]))
        if t is not None:
            R.time("minidlna restart to re-read", (t - t0) * 1000)
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = -1
    R.check("all", "watch ends with exit 0 on Ctrl-C", rc == 0, "exit %s: %s" % (rc, p.stderr.read()[-300:]))


# ------------------------------------------------------------------- servers

def folder_titles(items):
    return (sorted(i["title"] for i in items if not i["folder"]),
            sorted(i["title"] for i in items if i["folder"]))


def locate(listings, root, titles):
    """Follows container titles from root through the walk's listings."""
    oid = root
    for t in titles:
        kids = [i for i in listings.get(oid, {}).get("items", []) if i["folder"] and i["title"] == t]
        if not kids:
            return None
        oid = kids[0]["id"]
    return oid


def media_files(name, tree):
    """Title as the server shows it -> (relative folder, file) of the media."""
    rule = tree["servers"][name]
    out = {}
    for folder in tree["folders"]:
        for f in media_tree.expand(folder):
            if f["kind"] in rule["unlisted"]:
                continue
            title = f["file"] if rule["titles"] == "file" else f["title"]
            out[(folder["path"], title)] = f["file"]
            if "subtitle" in f and rule["subtitles"] == "item":
                out[(folder["path"], f["subtitle"])] = f["subtitle"]
    return out


def test_server(lab, name, tree):
    udn, desc = lab.peer(name, "UDN"), lab.peer(name, "DESC")
    expected = media_tree.expected(name, tree)
    got, why = lab.client("walk", udn, desc, "0", 2000)
    if why:
        return R.skip(name, "walk", why)
    summary = got[-1]
    listings = {g["id"]: g for g in got[:-1]}
    bad = [g for g in got[:-1] if g["rc"] < 0]
    if not browses(name, "walk", bad[0]["error"] if bad and len(bad) == summary["folders"] else ""):
        return
    R.time("%s: full tree walk (%d folders, %d objects)" % (name, summary["folders"], summary["objects"]),
           summary["ms"])
    R.check(name, "walk of the whole tree", not bad and summary["left"] == 0,
            "%d of %d folders failed, first: %s" % (len(bad), summary["folders"], short(bad[0]))
            if bad else "%d folders left unvisited" % summary["left"])

    view = media_tree.view(name, lab.env["LQP_MEDIA"], tree)
    media_id = locate(listings, "0", view)
    if not R.check(name, "folder view found", media_id is not None, "no path %s from the root" % view):
        return
    ids = {}
    for path in sorted(expected):
        oid = locate(listings, media_id, path.split("/")) if path else media_id
        ids[path] = oid
        want = expected[path]
        if oid is None or oid not in listings:
            R.check(name, "folder %r listed" % path, False, "not reached by the walk")
            continue
        g = listings[oid]
        titles, folders = folder_titles(g["items"])
        R.check(name, "folder %r: titles and subfolders" % path,
                titles == want["titles"] and folders == want["folders"],
                "items %s, folders %s; want %s, %s" % (short(titles), folders,
                                                        short(want["titles"]), want["folders"]))
        count = len(want["titles"]) + len(want["folders"])
        R.check(name, "folder %r: count and TotalMatches" % path,
                g["rc"] == count and g["total"] == count,
                "%d records, TotalMatches %d; want %d" % (g["rc"], g["total"], count))

    check_resources(lab, name, tree, listings, ids)
    check_track_metadata(lab, name, tree, listings, ids)
    paged = media_tree.series(tree)["path"]
    if ids.get(paged):
        check_paging(lab, name, udn, desc, ids[paged], expected[paged])
        check_lqffa(lab, name, udn, desc, ids[paged], expected[paged])
    first = [i for i in listings.get(ids.get("Music"), {}).get("items", []) if not i["folder"]]
    if first:
        check_metadata(lab, name, udn, desc, first[0])
    check_unknown(lab, name, udn, desc, listings.get("0"))


def browses(name, how, error):
    """False, after saying so, when the library cannot browse the server at
    all because it lacks the ContentDirectory version it looks for."""
    blocked = NO_CDS1 in error
    if blocked or (name, "browse") in KNOWN:
        R.check(name, "browse (%s)" % how, not blocked, error)
    return not blocked


def check_resources(lab, name, tree, listings, ids):
    """Every best URL of the media folders is fetched; its size is the file's."""
    files = media_files(name, tree)
    wanted = []
    for path, oid in ids.items():
        for i in listings.get(oid, {}).get("items", []):
            if i["folder"]:
                continue
            f = files.get((path, i["title"]))
            res = i.get("res") or {}
            if not res or f is None:
                R.check(name, "best resource of %r" % i["title"], False,
                        "no resource" if not res else "no such file in the tree")
                continue
            if res.get("url") != i.get("best"):
                R.check(name, "best URL of %r" % i["title"], False,
                        "item JSON says %s, lqdmc_best_res_url %s" % (res.get("url"), i.get("best")))
            wanted.append((i["title"], os.path.join(lab.env["LQP_MEDIA"], path, f), res))
    t0 = time.monotonic()
    got = lab.probe("sizes", *[w[2]["url"] for w in wanted]) if wanted else []
    R.time("%s: fetch of %d best resources" % (name, len(wanted)), (time.monotonic() - t0) * 1000)
    wrong = []
    for (title, path, res), g in zip(wanted, got):
        size = os.path.getsize(path)
        if g["status"] != 200 or g["bytes"] != size or res.get("size") != size:
            wrong.append("%r: HTTP %s, %s bytes, size attribute %s; file %d bytes"
                         % (title, g["status"], g["bytes"], res.get("size"), size))
    R.check(name, "every best resource fetched whole (%d)" % len(wanted),
            not wrong and len(got) == len(wanted), "; ".join(wrong[:3]) or "fetched %d" % len(got))
    if tree["servers"][name]["subtitles"] == "res":
        check_subtitles(lab, name, tree, listings, ids)


def check_track_metadata(lab, name, tree, listings, ids):
    """The generated track with tags and cover art: its artist, album and
    album art (fetched) as the metadata export gives them; and no audio item
    of the media folders has a picture as its playable resource."""
    files = media_files(name, tree)
    for folder in tree["folders"]:
        for f in media_tree.expand(folder):
            if "art" not in f:
                continue
            items = [i for i in listings.get(ids.get(folder["path"]), {}).get("items", [])
                     if files.get((folder["path"], i["title"])) == f["file"]]
            meta = (items[0].get("meta") or {}) if items else {}
            artists = [a.get("name") for a in meta.get("artists", [])] + meta.get("creator", [])
            R.check(name, "artist of %r" % f["file"], f["artist"] in artists, short(meta or "no such item"))
            R.check(name, "album of %r" % f["file"], meta.get("album") == f["album"], short(meta.get("album")))
            art = [a["url"] for a in meta.get("album_art", [])]
            got = lab.probe("sizes", *art) if art else []
            R.check(name, "album art of %r" % f["file"],
                    bool(got) and got[0]["status"] == 200 and got[0]["bytes"] > 0,
                    "album_art %s, fetched %s" % (short(meta.get("album_art")), short(got)))
    wrong = []
    audio = 0
    for path, oid in ids.items():
        for i in listings.get(oid, {}).get("items", []):
            f = files.get((path, i["title"]), "")
            meta = i.get("meta") or {}
            if i["folder"] or not (f.endswith((".mp3", ".flac", ".wav")) or "audioItem" in meta.get("class", "")):
                continue
            audio += 1
            best = [r for r in meta.get("res", []) if r.get("best")]
            if len(best) != 1 or best[0].get("mime", "").lower().startswith("image/") or \
                    best[0].get("url") != i.get("best"):
                wrong.append("%r: %s" % (i["title"], short(best)))
    R.check(name, "no audio item's best resource is a picture (%d)" % audio, audio > 0 and not wrong,
            "; ".join(wrong[:3]) or "no audio items")


def check_subtitles(lab, name, tree, listings, ids):
    """A server that offers a video's subtitle file as a resource of the video:
    the library lists it among the item's subtitles, and it is the file."""
    for folder in tree["folders"]:
        for f in media_tree.expand(folder):
            if "subtitle" not in f:
                continue
            items = [i for i in listings.get(ids.get(folder["path"]), {}).get("items", [])
                     if i["title"] == f["title"]]
            subs = items[0].get("subs", []) if items else []
            size = os.path.getsize(os.path.join(lab.env["LQP_MEDIA"], folder["path"], f["subtitle"]))
            got = lab.probe("sizes", *[x["url"] for x in subs]) if subs else []
            R.check(name, "subtitle of %r" % f["title"], any(g["bytes"] == size for g in got),
                    "subtitles %s; the file has %d bytes" % (short(subs), size))


def check_paging(lab, name, udn, desc, oid, want):
    count = len(want["titles"])
    (g,), why = lab.client("browse", udn, desc, oid, 0, 0)
    pages = [0, 256] if count > 256 else [0]
    R.check(name, "the %d folder in %d pages" % (count, len(pages)),
            g["rc"] == count and g["starts"] == [s for s in pages for _ in range(4)],
            "%d records, %d POSTs from indexes %s" % (g["rc"], g["posts"], g["starts"]))
    R.time("%s: %d-object folder from index 0" % (name, count), g["ms"])
    start = max(0, count - 256)
    (g,), why = lab.client("browse", udn, desc, oid, start, 0)
    R.check(name, "one page of 256 from index %d" % start, g["rc"] == min(256, count) and g["posts"] == 4,
            "%d records, %d POSTs" % (g["rc"], g["posts"]))
    R.time("%s: one 256-object page" % name, g["ms"])


def check_lqffa(lab, name, udn, desc, oid, want):
    got, why = lab.client("lqffa", udn, desc, oid)
    if why:
        return R.skip(name, "dlna backend", why)
    g = got[-1]
    if "step" in g:
        return R.check(name, "dlna backend: " + g["step"], False, g["seen"])
    names = sorted(e["name"] for e in g["entries"])
    pages = -(-len(want["titles"]) // 100)  # interop_client asks for 100 a page
    R.check(name, "dlna backend lists the %d folder in %d pages" % (len(want["titles"]), pages),
            g["rc"] == 0 and names == want["titles"] and g["rejected"] == 0 and g["pages"] == pages
            and all(e["locator"] for e in g["entries"]),
            "code %d %s, %d entries in %d pages, %d rejected, first %s"
            % (g["rc"], g["error"], g["count"], g["pages"], g["rejected"], short(names[:3])))
    R.time("%s: dlna backend listing of %d" % (name, g["count"]), g["ms"])


def check_metadata(lab, name, udn, desc, item):
    (g,), why = lab.client("browse", udn, desc, item["id"], 0, 1)
    one = g["items"][0] if g["items"] else {}
    R.check(name, "BrowseMetadata of one item",
            g["rc"] == 1 and one.get("id") == item["id"] and one.get("title") == item["title"]
            and (one.get("res") or {}).get("url") == (item.get("res") or {}).get("url"),
            "rc %d, %s" % (g["rc"], short(one or g["error"])))


def check_unknown(lab, name, udn, desc, root):
    """What the peer answers for a missing object, and how the library reports it."""
    ctl = [s["control"] for s in lab.probe("desc", desc)[0]["services"]
           if ":service:ContentDirectory:" in s["type"]][0]
    for flag, label in ((0, "children"), (1, "metadata")):
        raw = lab.probe("browse", ctl, NO_SUCH_OBJECT, *(["--meta"] if flag else []))[0]
        (g,), _ = lab.client("browse", udn, desc, NO_SUCH_OBJECT, 0, flag)
        if raw.get("fault"):
            # A Fault is the device's word whatever the status (devices send
            # theirs with 500): ContentDirectory's 701-710 mean the object
            # is not there (LQDMC_E_UNKNOWN), and the message names the code.
            code = int(raw["fault"])
            ok = (g["rc"] == -6 and g["code"] == (-4 if 701 <= code <= 710 else -6)
                  and g["error"].startswith("UPnP error %d" % code) and g.get("upnp", code) == code)
            what = "HTTP %d with Fault %d" % (raw["status"], code)
        elif raw["status"] >= 300:
            ok = g["rc"] == -6 and g["code"] == -3 and g["error"].startswith("HTTP %d from " % raw["status"])
            what = "HTTP %d without a Fault" % raw["status"]
        else:
            # The peer answers with some other object's listing; the library
            # can only report what it was given.
            ok = g["rc"] == raw["returned"] and [i["id"] for i in g["items"]] == [i["id"] for i in raw["items"]]
            what = "a 2xx listing of %d objects (%s)" % (raw["returned"], short([i["title"] for i in raw["items"]], 80))
        R.check(name, "unknown ObjectID (%s): peer sends %s" % (label, what), ok,
                "library: rc %d, last code %d, %r" % (g["rc"], g["code"], g["error"]))
        if name in ("minidlna", "rygel"):
            # These send "no such object" as a Fault with HTTP 500.
            R.check(name, "unknown ObjectID (%s) is LQDMC_E_UNKNOWN" % label, g["rc"] == -6 and g["code"] == -4,
                    "library: rc %d, last code %d, %r" % (g["rc"], g["code"], g["error"]))


# ----------------------------------------------------------------- renderers

def test_renderer(lab, name):
    udn, desc = lab.peer(name, "UDN"), lab.peer(name, "DESC")
    url = lab.env["LQP_WEB_URL"] + "tone.mp3"
    got, why = lab.client("cast", udn, desc, url, "audio/mpeg", "Cast Tone & <Friends>")
    if why:
        return R.skip(name, "cast", why)
    for s in got:
        R.check(name, s["step"], s["ok"], s["seen"])
        if s["step"] == "playing" and s["ok"]:
            R.time("%s: SetAVTransportURI to PLAYING" % name, s["ms"])
        if s["step"] == "position" and s["ok"]:
            R.time("%s: PLAYING to the position moving on" % name, s["ms"])
    # A second control point sees what the library set.
    d = lab.probe("desc", desc)[0]
    rc = [s for s in d["services"] if ":service:RenderingControl:" in s["type"]][0]
    vol = lab.probe("action", rc["control"], rc["type"], "GetVolume", "InstanceID=0", "Channel=Master")[0]
    mute = lab.probe("action", rc["control"], rc["type"], "GetMute", "InstanceID=0", "Channel=Master")[0]
    R.check(name, "volume and mute as another control point reads them",
            vol.get("args", {}).get("CurrentVolume") == "60"
            and mute.get("args", {}).get("CurrentMute") in ("0", "false"),
            "volume %s, mute %s" % (vol, mute))


def music_item(lab, name, tree, cache={}):
    """The id of the first track of a server's Music folder, from a walk of
    its tree (once per server), or None."""
    if name in cache:
        return cache[name]
    udn, desc = lab.peer(name, "UDN"), lab.peer(name, "DESC")
    got, why = lab.client("walk", udn, desc, "0", 2000)
    oid = None
    if not why:
        listings = {g["id"]: g for g in got[:-1]}
        media_id = locate(listings, "0", media_tree.view(name, lab.env["LQP_MEDIA"], tree))
        music = locate(listings, media_id, ["Music"]) if media_id else None
        items = [i for i in listings.get(music, {}).get("items", []) if not i["folder"]]
        oid = items[0]["id"] if items else None
    cache[name] = oid
    return oid


def test_now_playing(lab, name, tree):
    """A track of each server cast to the renderer with its own metadata;
    the renderer polled while it plays; its capabilities; the next track
    queued where it lists SetNextAVTransportURI."""
    udn, desc = lab.peer(name, "UDN"), lab.peer(name, "DESC")
    next_url = lab.env["LQP_WEB_URL"] + "tone.mp3"
    for k, server in enumerate(lab.peers("server")):
        oid = music_item(lab, server, tree)
        if oid is None:
            R.skip(name, "now playing from %s" % server, "no track found on %s" % server)
            continue
        got, why = lab.client("nowplaying", udn, desc, lab.peer(server, "UDN"), lab.peer(server, "DESC"),
                              oid, next_url if k == 0 else "-")
        if why:
            return R.skip(name, "now playing", why)
        for st in got:
            R.check(name, "%s (item of %s)" % (st["step"], server), st["ok"], st["seen"])
            if st["step"] == "caps":
                R.note(name, "caps", st["seen"])
            if st["step"] == "exchanges per poll":
                R.note(name, "exchanges per poll", st["seen"])
            if st["step"] == "cast_item PLAYING" and st["ok"]:
                R.time("%s: lqdmc_cast_item of a %s track to PLAYING" % (name, server), st["ms"])


# ---------------------------------------------------------------------- tool

def tool_lines(out):
    lines = []
    for line in out.splitlines():
        try:
            lines.append(json.loads(line))
        except ValueError:
            pass
    return lines


def test_tool(lab, tree):
    if not lab.tool_path():
        return R.skip("all", "lqdmc", "the lqdmc program is not built")
    names = lab.env["LQP_PEERS"].split()
    steps = [("all", "discover", check_tool_discover, (lab, names))]
    for n in lab.peers("server"):
        steps += [(n, "tree", check_tool_tree, (lab, n, tree)),
                  (n, "show", check_tool_show, (lab, n, tree)),
                  (n, "handler", check_tool_handler, (lab, n, tree)),
                  (n, "search", check_tool_search, (lab, n, tree))]
    steps += [(n, "cast", check_tool_cast, (lab, n)) for n in lab.peers("renderer")]
    steps += [(n, "info", check_tool_lookup, (lab, n)) for n in lab.peers("renderer")]
    steps += [(n, "doctor", check_tool_doctor, (lab, n)) for n in names]
    for peer, command, fn, args in steps:
        if not lab.has_command(command):
            R.skip(peer, "lqdmc " + command, "lqdmc has no %s command yet" % command)
            continue
        try:
            fn(*args)
        except Missing as e:
            R.skip(peer, "lqdmc " + command, str(e))


def median_of_five(fn):
    """The median of five runs of fn, which returns milliseconds or None
    (a failed run); None when any run failed."""
    runs = [fn() for _ in range(5)]
    return None if None in runs else sorted(runs)[2]


def discover_until_all(lab, udns, settings=(), extra=()):
    """Milliseconds from the start of `lqdmc discover` to the line of the
    last of udns, the process start included; None when not all came."""
    t0 = time.monotonic()
    p = lab.start([lab.tool_path(), "--json", "--no-cache", "-q"] + list(settings) +
                  ["discover", "--timeout", "3000"] + list(extra))
    left = set(udns)
    try:
        for line in p.stdout:
            try:
                left.discard(json.loads(line).get("udn", "").lower())
            except ValueError:
                continue
            if not left:
                return (time.monotonic() - t0) * 1000
        return None
    finally:
        p.kill()
        p.wait()


def check_tool_discover(lab, names):
    t0 = time.monotonic()
    rc, out, err = lab.tool("discover", "--timeout", "3000")
    R.time("lqdmc discover --timeout 3000", (time.monotonic() - t0) * 1000)
    udns = [lab.peer(n, "UDN").lower() for n in names]
    ms = median_of_five(lambda: discover_until_all(lab, udns))
    if R.check("all", "lqdmc discover prints all %d devices as they come" % len(udns), ms is not None,
               "some device never printed"):
        R.time("lqdmc discover: all %d devices printed (median of 5)" % len(udns), ms)
    found = {d.get("udn", "").lower(): d for d in tool_lines(out)}
    for n in names:
        d = found.get(lab.peer(n, "UDN").lower())
        want = kind_of(lab.peer(n, "ROLE"))
        R.check(n, "lqdmc discover lists it with its kind", rc == 0 and d and d.get("kind") == want,
                "exit %d: %s" % (rc, short(err or out)))
    check_tool_discover_hostile(lab, names, udns)


def check_tool_discover_hostile(lab, names, udns):
    """Beside the real devices, a hostile one announces a LOCATION that never
    answers (on its own address) and one that is black-holed (an address of
    the lab's network nobody has): every real device is still printed
    within 3.5 s, under strict (which refuses the black-holed one unfetched,
    it is not on the sender's address) and under lan (which fetches it)."""
    me = lab.env["LQP_NET"] + ".10"
    silent = "http://%s:8299/d.xml" % me
    black = "http://%s.250:8200/d.xml" % lab.env["LQP_NET"]
    dev = lab.start(["python3", HOSTILE, "announce", me, silent, black, "60"])
    try:
        dev.stdout.readline()  # "announcing"
        for policy in ("strict", "lan"):
            runs = [discover_until_all(lab, udns, ["url_policy=" + policy]) for _ in range(3)]
            ms = None if None in runs else sorted(runs)[1]
            label = "with a silent and a black-holed device (url_policy %s)" % policy
            # The goal is 3.5 s; like every timing here it is reported,
            # not asserted.
            R.check("all", "lqdmc discover prints all %d devices %s" % (len(udns), label),
                    ms is not None, "runs %s" % runs)
            if ms is not None:
                R.time("lqdmc discover %s: all %d printed (median of 3; goal 3500)" % (label, len(udns)), ms)
        # A named look-up ends at the device's answer (the goal: within
        # 0.5 s of when a plain search prints it; reported, not asserted).
        for n in names:
            udn = lab.peer(n, "UDN").lower()
            plain = discover_until_all(lab, [udn], ["url_policy=lan"])
            t0 = time.monotonic()
            rc, out, err = lab.run([lab.tool_path(), "--json", "--no-cache", "-q", "url_policy=lan",
                                    "discover", "--timeout", "3000", "--wait-for", udn])
            named = (time.monotonic() - t0) * 1000
            R.check(n, "lqdmc discover --wait-for finds it beside a hostile device",
                    rc == 0 and plain is not None, "exit %d: %s" % (rc, short(err or out)))
            R.time("lqdmc discover --wait-for %s beside a hostile device" % n, named)
            if plain is not None:
                R.time("... %s printed in a plain search beside it (goal: the look-up within +500)" % n, plain)
        dev.send_signal(signal.SIGINT)
        out, _ = dev.communicate(timeout=10)
        counts = json.loads(out.decode().strip().splitlines()[-1] or "{}")
        R.check("all", "the hostile device's silent LOCATION was asked for (it was in play)",
                sum(counts.values()) > 0, "its listener had %s" % counts)
    finally:
        if dev.poll() is None:
            dev.kill()
        dev.wait()


def check_tool_lookup(lab, name):
    """The first look-up of a renderer by its name, with an empty cache,
    ends its search once the renderer has answered: within 0.5 s of the
    time `discover --wait-for` takes to see the answer (medians of 5)."""
    rc, out, err = lab.tool("info", lab.peer(name, "DESC"))
    lines = tool_lines(out)
    fname = lines[0].get("name") if rc == 0 and lines else None
    if not R.check(name, "lqdmc info gives its name", bool(fname), "exit %d: %s" % (rc, short(out + err))):
        return

    def timed(*words):
        def once():
            t0 = time.monotonic()
            rc, out, err = lab.tool(*words)
            ok = rc == 0 and lab.peer(name, "UDN").lower() in out.lower()
            return (time.monotonic() - t0) * 1000 if ok else None
        return once

    answer = median_of_five(timed("discover", "--renderers", "--timeout", "3000", "--wait-for", fname))
    lookup = median_of_five(timed("info", fname))
    if not R.check(name, "look-up by name with an empty cache", answer is not None and lookup is not None,
                   "answer %s ms, look-up %s ms" % (answer, lookup)):
        return
    R.time("%s: discover --wait-for NAME (median of 5)" % name, answer)
    R.time("%s: first lqdmc info NAME, empty cache (median of 5)" % name, lookup)
    R.check(name, "look-up by name ends within 0.5 s of the answer", lookup - answer < 500,
            "look-up %.0f ms, answer %.0f ms" % (lookup, answer))


def check_tool_doctor(lab, name):
    rc, out, err = lab.tool("doctor", lab.peer(name, "DESC"), timeout=120)
    failed = [c for c in tool_lines(out) if c.get("passed") is False]
    if failed and all(NO_CDS1 in c.get("detail", "") for c in failed):
        browses(name, "lqdmc doctor", " ".join(c["detail"] for c in failed))
        return
    R.check(name, "lqdmc doctor passes", rc == 0, "exit %d: %s" % (rc, short(out + err, 600)))


def check_tool_cast(lab, name):
    desc = lab.peer(name, "DESC")
    url = lab.env["LQP_WEB_URL"] + "tone.mp3"

    def cast():
        """lqdmc cast from a stopped renderer, which returns once the
        renderer reports PLAYING."""
        lab.tool("stop", desc)
        t0 = time.monotonic()
        rc, out, err = lab.tool("cast", desc, url, "--mime", "audio/mpeg", "--title", "Cast Tone")
        ms = (time.monotonic() - t0) * 1000
        lines = tool_lines(out)
        if rc == 0 and lines and (lines[0].get("cast") or {}).get("state") == "PLAYING":
            return ms
        cast.seen = cast.seen or "exit %d: %s" % (rc, short(err + out))
        return None

    cast.seen = ""

    ms = median_of_five(cast)
    if not R.check(name, "lqdmc cast plays, five times over", ms is not None, cast.seen):
        return
    R.time("%s: lqdmc cast to PLAYING (median of 5)" % name, ms)
    state, t0 = None, time.monotonic()
    while time.monotonic() - t0 < 20:
        rc, out, err = lab.tool("status", desc)
        lines = tool_lines(out)
        state = lines[0].get("state") if lines else None
        if state == "PLAYING":
            break
        time.sleep(0.2)
    R.check(name, "lqdmc status says PLAYING", state == "PLAYING",
            "state %r after %.1f s: %s" % (state, time.monotonic() - t0, short(err)))
    # Play on a renderer that plays: rygel refuses it with 701 (HTTP 500),
    # which the program takes for what it is.
    rc, out, err = lab.run([lab.tool_path(), "--no-cache", "-q", "play", desc])
    if name == "rygel-renderer":
        R.check(name, "lqdmc play while playing: already playing, exit 0",
                rc == 0 and out.endswith(": already playing\n"), "exit %d: %s" % (rc, short(out + err)))
    else:
        R.check(name, "lqdmc play while playing: exit 0", rc == 0, "exit %d: %s" % (rc, short(out + err)))
    rc, out, err = lab.tool("sink", desc, "audio/mpeg")
    lines = tool_lines(out)
    R.check(name, "lqdmc sink accepts audio/mpeg", rc == 0 and lines and lines[0].get("accepted") is True,
            "exit %d: %s" % (rc, short(out or err)))
    rc, out, err = lab.tool("stop", desc)
    R.check(name, "lqdmc stop", rc == 0, "exit %d: %s" % (rc, short(err or out)))


def tree_walk(lab, name, *opts):
    """One `lqdmc tree` of the whole server: (status, stdout, stderr,
    milliseconds with the process start, the transport's counters)."""
    t0 = time.monotonic()
    rc, out, err = lab.tool("--stats", *opts, "tree", lab.peer(name, "DESC"), "--depth", "64", timeout=300)
    ms = (time.monotonic() - t0) * 1000
    stats = {}
    for line in err.splitlines():
        try:
            stats = json.loads(line).get("stats", stats)
        except (ValueError, AttributeError):
            pass
    return rc, out, err, ms, stats


def browse_requests(recording):
    """Browse requests in a recording, a request repeated right after
    itself counted once (the library's four exchanges of a page)."""
    with open(recording) as f:
        exchanges = json.load(f)["exchanges"]
    n, last = 0, None
    for e in exchanges:
        browse = any(h.endswith('#Browse"') for h in e.get("headers", []))
        key = (e["url"], e.get("request")) if browse else None
        if browse and key != last:
            n += 1
        last = key
    return n


def check_tool_show(lab, name, tree):
    """lqdmc show of the track with cover art gives its album and a playable
    resource that is no picture; ls -l of its folder shows its artist."""
    desc = lab.peer(name, "DESC")
    rc, out, err = lab.tool("tree", desc, "--depth", "10")
    items = [line["item"] for line in tool_lines(out) if isinstance(line.get("item"), dict)]
    files = media_files(name, tree)
    for folder in tree["folders"]:
        for f in media_tree.expand(folder):
            if "art" not in f:
                continue
            titles = [t for (p, t), fn in files.items() if p == folder["path"] and fn == f["file"]]
            found = [i for i in items if titles and i["title"] == titles[0] and not i["folder"]]
            if not R.check(name, "lqdmc tree finds %r" % f["file"], rc == 0 and found, short(err or titles)):
                continue
            rc2, out2, err2 = lab.tool("show", desc, found[0]["id"])
            meta = (tool_lines(out2) or [{}])[0]
            best = [r for r in meta.get("res", []) if r.get("best")]
            R.check(name, "lqdmc show %r: album and a playable resource" % f["file"],
                    rc2 == 0 and meta.get("album") == f["album"] and len(best) == 1
                    and not best[0].get("mime", "").startswith("image/"),
                    "exit %d: %s" % (rc2, short(meta or err2)))
            rc3, out3, err3 = lab.run([lab.tool_path(), "--no-cache", "-q", "--width", "250", "ls", "-l", desc,
                                       found[0]["parent"]])
            head = out3.splitlines()[0] if out3 else ""
            R.check(name, "lqdmc ls -l shows ARTIST and ALBUM", rc3 == 0 and "ARTIST" in head and "ALBUM" in head
                    and f["artist"] in out3, "exit %d: %s" % (rc3, short(out3 or err3)))


def check_tool_tree(lab, name, tree):
    recording = os.path.join(lab.cache, name + "-tree.json")
    rc, out, err, ms, stats = tree_walk(lab, name, "--record", recording)
    items = [line["item"] for line in tool_lines(out) if isinstance(line.get("item"), dict)]
    if not browses(name, "lqdmc tree", out + err if rc else ""):
        return
    if not R.check(name, "lqdmc tree --json", rc == 0 and items, "exit %d: %s" % (rc, short(err))):
        return
    # The library reads a page with up to four identical Browse POSTs (one
    # when the page is too large to read); the transport sends one of them,
    # and no request failed on a connection the server closed.
    pages = browse_requests(recording)
    R.check(name, "lqdmc tree: one network exchange per Browse page",
            pages > 0 and stats.get("browses_sent") == pages,
            "%d pages asked for; counters %s" % (pages, stats))
    # Timed without the recording.
    runs = [tree_walk(lab, name)[3] for _ in range(5)]
    R.time("%s: lqdmc tree, whole server, %d pages (median of 5)" % (name, pages), sorted(runs)[2])
    # Servers that close kept connections show here; each such request was
    # probed or resent, never failed.
    print("info %s: lqdmc tree: %d connections, %d found closed before use, %d requests resent"
          % (name, stats.get("connects", 0), stats.get("stale", 0), stats.get("resent", 0)))
    kids = {}
    for i in items:
        kids.setdefault(i.get("parent", ""), []).append(i)
    listings = {oid: {"items": v} for oid, v in kids.items()}
    media_id = locate(listings, "0", media_tree.view(name, lab.env["LQP_MEDIA"], tree))
    expected = media_tree.expected(name, tree)
    wrong = []
    for path, want in sorted(expected.items()):
        oid = locate(listings, media_id, path.split("/")) if path else media_id
        titles, folders = folder_titles(listings.get(oid, {}).get("items", []))
        if (titles, folders) != (want["titles"], want["folders"]):
            wrong.append("%r: %s / %s" % (path, short(titles, 120), folders))
    R.check(name, "lqdmc tree --json shows the media tree", media_id and not wrong,
            "no folder view" if not media_id else "; ".join(wrong[:3]))


def shown_titles(name, tree, folder):
    rule = tree["servers"][name]
    return [f["file"] if rule["titles"] == "file" else f["title"]
            for f in media_tree.expand(folder) if f["kind"] not in rule["unlisted"]]


def timed_tool(lab, *args):
    t0 = time.monotonic()
    rc, out, err = lab.tool(*args, timeout=300)
    return rc, [l for l in tool_lines(out) if "id" in l], err, (time.monotonic() - t0) * 1000


def probe_cds(lab, control, service, action, **args):
    """One ContentDirectory action sent as written, outside the library."""
    try:
        r = lab.probe("action", control, service, action, *["%s=%s" % kv for kv in args.items()])[0]
    except RuntimeError as e:
        return "probe failed: %s" % e
    if "fault" in r:
        return "HTTP %s, UPnP error %s" % (r["status"], r["fault"])
    a = r.get("args", {})
    return "HTTP %s, %s of %s" % (r["status"], a.get("NumberReturned", "?"), a.get("TotalMatches", "?"))


def probe_criteria(lab, name, cds, folder_id, artist):
    """For the record: what the server does with each kind of criteria, and
    with a sort key it does not list, sent as written outside the library."""
    service, control = cds
    for crit in ("*", 'dc:title contains "Track 1"', 'upnp:artist = "%s"' % artist,
                 'upnp:class derivedfrom "object.item.audioItem"', 'upnp:class = "object.item.audioItem.musicTrack"',
                 "dc:title exists true", 'dc:title contains "Track 1" and upnp:artist contains "ser"',
                 'dc:title contains "Track 10" or dc:title contains "Track 20"', 'upnp:genre contains "x"',
                 "dc:title ~ broken"):
        print("info %s: Search %s: %s" % (name, crit, probe_cds(
            lab, control, service, "Search", ContainerID=folder_id, SearchCriteria=crit, Filter="*",
            StartingIndex="0", RequestedCount="5", SortCriteria="")))
    for sort in ("-dc:title", "+upnp:genre", "+lqdmc:nothing"):
        print("info %s: Browse with sort %s: %s" % (name, sort, probe_cds(
            lab, control, service, "Browse", ObjectID=folder_id, BrowseFlag="BrowseDirectChildren", Filter="*",
            StartingIndex="0", RequestedCount="3", SortCriteria=sort)))


def check_tool_search(lab, name, tree):
    """The server's capabilities; searches of the 310-track folder's title
    words and of an artist of the generated tags, counted against the
    tree; sorted listings where the server sorts on the key; and, for the
    record, what the server does with each kind of criteria and with a sort
    key it does not list (sent outside the library)."""
    desc = lab.peer(name, "DESC")
    rc, out, err = lab.tool("info", desc)
    lines = tool_lines(out)
    caps = next((l["capabilities"] for l in lines if "capabilities" in l), None)
    if not R.check(name, "lqdmc info: capabilities", rc == 0 and caps is not None, short(out + err)):
        return
    print("info %s: capabilities %s" % (name, json.dumps(caps, ensure_ascii=False)))
    services = next((l.get("services", []) for l in lines if "udn" in l), [])
    cds = [(s.get("type", ""), s.get("control", "")) for s in services if "ContentDirectory" in s.get("type", "")]
    rc, out, err, _, _ = tree_walk(lab, name)
    items = [l["item"] for l in tool_lines(out) if isinstance(l.get("item"), dict)]
    kids = {}
    for i in items:
        kids.setdefault(i.get("parent", ""), []).append(i)
    listings = {oid: {"items": v} for oid, v in kids.items()}
    media_id = locate(listings, "0", media_tree.view(name, lab.env["LQP_MEDIA"], tree))
    series = media_tree.series(tree)
    series_id = locate(listings, media_id, series["path"].split("/")) if media_id else None
    if not R.check(name, "lqdmc search: the 310-track folder found by the walk", series_id is not None,
                   "no folder %r" % series["path"]):
        return
    if cds:
        probe_criteria(lab, name, cds[0], series_id, series["series"]["artist"])
    if not caps.get("search_supported"):
        # Said from the capabilities, before any Search.
        rc, out, err = lab.tool("search", desc, "Track 1")
        return R.check(name, "lqdmc search on a server without search capabilities",
                       rc == 1 and "server does not support Search" in err, "exit %d: %s" % (rc, short(err)))
    series_titles = shown_titles(name, tree, series)

    # Title words of the generated series, in its folder.
    for word in ("Track 1", "Track 01", "track 3"):
        want = sum(word.lower() in t.lower() for t in series_titles)
        rc, got, err, ms = timed_tool(lab, "search", desc, word, "--tracks", "--in", series_id)
        R.check(name, "lqdmc search --tracks %r in the 310-track folder" % word, rc == 0 and len(got) == want,
                "exit %d, %d found, want %d: %s" % (rc, len(got), want, short(err)))
    # An artist of the generated tags, under the media folder.
    artist = series["series"]["artist"]
    want = sum(1 for folder in tree["folders"] for f in media_tree.expand(folder)
               if f.get("artist") == artist and f["kind"] not in tree["servers"][name]["unlisted"])
    rc, got, err, ms = timed_tool(lab, "search", desc, artist, "--artists", "--in", media_id)
    R.check(name, "lqdmc search --artists %r under the media folder" % artist, rc == 0 and len(got) == want,
            "exit %d, %d found, want %d: %s" % (rc, len(got), want, short(err)))
    # One search beside the same answer found by walking the media folder.
    word = "Track 1"
    rc, got, err, ms = timed_tool(lab, "search", desc, word, "--tracks", "--in", media_id)
    t0 = time.monotonic()
    wrc, wout, werr = lab.tool("tree", desc, media_id, "--depth", "64", timeout=300)
    walk_ms = (time.monotonic() - t0) * 1000
    under = [l["item"] for l in tool_lines(wout) if isinstance(l.get("item"), dict)]
    walked = [i for i in under if not i["folder"] and word.lower() in i["title"].lower()]
    R.check(name, "lqdmc search %r under the media folder finds what its walk finds" % word,
            rc == 0 and wrc == 0 and sorted(i["id"] for i in got) == sorted(i["id"] for i in walked),
            "exit %d, %d found, the walk %d: %s" % (rc, len(got), len(walked), short(err + werr)))
    R.time("%s: lqdmc search %r under the media folder, %d found" % (name, word, len(got)), ms)
    R.time("%s: the same by lqdmc tree of the media folder (%d objects)" % (name, len(under)), walk_ms)

    # Sorted listings of the series folder, where the server sorts on the key.
    by_track = [t for _, t in sorted(zip(range(len(series_titles)), series_titles))]
    for key, want in (("-dc:title", sorted(series_titles, reverse=True)),
                      ("+upnp:originalTrackNumber", by_track)):
        prop = key[1:]
        if caps.get("sort") != "*" and prop not in caps.get("sort", []):
            print("info %s: does not sort on %s" % (name, prop))
            continue
        rc, out, err = lab.tool("ls", desc, series_id, "--sort", key)
        titles = [l["title"] for l in tool_lines(out) if "title" in l]
        R.check(name, "lqdmc ls --sort %s of the 310-track folder" % key, rc == 0 and titles == want,
                "exit %d: %s" % (rc, short(titles[:5]) + " " + short(err)))


def check_tool_handler(lab, name, tree):
    desc = lab.peer(name, "DESC")
    # The handler needs the paged folder's id; the tree walk of the C API
    # finds it without depending on the program's output.
    got, why = lab.client("walk", lab.peer(name, "UDN"), desc, "0", 2000)
    if why:
        return R.skip(name, "lqdmc handler", why)
    listings = {g["id"]: g for g in got[:-1]}
    bad = [g for g in got[:-1] if g["rc"] < 0]
    if not browses(name, "lqdmc handler", bad[0]["error"] if bad else ""):
        return
    paged = media_tree.series(tree)["path"]
    media_id = locate(listings, "0", media_tree.view(name, lab.env["LQP_MEDIA"], tree))
    oid = locate(listings, media_id, paged.split("/")) if media_id else None
    if oid is None:
        return R.check(name, "lqdmc handler", False, "the %r folder was not found" % paged)
    rc, out, err = lab.tool("handler", desc, oid)
    entries = []
    for v in tool_lines(out):
        entries += v if isinstance(v, list) else [v]
    want = media_tree.expected(name, tree)[paged]["titles"]
    names = sorted(e.get("name", e.get("title", "")) for e in entries if isinstance(e, dict))
    R.check(name, "lqdmc handler lists the %d folder" % len(want), rc == 0 and names == want,
            "exit %d, %d entries: %s" % (rc, len(names), short(err or names[:3])))


# --------------------------------------------------------------------- files

# Files of the client's own disk, cast with `lqdmc cast RENDERER FILE`: made
# here with ffmpeg, larger than what a renderer reads ahead (GStreamer's
# buffers take a few MB), so that a seek far into them is a range request.
SUBTITLES = "1\n00:00:01,000 --> 00:00:20,000\nlqdmc interop\n\n2\n00:00:21,000 --> 00:00:59,000\nstill here\n"


def local_media(dirname):
    base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
    files = {
        # 300 s at 320 kbit/s: 12 MB.
        "local tone.mp3": base + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=300",
                                  "-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k"],
        "local clip.mp4": base + ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=60",
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=60",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-pix_fmt", "yuv420p",
                                  "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-shortest", "-movflags", "+faststart"],
        # Noise does not compress: 120 s of it is 15 MB of FLAC.
        "local noise.flac": base + ["-f", "lavfi", "-i", "anoisesrc=sample_rate=44100:duration=120:amplitude=0.3",
                                    "-ac", "2", "-c:a", "flac"],
    }
    out = []
    for name, cmd in files.items():
        path = os.path.join(dirname, name)
        subprocess.run(cmd + [path], check=True, timeout=120)
        out.append(path)
    with open(os.path.join(dirname, "local clip.srt"), "w", encoding="utf-8") as f:
        f.write(SUBTITLES)
    return out


def short_media(dirname):
    """Two 5 s files for a cast with --next."""
    base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i"]
    first, second = os.path.join(dirname, "first.mp3"), os.path.join(dirname, "second.flac")
    subprocess.run(base + ["sine=frequency=440:sample_rate=22050:duration=5", "-ac", "1", "-c:a", "libmp3lame",
                           "-b:a", "32k", first], check=True, timeout=60)
    subprocess.run(base + ["sine=frequency=660:sample_rate=22050:duration=5", "-ac", "1", "-c:a", "flac", second],
                   check=True, timeout=60)
    return first, second


class CastRun:
    """One `lqdmc --json cast RENDERER FILE` in the client namespace, its
    events read as they come."""

    def __init__(self, lab, desc, path, *more):
        self.p = lab.start([lab.tool_path(), "--json", "--no-cache", "-q", "cast", desc, path] + list(more))
        self.events, self.err = [], []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(e)

    def wait_for(self, pred, seconds):
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            with self.lock:
                for e in self.events:
                    if pred(e):
                        return e
            if self.p.poll() is not None:
                time.sleep(0.2)
                with self.lock:
                    return next((e for e in self.events if pred(e)), None)
            time.sleep(0.1)
        return None

    def requests(self):
        with self.lock:
            return [e for e in self.events if e.get("event") == "request"]

    def stderr(self):
        return b"".join(self.err).decode("utf-8", "replace")


def request_words(reqs):
    return ", ".join("%s %s%s -> %s" % (r["method"], os.path.basename(r.get("file") or r["path"]),
                                         " " + r["range"] if r.get("range") else "", r["status"])
                     for r in reqs)


def test_files(lab):
    if not lab.tool_path() or not lab.has_command("serve"):
        return R.skip("all", "lqdmc cast FILE", "lqdmc cannot serve files yet")
    if shutil.which("ffmpeg") is None:
        return R.skip("all", "lqdmc cast FILE", "ffmpeg is not installed")
    work = tempfile.mkdtemp(prefix="lqdmc-files-")
    try:
        files = local_media(work)
        short_pair = short_media(work)
        for name in lab.peers("renderer"):
            for path in files:
                check_cast_file(lab, name, path)
            check_cast_next(lab, name, *short_pair)
            check_cast_unreachable(lab, name, short_pair[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_cast_file(lab, name, path):
    desc, ip = lab.peer(name, "DESC"), lab.peer(name, "IP")
    base = os.path.basename(path)
    step = "lqdmc cast %s" % base.split(" ", 1)[1]
    lab.tool("stop", desc)
    run = CastRun(lab, desc, path)
    try:
        serving = run.wait_for(lambda e: e.get("event") == "serving", 20)
        playing = run.wait_for(lambda e: e.get("event") == "playing", 40)
        if not R.check(name, step + ": reaches PLAYING",
                       playing is not None and (playing.get("cast") or {}).get("state") == "PLAYING",
                       "events %s; stderr %s" % (short(run.events), short(run.stderr()))):
            return
        mine = lambda r: r.get("peer") == ip and r.get("file") == path
        R.check(name, step + ": the server logs the renderer's GET",
                run.wait_for(lambda e: e.get("event") == "request" and mine(e) and e["method"] == "GET"
                             and e["status"] in (200, 206), 10) is not None,
                request_words(run.requests()))
        time.sleep(3)
        before = len(run.requests())
        rc, out, err = lab.tool("seek", desc, "30")
        ranged = run.wait_for(lambda e: e.get("event") == "request" and mine(e) and e.get("range")
                              and not e["range"].replace(" ", "").startswith("bytes=0-")
                              and e["status"] == 206, 15)
        R.check(name, step + ": seeking makes the renderer ask for a range", rc == 0 and ranged is not None,
                "seek exit %d %s; requests after it: %s" % (rc, short(err), request_words(run.requests()[before:])))
        if serving and serving.get("subtitle"):
            sub = [r for r in run.requests() if r.get("path") and serving["subtitle"].endswith(r["path"])]
            print("info %s: %s: subtitle %s" % (name, step, "fetched (%s)" % request_words(sub) if sub
                                                  else "not fetched"))
        print("info %s: %s: metadata %s; requests: %s" % (name, step, (playing.get("cast") or {}).get("metadata"),
                                                          request_words(run.requests())))
    finally:
        if run.p.poll() is None:
            run.p.send_signal(signal.SIGINT)
        try:
            rc = run.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            run.p.kill()
            rc = run.p.wait()
    stopped = run.wait_for(lambda e: e.get("event") == "stopped", 1)
    R.check(name, step + ": Ctrl-C stops the renderer and the program exits 0",
            rc == 0 and stopped is not None and stopped.get("renderer_stopped") is True,
            "exit %s, %s; stderr %s" % (rc, short(stopped), short(run.stderr())))
    rc, out, err = lab.tool("status", desc)
    lines = tool_lines(out)
    # status --json gives the renderer's own state text beside its code (0
    # stopped, which takes "no media" too).
    R.check(name, step + ": the renderer is stopped after it", lines and lines[0].get("state_code") == 0,
            "exit %d: %s" % (rc, short(out or err)))


def check_cast_next(lab, name, first, second):
    """Two files, the second queued with --next: the renderer plays one after
    the other and the program ends when it stops."""
    desc, ip = lab.peer(name, "DESC"), lab.peer(name, "IP")
    step = "lqdmc cast --next"
    lab.tool("stop", desc)
    run = CastRun(lab, desc, first, "--next", second)
    try:
        rc = run.p.wait(timeout=40)
    except subprocess.TimeoutExpired:
        run.p.send_signal(signal.SIGINT)
        rc = run.p.wait(timeout=20)
    queued = run.wait_for(lambda e: e.get("event") == "queued", 1)
    got = run.wait_for(lambda e: e.get("event") == "request" and e.get("peer") == ip and e.get("file") == second
                       and e["method"] == "GET", 1)
    print("info %s: %s: requests: %s" % (name, step, request_words(run.requests())))
    R.check(name, step + ": the queued file plays after the first",
            rc == 0 and queued is not None and queued.get("ok") is True and got is not None,
            "exit %s, queued %s; stderr %s" % (rc, short(queued), short(run.stderr())))


def check_cast_unreachable(lab, name, path):
    """Served where the renderer cannot reach it (the client's own loopback):
    the program says the renderer never fetched the file, and fails."""
    desc = lab.peer(name, "DESC")
    lab.tool("stop", desc)
    t0 = time.monotonic()
    rc, out, err = lab.tool("cast", desc, path, "--bind", "127.0.0.1", timeout=60)
    ms = (time.monotonic() - t0) * 1000
    R.check(name, "lqdmc cast FILE the renderer cannot reach: says it never fetched the file",
            rc == 1 and "fetched" in err and '"request"' not in out, "exit %d: %s %s" % (rc, short(out), short(err)))
    R.time("%s: lqdmc cast FILE it cannot reach, to the failure" % name, ms)


# ---------------------------------------------------------------------- main

def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__.strip())
    build = os.path.abspath(args[0])
    groups = args[1:] or ["discover", "servers", "renderers", "tool", "files"]
    env = load_env()
    if env is None:
        print("skipped: no peer lab is up (scripts/peers.sh up)")
        return 77
    lab = Lab(env, build)
    try:
        return run_groups(lab, groups)
    finally:
        shutil.rmtree(lab.cache, ignore_errors=True)


def run_groups(lab, groups):
    tree = media_tree.load()
    t0 = time.monotonic()
    for g in groups:
        try:
            if g == "discover":
                test_discover(lab)
                test_presence(lab)
            elif g == "servers":
                for n in lab.peers("server"):
                    test_server(lab, n, tree)
            elif g == "renderers":
                for n in lab.peers("renderer"):
                    test_renderer(lab, n)
                    test_now_playing(lab, n, tree)
            elif g == "tool":
                test_tool(lab, tree)
            elif g == "files":
                test_files(lab)
            else:
                raise SystemExit("interop: unknown group %r" % g)
        except (RuntimeError, KeyError, IndexError, ValueError, subprocess.SubprocessError) as e:
            R.check("all", "group %s" % g, False, "%s: %s" % (type(e).__name__, e))
    R.time("interop run", (time.monotonic() - t0) * 1000)
    print("\ntimings (reported, not asserted):")
    for k, v in R.timings.items():
        print("  %-60s %10.1f ms" % (k, v))
    with open(os.path.join(lab.build, "interop-timings.json"), "w") as f:
        json.dump(dict(R.timings, notes=R.notes), f, indent=1, ensure_ascii=False)
    if R.known:
        print("interop: %d known failures (listed in KNOWN, not counted as failed)" % R.known)
    print("interop: %d passed, %d failed, %d skipped" % (R.passed, R.failed, R.skipped))
    return 1 if R.failed else 0


if __name__ == "__main__":
    sys.exit(main())
