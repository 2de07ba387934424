#!/usr/bin/env python3
"""The load of bench/memory.sh: large mesh-call bodies, each format in the shape that costs it
most, sent at once to the sidecar's HTTP port (or as gRPC messages to its gRPC port); prints how
the calls were answered.

  memory_load.py http HOST PORT FORMAT MIB COUNT   (FORMAT: yaml-flow yaml-block toml msgpack json
                                                    form xml)
  memory_load.py grpc HOST PORT MIB COUNT          (JSON messages, gRPC codec json)
  memory_load.py declared HOST PORT COUNT MIB SECONDS
      COUNT clients that each declare a JSON mesh-call body of MIB MiB, and one that declares a
      file upload of 300 MiB, then trickle a byte a second for SECONDS; meanwhile ordinary mesh
      calls of 100 KB must all be answered 200 ("FAIL" is printed otherwise)
  memory_load.py headers HOST PORT COUNT KIB SECONDS
      COUNT clients, from four loopback addresses, that each send KIB KiB of a request header that
      never ends and hold it for SECONDS; prints how the header clients and ordinary calls fared

Stdlib only for HTTP; the gRPC case takes python3-grpcio. Each call waits 120 s at most.
"""
import http.client
import socket
import struct
import sys
import threading
import time

# The sidecar's own allocation service on the isolate-mode node: a mesh call that binds its body.
NAME = "mesh.sidecar.allocate"


def urn(codec_code):
    flag = "0001" + codec_code + "0" * 31
    return ".".join(reversed(NAME.split("."))) + "." + flag + ".qv0000000000000.mesh.internal"


def items(size, each):
    """As many items of `each` (a function of the index) as fill about size bytes."""
    out, total, i = [], 0, 0
    while total < size:
        piece = each(i)
        out.append(piece)
        total += len(piece) + 1
        i += 1
    return out


def msgpack_str(s):
    b = s.encode()
    return (bytes([0xA0 | len(b)]) if len(b) < 32 else b"\xd9" + bytes([len(b)])) + b


def body(fmt, size):
    """The body and its content type."""
    head = 'inst_id: "JG0000000000000000"\n'
    if fmt == "yaml-flow":
        # One line of a block sequence: where a mapping key could start.
        return (head + "items:\n  - [" + ",".join(items(size, lambda i: "a")) + "]\n").encode(), \
            "application/x-yaml"
    if fmt == "yaml-block":
        return (head + "items:\n" + "".join("- a\n" for _ in items(size, lambda i: "- a"))).encode(), \
            "application/x-yaml"
    if fmt == "toml":
        return ('inst_id = "JG0000000000000000"\nitems = [' + ",".join(items(size, lambda i: "1")) + "]\n").encode(), \
            "application/toml"
    if fmt == "json":
        keys = items(size, lambda i: '"k%07d":"v"' % i)
        return ('{"inst_id":"JG0000000000000000","attachments":{' + ",".join(keys) + "}}").encode(), \
            "application/json"
    if fmt == "msgpack":
        keys = items(size, lambda i: "k%07d" % i)
        out = bytearray(b"\x82" + msgpack_str("inst_id") + msgpack_str("JG0000000000000000"))
        out += msgpack_str("attachments") + b"\xdf" + struct.pack(">I", len(keys))
        for k in keys:
            out += msgpack_str(k) + msgpack_str("v")
        return bytes(out), "application/msgpack"
    if fmt == "form":
        return ("inst_id=JG0000000000000000&" + "&".join(items(size, lambda i: "k%07d=v" % i))).encode(), \
            "application/x-www-form-urlencoded"
    if fmt == "xml":
        return ("<Alloc><inst_id>JG0000000000000000</inst_id>" + "".join(items(size, lambda i: "<a>1</a>")) +
                "</Alloc>").encode(), "application/xml"
    raise SystemExit("no format " + fmt)


