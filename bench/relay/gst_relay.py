#!/usr/bin/python3
"""GStreamer's RTSP server relaying one H.264 RTSP camera to many readers:
one shared media (rtspsrc, depayloaded and payloaded again) for every
client, RTP interleaved on the RTSP connection only.

  gst_relay.py CAMERA_URL   serves /relay on a free port of 127.0.0.1 and
                            prints "READY <port>" once it listens.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    camera = sys.argv[1]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f"( rtspsrc location={camera} protocols=tcp latency=0 ! rtph264depay ! "
        "rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/relay", factory)
    if server.attach(None) == 0:
        sys.exit("attach failed")
    print(f"READY {server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
