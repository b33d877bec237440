#!/usr/bin/env python3
"""Reads tests/interop/media_tree.json: the interop media tree and what each
server is expected to show of it.

    media_tree.py view SERVER MEDIA_DIR   container titles from the server's
                                          root to the media folder, one a line
    media_tree.py series-count            size of the paged folder
    media_tree.py expected SERVER         {folder: {"titles", "folders"}} as JSON

gen-media.py builds the files from the same reading, and the interop tests
compare the servers' listings with expected().
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST = os.path.join(ROOT, "tests", "interop", "media_tree.json")


def load():
    with open(MANIFEST, encoding="utf-8") as m:
        return json.load(m)


def expand(folder):
    """The folder's files, a series written out one file per number."""
    if "files" in folder:
        return [dict(f) for f in folder["files"]]
    s = folder["series"]
    out = []
    for n in range(1, s["count"] + 1):
        f = {k: v for k, v in s.items() if k != "count"}
        f["file"] = s["file"] % n
        f["title"] = s["title"] % n
        f["track"] = n
        out.append(f)
    return out


def series(tree=None):
    tree = tree or load()
    return [f for f in tree["folders"] if "series" in f][0]


def view(server, media, tree=None):
    tree = tree or load()
    out = []
    for t in tree["servers"][server]["folder_view"]:
        if t == "@media":
            out += [p for p in os.path.abspath(media).split("/") if p]
        else:
            out.append(t)
    return out


def expected(server, tree=None):
    """Per folder path relative to the media folder ("" is the folder
    itself): the sorted titles of its items and of its subfolders."""
    tree = tree or load()
    rule = tree["servers"][server]
    out = {"": {"titles": [], "folders": []}}
    for folder in tree["folders"]:
        path = folder["path"]
        parts = path.split("/")
        for i in range(len(parts)):
            here = "/".join(parts[:i + 1])
            parent = "/".join(parts[:i])
            out.setdefault(here, {"titles": [], "folders": []})
            if parts[i] not in out[parent]["folders"]:
                out[parent]["folders"].append(parts[i])
        titles = out[path]["titles"]
        for f in expand(folder):
            if f["kind"] in rule["unlisted"]:
                continue
            titles.append(f["file"] if rule["titles"] == "file" else f["title"])
            if "subtitle" in f and rule["subtitles"] == "item":
                titles.append(f["subtitle"])
    for v in out.values():
        v["titles"].sort()
        v["folders"].sort()
    return out


def main():
    a = sys.argv[1:]
    if a[:1] == ["view"] and len(a) == 3:
        print("\n".join(view(a[1], a[2])))
    elif a == ["series-count"]:
        print(series()["series"]["count"])
    elif a[:1] == ["expected"] and len(a) == 2:
        print(json.dumps(expected(a[1]), ensure_ascii=False, indent=1))
    else:
        raise SystemExit(__doc__.strip())


if __name__ == "__main__":
    main()
