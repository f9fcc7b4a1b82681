#!/usr/bin/python3
"""A stand-in for the vision analyzer on 127.0.0.1, for the node's peer tests.

Its stubs are generated at start from the node's own schema with protoc and
Debian's grpc_python_plugin. It records every message a session carries and
acts on command files that a test drops into its folder:

  <dir>/ready            "<port>" once listening
  <dir>/received.jsonl   one line per message received: {"generation": g,
                         "session": n, "message": <NodeMessage as JSON>}, n counting
                         the sessions of this run (--generation g) from 0
  <dir>/cmd-*.json       {"send": <AnalyzerMessage as JSON>} to every open session,
                         or {"probe": <job id>}: ffprobe plays each source of the
                         job's last upsert as given and without its user
                         information; taken in name order and removed once done
  <dir>/probe-<job>.json once a probe is done: one entry per source,
                         {"given": <probe>, "bare": <probe>}, each probe
                         {"url", "rc", "output"}
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent import futures


def generate_stubs(proto_root):
    out = tempfile.mkdtemp(prefix="fake-analyzer-")
    subprocess.run(
        ["protoc", "-I", proto_root, "--python_out", out, "--grpc_python_out", out,
         "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
         os.path.join(proto_root, "vision/v1/analysis.proto")],
        check=True)
    sys.path.insert(0, out)


def ffprobe(url):
    run = subprocess.run(
        ["timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
         "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return {"url": url, "rc": run.returncode, "output": run.stdout}


def without_userinfo(url):
    parts = urllib.parse.urlsplit(url)
    return parts._replace(netloc=parts.netloc.rpartition("@")[2]).geturl()


def probe(dir, job_id, job):
    results = [{"given": ffprobe(s.rtsp_url), "bare": ffprobe(without_userinfo(s.rtsp_url))}
               for s in (job.sources if job else [])]
    tmp = os.path.join(dir, "probe.tmp-" + job_id)
    with open(tmp, "w") as f:
        json.dump(results, f)
    os.rename(tmp, os.path.join(dir, "probe-%s.json" % job_id))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto-root", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--generation", type=int, default=0)
    ap.add_argument("--primitives", default="[]", help="JSON list of Primitive objects")
    args = ap.parse_args()

    generate_stubs(args.proto_root)
    import grpc
    from google.protobuf import json_format
    from vision.v1 import analysis_pb2, analysis_pb2_grpc

    lock = threading.Lock()
    sessions = []  # one outgoing queue per open session
    counter = [0]
    jobs = {}  # job id -> the Job last upserted under it
    received = open(os.path.join(args.dir, "received.jsonl"), "a", buffering=1)

    def record(n, msg):
        line = json.dumps({"generation": args.generation, "session": n, "message": json_format.MessageToDict(msg)})
        with lock:
            received.write(line + "\n")
            if msg.HasField("upsert"):
                jobs[msg.upsert.job.id] = msg.upsert.job

    class Analyzer(analysis_pb2_grpc.AnalyzerServicer):
        def Session(self, request_iterator, context):
            out = queue.Queue()
            with lock:
                n = counter[0]
                counter[0] += 1
                sessions.append(out)

            def read():
                try:
                    for msg in request_iterator:
                        record(n, msg)
                except grpc.RpcError:
                    pass
                out.put(None)

            threading.Thread(target=read, daemon=True).start()
            try:
                while True:
                    m = out.get()
                    if m is None:
                        return
                    yield m
            finally:
                with lock:
                    sessions.remove(out)

        def ListPrimitives(self, request, context):
            reply = analysis_pb2.PrimitiveList()
            for p in json.loads(args.primitives):
                json_format.ParseDict(p, reply.primitives.add())
            return reply

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    analysis_pb2_grpc.add_AnalyzerServicer_to_server(Analyzer(), server)
    port = server.add_insecure_port("127.0.0.1:%d" % args.port)
    server.start()
    with open(os.path.join(args.dir, "ready.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "ready.tmp"), os.path.join(args.dir, "ready"))

    while True:
        for name in sorted(os.listdir(args.dir)):
            if not (name.startswith("cmd-") and name.endswith(".json")):
                continue
            path = os.path.join(args.dir, name)
            with open(path) as f:
                cmd = json.load(f)
            if "probe" in cmd:
                with lock:
                    job = jobs.get(cmd["probe"])
                threading.Thread(target=probe, args=(args.dir, cmd["probe"], job), daemon=True).start()
            else:
                msg = json_format.ParseDict(cmd["send"], analysis_pb2.AnalyzerMessage())
                with lock:
                    for q in sessions:
                        q.put(msg)
            os.remove(path)
        time.sleep(0.05)


if __name__ == "__main__":
    main()
