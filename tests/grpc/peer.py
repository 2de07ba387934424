"""A real gRPC peer for the transport's tests (python3-grpcio), with raw-byte bodies and gzip.

server: serves every method on 127.0.0.1 and a free port, printing the port; each call is answered
  with a JSON object of what arrived (method, authority, metadata, body in base64), or, when the
  metadata holds "x-status", ended with that status code.
client PORT METHOD URN BODY_HEX [NAME=VALUE ...]: one unary call with the URN as the authority;
  prints the status code name, then the reply in hexadecimal.
hang PORT URN: opens a call that never sends its request; prints "open", then "closed" at its end.
mute: a server framed by hand on 127.0.0.1 and a free port, printing the port, that accepts calls and
  never answers them; for each call it prints "call" at its HEADERS, "data FLAG MAGIC" at its first
  DATA frame (the message's compressed-flag byte and the first two bytes of the message, in
  hexadecimal) and "reset" when the client ends it.
"""
import base64
import json
import sys
from concurrent import futures

import grpc


def serve():
    def answer(request, context):
        metadata = {}
        for key, value in context.invocation_metadata():
            metadata.setdefault(key, value if isinstance(value, str) else base64.b64encode(value).decode())
        if "x-status" in metadata:
            context.abort(grpc.StatusCode[metadata["x-status"]], "told to fail")
        host = context._rpc_event.call_details.host
        return json.dumps({
            "method": context._rpc_event.call_details.method.decode(),
            "authority": host.decode() if isinstance(host, bytes) else host,
            "metadata": metadata,
            "body": base64.b64encode(request).decode(),
        }).encode()

    class Everything(grpc.GenericRpcHandler):
        def service(self, details):
            return grpc.unary_unary_rpc_method_handler(answer, request_deserializer=None, response_serializer=None)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Everything()],
                         compression=grpc.Compression.Gzip)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


def client(port, method, urn, body_hex, pairs):
    metadata = [tuple(p.split("=", 1)) for p in pairs]
    with grpc.insecure_channel("127.0.0.1:%s" % port, options=[("grpc.default_authority", urn)],
                               compression=grpc.Compression.Gzip) as channel:
        call = channel.unary_unary(method, request_serializer=None, response_deserializer=None)
        try:
            reply = call(bytes.fromhex(body_hex), metadata=metadata, timeout=30)
            print("OK", flush=True)
            print(reply.hex(), flush=True)
        except grpc.RpcError as e:
            print(e.code().name, flush=True)
            print(e.details(), flush=True)


def hang(port, urn):
    """Opens a call by hand (HTTP/2 preface, HEADERS without END_STREAM) and never sends its
    request; prints "open" once the server has answered a PING sent after the HEADERS (so it has
    seen the call), then "closed" when the server ends the call or the connection."""
    import socket
    import struct

    def frame(kind, flags, stream, payload=b""):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    def literal(name, value):
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

    block = b"".join(literal(n, v) for n, v in [
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/mesh-rpc/v1"),
        (b":authority", urn.encode()), (b"content-type", b"application/grpc"), (b"te", b"trailers")])
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 4, 1, block)
                 + frame(6, 0, 0, b"12345678"))
    data = b""
    opened = False
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        data += chunk
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            data = data[9 + length:]
            if kind == 4 and not flags & 1:
                sock.sendall(frame(4, 1, 0))
            if kind == 6 and flags & 1 and not opened:
                opened = True
                print("open", flush=True)
            if stream == 1 and (kind == 3 or (kind == 1 and flags & 1) or (kind == 0 and flags & 1)):
                print("closed", flush=True)
                return
    print("closed", flush=True)


def mute():
    import socket
    import struct
    import threading

    def frame(kind, flags, stream, payload=b""):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    def speak(conn):
        data = b""
        seen = set()
        try:
            conn.sendall(frame(4, 0, 0))  # the server's SETTINGS
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                if data.startswith(b"PRI * HTTP/2.0"):
                    if len(data) < 24:
                        continue
                    data = data[24:]
                while len(data) >= 9:
                    length = int.from_bytes(data[:3], "big")
                    if len(data) < 9 + length:
                        break
                    kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                    payload = data[9:9 + length]
                    data = data[9 + length:]
                    if kind == 4 and not flags & 1:
                        conn.sendall(frame(4, 1, 0))
                    elif kind == 6 and not flags & 1:
                        conn.sendall(frame(6, 1, 0, payload))
                    elif kind == 1 and stream:
                        print("call", flush=True)
                    elif kind == 0 and stream and stream not in seen and len(payload) >= 7:
                        seen.add(stream)
                        print("data %d %s" % (payload[0], payload[5:7].hex()), flush=True)
                    elif kind == 3 and stream:
                        print("reset", flush=True)
        except OSError:
            pass
        finally:
            conn.close()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=speak, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve()
    elif sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    elif sys.argv[1] == "hang":
        hang(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "mute":
        mute()
