// Byte buffers: growable byte sequences with a read position, as every codec writes and reads them.
//
// A Buffer may hold no storage at all (it was never given bytes), which is distinct from a buffer
// whose unread part is merely empty. Buffers made over another buffer's bytes share its storage:
// whoever holds both must not write one while the other is read.
//
// Thread-safe as a value only: one task uses a buffer at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mesh::codec {

class Buffer {
 public:
  // Lets an Any carry a buffer (codecs pass buffers through unchanged).
  static constexpr std::string_view kTypeName = "codec.Buffer";

  // A buffer without storage.
  Buffer() = default;
  // A buffer whose content is bytes.
  explicit Buffer(std::string bytes) : storage_(std::make_shared<std::string>(std::move(bytes))) {}
  // A buffer over shared storage, reading from offset. Null storage gives a buffer without storage.
  Buffer(std::shared_ptr<std::string> storage, size_t offset)
      : storage_(std::move(storage)), offset_(storage_ ? std::min(offset, storage_->size()) : 0) {}

  bool HasStorage() const { return storage_ != nullptr; }
  // The unread bytes (from the read position to the end).
  std::string_view Unread() const {
    return storage_ ? std::string_view(*storage_).substr(offset_) : std::string_view();
  }
  size_t Len() const { return storage_ ? storage_->size() - offset_ : 0; }
  std::string String() const { return std::string(Unread()); }
  // Moves the read position forward by up to n bytes.
  void Skip(size_t n) { offset_ += std::min(n, Len()); }
  // Appends bytes, giving the buffer storage when it had none.
  void Write(std::string_view bytes) {
    if (!storage_) storage_ = std::make_shared<std::string>();
    storage_->append(bytes);
  }
  const std::shared_ptr<std::string>& Storage() const { return storage_; }
  size_t Offset() const { return offset_; }

 private:
  std::shared_ptr<std::string> storage_;
  size_t offset_ = 0;
};

// A reference to a buffer; null is the absent buffer.
using BufferPtr = std::shared_ptr<Buffer>;

}  // namespace mesh::codec
