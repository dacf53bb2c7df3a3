#!/usr/bin/env python3
"""A loopback HTTPS server for the download tests.

Usage: https_test_server.py CERT KEY DIR
Prints its port on the first line of standard output, then serves until it is ended:
  /files/NAME       the file NAME of DIR, with its length
  /redirect/NAME    302 to /files/NAME on https
  /redirect-http/NAME  302 to /files/NAME on plain http
  /stall/NAME       the length of NAME and its first byte, then nothing more (a client that
                    measures its speed over its last seconds sees the stall after its own limit, not seconds later)
  /truncate/NAME    the length of NAME and its first half, then the connection closes
  /status/CODE      an empty reply with that status
  /wp-json/velvio/v1/update/check  the file update-check.json of DIR, or 204 without it
  anything else     404
"""
import http.server
import os
import ssl
import sys
import time

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        _, kind, name = (self.path.split("/", 2) + ["", ""])[:3]
        if self.path == "/wp-json/velvio/v1/update/check":
            record = os.path.join(folder, "update-check.json")
            if os.path.isfile(record):
                with open(record, "rb") as f:
                    self.reply(200, [("Content-Type", "application/json")], f.read())
            else:
                self.reply(204)
            return
        if kind == "status":
            self.reply(int(name))
            return
        path = os.path.join(folder, os.path.basename(name))
        if not name or not os.path.isfile(path):
            self.reply(404)
            return
        if kind in ("redirect", "redirect-http"):
            scheme = "https" if kind == "redirect" else "http"
            self.reply(302, [("Location", f"{scheme}://127.0.0.1:{port}/files/{name}")])
            return
        with open(path, "rb") as f:
            body = f.read()
        if kind == "files":
            self.reply(200, body=body)
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:1])
            self.wfile.flush()
            time.sleep(60)
        elif kind == "truncate":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.reply(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
port = server.server_address[1]
print(port, flush=True)
server.serve_forever()
