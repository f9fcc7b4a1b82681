#!/usr/bin/python3
"""A fake ONVIF device for tests: device and media service over SOAP 1.2.

Auth modes: none, basic, digest, wsse (each the only one the device takes).
Modes: normal, fault (SOAP Fault at 200 after the capabilities), big (2 MiB
replies after the capabilities), silent (accepts and never answers), no-info
(a SOAP Fault for GetDeviceInformation alone).
Every request is appended to --log as one JSON line (with whether it was
authorized, the user name it carried in any scheme and its arrival time in
seconds since the epoch). With --ws-port the program also answers WS-Discovery
probes (unicast to the sender) with the --xaddrs text. Prints
"READY <http port> <udp port>" once listening.
"""
import argparse
import base64
import calendar
import hashlib
import http.server
import json
import re
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ET

P = argparse.ArgumentParser()
P.add_argument("--host", default="127.0.0.10")
P.add_argument("--port", type=int, default=0)
P.add_argument("--auth", default="none", choices=["none", "basic", "digest", "wsse"])
P.add_argument("--user", default="admin")
P.add_argument("--password", default="secret")
P.add_argument("--mode", default="normal", choices=["normal", "fault", "big", "silent", "no-info"])
P.add_argument("--log", default="")
P.add_argument("--ws-port", type=int, default=-1)
P.add_argument("--xaddrs", default="")
P.add_argument("--ws-group", default="", help="join this multicast group on --host")
P.add_argument("--mac", default=" aa:bb:cc:dd:ee:10 ")
P.add_argument("--clock-offset", type=float, default=0.0, help="device clock minus real time, s")
P.add_argument("--clock-mode", default="normal", choices=["normal", "empty", "set-fault"])
P.add_argument("--stream-query", default="", help="query of every stream URI, as some cameras "
               "carry credentials")
A = P.parse_args()

LOCK = threading.Lock()
NONCE = "d2c4e1f0a9b8"


def log(entry):
    if not A.log:
        return
    with LOCK, open(A.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
            'xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            'xmlns:tt="http://www.onvif.org/ver10/schema">'
            '<env:Body>' + body + '</env:Body></env:Envelope>')


FAULT = ('<env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code>'
         '<env:Reason><env:Text xml:lang="en">Action failed</env:Text></env:Reason></env:Fault>')

PROFILES = [("p0", "main", 1920, 1080), ("p1", "sub", 640, 360), ("p2", "third", 1920, 1080)]


def reply(op, req):
    if op == "GetCapabilities":
        return ('<tds:GetCapabilitiesResponse><tds:Capabilities>'
                '<tt:Device><tt:XAddr>http://10.0.0.5/onvif/device_service</tt:XAddr></tt:Device>'
                '<tt:Media><tt:XAddr>http://10.0.0.5:8000/onvif/media_service</tt:XAddr></tt:Media>'
                '</tds:Capabilities></tds:GetCapabilitiesResponse>')
    if A.mode == "fault":
        return FAULT
    if A.mode == "big":
        return "<tds:Pad>" + "x" * (2 << 20) + "</tds:Pad>"
    if op == "GetDeviceInformation" and A.mode == "no-info":
        return FAULT
    if op == "GetDeviceInformation":
        return ('<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer>'
                '<tds:Model>X1</tds:Model><tds:FirmwareVersion>1.2</tds:FirmwareVersion>'
                '<tds:SerialNumber>SN1</tds:SerialNumber><tds:HardwareId>HW1</tds:HardwareId>'
                '</tds:GetDeviceInformationResponse>')
    if op == "GetNetworkInterfaces":
        return ('<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token="eth0">'
                '<tt:Info><tt:HwAddress>%s</tt:HwAddress></tt:Info></tds:NetworkInterfaces>'
                '</tds:GetNetworkInterfacesResponse>' % A.mac)
    if op == "GetProfiles":
        out = "".join(
            '<trt:Profiles token="%s"><tt:Name>%s</tt:Name><tt:VideoEncoderConfiguration>'
            '<tt:Resolution><tt:Width>%d</tt:Width><tt:Height>%d</tt:Height></tt:Resolution>'
            '</tt:VideoEncoderConfiguration></trt:Profiles>' % p for p in PROFILES)
        return "<trt:GetProfilesResponse>" + out + "</trt:GetProfilesResponse>"
    if op == "GetStreamUri":
        token = ""
        for el in req.iter():
            if local(el.tag) == "ProfileToken":
                token = el.text or ""
        query = ("?" + A.stream_query.replace("&", "&amp;")) if A.stream_query else ""
        return ('<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri> rtsp://10.0.0.5:554/stream/%s%s '
                '</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>' % (token, query))
    if op == "GetSystemDateAndTime":
        return system_date_and_time()
    if op == "SetSystemDateAndTime":
        return set_system_date_and_time(req)
    return None


