#!/usr/bin/python3
"""A fake IP camera: GStreamer's RTSP server with test patterns on 127.0.0.1
(or the loopback address given with --address).

Each --mount PATH=TRACKS serves one stream; TRACKS joins tracks with '+', each
track a codec with ':'-separated options:
  h264[:bframes][:nosprop]   H.264 (x264enc); bframes adds B-frames and
                             b-pyramid; nosprop leaves the parameter sets out
                             of the SDP (they still come in band)
  h265[:nosprop]             H.265 (x265enc)
  aac                        AAC (avenc_aac, RFC 3640 AAC-hbr)
  pcmu, pcma                 G.711 mu-law / A-law at 8 kHz
Example: --mount /cam=h264+aac --mount /mixed=h265+h264 --mount /g711=h264+pcma

--auth basic|digest with --user/--password protects every mount.
--status PATH=CODE answers DESCRIBE of PATH with CODE (for instance 500).
--session-timeout S sets the session timeout and drops a connection whose
session sent no request for S seconds, as cameras do (keepalive tests).
Prints "READY <port>" on standard output once it listens.
"""
import argparse
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer, GstSdp  # noqa: E402


def media_type_stripping_sprop():
    """An RTSPMedia subclass whose SDP leaves out the sprop-* parameter sets of
    the media made by factories that ask for it (they still come in band).
    Registered only when some mount needs it: once a Python subclass of
    RTSPMedia exists, every factory of the server must use it, since plain
    RTSPMedia objects then fail to stream."""

    class CameraMedia(GstRtspServer.RTSPMedia):
        def do_setup_sdp(self, sdp, info):
            if not GstRtspServer.RTSPMedia.do_setup_sdp(self, sdp, info):
                return False
            if not getattr(self, "strip_sprop", False):
                return True
            for i in range(sdp.medias_len()):
                media = sdp.get_media(i)
                for j in range(media.attributes_len()):
                    attr = media.get_attribute(j)
                    if attr.key != "fmtp":
                        continue
                    kept = [kv for kv in attr.value.split(";")
                            if not kv.strip().split("=")[0].startswith("sprop")]
                    stripped = GstSdp.SDPAttribute()
                    stripped.set("fmtp", ";".join(kept))
                    media.replace_attribute(j, stripped)
            return True

    return CameraMedia


def refuse_seeking(pad, info):
    """Answers the seeking query of a stream: not seekable, as a camera's live
    stream is. Otherwise the server (1.22) seeks the shared pipeline back to
    0 on every PLAY: the flush restarts the stream under the viewers already
    watching and drops the segment the PLAY reply reads, and a reply built
    before the next segment arrives aborts the server in
    gst_rtsp_media_get_rates. A new seeking query already says "not
    seekable", so answering it unchanged is enough."""
    if info.get_query().type == Gst.QueryType.SEEKING:
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


def on_media_configure(factory, media):
    for i in range(media.n_streams()):
        media.get_stream(i).get_srcpad().add_probe(Gst.PadProbeType.QUERY_UPSTREAM, refuse_seeking)


def video_source(args):
    return (f"videotestsrc is-live=true pattern={args.pattern} ! "
            f"video/x-raw,width={args.width},height={args.height},framerate={args.fps}/1")


