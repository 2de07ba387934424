"""A stand-in mesh registry for the sidecar's program test (python3-grpcio).

Serves every method on 127.0.0.1 and a free port, printing "port N" once listening. A call whose
"mesh-urn" metadata names "mesh.registry.put", ".puts" or ".remove" is answered with a
successful JSON returns envelope and printed as "registry put", "puts" or "remove", followed by
a line "body " and the request's JSON on one line; any other name ends with UNIMPLEMENTED.
"""
import json
import sys
from concurrent import futures

import grpc

ANSWERED = {"mesh.registry.put": "put", "mesh.registry.puts": "puts", "mesh.registry.remove": "remove"}


def name_of(urn):
    # The URN is the name's labels reversed, then the flag, the node and the two-label domain.
    labels = urn.split(".")[:-4]
    return ".".join(reversed(labels))


def answer(request, context):
    urn = dict(context.invocation_metadata()).get("mesh-urn", "")
    verb = ANSWERED.get(name_of(urn))
    if verb is None:
        print("registry refused %s" % urn, flush=True)
        context.abort(grpc.StatusCode.UNIMPLEMENTED, "not a registry call")
    try:
        body = json.dumps(json.loads(request), separators=(",", ":"))
    except ValueError:
        body = request.hex()
    print("registry %s\nbody %s" % (verb, body), flush=True)
    return b'{"code":"E0000000000","message":"Success"}'


class Everything(grpc.GenericRpcHandler):
    def service(self, details):
        return grpc.unary_unary_rpc_method_handler(answer, request_deserializer=None, response_serializer=None)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[Everything()])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("port %d" % port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    sys.exit(main())
