"""A hostile HTTP/2 client of our own (standard library only): it frames by hand what a gRPC
library never sends, for the transport's tests and the memory benchmarks.

bomb HOST PORT INFLATED_BYTES [TOLD_BYTES]
  one gRPC call on "/mesh-rpc/v1" whose one message carries the compressed flag under
  "grpc-encoding: gzip": INFLATED_BYTES zero bytes, gzip-compressed, whose gzip trailer says it
  inflates to TOLD_BYTES (by default the truth, modulo 2^32, as gzip has it); prints
  "status CODE MESSAGE" (the call's grpc-status and grpc-message, or "status reset CODE" /
  "status closed" when the call ends otherwise), then "sent N" (the bytes of the message on the wire).
continuation HOST PORT SECONDS [big|small]
  HEADERS without END_HEADERS, then CONTINUATION frames of 16 KiB for SECONDS: "big" (the default)
  opens a header value that claims 2 GiB and never ends, "small" sends small headers without end;
  prints "goaway CODE sent N", "closed sent N" or "timeout sent N", the way the connection ended
  and the bytes of the header block sent.

headers HOST PORT SIZE...
  one call after another on one connection, each with a header "x-big" of SIZE bytes (a literal,
  in CONTINUATION frames past 16 KiB); prints the outcome of each ("status CODE MESSAGE",
  "status reset CODE", "status goaway CODE", "status closed" or "status timeout").
refs HOST PORT STREAMS REFS
  a 4,000-byte header put in the dynamic table, then STREAMS calls at window 0 whose header blocks
  refer to it REFS times; prints "statuses CODE=COUNT..." (the outcomes of the calls) and
  "sent N" (the bytes of the header blocks).
streams HOST PORT COUNT SECONDS
  COUNT streams that send their headers and one byte of DATA and never end, then reads for at
  most SECONDS; prints "resets CODE=COUNT... open N": the streams reset by the server, by code,
  and those still open.
control HOST PORT COUNT
  COUNT WINDOW_UPDATE frames on the connection, as fast as it takes them; prints "goaway CODE
  sent N", "closed sent N" or "done sent N".

Exits 0 when it has printed its lines, 2 on a usage error.
"""
import select
import socket
import struct
import sys
import time
import zlib

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# The HPACK static table (RFC 7541, appendix A), for reading the answer's headers.
STATIC = [
    (b":authority", b""), (b":method", b"GET"), (b":method", b"POST"), (b":path", b"/"),
    (b":path", b"/index.html"), (b":scheme", b"http"), (b":scheme", b"https"), (b":status", b"200"),
    (b":status", b"204"), (b":status", b"206"), (b":status", b"304"), (b":status", b"400"),
    (b":status", b"404"), (b":status", b"500"), (b"accept-charset", b""),
    (b"accept-encoding", b"gzip, deflate"), (b"accept-language", b""), (b"accept-ranges", b""),
    (b"accept", b""), (b"access-control-allow-origin", b""), (b"age", b""), (b"allow", b""),
    (b"authorization", b""), (b"cache-control", b""), (b"content-disposition", b""),
    (b"content-encoding", b""), (b"content-language", b""), (b"content-length", b""),
    (b"content-location", b""), (b"content-range", b""), (b"content-type", b""), (b"cookie", b""),
    (b"date", b""), (b"etag", b""), (b"expect", b""), (b"expires", b""), (b"from", b""), (b"host", b""),
    (b"if-match", b""), (b"if-modified-since", b""), (b"if-none-match", b""), (b"if-range", b""),
    (b"if-unmodified-since", b""), (b"last-modified", b""), (b"link", b""), (b"location", b""),
    (b"max-forwards", b""), (b"proxy-authenticate", b""), (b"proxy-authorization", b""), (b"range", b""),
    (b"referer", b""), (b"refresh", b""), (b"retry-after", b""), (b"server", b""), (b"set-cookie", b""),
    (b"strict-transport-security", b""), (b"transfer-encoding", b""), (b"user-agent", b""), (b"vary", b""),
    (b"via", b""), (b"www-authenticate", b""),
]


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def integer(value, prefix_bits, first=0):
    """An HPACK integer with the given prefix, the first byte's other bits from first."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A header field without indexing, with a literal name, neither Huffman-coded."""
    return b"\x00" + integer(len(name), 7) + name + integer(len(value), 7) + value


