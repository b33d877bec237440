#!/usr/bin/env python3
"""A UPnP media server and a media renderer on loopback, for the host
program's tests and for making its demo recording.

Two HTTP/1.1 listeners on 127.0.0.1 (keep-alive, so connection reuse shows):
  server:   /desc.xml, ContentDirectory Browse, Search (titles and
            classes) and its capabilities at /ctl/cds,
            ConnectionManager at /ctl/cm
  renderer: /desc.xml, AVTransport at /ctl/avt, RenderingControl at /ctl/rc,
            ConnectionManager (Sink list) at /ctl/cm, the service
            descriptions of AVTransport and RenderingControl at
            /scpd/AVTransport.xml and /scpd/RenderingControl.xml

Prints one line "server PORT renderer PORT" on stdout once listening, then
serves until stdin closes or SIGTERM.  GET /stats on either port answers
{"connections":N,"requests":M,"browses":[[start,count],...]} for that
listener (browses: StartingIndex and RequestedCount of each Browse, in
order); GET /stats?reset also empties the browse list.
"""
import argparse
import html
import json
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVER_UDN = "uuid:5e1f0000-d1a5-4c0e-9d41-00000000a001"
RENDERER_UDN = "uuid:5e1f0000-d1a5-4c0e-9d41-00000000b002"
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"


def description(kind, name, model, udn, services):
    svc = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
        "<controlURL>%s</controlURL><eventSubURL>/evt/%s</eventSubURL><SCPDURL>/scpd/%s.xml</SCPDURL>"
        "</service>" % (t, t.split(":")[-2], ctl, t.split(":")[-2], t.split(":")[-2])
        for t, ctl in services)
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>'
            "<device><deviceType>urn:schemas-upnp-org:device:%s:1</deviceType>"
            "<friendlyName>%s</friendlyName><manufacturer>Loopback Devices</manufacturer>"
            "<modelName>%s</modelName><UDN>%s</UDN><serviceList>%s</serviceList></device></root>\n"
            % (kind, html.escape(name), html.escape(model), udn, svc))


# ---- The media server's content -----------------------------------------------------

class Obj:
    def __init__(self, oid, parent, title, klass, children=None, res=None):
        self.oid, self.parent, self.title, self.klass = oid, parent, title, klass
        self.children = children
        self.res = res  # (path, mime, size, duration)


def build_tree(big):
    objs = {}

    def add(o):
        objs[o.oid] = o
        if o.parent in objs:
            objs[o.parent].children.append(o.oid)
        return o

    add(Obj("0", "-1", "root", "object.container", []))
    add(Obj("1", "0", "Music", "object.container.storageFolder", []))
    add(Obj("11", "1", "Jazz", "object.container.storageFolder", []))
    add(Obj("111", "11", "So What", "object.item.audioItem.musicTrack",
            res=("/media/111.mp3", "audio/mpeg", 8990720, "0:09:22.000")))
    add(Obj("112", "11", "Blue in Green", "object.item.audioItem.musicTrack",
            res=("/media/112.flac", "audio/flac", 31457280, "0:05:37.500")))
    add(Obj("12", "1", "Café del Mar", "object.container.album.musicAlbum", []))
    add(Obj("121", "12", "Sunset – Ibiza", "object.item.audioItem.musicTrack",
            res=("/media/121.m4a", "audio/mp4", 6291456, "0:04:05.000")))
    add(Obj("2", "0", "Video", "object.container.storageFolder", []))
    add(Obj("21", "2", "Holiday 2023", "object.item.videoItem",
            res=("/media/21.mp4", "video/mp4", 734003200, "0:12:30.000")))
    add(Obj("22", "2", "東京 Nights", "object.item.videoItem.movie",
            res=("/media/22.mkv", "video/x-matroska", 1468006400, "1:42:07.000")))
    add(Obj("3", "0", "Photos", "object.container.storageFolder", []))
    add(Obj("31", "3", "Harbour at dawn", "object.item.imageItem.photo",
            res=("/media/31.jpg", "image/jpeg", 2457600, None)))
    add(Obj("4", "0", "Podcasts", "object.container.storageFolder", []))
    for i in range(big):
        add(Obj("4.%d" % i, "4", "Episode %04d" % (i + 1), "object.item.audioItem.musicTrack",
                res=("/media/4.%d.mp3" % i, "audio/mpeg", 20000000 + i, "0:%02d:%02d.000" % (30 + i % 30, i % 60))))
    return objs


