#!/usr/bin/env python3
"""A tiny UPnP control point for the peer lab's readiness checks and tests.

    upnp-probe.py msearch [--st ST] [--wait SECONDS] [--want IP ...]
    upnp-probe.py desc URL
    upnp-probe.py browse CONTROL_URL OBJECT_ID [--start N] [--count N] [--meta]
    upnp-probe.py find CONTROL_URL TITLE [TITLE ...]
    upnp-probe.py action CONTROL_URL SERVICE_TYPE ACTION [NAME=VALUE ...]
    upnp-probe.py sizes URL ...          (URLs also one a line on stdin)
    upnp-probe.py indexed CONTROL_URL SERVER MEDIA_DIR

Each prints JSON.  It exists beside the library so that the lab can tell a
peer is up without depending on the code under test.  M-SEARCH is multicast,
so the probe refuses to search unless it runs inside a namespace of the lab
(LQP_NETNS_INODES, written by scripts/peers.sh, lists their inodes).
"""
import json
import os
import socket
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

GROUP = ("239.255.255.250", 1900)
DEV = "{urn:schemas-upnp-org:device-1-0}"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def fail(msg):
    sys.stderr.write("upnp-probe: %s\n" % msg)
    sys.exit(1)


def inside_lab():
    """True when this process's network namespace is one the lab created."""
    allowed = set(os.environ.get("LQP_NETNS_INODES", "").split())
    mine = str(os.stat("/proc/self/ns/net").st_ino)
    try:
        init = str(os.stat("/proc/1/ns/net").st_ino)
    except OSError:
        init = None
    return mine in allowed and mine != init


def msearch(st, wait, want):
    if not inside_lab():
        fail("refusing to multicast: not inside a network namespace of the peer lab")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    s.bind(("0.0.0.0", 0))
    req = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: %s\r\n\r\n" % st).encode()
    for _ in range(2):
        s.sendto(req, GROUP)
    seen = {}
    want = set(want)
    deadline = time.monotonic() + wait
    resend = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        if want and want <= {v["addr"] for v in seen.values()}:
            break
        if time.monotonic() >= resend:
            s.sendto(req, GROUP)
            resend = time.monotonic() + 1.0
        s.settimeout(max(0.01, min(deadline, resend) - time.monotonic()))
        try:
            data, addr = s.recvfrom(4096)
        except socket.timeout:
            continue
        head = {}
        for line in data.decode("utf-8", "replace").split("\r\n")[1:]:
            k, sep, v = line.partition(":")
            if sep:
                head[k.strip().lower()] = v.strip()
        key = (head.get("usn", ""), head.get("location", ""))
        if key not in seen:
            seen[key] = {"addr": addr[0], "location": head.get("location", ""),
                         "usn": head.get("usn", ""), "st": head.get("st", ""),
                         "server": head.get("server", "")}
    for v in seen.values():
        print(json.dumps(v))


