// The binary codec: top-level write and read, and the codec record.
#include "mesh/codec/proto/protobuf.h"

#include "mesh/codec/proto/desc.h"

namespace mesh::codec::proto {

using macro::Any;
using macro::Kind;

namespace {

// Frames of one write; reused by the task's next write.
std::vector<Ctx::Frame>& Frames() {
  // The vector is shared by all writes on a thread. A second Marshal that got here between
  // another's Size and Encode would clear the frames the first still needs.
  thread_local std::vector<Ctx::Frame> frames;
  return frames;
}

}  // namespace

cause::Result<std::string> Marshal(const Any& value) {
  if (IsAbsent(value)) return {"", {}};
  const macro::Type* t = value.type();
  const void* v = value.Ptr();
  // An Any held in an Any is unwrapped by recursion before the shared frames are touched.
  if (t->kind == Kind::kAny) return Marshal(*static_cast<const Any*>(v));
  if (t->kind == Kind::kMessage) {
    std::string out;
    if (!t->message_write(v, &out)) return {"", cause::Error::Plain("proto: Marshal failed")};
    return {std::move(out), {}};
  }
  auto [desc, err] = Infer(t);
  if (err) return {"", cause::ErrorOf(err)};
  std::vector<Ctx::Frame>& frames = Frames();
  frames.clear();
  Ctx c;
  c.frames = &frames;
  Flags top{false, true};
  // Size must run first and with the same flags: it gives the exact length and fills the frames
  // that Encode consumes. Its error is checked before anything is allocated.
  size_t n = desc->Size(v, top, c);
  if (c.err) return {"", cause::ErrorOf(c.err)};
  std::string out(n, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  uint8_t* end = desc->Encode(p, p + n, v, top, c);
  // A null end means failure even if no error was recorded; the short-buffer error then stands in.
  if (!end || c.err) return {"", cause::ErrorOf(c.err ? c.err : ErrShortBuffer())};
  // The swap releases the memory, which clear() would keep for the life of the thread.
  if (frames.capacity() > 4096) std::vector<Ctx::Frame>().swap(frames);
  return {std::move(out), {}};
}

cause::Error UnmarshalValue(std::string_view bytes, const Target& target) {
  const macro::Type* t = target.type;
  void* v = target.object;
  // Comes before the empty check: for a message, no bytes are still input for its own parser.
  if (t->kind == Kind::kMessage) {
    if (!t->message_read(v, bytes))
      return cause::Error::Plain("proto: cannot parse invalid wire-format data");
    return {};
  }
  if (bytes.empty()) {
    t->zero(v);
    return {};
  }
  auto [desc, err] = Infer(t);
  if (err) return cause::ErrorOf(err);
  Ctx c;
  Decoded d = DecodeContainer(desc, bytes, v, Flags{false, true}, c);
  if (d.err) return d.err;
  // The value ended early, for instance after 5 of 8 bytes. The target has already been filled
  // when this error is given.
  if (d.count < bytes.size()) {
    return cause::Errorf("proto.Unmarshal(%s): read=%d < buffer=%d", target.name, d.count, bytes.size());
  }
  return {};
}

cause::Error Unmarshal(std::string_view bytes, const Any& target) {
  auto [t, err] = ResolveTarget(target);
  if (err) return err;
  return UnmarshalValue(bytes, t);
}

std::shared_ptr<macro::Att> Protobuf::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "protobuf";
  return att;
}

cause::Result<BufferPtr> Protobuf::Encode(const Any& value) const {
  if (IsAbsent(value)) return {nullptr, {}};
  return codec::Encode(value, [](const Any& v) -> cause::Result<BufferPtr> {
    auto [bytes, err] = Marshal(v);
    // A failed write gives an empty buffer beside the error, while an absent value gives a null
    // buffer and no error.
    if (err) return {std::make_shared<Buffer>(), err};
    return {std::make_shared<Buffer>(std::move(bytes)), {}};
  });
}

cause::Result<Any> Protobuf::Decode(const BufferPtr& buffer, const Any& target) const {
  return codec::Decode(buffer, target, [](std::string_view bytes, const Any& t) -> cause::Result<Any> {
    auto [resolved, err] = ResolveTarget(t);
    if (err) return {t, err};
    // The result is handed back even when reading fails, so the error has to be checked before it
    // is used.
    return {resolved.result, UnmarshalValue(bytes, resolved)};
  });
}

cause::Result<Any> Protobuf::DecodeString(std::string_view text, const Any& target) const {
  return codec::DecodeString(text, target, *this);
}

cause::Result<std::string> Protobuf::EncodeString(const Any& value) const {
  return codec::EncodeString(value, *this);
}

}  // namespace mesh::codec::proto
