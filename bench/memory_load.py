#!/usr/bin/env python3
"""The load of bench/memory.sh: large mesh-call bodies, each format in the shape that costs it
most, sent at once to the sidecar's HTTP port (or as gRPC messages to its gRPC port); prints how
the calls were answered.

  memory_load.py http HOST PORT FORMAT MIB COUNT   (FORMAT: yaml-flow yaml-block toml msgpack json
                                                    form xml)
  memory_load.py grpc HOST PORT MIB COUNT          (JSON messages, gRPC codec json)

Stdlib only for HTTP; the gRPC case takes python3-grpcio. Each call waits 120 s at most.
"""
import http.client
import struct
import sys
import threading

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


if __name__ == "__main__":
    if sys.argv[1] == "http":
        http_calls(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6]))
    elif sys.argv[1] == "grpc":
        grpc_calls(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)