def run_all(count, call):
    answers = [None] * count
    threads = [threading.Thread(target=lambda i=i: answers.__setitem__(i, call())) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    print(" ".join("%s x%d" % (k, v) for k, v in sorted(counts.items(), key=str)))


def http_calls(host, port, fmt, mib, count):
    data, content_type = body(fmt, int(mib * (1 << 20)))
    headers = {"mesh-urn": urn("00"), "Content-Type": content_type}

    def call():
        try:
            conn = http.client.HTTPConnection(host, int(port), timeout=120)
            conn.request("POST", "/mpc/invoke", body=data, headers=headers)
            return conn.getresponse().status
        except Exception as e:  # noqa: BLE001 - the kind of failure is the figure
            return type(e).__name__

    run_all(count, call)


def grpc_calls(host, port, mib, count):
    import grpc

    data, _ = body("json", int(mib * (1 << 20)))

    def call():
        options = [("grpc.default_authority", urn("00")), ("grpc.max_send_message_length", -1),
                   ("grpc.max_receive_message_length", -1)]
        with grpc.insecure_channel("%s:%s" % (host, port), options=options) as channel:
            method = channel.unary_unary("/mesh-rpc/v1", request_serializer=None, response_deserializer=None)
            try:
                method(data, timeout=120)
                return "OK"
            except grpc.RpcError as e:
                return e.code().name

    run_all(count, call)


def ordinary(host, port, count):
    """Mesh calls of 100 KB, one after the other: how they were answered."""
    data, content_type = body("json", 100 << 10)
    headers = {"mesh-urn": urn("00"), "Content-Type": content_type}
    out = {}
    for _ in range(count):
        try:
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            conn.request("POST", "/mpc/invoke", body=data, headers=headers)
            status = conn.getresponse().status
            conn.close()
        except Exception as e:  # noqa: BLE001 - the kind of failure is the figure
            status = type(e).__name__
        out[status] = out.get(status, 0) + 1
    return out


def connect(host, port, source):
    s = socket.create_connection((host, int(port)), timeout=30, source_address=(source, 0))
    s.setblocking(True)
    return s


def declared(host, port, count, mib, seconds):
    length = int(mib * (1 << 20))
    heads = ["POST /mpc/invoke HTTP/1.1\r\nHost: x\r\nmesh-urn: %s\r\nContent-Type: application/json\r\n"
             "Content-Length: %d\r\n\r\n{" % (urn("00"), length)] * count
    heads.append("POST /mpc/w HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                 "Content-Length: %d\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; "
                 "filename=\"f\"\r\n\r\n%s" % (300 << 20, "u" * 1024))
    clients = []
    for head in heads:
        c = connect(host, port, "127.0.0.1")
        c.sendall(head.encode())
        clients.append(c)
    answers = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for status, n in ordinary(host, port, 3).items():
            answers[status] = answers.get(status, 0) + n
        for c in clients:
            try:
                c.send(b" ")
            except OSError:
                pass
        time.sleep(1)
    for c in clients:
        c.close()
    ok = list(answers) == [200]
    print("ordinary calls: " + " ".join("%s x%d" % (k, v) for k, v in sorted(answers.items(), key=str)) +
          ("" if ok else " FAIL"))


def headers(host, port, count, kib, seconds):
    piece = "X-P: " + "p" * 8000 + "\r\n"
    head = "GET /stats HTTP/1.1\r\nHost: x\r\n" + piece * max(1, kib * 1024 // len(piece))
    fared = {}
    clients = []
    for i in range(count):
        try:
            c = connect(host, port, "127.0.0.%d" % (1 + i % 4))
            c.settimeout(5)
            c.sendall(head.encode())
            clients.append(c)
            what = "held"
        except Exception as e:  # noqa: BLE001 - the kind of failure is the figure
            what = type(e).__name__
        fared[what] = fared.get(what, 0) + 1
    time.sleep(seconds)
    answered = 0
    for c in clients:
        try:
            c.setblocking(False)
            if c.recv(12).startswith(b"HTTP/1.1 5"):
                answered += 1
        except OSError:
            pass
        c.close()
    calls = ordinary(host, port, 3)
    print("header clients: " + " ".join("%s x%d" % (k, v) for k, v in sorted(fared.items())) +
          ", answered 5xx x%d; ordinary calls after: " % answered +
          " ".join("%s x%d" % (k, v) for k, v in sorted(calls.items(), key=str)))


if __name__ == "__main__":
    if sys.argv[1] == "http":
        http_calls(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6]))
    elif sys.argv[1] == "grpc":
        grpc_calls(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "declared":
        declared(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    elif sys.argv[1] == "headers":
        headers(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    else:
        raise SystemExit(__doc__)