class Decoder:
    """Just enough HPACK to read a gRPC server's answer: the tables and plain literals (a Huffman-coded
    string reads as "<huffman>")."""

    def __init__(self):
        self.dynamic = []

    def entry(self, index):
        if index <= len(STATIC):
            return STATIC[index - 1]
        return self.dynamic[index - len(STATIC) - 1]

    def decode(self, block):
        fields, i = [], 0

        def read_int(prefix_bits):
            nonlocal i
            top = (1 << prefix_bits) - 1
            value = block[i] & top
            i += 1
            if value < top:
                return value
            shift = 0
            while True:
                b = block[i]
                i += 1
                value += (b & 127) << shift
                shift += 7
                if not b & 128:
                    return value

        def read_string():
            nonlocal i
            huff = block[i] & 128
            n = read_int(7)
            s = block[i:i + n]
            i += n
            return b"<huffman>" if huff else s

        while i < len(block):
            b = block[i]
            if b & 128:
                fields.append(self.entry(read_int(7)))
            elif b & 64:
                index = read_int(6)
                name = self.entry(index)[0] if index else read_string()
                field = (name, read_string())
                self.dynamic.insert(0, field)
                fields.append(field)
            elif b & 32:
                read_int(5)
            else:
                index = read_int(4)
                name = self.entry(index)[0] if index else read_string()
                fields.append((name, read_string()))
        return fields


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.send_window = 65535  # the connection's
        self.stream_window = 65535
        self.initial_window = 65535
        self.decoder = Decoder()
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))

    def read_frame(self, timeout):
        """The next frame (kind, flags, stream, payload); None when none came in time; raises
        EOFError at the end of the connection. Answers SETTINGS and PING, keeps the windows."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    self.handle(kind, flags, stream, payload)
                    return kind, flags, stream, payload
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            readable, _, _ = select.select([self.sock], [], [], left)
            if not readable:
                return None
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError()
            self.buffer += chunk

    def ending(self):
        """On a non-blocking socket that is readable: what the server has sent so far, read. "closed"
        when it ended the connection, "goaway CODE" at a GOAWAY, else None."""
        try:
            chunk = self.sock.recv(1 << 16)
        except BlockingIOError:
            return None
        except OSError:
            chunk = b""
        if not chunk:
            return "closed"
        self.buffer += chunk
        ended = None
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, payload = self.buffer[3], self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if kind == GOAWAY:
                ended = "goaway %d" % int.from_bytes(payload[4:8], "big")
        return ended

    def flood_step(self, pending):
        """One turn of a flood on a non-blocking socket: reads what the server sent (as ending does)
        and sends what of pending the socket takes. Gives what is left to send, how the server
        ended the connection (None while it has not) and whether it had sent anything."""
        readable, writable, _ = select.select([self.sock], [self.sock] if pending else [], [], 0.2)
        if readable:
            ended = self.ending()
            if ended:
                return pending, ended, True
        if pending and writable:
            try:
                pending = pending[self.sock.send(pending):]
            except BlockingIOError:
                pass
            except OSError:
                return pending, "closed", bool(readable)
        return pending, None, bool(readable)

    def handle(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload) - 5, 6):
                key, value = struct.unpack(">HI", payload[at:at + 6])
                if key == 4:
                    self.stream_window += value - self.initial_window
                    self.initial_window = value
            self.sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self.sock.sendall(frame(PING, ACK, 0, payload))
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            if stream == 0:
                self.send_window += increment
            else:
                self.stream_window += increment

    def send_data(self, stream, data):
        """DATA frames within the flow-control windows, the last with END_STREAM. False when the
        stream or the connection ended first."""
        at = 0
        while True:
            n = min(len(data) - at, self.send_window, self.stream_window, 16384)
            if n > 0 or at == len(data):
                last = at + n == len(data)
                self.sock.sendall(frame(DATA, END_STREAM if last else 0, stream, data[at:at + n]))
                at += n
                self.send_window -= n
                self.stream_window -= n
                if last:
                    return True
                continue
            got = self.read_frame(60)
            if got is None or (got[0] == RST_STREAM and got[2] == stream) or got[0] == GOAWAY:
                self.pending = got
                return False


def gzip_zeros(count):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    out = []
    while count > 0:
        out.append(compressor.compress(chunk[:min(count, len(chunk))]))
        count -= min(count, len(chunk))
    out.append(compressor.flush())
    return b"".join(out)


def request_block(urn, extra=b""):
    return b"".join(literal(n, v) for n, v in [
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/mesh-rpc/v1"),
        (b":authority", urn), (b"content-type", b"application/grpc"), (b"te", b"trailers"),
        (b"grpc-accept-encoding", b"identity"), (b"mesh-urn", urn)]) + extra


URN = b"bomb.0001000000000000000000000000000000000.mesh.internal"


def send_block(conn, stream, block, end_stream=False):
    """A header block in a HEADERS frame and CONTINUATION frames of 16 KiB."""
    first = block[:16384]
    rest = block[16384:]
    flags = (END_STREAM if end_stream else 0) | (0 if rest else END_HEADERS)
    out = [frame(HEADERS, flags, stream, first)]
    while rest:
        piece, rest = rest[:16384], rest[16384:]
        out.append(frame(CONTINUATION, 0 if rest else END_HEADERS, stream, piece))
    conn.sock.sendall(b"".join(out))


def outcome(conn, stream, got=None, timeout=120):
    """How the call on stream ended: "status CODE MESSAGE", "status reset CODE", "status goaway
    CODE", "status closed" or "status timeout"."""
    status, text = None, b""
    try:
        while True:
            if got is None:
                got = conn.read_frame(timeout)
                if got is None:
                    return "status timeout"
            kind, flags, at, payload = got
            got = None
            if at != stream:
                if kind == GOAWAY:
                    return "status goaway %d" % int.from_bytes(payload[4:8], "big")
                continue
            if kind == HEADERS:
                for name, value in conn.decoder.decode(payload):
                    if name == b"grpc-status":
                        status = value
                    elif name == b"grpc-message":
                        text = value
                if flags & END_STREAM:
                    return "status %s %s" % (status.decode() if status else "none", text.decode("latin-1"))
            elif kind == RST_STREAM:
                return "status reset %d" % int.from_bytes(payload[:4], "big")
    except EOFError:
        return "status closed"


