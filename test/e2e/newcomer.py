# A newcomer's first session against a running node, as README's quick start
# walks it: set up the administrator, log in, see the storage path, add a camera,
# watch it record, play its relay stream, list its segments. The storage path
# comes from NVR_STORAGE_PATH: adding one through the API takes a drive's
# mount point, which a test must not write to.
#
#   newcomer.py first <api base> <camera url>
#   newcomer.py again <api base> <camera id>     (after a restart)
#
# Prints "ok <step>" per step and, after "first", "camera <id>"; exits 1 with
# "fail <step>: <reason>" at the first failure.
import asyncio
import json
import subprocess
import sys
import time
import urllib.error
import urllib.request

import websockets

PASSWORD = "newcomer-pass-1"


class Failed(Exception):
    pass


def call(base, method, path, token=None, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read().decode()
            return r.status, (json.loads(text) if text.strip() else None)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def expect(step, got, want=200):
    status, body = got
    if status != want:
        raise Failed(f"{step}: status {status}: {body}")
    print("ok", step, flush=True)
    return body


async def await_recording(base, token, camera_id, seconds=120):
    # A camera's status reaches a client in the snapshot when it connects and
    # in pushes of later changes; a reconnect shows the current one.
    url = base.replace("http://", "ws://") + "/client-api/ws?token=" + token
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        async with websockets.connect(url) as ws:
            window = min(deadline, time.monotonic() + 10)
            while time.monotonic() < window:
                try:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), window - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                data = msg.get("data") or {}
                if (msg.get("type") == "camera_status" and data.get("camera_id") == camera_id
                        and data.get("state") == "recording"):
                    return
    raise Failed("camera_status recording: not seen")


def wait_up(base, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if call(base, "GET", "/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise Failed("health: the node does not answer")


def login(base):
    body = expect("login", call(base, "POST", "/client-api/auth/login", body={
        "login": "admin", "password": PASSWORD}))
    return body["access_token"]


def first(base, camera_url):
    wait_up(base)
    expect("setup", call(base, "POST", "/client-api/auth/setup", body={
        "login": "admin", "password": PASSWORD}))
    token = login(base)
    node_id = expect("health", call(base, "GET", "/health"))["node_id"]
    paths = expect("storage paths", call(base, "GET", f"/client-api/storage/node/{node_id}/paths",
                                         token))
    if not paths:
        raise Failed("storage paths: none configured")
    cam = expect("add camera", call(base, "POST", "/client-api/cameras", token, {
        "name": "Front door", "enabled": True, "streams": [{"url": camera_url, "role": "main"}]}), 201)
    camera_id = cam["id"]
    print("camera", camera_id, flush=True)
    asyncio.run(await_recording(base, token, camera_id))
    print("ok recording", flush=True)
    relay = expect("stream url", call(base, "GET", f"/client-api/cameras/{camera_id}/stream-url",
                                      token))["url"]
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
         "stream=codec_name", "-of", "csv=p=0", relay], capture_output=True, text=True,
        timeout=60)
    if "h264" not in probe.stdout:
        raise Failed(f"ffprobe relay: {probe.stdout!r} {probe.stderr[-300:]!r}")
    print("ok relay", flush=True)
    await_segments(base, token, camera_id)


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def await_segments(base, token, camera_id, seconds=90):
    deadline = time.monotonic() + seconds
    window = f"from={rfc3339(time.time() - 3600)}&to={rfc3339(time.time() + 3600)}"
    while time.monotonic() < deadline:
        status, body = call(base, "GET", f"/client-api/cameras/{camera_id}/segments?{window}",
                            token)
        if status == 200 and isinstance(body, list) and body:
            print("ok segments", flush=True)
            return
        time.sleep(2)
    raise Failed("segments: none listed")


def again(base, camera_id):
    wait_up(base)
    token = login(base)
    asyncio.run(await_recording(base, token, camera_id))
    print("ok recording resumed", flush=True)


def main():
    try:
        if sys.argv[1] == "first":
            first(*sys.argv[2:4])
        else:
            again(*sys.argv[2:4])
    except Failed as e:
        print("fail", e, flush=True)
        sys.exit(1)


main()
