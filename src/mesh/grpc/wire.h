// The "mesh" codec of the gRPC wire: bodies cross the library as raw bytes, never re-encoded.
// A request's unread bytes are lent to the library without a copy; a received message is
// gathered once into a buffer of its own.
//
// Private to the transport: only its two sources that speak to the library include it.
//
// Thread-safe: pure functions over their arguments.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/codec/buffer.h"
#include "mesh/grpc/deflate.h"
#include "mesh/grpc/grpc_private.h"

namespace mesh::grpc {

// The unread bytes of buffer as a byte buffer that shares their storage; an absent buffer, or
// one without storage, gives an empty message.
inline ::grpc::ByteBuffer ToByteBuffer(const codec::BufferPtr& buffer) {
  if (!buffer || !buffer->HasStorage() || buffer->Len() == 0) return ::grpc::ByteBuffer(nullptr, 0);
  auto* keep = new std::shared_ptr<std::string>(buffer->Storage());
  std::string_view unread = buffer->Unread();
  ::grpc::Slice slice(
      const_cast<char*>(unread.data()), unread.size(),
      [](void* p) { delete static_cast<std::shared_ptr<std::string>*>(p); }, keep);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The bytes of a received message as a new buffer (with storage, also when empty).
inline codec::BufferPtr FromByteBuffer(const ::grpc::ByteBuffer& message) {
  std::string bytes;
  std::vector<::grpc::Slice> slices;
  if (message.Valid() && message.Dump(&slices).ok()) {
    bytes.reserve(message.Length());
    for (const ::grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return std::make_shared<codec::Buffer>(std::move(bytes));
}

// The message for the unread bytes of buffer on a call that sends gzip: compressed here when
// they are at least kCompressFrom bytes and gzip makes them smaller (the library then sends them
// as they are, flagged compressed), else the bytes themselves. *compressed tells which.
inline ::grpc::ByteBuffer ToGzipByteBuffer(const codec::BufferPtr& buffer, bool* compressed) {
  *compressed = false;
  if (!buffer || buffer->Len() < kCompressFrom) return ToByteBuffer(buffer);
  std::optional<std::string> gzip = Gzip({buffer->Unread()});
  if (!gzip) return ToByteBuffer(buffer);
  ::grpc::ByteBuffer message = ToByteBuffer(std::make_shared<codec::Buffer>(std::move(*gzip)));
  grpc_byte_buffer* c = ::grpc::internal::GrpcByteBufferPeer(&message).c_buffer();
  if (!c) return ToByteBuffer(buffer);
  c->data.raw.compression = GRPC_COMPRESS_GZIP;
  *compressed = true;
  return message;
}

}  // namespace mesh::grpc