def bomb(host, port, inflated, told=None):
    compressed = gzip_zeros(int(inflated))
    if told is not None:
        compressed = compressed[:-4] + struct.pack("<I", int(told) % (1 << 32))
    message = b"\x01" + struct.pack(">I", len(compressed)) + compressed
    conn = Connection(host, port)
    conn.sock.sendall(frame(HEADERS, END_HEADERS, 1, request_block(URN, literal(b"grpc-encoding", b"gzip"))))
    conn.pending = None
    conn.send_data(1, message)
    print(outcome(conn, 1, conn.pending), flush=True)
    print("sent %d" % len(message), flush=True)


EMPTY_CALL = b"\x00\x00\x00\x00\x02{}"


def headers(host, port, *sizes):
    conn = Connection(host, port)
    stream = 1
    for size in sizes:
        send_block(conn, stream, request_block(URN, literal(b"x-big", b"a" * int(size))))
        conn.sock.sendall(frame(DATA, END_STREAM, stream, EMPTY_CALL))
        ended = outcome(conn, stream, timeout=60)
        print(ended, flush=True)
        if ended in ("status closed", "status timeout") or ended.startswith("status goaway"):
            break
        stream += 2


def count_text(counts):
    return " ".join("%s=%d" % (k, counts[k]) for k in sorted(counts))


def refs(host, port, streams, count):
    conn = Connection(host, port)
    conn.sock.sendall(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))  # window 0 for the answers
    entry = b"\x40" + integer(5, 7) + b"x-ref" + integer(4000, 7) + b"r" * 4000
    sent = 0
    for i in range(int(streams)):
        block = request_block(URN, (entry if i == 0 else b"") + b"\xbe" * int(count))
        sent += len(block)
        try:
            send_block(conn, 2 * i + 1, block)
            conn.sock.sendall(frame(DATA, END_STREAM, 2 * i + 1, EMPTY_CALL))
        except OSError:
            break
    counts = {}
    open_streams = set(range(1, 2 * int(streams), 2))
    status = {}
    try:
        while open_streams:
            got = conn.read_frame(30)
            if got is None:
                break
            kind, flags, stream, payload = got
            if kind == GOAWAY:
                counts["goaway"] = counts.get("goaway", 0) + 1
                break
            if stream not in open_streams:
                continue
            if kind == HEADERS:
                for name, value in conn.decoder.decode(payload):
                    if name == b"grpc-status":
                        status[stream] = value.decode()
                if flags & END_STREAM:
                    key = status.get(stream, "none")
                    counts[key] = counts.get(key, 0) + 1
                    open_streams.discard(stream)
            elif kind == RST_STREAM:
                key = "reset%d" % int.from_bytes(payload[:4], "big")
                counts[key] = counts.get(key, 0) + 1
                open_streams.discard(stream)
    except EOFError:
        counts["closed"] = 1
    if open_streams:
        counts["unanswered"] = len(open_streams)
    print("statuses " + count_text(counts), flush=True)
    print("sent %d" % sent, flush=True)