def fetch(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def desc(url):
    root = ET.fromstring(fetch(url))
    base = root.findtext(DEV + "URLBase") or url
    dev = root.find(DEV + "device")
    if dev is None:
        fail("%s: no device element" % url)
    services = []
    for s in dev.iter(DEV + "service"):
        services.append({"type": s.findtext(DEV + "serviceType", ""),
                         "control": urllib.parse.urljoin(base, s.findtext(DEV + "controlURL", ""))})
    print(json.dumps({"udn": dev.findtext(DEV + "UDN", ""),
                      "deviceType": dev.findtext(DEV + "deviceType", ""),
                      "friendlyName": dev.findtext(DEV + "friendlyName", ""),
                      "services": services}, ensure_ascii=False))


def soap_browse(control, oid, start, count, meta):
    flag = "BrowseMetadata" if meta else "BrowseDirectChildren"
    esc = oid.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>%s</BrowseFlag>'
            '<Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (CDS, esc, flag, start, count)).encode()
    # The action header quoted: gerbera refuses an unquoted one.
    req = urllib.request.Request(control, data=body, method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"%s#Browse"' % CDS})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    env = ET.fromstring(text)
    if status != 200:
        code = env.find(".//{urn:schemas-upnp-org:control-1-0}errorCode")
        return {"status": status, "fault": code.text if code is not None else ""}
    resp = env.find(".//{%s}BrowseResponse" % CDS)
    if resp is None:
        return {"status": status, "fault": "no BrowseResponse"}
    out = {"status": status,
           "total": int(resp.findtext("TotalMatches", "0")),
           "returned": int(resp.findtext("NumberReturned", "0")),
           "update": resp.findtext("UpdateID", ""), "items": []}
    didl = ET.fromstring(resp.findtext("Result", ""))
    for obj in didl:
        res = [{"url": r.text or "", "protocolInfo": r.get("protocolInfo", ""),
                "size": r.get("size")} for r in obj.findall(DIDL + "res")]
        out["items"].append({"id": obj.get("id", ""), "parent": obj.get("parentID", ""),
                             "container": obj.tag == DIDL + "container",
                             "title": obj.findtext(DC + "title", ""),
                             "class": obj.findtext(UPNP + "class", ""),
                             "childCount": obj.get("childCount"), "res": res})
    return out


def action(control, service, name, args):
    """Any action; prints the status and the response's output arguments."""
    def esc(v):
        return v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    inner = "".join("<%s>%s</%s>" % (k, esc(v), k) for k, v in args)
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>'
            % (name, service, inner, name)).encode()
    req = urllib.request.Request(control, data=body, method="POST", headers={
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"%s#%s"' % (service, name)})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    out = {"status": status}
    try:
        env = ET.fromstring(text)
    except ET.ParseError:
        out["body"] = text.decode("utf-8", "replace")
        return out
    code = env.find(".//{urn:schemas-upnp-org:control-1-0}errorCode")
    if code is not None:
        out["fault"] = code.text
    resp = env.find(".//{%s}%sResponse" % (service, name))
    if resp is not None:
        out["args"] = {c.tag.split("}")[-1]: c.text or "" for c in resp}
    return out


def sizes(urls):
    """GETs each URL; prints the status and the body's length."""
    for u in urls:
        try:
            with urllib.request.urlopen(u, timeout=10) as r:
                print(json.dumps({"url": u, "status": r.status, "bytes": len(r.read())}))
        except urllib.error.HTTPError as e:
            print(json.dumps({"url": u, "status": e.code, "bytes": -1}))
        except OSError as e:
            print(json.dumps({"url": u, "status": 0, "bytes": -1, "error": str(e)}))


def listing(control, oid):
    """Every child of a container, page by page."""
    items, start = [], 0
    while True:
        got = soap_browse(control, oid, start, 256, False)
        if got["status"] != 200:
            raise ValueError("browse %s: HTTP %d" % (oid, got["status"]))
        items += got["items"]
        start += got["returned"]
        if got["returned"] == 0 or start >= got["total"]:
            return items, got["total"]


def indexed(control, server, media):
    """Exit 0 when every folder of the media tree lists as many objects as
    the manifest expects of this server, else says which one does not."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import media_tree
    tree = media_tree.load()
    oid = "0"
    for t in media_tree.view(server, media, tree):
        kids = [i for i in listing(control, oid)[0] if i["container"] and i["title"] == t]
        if not kids:
            fail("no container %r under %s yet" % (t, oid))
        oid = kids[0]["id"]
    ids = {"": oid}
    for path, want in sorted(media_tree.expected(server, tree).items()):
        if path not in ids:
            parent, _, name = path.rpartition("/")
            kids = [i for i in listing(control, ids[parent])[0] if i["container"] and i["title"] == name]
            if not kids:
                fail("no folder %r yet" % path)
            ids[path] = kids[0]["id"]
        items, total = listing(control, ids[path])
        count = len(want["titles"]) + len(want["folders"])
        if len(items) != count or total != count:
            fail("folder %r lists %d objects (TotalMatches %d) of %d" % (path, len(items), total, count))


def find(control, titles):
    """Walks from the root along the given container titles."""
    oid = "0"
    for t in titles:
        got = soap_browse(control, oid, 0, 1000, False)
        if got["status"] != 200:
            fail("browse %s: HTTP %d" % (oid, got["status"]))
        match = [i for i in got["items"] if i["container"] and i["title"] == t]
        if not match:
            fail("no container %r under %s (saw %s)" % (t, oid, [i["title"] for i in got["items"]]))
        oid = match[0]["id"]
    got = soap_browse(control, oid, 0, 0, False)
    print(json.dumps({"id": oid, "total": got.get("total", 0)}, ensure_ascii=False))


def main():
    a = sys.argv[1:]
    if not a:
        fail(__doc__.strip())
    cmd, a = a[0], a[1:]

    def opt(name, default):
        if name in a:
            i = a.index(name)
            v = a[i + 1]
            del a[i:i + 2]
            return v
        return default

    try:
        if cmd == "msearch":
            st = opt("--st", "ssdp:all")
            wait = float(opt("--wait", "3"))
            want = []
            if "--want" in a:
                want = a[a.index("--want") + 1:]
            msearch(st, wait, want)
        elif cmd == "desc" and len(a) == 1:
            desc(a[0])
        elif cmd == "browse" and len(a) >= 2:
            start = int(opt("--start", "0"))
            count = int(opt("--count", "256"))
            meta = "--meta" in a
            print(json.dumps(soap_browse(a[0], a[1], start, count, meta), ensure_ascii=False))
        elif cmd == "action" and len(a) >= 3:
            args = [x.split("=", 1) for x in a[3:]]
            print(json.dumps(action(a[0], a[1], a[2], args), ensure_ascii=False))
        elif cmd == "indexed" and len(a) == 3:
            indexed(a[0], a[1], a[2])
        elif cmd == "sizes":
            sizes(a or [line.strip() for line in sys.stdin if line.strip()])
        elif cmd == "find" and len(a) >= 1:
            find(a[0], a[1:])
        else:
            fail(__doc__.strip())
    except (OSError, ET.ParseError, ValueError) as e:
        fail("%s: %s" % (cmd, e))


if __name__ == "__main__":
    main()
