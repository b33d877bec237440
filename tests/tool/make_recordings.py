#!/usr/bin/env python3
"""Remakes the host program's recordings from the loopback devices of
upnp_peer.py, with their loopback addresses written as documentation
addresses (192.0.2.10 for the server, 192.0.2.20 for the renderer):

  tools/demo_recording.json          the road `lqdmc demo` replays
  tests/fixtures/tool/session.json   one recording of every command, which
                                     the golden tests replay

  make_recordings.py LQDMC
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER_AT, RENDERER_AT = "192.0.2.10:8200", "192.0.2.20:49152"
PEER_ARGS = ["--big", "24", "--server-name", "Living Room NAS", "--renderer-name", "Living Room TV"]
# No search ever: the devices are named by their description URLs.
SETTINGS = ["ssdp_disable=1", "browse_page=10"]


def start_peer():
    p = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tool", "upnp_peer.py")] + PEER_ARGS,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    _, sp, _, rp = p.stdout.readline().split()
    return p, int(sp), int(rp)


def record(lqdmc, words, env):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        path = f.name
    subprocess.run([lqdmc, "--no-cache", "-q", "--width", "100", "--record", path] + SETTINGS + words,
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    os.unlink(path)
    return text


def rewrite(text, sp, rp):
    return (text.replace("127.0.0.1:%d" % sp, SERVER_AT).replace("127.0.0.1:%d" % rp, RENDERER_AT))


def merge(recordings):
    out = {"lqdmc_recording": 1, "library": "", "command": [], "settings": {}, "devices": [], "exchanges": []}
    seen = set()
    for r in recordings:
        out["library"] = r.get("library", "")
        out["settings"].update(r.get("settings", {}))
        for d in r.get("devices", []):
            if d["location"] not in seen:
                seen.add(d["location"])
                out["devices"].append(d)
        out["exchanges"].extend(r.get("exchanges", []))
    return out


def dump(rec):
    # The layout --record writes: one device or exchange a line.
    head = {k: rec[k] for k in ("lqdmc_recording", "library", "command")}
    lines = [json.dumps(head, ensure_ascii=False, separators=(",", ":"))[:-1] + ",",
             '"settings":' + json.dumps(rec["settings"], ensure_ascii=False, separators=(",", ":")) + ",",
             '"devices":[']
    lines.append(",\n".join(json.dumps(d, ensure_ascii=False, separators=(",", ":")) for d in rec["devices"]) + "],")
    lines.append('"exchanges":[')
    lines.append(",\n".join(json.dumps(e, ensure_ascii=False, separators=(",", ":")) for e in rec["exchanges"]) + "]}")
    return "\n".join(lines) + "\n"


def main():
    lqdmc = os.path.abspath(sys.argv[1])
    env = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp())

    peer, sp, rp = start_peer()
    nas, tv = "http://127.0.0.1:%d/desc.xml" % sp, "http://127.0.0.1:%d/desc.xml" % rp
    demo = rewrite(record(lqdmc, ["demo", "--live", nas, tv], env), sp, rp)
    peer.stdin.close()
    peer.wait()
    with open(os.path.join(ROOT, "tools", "demo_recording.json"), "w", encoding="utf-8") as f:
        f.write(dump(json.loads(demo)))

    # Every command once; the renderer's state carries from one to the next,
    # so status comes after play.
    peer, sp, rp = start_peer()
    nas, tv = "http://127.0.0.1:%d/desc.xml" % sp, "http://127.0.0.1:%d/desc.xml" % rp
    media = "http://127.0.0.1:%d/media/21.mp4" % sp
    runs = [["info", nas], ["info", tv], ["ls", nas], ["ls", nas, "1"], ["ls", nas, "4"], ["ls", "-l", nas, "2"],
            ["ls", nas, "999"], ["tree", nas], ["tree", nas, "1", "--depth", "1"],
            ["cast", tv, media, "--no-play"], ["play", tv], ["status", tv], ["seek", tv, "1:02"],
            ["pause", tv], ["volume", tv], ["volume", tv, "40"], ["mute", tv], ["mute", tv, "on"],
            ["sink", tv], ["sink", tv, "audio/flac"], ["sink", tv, "video/x-matroska"],
            ["caps", tv], ["next", tv, media], ["skip", tv, "next"], ["cast", tv, "--from", nas, "21"],
            ["stop", tv],
            ["handler", nas], ["handler", nas, "1"],
            ["handler-url", nas, '{"name":"So What","path":"111","folder":false,"backend_id":"111"}', "--folder", "11"],
            ["handler-url", nas, '{"id":"112"}'],
            ["doctor", nas], ["doctor", tv]]
    recs = [json.loads(rewrite(record(lqdmc, w, env), sp, rp)) for w in runs]
    peer.stdin.close()
    peer.wait()
    os.makedirs(os.path.join(ROOT, "tests", "fixtures", "tool"), exist_ok=True)
    with open(os.path.join(ROOT, "tests", "fixtures", "tool", "session.json"), "w", encoding="utf-8") as f:
        f.write(dump(merge(recs)))


if __name__ == "__main__":
    main()