def streams(host, port, count, seconds):
    conn = Connection(host, port)
    for i in range(int(count)):
        stream = 2 * i + 1
        send_block(conn, stream, request_block(URN))
        conn.sock.sendall(frame(DATA, 0, stream, b"\x00"))
    open_streams = set(range(1, 2 * int(count), 2))
    counts = {}
    end = time.monotonic() + float(seconds)
    try:
        while open_streams and time.monotonic() < end:
            got = conn.read_frame(max(0.0, end - time.monotonic()))
            if got is None:
                break
            kind, flags, stream, payload = got
            if kind == GOAWAY:
                counts["goaway"] = int.from_bytes(payload[4:8], "big")
                break
            if kind == RST_STREAM and stream in open_streams:
                key = "%d" % int.from_bytes(payload[:4], "big")
                counts[key] = counts.get(key, 0) + 1
                open_streams.discard(stream)
    except EOFError:
        counts["closed"] = 1
    print("resets %s open %d" % (count_text(counts), len(open_streams)), flush=True)


def control(host, port, count):
    conn = Connection(host, port)
    conn.sock.setblocking(False)
    batch = frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) * 1000
    sent, pending, ending = 0, b"", "done"
    end = time.monotonic() + 120
    try:
        while time.monotonic() < end:
            if not pending and sent < int(count):
                pending = batch
                sent += 1000
            pending, ended, readable = conn.flood_step(pending)
            if ended:
                ending = ended
                break
            if not pending and sent >= int(count):
                # All sent: what the server makes of it comes within a few seconds, if at all.
                end = min(end, time.monotonic() + 5) if not readable else end
    finally:
        conn.sock.close()
    print("%s sent %d" % (ending, sent), flush=True)


def continuation(host, port, seconds, mode="big"):
    conn = Connection(host, port)
    block = b"".join(literal(n, v) for n, v in [
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/mesh-rpc/v1"),
        (b":authority", b"flood"), (b"content-type", b"application/grpc"), (b"te", b"trailers")])
    if mode == "big":
        # A header whose value claims 2 GiB: the rest of the block is all that value.
        block += b"\x00" + integer(7, 7) + b"x-flood" + integer(1 << 31, 7)
        filler = b"a" * 16384
    else:
        one = literal(b"x-flood", b"a" * 100)
        filler = (one * (16384 // len(one) + 1))[:16384]
    sent = len(block)
    end = time.monotonic() + float(seconds)
    conn.sock.setblocking(False)
    pending = frame(HEADERS, 0, 1, block)
    ending = "timeout"
    try:
        while time.monotonic() < end:
            if not pending:
                pending = frame(CONTINUATION, 0, 1, filler)
                sent += len(filler)
            pending, ended, _ = conn.flood_step(pending)
            if ended:
                ending = ended
                break
    finally:
        conn.sock.close()
    print("%s sent %d" % (ending, sent), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "bomb":
        bomb(*sys.argv[2:6])
    elif len(sys.argv) >= 5 and sys.argv[1] == "continuation":
        continuation(*sys.argv[2:6])
    elif len(sys.argv) >= 5 and sys.argv[1] == "headers":
        headers(*sys.argv[2:])
    elif len(sys.argv) == 6 and sys.argv[1] in ("refs", "streams"):
        (refs if sys.argv[1] == "refs" else streams)(*sys.argv[2:6])
    elif len(sys.argv) == 5 and sys.argv[1] == "control":
        control(*sys.argv[2:5])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
