#!/usr/bin/python3
"""A hostile RTSP camera: GStreamer's RTSP server on 127.0.0.1 (a free port)
serving /cam, H.264 and AAC over TCP, whose SDP gives the AAC config that
--audio-config names (hex) instead of the encoder's: a reserved channel
configuration, an explicit rate, an object type no player decodes. The audio
itself stays the encoder's. Prints "serving on port P" once it listens.
Usage: /usr/bin/python3 test/peers/limits_rtsp.py --audio-config 11f8
"""
import argparse
import re
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer, GstSdp  # noqa: E402

# Its live stream is not seekable, as the fake camera's (see there why).
from fake_camera import on_media_configure  # noqa: E402

LAUNCH = (
    "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast bitrate=500 key-int-max=25 ! "
    "video/x-h264,profile=high ! rtph264pay config-interval=-1 name=pay0 pt=96 "
    "audiotestsrc is-live=true wave=sine freq=1000 volume=0.3 ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=1 ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )"
)


def media_forging(config):
    class ForgingMedia(GstRtspServer.RTSPMedia):
        def do_setup_sdp(self, sdp, info):
            if not GstRtspServer.RTSPMedia.do_setup_sdp(self, sdp, info):
                return False
            for i in range(sdp.medias_len()):
                media = sdp.get_media(i)
                for j in range(media.attributes_len()):
                    attr = media.get_attribute(j)
                    if attr.key == "fmtp" and "config=" in attr.value:
                        forged = GstSdp.SDPAttribute()
                        forged.set("fmtp", re.sub(r"config=[0-9A-Fa-f]*", "config=" + config, attr.value))
                        media.replace_attribute(j, forged)
            return True

    return ForgingMedia


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--audio-config", required=True, help="the AAC config the SDP gives, in hex")
    args = p.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(LAUNCH)
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    factory.set_media_gtype(media_forging(args.audio_config))
    factory.connect("media-configure", on_media_configure)
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        raise SystemExit("limits camera: cannot listen")
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("serving on port", server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
