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
#include <string>
#include <vector>

#include "mesh/codec/buffer.h"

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

}  // namespace mesh::grpc
