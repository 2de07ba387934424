#!/usr/bin/env python3
"""The gateway against hostile clients, all on 127.0.0.1: how many connections a flood from one
source holds, what a legitimate tunnel from another source (127.0.0.2) sees beside it, how long a
client that stops after its ClientHello is held, and the processor time that a stream of TLS 1.3
key updates costs.

  bench/tunnel/hostile.py GATEWAY_BIN [FLOOD [SILENT [WAIT_SECONDS]]]

GATEWAY_BIN is a tunnel_gateway (build-bench/bench/tunnel_gateway), run with its defaults. FLOOD
half ClientHellos (default 6000), SILENT whole ClientHellos (default 2000) whose state is read
after WAIT_SECONDS (default 70). Every loop is bounded in count and time.
"""
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

NAME = "zuvado.node.inst.mesh.test"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def echo_service():
    """A threaded echo service; returns its port and a counter of accepted connections."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(4096)
    accepted = [0]

    def serve(conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                conn.sendall(data)

    def loop():
        while True:
            conn, _ = ls.accept()
            accepted[0] += 1
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1], accepted


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=NAME)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def legit_tunnel(port):
    """Seconds for a handshake and one echo from 127.0.0.2; None when it fails."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    start = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.2", 0))
        with ctx.wrap_socket(raw, server_hostname=NAME) as tls:
            tls.sendall(b"ping")
            if tls.recv(4) != b"ping":
                return None
    except OSError:
        return None
    return time.monotonic() - start


def open_flood(port, n, payload):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(True)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(payload)
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        socks.append(s)
    return socks


def still_open(socks, seconds):
    """The sockets the gateway has not closed after seconds."""
    time.sleep(seconds)
    n = 0
    for s in socks:
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    gateway_bin = sys.argv[1]
    flood = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
    silent = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    wait = float(sys.argv[4]) if len(sys.argv) > 4 else 70
    work = tempfile.mkdtemp(prefix="mesh-hostile-")
    cert, key = f"{work}/cert.pem", f"{work}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=*.node.inst.mesh.test"], check=True, capture_output=True)
    echo_port, accepted = echo_service()
    port = free_port()
    gw = subprocess.Popen([gateway_bin, str(port), "2", cert, key, f"zuvado={echo_port}"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if legit_tunnel(port) is not None:
                break
            time.sleep(0.1)
        hello = client_hello()
        base = descriptors(gw.pid)
        print(f"gateway descriptors at rest: {base}; legitimate tunnel alone: {legit_tunnel(port) * 1000:.1f} ms")

        socks = open_flood(port, flood, hello[: len(hello) // 2])
        held = still_open(socks, 2)
        side = legit_tunnel(port)
        print(f"half hellos from one source: {len(socks)} connected, {held} held after 2 s, gateway descriptors "
              f"{descriptors(gw.pid)}; legitimate tunnel beside them: "
              + (f"{side * 1000:.1f} ms" if side is not None else "failed"))
        for s in socks:
            s.close()
        time.sleep(2)

        before = accepted[0]
        socks = open_flood(port, silent, hello)
        time.sleep(2)
        print(f"whole hellos, then silence: {len(socks)} connected, {accepted[0] - before} target connections "
              f"dialled, gateway descriptors {descriptors(gw.pid)}")
        held = still_open(socks, wait - 2)
        print(f"  after {wait:.0f} s: {held} still held, {len(socks) - held} closed, gateway descriptors "
              f"{descriptors(gw.pid)}")
        for s in socks:
            s.close()
        time.sleep(2)

        cpu = cpu_seconds(gw.pid)
        start = time.monotonic()
        ku = subprocess.Popen(f"yes K | timeout 10 openssl s_client -connect 127.0.0.1:{port} -servername {NAME}",
                              shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ku.wait(timeout=30)
        spent = time.monotonic() - start
        print(f"key updates for {spent:.1f} s (s_client ends at 10 s unless the gateway ends it first): "
              f"gateway processor {cpu_seconds(gw.pid) - cpu:.2f} s")
    finally:
        gw.terminate()
        gw.wait(timeout=30)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
