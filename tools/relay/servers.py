#!/usr/bin/env python3
"""Test servers behind the relay's tunnel address: HTTP, TCP echo and UDP echo.

HTTP paths:
  /generate_204          empty 204 answer (connectivity check)
  /                      a small HTML page
  /large?bytes=N         N bytes of a fixed pattern (byte i is i*7+3 mod 251), the X-SHA256 header holds its digest
  /upload (POST)         reads the body, answers "<length> <sha256 hex>"
"""
import argparse
import hashlib
import http.server
import socket
import socketserver
import sys
import threading
import urllib.parse

PATTERN = bytes((i * 7 + 3) % 251 for i in range(251 * 256))
MAX_LARGE = 4 << 30


def pattern_chunks(total):
    sent = 0
    while sent < total:
        n = min(len(PATTERN) - (sent % 251), total - sent)
        start = sent % 251
        yield PATTERN[start:start + n]
        sent += n


def pattern_digest(total):
    h = hashlib.sha256()
    for chunk in pattern_chunks(total):
        h.update(chunk)
    return h.hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/large":
            self.send_large(url)
        elif url.path == "/":
            body = b"<html><body><h1>relay test page</h1></body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)

    def send_large(self, url):
        query = urllib.parse.parse_qs(url.query)
        try:
            total = int(query.get("bytes", ["1048576"])[0])
        except ValueError:
            total = -1
        if total < 0 or total > MAX_LARGE:
            self.send_error(400)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(total))
        self.end_headers()
        for chunk in pattern_chunks(total):
            self.wfile.write(chunk)

    def do_POST(self):
        if urllib.parse.urlparse(self.path).path != "/upload":
            self.send_error(404)
            return
        remaining = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        length = 0
        while remaining > 0:
            chunk = self.rfile.read(min(65536, remaining))
            if not chunk:
                break
            h.update(chunk)
            length += len(chunk)
            remaining -= len(chunk)
        body = f"{length} {h.hexdigest()}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class TcpEcho(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def udp_echo(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(data, peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--http", type=int, default=80)
    ap.add_argument("--tcp-echo", type=int, default=7)
    ap.add_argument("--udp-echo", type=int, default=7)
    ap.add_argument("--digest", type=int, help="print the digest of /large?bytes=N and exit")
    args = ap.parse_args()
    http_server = HttpServer((args.host, args.http), Handler)
    echo = TcpEcho((args.host, args.tcp_echo), EchoHandler)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    threading.Thread(target=udp_echo, args=(args.host, args.udp_echo), daemon=True).start()
    print("ready", flush=True)
    http_server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "digest":
        print(pattern_digest(int(sys.argv[2])))
        sys.exit(0)
    main()
