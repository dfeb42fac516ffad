#!/usr/bin/python3
"""A stand-in for the central dashboard in tests: an HTTP or HTTPS server on
127.0.0.1 (ephemeral port) that records every request and answers as told.

  central_dashboard.py --dir DIR [--tls none|good|wrong-host] [--status N]
                       [--redirect URL] [--silent]

Certificates come from a test authority made at start (DIR/certs/ca.pem),
as for the SMTP test server. Each request is appended to DIR/requests.jsonl
as {"method", "path", "body"}; the port is written to DIR/ready once the
server listens. --redirect answers 307 with that Location; --silent accepts
connections and never answers.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_server import make_certs  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", default="good", choices=["none", "good", "wrong-host"])
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--redirect")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock, open(os.path.join(args.dir, "requests.jsonl"), "a") as out:
                out.write(json.dumps({"method": "POST", "path": self.path, "body": body}) + "\n")
            if args.silent:
                time.sleep(3600)
            if args.redirect:
                self.send_response(307)
                self.send_header("Location", args.redirect + self.path)
            else:
                self.send_response(args.status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls != "none":
        context = make_certs(os.path.join(args.dir, "certs"), args.tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(args.dir, "ready.tmp"), "w") as ready:
        ready.write(str(server.server_address[1]))
    os.rename(os.path.join(args.dir, "ready.tmp"), os.path.join(args.dir, "ready"))
    server.serve_forever()


if __name__ == "__main__":
    main()