def track_launch(track, index, args):
    parts = track.split(":")
    codec, opts = parts[0], set(parts[1:])
    pay = f"name=pay{index} pt={96 + index}"
    if codec == "h264":
        if "bframes" in opts:
            enc = (f"x264enc speed-preset=ultrafast bframes=2 b-pyramid=true b-adapt=false "
                   f"bitrate={args.bitrate} key-int-max={args.gop}")
        else:
            enc = (f"x264enc tune=zerolatency speed-preset=ultrafast "
                   f"bitrate={args.bitrate} key-int-max={args.gop}")
        return (f"{video_source(args)} ! {enc} ! video/x-h264,profile=high ! "
                f"rtph264pay config-interval=-1 {pay}")
    if codec == "h265":
        return (f"{video_source(args)} ! x265enc tune=zerolatency speed-preset=ultrafast "
                f"bitrate={args.bitrate} key-int-max={args.gop} ! rtph265pay config-interval=-1 {pay}")
    audio = "audiotestsrc is-live=true wave=sine freq=1000 volume=0.3"
    if codec == "aac":
        return (f"{audio} ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
                f"avenc_aac ! rtpmp4gpay {pay}")
    if codec in ("pcmu", "pcma"):
        enc, payer, pt = ("mulawenc", "rtppcmupay", 0) if codec == "pcmu" else ("alawenc", "rtppcmapay", 8)
        return (f"{audio} ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! "
                f"{enc} ! {payer} name=pay{index} pt={pt}")
    raise SystemExit(f"unknown track codec {codec!r}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", default="127.0.0.1", help="a loopback address to listen on")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mount", action="append", default=[], metavar="PATH=TRACKS")
    p.add_argument("--status", action="append", default=[], metavar="PATH=CODE")
    p.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--session-timeout", type=int, default=0, help="seconds; 0 keeps the server's 60 and never drops")
    p.add_argument("--bitrate", type=int, default=500, help="video kbit/s")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=int, default=25)
    p.add_argument("--pattern", default="ball")
    args = p.parse_args()
    if not args.mount:
        args.mount = ["/stream=h264+aac"]

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    media_type = None
    if any("nosprop" in m for m in args.mount):
        media_type = media_type_stripping_sprop()
    media_objects = []  # keeps the Python attribute of each media alive

    def on_media_constructed(factory, media):
        media.strip_sprop = True
        media_objects.append(media)

    mounts = server.get_mount_points()
    for m in args.mount:
        path, tracks = m.split("=", 1)
        launch = " ".join(track_launch(t, i, args) for i, t in enumerate(tracks.split("+")))
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(f"( {launch} )")
        factory.set_shared(True)
        factory.connect("media-configure", on_media_configure)
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        if media_type:
            factory.set_media_gtype(media_type)
            if "nosprop" in tracks:
                factory.connect("media-constructed", on_media_constructed)
        if args.auth != "none":
            factory.add_role_from_structure(Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path, factory)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)

    statuses = {}
    for s in args.status:
        path, code = s.split("=", 1)
        statuses[path] = GstRtsp.RTSPStatusCode(int(code))

    def on_pre_describe(client, ctx):
        path = ctx.uri.abspath if ctx.uri else ""
        return statuses.get(path, GstRtsp.RTSPStatusCode.OK)

    # GStreamer never expires a session whose TCP connection is open, so the
    # timeout is enforced here the way cameras do it: a connection that sent no
    # request (keepalive) for the session timeout is dropped.
    last_request = {}

    def on_new_session(client, session):
        if args.session_timeout > 0:
            session.set_timeout(args.session_timeout)
            last_request[client] = time.monotonic()

    def on_request(client, ctx):
        if client in last_request:
            last_request[client] = time.monotonic()

    def on_closed(client):
        last_request.pop(client, None)

    def expire():
        now = time.monotonic()
        for client, last in list(last_request.items()):
            if now - last > args.session_timeout:
                del last_request[client]
                client.close()
        return True

    def on_client(srv, client):
        client.connect("new-session", on_new_session)
        client.connect("closed", on_closed)
        for signal_name in ("options-request", "get-parameter-request", "set-parameter-request",
                            "play-request", "setup-request"):
            client.connect(signal_name, on_request)
        if statuses:
            client.connect("pre-describe-request", on_pre_describe)

    server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        raise SystemExit("fake camera: cannot listen")

    pool = server.get_session_pool()

    def cleanup():
        pool.cleanup()
        return True

    GLib.timeout_add_seconds(1, cleanup)
    if args.session_timeout > 0:
        GLib.timeout_add(250, expire)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print(f"READY {server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