def didl(objs, ids, base):
    out = ['<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
           'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">']
    for oid in ids:
        o = objs[oid]
        if o.children is not None:
            out.append('<container id="%s" parentID="%s" restricted="1" childCount="%d"><dc:title>%s</dc:title>'
                       "<upnp:class>%s</upnp:class></container>"
                       % (o.oid, o.parent, len(o.children), html.escape(o.title), o.klass))
        else:
            path, mime, size, dur = o.res
            attrs = ' size="%d"' % size + (' duration="%s"' % dur if dur else "")
            out.append('<item id="%s" parentID="%s" restricted="1"><dc:title>%s</dc:title>'
                       '<upnp:class>%s</upnp:class><res protocolInfo="http-get:*:%s:*"%s>%s%s</res></item>'
                       % (o.oid, o.parent, html.escape(o.title), o.klass, mime, attrs, base, path))
    out.append("</DIDL-Lite>")
    return "".join(out)


def envelope(service, action, args):
    inner = "".join("<%s>%s</%s>" % (k, html.escape(str(v), quote=False), k) for k, v in args)
    return ('<?xml version="1.0" encoding="utf-8"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>\n' % (action, service, inner, action))


def fault(code, desc):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n" % (code, desc))


def arg(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return html.unescape(m.group(1)) if m else ""


SINK = ",".join("http-get:*:%s:*" % m for m in (
    "audio/mpeg", "audio/flac", "audio/mp4", "audio/wav", "video/mp4", "image/jpeg"))


# The renderer's actions, as its service descriptions list them.
AVT_ACTIONS = ("SetAVTransportURI", "SetNextAVTransportURI", "GetTransportInfo", "GetPositionInfo",
               "GetCurrentTransportActions", "Play", "Pause", "Stop", "Seek", "Next", "Previous")
RC_ACTIONS = ("GetVolume", "SetVolume", "GetMute", "SetMute")


def scpd(actions, variables):
    """A service description: the actions, and each (name, type, allowed
    values or (min, max, step))."""
    acts = "".join("<action><name>%s</name></action>" % a for a in actions)
    vs = ""
    for name, kind, allowed in variables:
        if isinstance(allowed, tuple):
            extra = "<allowedValueRange><minimum>%d</minimum><maximum>%d</maximum><step>%d</step></allowedValueRange>" % allowed
        else:
            extra = "<allowedValueList>%s</allowedValueList>" % "".join("<allowedValue>%s</allowedValue>" % v for v in allowed)
        vs += ('<stateVariable sendEvents="no"><name>%s</name><dataType>%s</dataType>%s</stateVariable>'
               % (name, kind, extra))
    return ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major>'
            "<minor>0</minor></specVersion><actionList>%s</actionList><serviceStateTable>%s</serviceStateTable></scpd>"
            % (acts, vs))


SCPDS = {
    "/scpd/AVTransport.xml": scpd(AVT_ACTIONS, [("A_ARG_TYPE_SeekMode", "string", ["REL_TIME", "TRACK_NR"]),
                                                ("CurrentPlayMode", "string", ["NORMAL"])]),
    "/scpd/RenderingControl.xml": scpd(RC_ACTIONS, [("Volume", "ui2", (0, 100, 1))]),
}


class Refused(Exception):
    """An action the renderer refuses with a UPnP error (sent with HTTP 500)."""

    def __init__(self, code, desc):
        super().__init__(desc)
        self.code, self.desc = code, desc


