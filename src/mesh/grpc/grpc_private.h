// What the transport takes from the gRPC library beyond its public headers, for the one version
// that the build accepts (1.51; the configuration stops at any other).
//
// Two things: the byte buffer's peer class, which the library declares a friend of ByteBuffer and
// leaves to its users to define, and a C function of the core that its headers do not declare. A
// newer library may drop or change either: both are here, so that an upgrade is checked in one
// place.
//
// Thread-safe: a view of a byte buffer that its caller owns, and a call of the library's on a call
// that the caller holds.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>

namespace grpc::internal {

// The library's own way into a byte buffer's C form, which it declares a friend of ByteBuffer and
// leaves to its users to define (nothing of the library does): the compression that a message
// comes or goes in is known only there.
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  grpc_byte_buffer* c_buffer() { return buffer_->c_buffer(); }

 private:
  ByteBuffer* buffer_;
};

}  // namespace grpc::internal

// The compression that the library gives a server call for a level: for a low one, the first of
// gzip and deflate that the client accepts, else none (a library function that its public headers
// do not declare).
grpc_compression_algorithm grpc_call_compression_for_level(grpc_call* call, grpc_compression_level level);
