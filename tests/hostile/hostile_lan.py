#!/usr/bin/env python3
"""A hostile local network of the project's own, for the host program.

  hostile_lan.py LQDMC [CASE ...]     run the cases (all by default)
  hostile_lan.py --list               list the cases
  hostile_lan.py announce ADDR URL... for SECONDS: one hostile device
                                      beside real ones (the interop lab)

Everything happens inside a network namespace this script makes (it runs
itself again under `unshare -n`): the loopback, with the SSDP multicast
range routed through it, plus two veth pairs it creates, `hx0` holding
every device address (the real devices, the junk senders, the cloud
metadata address 169.254.169.254) and `hx1` where a black-holed range is
routed (nothing answers on its peer), so a connection there is never
answered.  It refuses to
run in the machine's own namespace or in one with any other interface.

Devices are played by this script: an SSDP responder answers each
M-SEARCH with the replies of every device of the case, each sent from the
device's own address (or a spoofed one); HTTP listeners serve the
descriptions and count every request per listener (address and port), so
a case can say that nothing was sent to a refused address.  Kinds of
device: `good` (a media server or renderer), `silent` (accepts the
connection, never answers), `blackhole` (a LOCATION in the black-holed
range), `spoof` (a reply naming someone else's address), `evil_desc` (a
description whose control URL or URLBase points elsewhere), `redirect`
(a description URL that redirects elsewhere) and `junk` (floods of
distinct media servers from one address or many).

A case is a row of CASES below: its devices, the lqdmc command, what it
must print, which listeners must have had no request, and the time it
should take (reported beside the time it took, never asserted).  Later issues add rows (or device kinds) here.  HOSTILE_VERBOSE=1 prints every case's output.  Exit status: 0 all
passed, 1 a case failed, 77 no namespace could be made (skipped; under
CI=true that is a failure).
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GROUP, PORT = "239.255.255.250", 1900
NS_MARK = "LQDMC_HOSTILE_NS"
SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
METADATA = "169.254.169.254"
BLACKHOLE = "10.79.0.1"


# ---- the namespace -----------------------------------------------------------------

def enter_namespace():
    """Runs this script again inside a fresh network namespace, set up."""
    if os.environ.get(NS_MARK) == "1":
        return
    env = dict(os.environ, **{NS_MARK: "1"})
    for argv in (["unshare", "-n"], ["unshare", "-rn"]):
        if subprocess.call(argv + ["true"], stderr=subprocess.DEVNULL) == 0:
            os.execvpe(argv[0], argv + [sys.executable] + sys.argv, env)
    print("hostile_lan: cannot create a network namespace (unshare -n refused)", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def sh(cmd):
    subprocess.check_call(cmd, shell=True)


def set_up_interfaces(addrs):
    """lo with the multicast route; hx0 with every device address; hx1 for
    the black hole.  Refuses anything but a namespace of its own."""
    try:  # process 1's namespace, whenever it can be examined
        if os.stat("/proc/self/ns/net").st_ino == os.stat("/proc/1/ns/net").st_ino:
            sys.exit("hostile_lan: refusing to run in the machine's own network namespace")
    except PermissionError:
        pass
    names = sorted(n for _, n in socket.if_nameindex())
    if names != ["lo"]:  # a namespace of our own holds only lo
        sys.exit("hostile_lan: refusing: the namespace already has %s" % names)
    sh("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo")
    sh("ip link add name hx0 type veth peer name hx0p && ip link set hx0 up && ip link set hx0p up")
    sh("ip link add name hx1 type veth peer name hx1p && ip link set hx1 up && ip link set hx1p up"
       " && ip route add 10.79.0.0/16 dev hx1")
    # Many addresses at once: one `ip -batch` run.
    batch = "".join("address add %s/32 dev hx0\n" % a for a in sorted(addrs))
    subprocess.run(["ip", "-batch", "-"], input=batch.encode(), check=True)


# ---- devices -----------------------------------------------------------------------

def description(udn, kind, name, control="/ctl/cds", extra=""):
    svc = "ContentDirectory:1" if kind == SERVER else "AVTransport:1"
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">%s<device>"
            "<deviceType>%s</deviceType><friendlyName>%s</friendlyName><manufacturer>hostile_lan"
            "</manufacturer><modelName>%s</modelName><UDN>%s</UDN><serviceList><service>"
            "<serviceType>urn:schemas-upnp-org:service:%s</serviceType><serviceId>urn:upnp-org:serviceId:x"
            "</serviceId><controlURL>%s</controlURL></service></serviceList></device></root>"
            % (extra, kind, name, name, udn, svc, control))


class Lan:
    """The listeners and the responder of one case, and their counts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}  # "addr:port" -> requests
        self.docs = {}  # "addr:port/path" -> (status, body, headers)
        self.replies = []  # (sender, text): answered to every M-SEARCH
        self.servers = []
        self.socks = {}
        self.searches = 0
        self.stop = False

    # HTTP
    def listen(self, addr, port, silent=False):
        lan = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_any(self):
                here = "%s:%d" % self.connection.getsockname()[:2]
                with lan.lock:
                    lan.counts[here] = lan.counts.get(here, 0) + 1
                if silent:
                    time.sleep(30)
                    return
                doc = lan.docs.get(here + self.path) or lan.docs.get(here + "/*")
                if not doc:
                    self.send_error(404)
                    return
                status, body, headers = doc
                body = body(self.path) if callable(body) else body
                data = body.encode()
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_any

        srv = ThreadingHTTPServer((addr, port), Handler)
        srv.daemon_threads = True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.servers.append(srv)

    def serve(self, addr, port, path, body, status=200, headers=()):
        self.docs["%s:%d%s" % (addr, port, path)] = (status, body, list(headers))

    def count(self, hostport):
        with self.lock:
            return self.counts.get(hostport, 0)

    # SSDP
    def reply(self, sender, udn, location, st="upnp:rootdevice", max_age=1800):
        self.replies.append((sender, "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT:\r\nST: %s\r\n"
                                     "USN: %s::%s\r\nLOCATION: %s\r\nSERVER: hostile_lan UPnP/1.0\r\n\r\n"
                             % (max_age, st, udn, st, location)))

    def sock_for(self, sender):
        s = self.socks.get(sender)
        if not s:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((sender, 0))
            self.socks[sender] = s
        return s

    def start_responder(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        rx.bind(("", PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1"))
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        rx.settimeout(0.05)

        def run():
            while not self.stop:
                try:
                    data, src = rx.recvfrom(4096)
                except socket.timeout:
                    continue
                if not data.startswith(b"M-SEARCH"):
                    continue
                self.searches += 1
                for sender, text in self.replies:
                    try:
                        self.sock_for(sender).sendto(text.encode(), src)
                    except OSError:
                        pass

        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self.stop = True
        for s in self.servers:
            s.shutdown()
            s.server_close()


# ---- the cases -----------------------------------------------------------------------

REAL = [("10.77.0.10", 8200, "uuid:real-server-1", SERVER, "Real Server One"),
        ("10.77.0.11", 8200, "uuid:real-server-2", SERVER, "Real Server Two"),
        ("10.77.0.12", 49152, "uuid:real-renderer-1", RENDERER, "Real Renderer")]
FLOOD_ONE = "10.77.0.30"
FLOOD_MANY = ["10.78.%d.%d" % (i // 250, 1 + i % 250) for i in range(500)]


def add_real(lan, n=3):
    # A real device answers a search with one reply per USN it has: its
    # root device, its UUID and its device type.
    for addr, port, udn, kind, name in REAL[:n]:
        lan.listen(addr, port)
        lan.serve(addr, port, "/d.xml", description(udn, kind, name))
        for st in ("upnp:rootdevice", udn, kind):
            lan.reply(addr, udn, "http://%s:%d/d.xml" % (addr, port), st)


# The hostile devices answer first: what a real device answers after them
# must not wait for them.
def setup_slow(lan):
    lan.listen("10.77.0.20", 8200, silent=True)
    lan.reply("10.77.0.20", "uuid:silent", "http://10.77.0.20:8200/d.xml", SERVER)
    lan.reply("10.77.0.21", "uuid:blackhole", "http://%s:8200/d.xml" % BLACKHOLE, SERVER)
    lan.listen("10.77.0.21", 8200)
    add_real(lan)


def setup_ssrf(lan):
    lan.listen(METADATA, 80)
    lan.serve(METADATA, 80, "/*", description("uuid:meta", SERVER, "Metadata"))
    # A spoofed reply sends the player to the metadata service.
    lan.reply("10.77.0.22", "uuid:spoof", "http://%s/latest/meta-data/" % METADATA, SERVER)
    # A device whose description posts elsewhere, and one whose URLBase does.
    lan.listen("10.77.0.23", 8200)
    lan.serve("10.77.0.23", 8200, "/d.xml", description("uuid:evil-ctl", SERVER, "Evil Control",
                                                        control="http://%s/x" % METADATA))
    lan.reply("10.77.0.23", "uuid:evil-ctl", "http://10.77.0.23:8200/d.xml", SERVER)
    lan.listen("10.77.0.24", 8200)
    lan.serve("10.77.0.24", 8200, "/d.xml", description("uuid:evil-base", SERVER, "Evil Base", control="ctl",
                                                        extra="<URLBase>http://%s/</URLBase>" % METADATA))
    lan.reply("10.77.0.24", "uuid:evil-base", "http://10.77.0.24:8200/d.xml", SERVER)
    # A description that redirects to the metadata service.
    lan.listen("10.77.0.25", 8200)
    lan.serve("10.77.0.25", 8200, "/d.xml", "", status=302,
              headers=[("Location", "http://%s/latest/meta-data/" % METADATA)])
    lan.reply("10.77.0.25", "uuid:redirect", "http://10.77.0.25:8200/d.xml", SERVER)
    # Userinfo in a LOCATION.
    lan.reply("10.77.0.26", "uuid:userinfo", "http://admin:pw@10.77.0.26:8200/d.xml", SERVER)
    lan.listen("10.77.0.26", 8200)
    add_real(lan, 2)


def junk_doc(path):
    n = path.rsplit("-", 1)[-1].split(".")[0]
    return description("uuid:junk-%s" % n, SERVER, "Junk %s" % n)


# The real devices' answers come amid the flood: after the first 2,500.
def setup_flood_one(lan):
    lan.listen(FLOOD_ONE, 8000)
    lan.serve(FLOOD_ONE, 8000, "/*", junk_doc)
    for i in range(5000):
        if i == 2500:
            add_real(lan, 2)
        lan.reply(FLOOD_ONE, "uuid:junk-%d" % i, "http://%s:8000/junk-%d.xml" % (FLOOD_ONE, i), SERVER, 86400)


def setup_flood_many(lan):
    lan.listen("0.0.0.0", 8000)
    for a in FLOOD_MANY:
        lan.serve(a, 8000, "/*", junk_doc)
    for i in range(5000):
        if i == 2500:
            add_real(lan, 2)
        a = FLOOD_MANY[i % len(FLOOD_MANY)]
        lan.reply(a, "uuid:junk-%d" % i, "http://%s:8000/junk-%d.xml" % (a, i), SERVER, 86400)


# name: (set-up, lqdmc arguments, devices that must be listed, devices that
#        must not, listeners that must get no request, the goal in seconds
#        for the last listed device, reported and not asserted)
CASES = {
    # strict: the black-holed LOCATION (another host's) is refused unfetched;
    # lan lets it be fetched, and it must cost no other device anything.
    "slow": (setup_slow, ["discover", "--timeout", "3000"],
             ["Real Server One", "Real Server Two", "Real Renderer"], [], [], 3.5),
    "slow-lan": (setup_slow, ["url_policy=lan", "discover", "--timeout", "3000"],
                 ["Real Server One", "Real Server Two", "Real Renderer"], [], [], 3.5),
    "wait-for": (setup_slow, ["url_policy=lan", "discover", "--timeout", "3000", "--wait-for", "Real Renderer"],
                 ["Real Renderer"], [], [], 0.6),
    "ssrf": (setup_ssrf, ["discover", "--timeout", "2000"],
             ["Real Server One", "Real Server Two"],
             ["Metadata", "Evil Control", "Evil Base"],
             ["%s:80" % METADATA, "10.77.0.26:8200"], 3.5),
    # The refusals are counted where a user looks: lqdmc doctor.
    "doctor-counts": (setup_ssrf, ["doctor", "Real Server One"],
                      ["network edge: url_policy strict", "URLs refused (last: "], [],
                      ["%s:80" % METADATA], 6.0),
    "flood-one-address": (setup_flood_one, ["discover", "--timeout", "3000"],
                          ["Real Server One", "Real Server Two"], [], [], 6.0),
    "flood-500-addresses": (setup_flood_many, ["discover", "--timeout", "3000"],
                            ["Real Server One", "Real Server Two"], [], [], 6.0),
    # A look-up by name searches with lqdmc_discover, which fetches on its
    # own thread: the real device is still found in the flood.
    "flood-lookup": (setup_flood_many, ["info", "Real Server Two"], ["Real Server Two"], [], [], 6.5),
}


def run_case(lqdmc, name):
    setup, args, want, unwanted, untouched, limit = CASES[name]
    lan = Lan()
    try:
        setup(lan)
        lan.start_responder()
        env = dict(os.environ, XDG_CACHE_HOME="/nonexistent-hostile-lan")
        t0 = time.monotonic()
        # The devices hear the group on lo, where its route goes; hx0 and
        # hx1 carry only their addresses.
        p = subprocess.Popen([lqdmc, "--no-cache", "--width", "160", "ssdp_if=127.0.0.1"] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
        # Each line of output with the time it came, so a case can say when
        # each device was printed, not only when the program ended.
        lines = []
        for line in p.stdout:
            lines.append((time.monotonic() - t0, line))
        err = p.stderr.read()
        p.wait(timeout=60)
        took = time.monotonic() - t0
        out = "".join(l for _, l in lines)
        printed = max([t for t, l in lines if any(w in l for w in want)] or [0.0])
        problems = []
        for w in want:
            if w not in out:
                problems.append("not listed: %s" % w)
        for u in unwanted:
            if u in out:
                problems.append("listed although refused: %s" % u)
        for hp in untouched:
            if lan.count(hp):
                problems.append("%d request(s) reached %s" % (lan.count(hp), hp))
        # Times are reported beside the goal, never asserted: a loaded
        # machine must not fail a case.
        print("%-20s %s  printed by %.2f s (goal %.1f), ended %.2f s, %d M-SEARCH, requests %s" % (
            name, "FAIL" if problems else "ok  ", printed, limit, took, lan.searches,
            json.dumps(dict(sorted(lan.counts.items()))) if len(lan.counts) < 12 else
            "%d listeners, %d requests" % (len(lan.counts), sum(lan.counts.values()))))
        for pr in problems:
            print("    " + pr)
        if problems or os.environ.get("HOSTILE_VERBOSE"):
            print("    --- stdout\n" + out + "    --- stderr\n" + err)
        return not problems
    finally:
        lan.close()


def announce(addr, urls, seconds):
    """A hostile device for a lab of real ones: from addr, announces one
    device per LOCATION url every 100 ms (NOTIFY ssdp:alive to the group,
    looped back to this namespace's own members too), and answers nothing
    on a listener at addr:8299 (a LOCATION there never answers).  Runs only
    in a namespace the lab lists in LQP_NETNS_INODES."""
    here = str(os.stat("/proc/self/ns/net").st_ino)
    if here not in os.environ.get("LQP_NETNS_INODES", "").split():
        sys.exit("hostile_lan: announce runs only inside a namespace of the lab")
    lan = Lan()
    lan.listen(addr, 8299, silent=True)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind((addr, 0))
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    notes = ["NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: %s\r\n"
             "NT: %s\r\nNTS: ssdp:alive\r\nUSN: uuid:hostile-%d::%s\r\nSERVER: hostile_lan UPnP/1.0\r\n\r\n"
             % (GROUP, PORT, u, SERVER, i, SERVER) for i, u in enumerate(urls)]
    end = time.monotonic() + seconds
    print("announcing", flush=True)
    try:
        while time.monotonic() < end:
            for n in notes:
                tx.sendto(n.encode(), (GROUP, PORT))
            time.sleep(0.1)
    except KeyboardInterrupt:  # the lab's driver is done
        pass
    # The requests its listener had, for the driver to check.
    print(json.dumps(lan.counts), flush=True)
    return 0


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "announce":
        return announce(sys.argv[2], sys.argv[3:-1], float(sys.argv[-1]))
    if "--list" in sys.argv:
        print("\n".join(CASES))
        return 0
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    enter_namespace()
    lqdmc = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(CASES)
    addrs = {r[0] for r in REAL} | {METADATA, FLOOD_ONE} | set(FLOOD_MANY) | \
            {"10.77.0.%d" % i for i in range(20, 27)}
    set_up_interfaces(addrs)
    ok = True
    for n in names:
        ok = run_case(lqdmc, n) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