def system_date_and_time():
    with LOCK:
        now = time.time() + A.clock_offset
    t = time.gmtime(now) if A.clock_mode != "empty" else None
    f = (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) if t else (0,) * 6
    return ('<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>'
            '<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>'
            '<tt:UTCDateTime><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>'
            '<tt:Day>%d</tt:Day></tt:Date><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>'
            '<tt:Second>%d</tt:Second></tt:Time></tt:UTCDateTime>'
            '</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>' % f)


def set_system_date_and_time(req):
    if A.clock_mode == "set-fault":
        return ('<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>'
                '<env:Reason><env:Text xml:lang="en">Time not settable</env:Text></env:Reason>'
                '</env:Fault>')
    fields = {}
    for el in req.iter():
        if el is not req and el.text and el.text.strip():
            fields[local(el.tag)] = el.text.strip()
    has_tz = any(local(el.tag) == "TimeZone" for el in req.iter())
    log({"set": fields, "time_zone": has_tz, "received_at": time.time()})
    try:
        when = calendar.timegm((int(fields["Year"]), int(fields["Month"]), int(fields["Day"]),
                                int(fields["Hour"]), int(fields["Minute"]), int(fields["Second"])))
    except (KeyError, ValueError):
        return None
    with LOCK:
        A.clock_offset = when - time.time()
    return "<tds:SetSystemDateAndTimeResponse/>"


def wsse_ok(root):
    fields = {}
    for el in root.iter():
        fields[local(el.tag)] = el.text or ""
    if "Username" not in fields:
        return False
    nonce = base64.b64decode(fields.get("Nonce", ""))
    want = base64.b64encode(hashlib.sha1(
        nonce + fields.get("Created", "").encode() + A.password.encode()).digest()).decode()
    return fields["Username"] == A.user and fields.get("Password") == want


def asked_user(root, authz):
    """The user name of the WS-Security token, else of the Authorization header."""
    if root is not None:
        for el in root.iter():
            if local(el.tag) == "Username":
                return el.text or ""
    if authz.startswith("Digest "):
        return dict(re.findall(r'(\w+)="?([^",]*)"?', authz[7:])).get("username", "")
    if authz.startswith("Basic "):
        try:
            return base64.b64decode(authz[6:]).decode().split(":", 1)[0]
        except Exception:
            return ""
    return ""


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def digest_ok(header, method):
    if not header.startswith("Digest "):
        return False
    p = dict(re.findall(r'(\w+)="?([^",]*)"?', header[7:]))
    ha1 = md5("%s:%s:%s" % (A.user, p.get("realm", ""), A.password))
    ha2 = md5("%s:%s" % (method, p.get("uri", "")))
    if p.get("qop"):
        want = md5(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""),
                             p["qop"], ha2]))
    else:
        want = md5("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2))
    return p.get("username") == A.user and p.get("response") == want


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if A.mode == "silent":
            time.sleep(60)
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        authz = self.headers.get("Authorization", "")
        try:
            root = ET.fromstring(body)
            b = [el for el in root if local(el.tag) == "Body"][0]
            req = list(b)[0]
            op = local(req.tag)
        except Exception:
            root, req, op = None, None, "?"
        has_wsse = b"UsernameToken" in body
        ok = {"none": lambda: True,
              "basic": lambda: authz == "Basic " + base64.b64encode(
                  ("%s:%s" % (A.user, A.password)).encode()).decode(),
              "digest": lambda: digest_ok(authz, "POST"),
              "wsse": lambda: root is not None and wsse_ok(root)}[A.auth]()
        log({"path": self.path, "op": op, "authorization": authz, "wsse": has_wsse,
             "username": asked_user(root, authz),
             "content_type": self.headers.get("Content-Type", ""), "authorized": ok,
             "at": time.time()})
        if not ok:
            self.send_response(401)
            if A.auth == "basic":
                self.send_header("WWW-Authenticate", 'Basic realm="onvif"')
            if A.auth == "digest":
                self.send_header("WWW-Authenticate",
                                 'Digest realm="onvif", nonce="%s", qop="auth"' % NONCE)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        out = reply(op, req)
        if out is None:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = envelope(out).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass


def ws_responder(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        log({"ws_probe": data.decode("utf-8", "replace"), "from": "%s:%d" % peer})
        m = re.search(rb"<a:MessageID>([^<]*)</a:MessageID>", data)
        relates = m.group(1).decode() if m else ""
        msg = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
               'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
               'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>'
               '<a:RelatesTo>%s</a:RelatesTo></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch>'
               '<d:XAddrs>%s</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>'
               % (relates, A.xaddrs))
        sock.sendto(msg.encode(), peer)


def main():
    srv = http.server.ThreadingHTTPServer((A.host, A.port), Handler)
    srv.daemon_threads = True
    udp_port = 0
    if A.ws_port >= 0:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if A.ws_group:
            u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            u.bind(("", A.ws_port))
            u.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(A.ws_group) + socket.inet_aton(A.host))
        else:
            u.bind((A.host, A.ws_port))
        udp_port = u.getsockname()[1]
        threading.Thread(target=ws_responder, args=(u,), daemon=True).start()
    print("READY %d %d" % (srv.server_address[1], udp_port), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
