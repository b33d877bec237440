#!/usr/bin/env python3
"""Builds the interop media tree from tests/interop/media_tree.json.

    gen-media.py OUT_DIR

OUT_DIR/media gets the tree the servers index, OUT_DIR/web the MP3 the
renderers are cast.  Everything comes from ffmpeg's built-in sources with
bit-exact output and fixed file times, so two runs give the same bytes on one
ffmpeg version and the servers see the same tree every time.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tree import expand, load  # noqa: E402

# 2024-01-01 00:00:00 UTC: servers sort and date by modification time.
FIXED_TIME = 1704067200
RATE = 22050


def tags(f):
    args = []
    for key in ("title", "artist", "album", "genre"):
        if key in f:
            args += ["-metadata", "%s=%s" % (key, f[key])]
    if "track" in f:
        args += ["-metadata", "track=%d" % f["track"]]
    return args


def tone(f):
    return ["-f", "lavfi", "-i",
            "sine=frequency=%d:sample_rate=%d:duration=%d" % (f["tone"], RATE, f["seconds"])]


def command(f, path):
    kind = f["kind"]
    base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
    exact = ["-fflags", "+bitexact", "-flags", "+bitexact"]
    if kind == "mp3":
        if "art" in f:
            # A cover picture embedded as an ID3 APIC frame (an attached
            # picture stream), which servers offer as the album art.
            art = ["-f", "lavfi", "-i", "%s=size=160x160:rate=1:duration=1" % f["art"]]
            return base + tone(f) + art + [
                "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-ac", "1", "-c:a", "libmp3lame",
                "-b:a", "32k", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                "-metadata:s:v", "title=Album cover", "-metadata:s:v", "comment=Cover (front)",
                "-id3v2_version", "3"] + tags(f) + exact + [path]
        return base + tone(f) + ["-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k",
                                 "-id3v2_version", "3"] + tags(f) + exact + [path]
    if kind == "flac":
        return base + tone(f) + ["-ac", "1", "-c:a", "flac"] + tags(f) + exact + [path]
    if kind == "wav":
        return base + tone(f) + ["-ac", "1", "-c:a", "pcm_s16le"] + tags(f) + exact + [path]
    if kind == "mp4":
        video = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=%d" % f["seconds"]]
        return base + video + tone(f) + [
            "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-shortest"] + tags(f) + exact + [path]
    if kind in ("jpg", "png"):
        return base + ["-f", "lavfi", "-i", "%s=size=320x240:rate=1:duration=1" % f["pattern"],
                       "-frames:v", "1"] + exact + [path]
    raise SystemExit("gen-media: unknown kind %r" % kind)


def subtitle(f, path):
    # Two cues over the clip; SubRip is plain UTF-8 text.
    half = f["seconds"] // 2
    with open(path, "w", encoding="utf-8") as out:
        out.write("1\n00:00:00,000 --> 00:00:%02d,000\n%s & <b>Ünïcødé</b>\n\n" % (half, f["title"]))
        out.write("2\n00:00:%02d,000 --> 00:00:%02d,000\nThe end\n" % (half, f["seconds"]))


def run(job):
    cmd, path = job
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        return "%s: %s" % (path, r.stdout.decode(errors="replace").strip())
    return None


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: gen-media.py OUT_DIR")
    if shutil.which("ffmpeg") is None:
        raise SystemExit("gen-media: ffmpeg is not installed")
    out = os.path.abspath(sys.argv[1])
    tree = load()
    media = os.path.join(out, "media")
    web = os.path.join(out, "web")
    for d in (media, web):
        if os.path.exists(d):
            shutil.rmtree(d)
        os.makedirs(d)

    jobs = []
    written = []
    for folder in tree["folders"]:
        d = os.path.join(media, folder["path"])
        os.makedirs(d, exist_ok=True)
        for f in expand(folder):
            path = os.path.join(d, f["file"])
            jobs.append((command(f, path), path))
            written.append(path)
            if "subtitle" in f:
                sub = os.path.join(d, f["subtitle"])
                subtitle(f, sub)
                written.append(sub)
    cast = dict(tree["cast"], kind="mp3")
    cast_path = os.path.join(web, cast["file"])
    jobs.append((command(cast, cast_path), cast_path))
    written.append(cast_path)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        failures = [e for e in pool.map(run, jobs) if e]
    if failures:
        raise SystemExit("gen-media: ffmpeg failed:\n" + "\n".join(failures[:5]))

    for path in written:
        os.utime(path, (FIXED_TIME, FIXED_TIME))
    for top, dirs, _ in os.walk(out):
        for d in dirs:
            os.utime(os.path.join(top, d), (FIXED_TIME, FIXED_TIME))
    print("gen-media: %d files in %s" % (len(written), out))


if __name__ == "__main__":
    main()