class Renderer:
    def __init__(self, strict=False, faults=None):
        self.lock = threading.Lock()
        self.state, self.uri, self.volume, self.mute = "NO_MEDIA_PRESENT", "", 35, False
        self.position = 0
        self.meta, self.next_uri, self.next_meta = "", "", ""
        # strict: refuses what its state does not allow, as real renderers
        # do (701, 705) and a type its Sink list lacks (714).
        self.strict = strict
        self.faults = faults or {}  # action -> UPnP code it always answers

    def refuse_by_state(self, action, body):
        if action in self.faults:
            raise Refused(self.faults[action], "Refused")
        if not self.strict:
            return
        if action == "Play" and self.state == "PLAYING":
            raise Refused(701, "Transition not available")
        if action == "Pause" and self.state != "PLAYING":
            raise Refused(701, "Transition not available")
        if action == "Seek" and self.state not in ("PLAYING", "PAUSED_PLAYBACK"):
            raise Refused(701, "Transition not available")
        if action == "SetAVTransportURI":
            if self.state == "PLAYING":
                raise Refused(705, "Transport is locked")
            m = re.search(r"protocolInfo=&quot;http-get:\*:([^:&]*):", body)
            if m and ("http-get:*:%s:*" % m.group(1)) not in SINK.split(","):
                raise Refused(714, "Illegal MIME-type")

    def act(self, action, body):
        with self.lock:
            self.refuse_by_state(action, body)
            if action == "SetAVTransportURI":
                self.uri, self.state, self.position = arg(body, "CurrentURI"), "STOPPED", 0
                self.meta = html.unescape(arg(body, "CurrentURIMetaData"))
                return []
            if action == "SetNextAVTransportURI":
                self.next_uri, self.next_meta = arg(body, "NextURI"), html.unescape(arg(body, "NextURIMetaData"))
                return []
            if action == "Next":
                if not self.next_uri:
                    return None
                self.uri, self.meta, self.position = self.next_uri, self.next_meta, 0
                self.next_uri = self.next_meta = ""
                return []
            if action == "GetCurrentTransportActions":
                acts = {"PLAYING": "Pause,Stop,Seek,Next", "PAUSED_PLAYBACK": "Play,Stop,Seek",
                        "STOPPED": "Play,Seek"}.get(self.state, "")
                return [("Actions", acts)]
            if action == "Play":
                if not self.uri:
                    return None
                self.state = "PLAYING"
                self.position = max(self.position, 12)
                return []
            if action == "Pause":
                self.state = "PAUSED_PLAYBACK"
                return []
            if action == "Stop":
                self.state, self.position = "STOPPED", 0
                return []
            if action == "Seek":
                h, m, s = (int(x) for x in arg(body, "Target").split(":"))
                self.position = h * 3600 + m * 60 + s
                return []
            if action == "GetTransportInfo":
                return [("CurrentTransportState", self.state), ("CurrentTransportStatus", "OK"), ("CurrentSpeed", "1")]
            if action == "GetPositionInfo":
                p = self.position
                return [("Track", "1"), ("TrackDuration", "0:03:25" if self.uri else "0:00:00"),
                        ("TrackMetaData", self.meta), ("TrackURI", self.uri),
                        ("RelTime", "%d:%02d:%02d" % (p // 3600, p // 60 % 60, p % 60))]
            if action == "GetVolume":
                return [("CurrentVolume", self.volume)]
            if action == "SetVolume":
                self.volume = int(arg(body, "DesiredVolume"))
                return []
            if action == "GetMute":
                return [("CurrentMute", "1" if self.mute else "0")]
            if action == "SetMute":
                self.mute = arg(body, "DesiredMute") in ("1", "true")
                return []
            if action == "GetProtocolInfo":
                return [("Source", ""), ("Sink", SINK)]
        return None


class Listener(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, role, peer):
        super().__init__(("127.0.0.1", 0), Handler)
        self.role, self.peer = role, peer
        self.clients, self.requests, self.browses = set(), 0, []
        self.count_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body leave in two writes; without this, Nagle's rule
        # and the client's delayed ACK hold every answer back 40 ms.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="text/xml; charset=\"utf-8\""):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def count(self):
        srv = self.server
        with srv.count_lock:
            srv.clients.add(self.client_address)
            srv.requests += 1

    def do_GET(self):
        srv, peer = self.server, self.server.peer
        if self.path in ("/stats", "/stats?reset"):  # not counted itself
            with srv.count_lock:
                stats = {"connections": len(srv.clients), "requests": srv.requests, "browses": srv.browses,
                         "searches": peer.searches}
                if self.path.endswith("?reset"):
                    srv.browses = []
            return self.answer(200, json.dumps(stats), "application/json")
        self.count()
        if self.path == "/desc.xml":
            if srv.role == "server":
                return self.answer(200, description("MediaServer", peer.server_name, "Loop Vault 2", SERVER_UDN,
                                                    [(CDS, "/ctl/cds"), (CM, "/ctl/cm")]))
            return self.answer(200, description("MediaRenderer", peer.renderer_name, "Loop Screen 55", RENDERER_UDN,
                                                [(AVT, "/ctl/avt"), (RC, "/ctl/rc"), (CM, "/ctl/cm")]))
        if srv.role == "renderer" and self.path in SCPDS:
            return self.answer(200, SCPDS[self.path])
        self.answer(404, "not found\n", "text/plain")

    def do_POST(self):
        self.count()
        srv, peer = self.server, self.server.peer
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        soap = self.headers.get("SOAPACTION", "").strip('"')
        service, _, action = soap.partition("#")
        if peer.auth and srv.role == "server":
            return self.answer(401, "authorisation required\n", "text/plain")
        if srv.role == "server" and self.path == "/ctl/cds" and action == "Browse":
            return self.browse(body)
        if srv.role == "server" and self.path == "/ctl/cds" and action in CAPS:
            name, value = CAPS[action]
            return self.answer(200, envelope(CDS, action, [(name, value)]))
        if srv.role == "server" and self.path == "/ctl/cds" and action == "Search":
            return self.search(body)
        if srv.role == "renderer":
            try:
                out = peer.renderer.act(action, body)
            except Refused as r:
                return self.answer(500, fault(r.code, r.desc))
            if out is not None:
                return self.answer(200, envelope(service, action, out))
        self.answer(500, fault(401, "Invalid Action"))

    def browse(self, body):
        peer = self.server.peer
        oid, flag = arg(body, "ObjectID"), arg(body, "BrowseFlag")
        start, count = int(arg(body, "StartingIndex") or 0), int(arg(body, "RequestedCount") or 0)
        if flag != "BrowseMetadata":
            with self.server.count_lock:
                self.server.browses.append([start, count])
        if peer.browse_delay:
            # A real server's own time per page (gerbera about 200 ms, rygel 40).
            time.sleep(peer.browse_delay / 1000.0)
        if peer.hostile and oid in HOSTILE and flag != "BrowseMetadata":
            return self.answer(200, envelope(CDS, "Browse", HOSTILE[oid](start, count)))
        o = peer.objs.get(oid)
        if o is None:
            return self.answer(500, fault(701, "No such object"))
        base = "http://%s" % self.headers.get("Host", "127.0.0.1")
        if flag == "BrowseMetadata":
            ids, total = [oid], 1
        else:
            kids = o.children or []
            sort = arg(body, "SortCriteria")
            if "dc:title" in sort:
                kids = sorted(kids, key=lambda i: peer.objs[i].title, reverse="-dc:title" in sort)
            total = len(kids)
            ids = kids[start:start + (count or total)]
        return self.answer(200, envelope(CDS, "Browse", [
            ("Result", didl(peer.objs, ids, base)), ("NumberReturned", len(ids)),
            ("TotalMatches", total), ("UpdateID", 7)]))


    def search(self, body):
        """Search as a server does it for the criteria lqdmc writes: the
        objects under ContainerID whose title holds any "contains" text
        (any letter case) and whose class derives from a "derivedfrom" one;
        "*" finds all.  +dc:title or -dc:title sorts; other keys are
        ignored."""
        peer = self.server.peer
        crit, sort = arg(body, "SearchCriteria"), arg(body, "SortCriteria")
        start, count = int(arg(body, "StartingIndex") or 0), int(arg(body, "RequestedCount") or 0)
        root = peer.objs.get(arg(body, "ContainerID"))
        if root is None:
            return self.answer(500, fault(710, "No such container"))
        words = [w.replace('\\"', '"').lower() for w in re.findall(r'dc:title contains "((?:[^"\\]|\\.)*)"', crit)]
        classes = re.findall(r'upnp:class derivedfrom "([^"]*)"', crit)
        found, todo = [], list(root.children or [])
        while todo:
            o = peer.objs[todo.pop(0)]
            todo.extend(o.children or [])
            if crit.strip() == "*" or ((not words or any(w in o.title.lower() for w in words)) and
                                       all(o.klass.startswith(c) for c in classes)):
                found.append(o.oid)
        for key in sort.split(","):
            if key.strip() in ("+dc:title", "-dc:title"):
                found.sort(key=lambda i: peer.objs[i].title, reverse=key.strip().startswith("-"))
        ids = found[start:start + (count or len(found))]
        base = "http://%s" % self.headers.get("Host", "127.0.0.1")
        return self.answer(200, envelope(CDS, "Search", [
            ("Result", didl(peer.objs, ids, base)), ("NumberReturned", len(ids)),
            ("TotalMatches", len(found)), ("UpdateID", 7)]))


def hostile_page(items, total):
    out = ['<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
           'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">']
    for oid, parent, title, folder in items:
        el, cls = ("container", "object.container.storageFolder") if folder else ("item", "object.item")
        out.append('<%s id="%s" parentID="%s"><dc:title>%s</dc:title><upnp:class>%s</upnp:class></%s>'
                   % (el, oid, parent, title, cls, el))
    out.append("</DIDL-Lite>")
    return [("Result", "".join(out)), ("NumberReturned", len(items)), ("TotalMatches", total), ("UpdateID", 7)]


# The folders of --hostile: (start, count) -> the Browse output arguments.
HOSTILE = {
    "H6": lambda start, count: hostile_page([("H6.%d" % k, "H6", "Again %d" % k, False)
                                             for k in range(start, start + (count or 256))], 0),
    "H7": lambda start, count: hostile_page([("H7.%d" % k, "H7", "Same %d" % k, False) for k in range(10)], 0),
    "H5": lambda start, count: hostile_page([("H5", "H5", "Loop", True), ("0", "H5", "Root", True),
                                             ("H5.1", "H5", "Song", False)][start:], 3),
}


# What the server searches and sorts on.
CAPS = {"GetSearchCapabilities": ("SearchCaps", "dc:title,upnp:class"),
        "GetSortCapabilities": ("SortCaps", "dc:title")}


def ssdp_responder(peer, ports, stop):
    """Answers M-SEARCH on the SSDP group by unicast, for both devices, and
    counts the searches it saw.  Only ever started inside a network
    namespace of the test's own."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", 1900))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  socket.inet_aton("239.255.255.250") + socket.inet_aton("127.0.0.1"))
    rx.settimeout(0.05)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    devices = [("urn:schemas-upnp-org:device:MediaServer:1", SERVER_UDN, ports[0]),
               ("urn:schemas-upnp-org:device:MediaRenderer:1", RENDERER_UDN, ports[1])]
    while not stop.is_set():
        try:
            data, sender = rx.recvfrom(4096)
        except socket.timeout:
            continue
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH "):
            continue
        peer.searches += 1
        m = re.search(r"\r\nST: *([^\r]*)", text, re.I)
        st = m.group(1) if m else ""
        for dtype, udn, port in devices:
            if st in ("ssdp:all", dtype):
                reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                         "LOCATION: http://127.0.0.1:%d/desc.xml\r\nSERVER: Linux UPnP/1.0 loop/1\r\n"
                         "ST: %s\r\nUSN: %s::%s\r\n\r\n" % (port, st, udn, dtype))
                tx.sendto(reply.encode(), sender)


class Peer:
    def __init__(self, args):
        self.objs = build_tree(args.big)
        self.auth = args.auth
        self.server_name = args.server_name
        self.renderer_name = args.renderer_name
        self.renderer = Renderer(args.strict, dict((a, int(c)) for a, _, c in (f.partition("=") for f in args.fault)))
        self.browse_delay = args.browse_delay_ms
        self.hostile = args.hostile
        self.searches = 0  # M-SEARCH datagrams seen on the group


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--big", type=int, default=300, help="objects in the Podcasts folder")
    ap.add_argument("--browse-delay-ms", type=int, default=0, help="the server's own time for each Browse")
    ap.add_argument("--auth", action="store_true", help="the server answers every action with 401")
    ap.add_argument("--hostile", action="store_true",
                    help="folders that never end: H6 new objects for ever (TotalMatches 0), H7 the same ten again "
                         "and again, H5 a folder whose child folders carry its own id and the root's")
    ap.add_argument("--strict", action="store_true",
                    help="the renderer refuses what its state does not allow (701, 705) and types not in its Sink list (714)")
    ap.add_argument("--fault", action="append", default=[], metavar="ACTION=CODE",
                    help="the renderer answers ACTION with this UPnP error, always")
    ap.add_argument("--server-name", default="Loop NAS")
    ap.add_argument("--renderer-name", default="Loop TV")
    ap.add_argument("--ssdp", action="store_true", help="answer M-SEARCH (inside a test's own network namespace)")
    args = ap.parse_args()
    peer = Peer(args)
    listeners = [Listener("server", peer), Listener("renderer", peer)]
    for l in listeners:
        threading.Thread(target=l.serve_forever, daemon=True).start()
    ports = (listeners[0].server_address[1], listeners[1].server_address[1])
    stop = threading.Event()
    if args.ssdp:
        threading.Thread(target=ssdp_responder, args=(peer, ports, stop), daemon=True).start()
    print("server %d renderer %d" % ports, flush=True)
    # Serves until whoever started it closes stdin (or ends it).
    sys.stdin.read()
    stop.set()
    for l in listeners:
        l.shutdown()


if __name__ == "__main__":
    main()
