// The console rendering of structured log lines.
#include "mesh/log/console.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <vector>

#include "mesh/cause/format.h"
#include "mesh/log/clock.h"
#include "mesh/log/json.h"

namespace mesh::log {
namespace {

constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kMagenta = 35;
constexpr int kCyan = 36;
constexpr int kBold = 1;

constexpr std::string_view kReset = "\x1b[0m";

// Appends the sequence that turns the colour on.
void OpenColor(std::string& out, int color) {
  out += "\x1b[";
  if (color >= 10) out += static_cast<char>('0' + color / 10);
  out += static_cast<char>('0' + color % 10);
  out += 'm';
}

// Appends s in the colour (as it is under no_color).
void AppendColored(std::string& out, std::string_view s, int color, bool no_color) {
  if (no_color) {
    out += s;
    return;
  }
  OpenColor(out, color);
  out += s;
  out += kReset;
}

// The level of a line's level text, in either spelling: the index into kLevelNames, or -1.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
constexpr std::string_view kLevelShort[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "PNC"};
constexpr int kLevelColor[] = {kMagenta, kYellow, kGreen, kRed, kRed, kRed, kRed};

int LevelIndex(std::string_view text) {
  for (int i = 0; i < 7; ++i) {
    const std::string_view name = kLevelNames[i];
    if (text == name) return i;
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(),
                                                 [](char a, char b) { return a == std::tolower(b); })) {
      return i;
    }
  }
  return -1;
}

// The level part of a line: its level in the console's spelling.
void AppendLevel(std::string& out, const JsonView* m, bool no_color) {
  if (m == nullptr || m->IsNull()) return AppendColored(out, "???", kBold, no_color);
  if (m->kind != JsonMember::Kind::kString) {
    for (char c : m->text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return;
  }
  const int i = LevelIndex(m->text);
  if (no_color) {
    out += i < 0 ? std::string_view("???") : kLevelNames[i];
    return;
  }
  if (i < 0) return AppendColored(out, m->text, kBold, false);
  if (i >= 4) OpenColor(out, kBold);
  AppendColored(out, kLevelShort[i], kLevelColor[i], false);
  if (i >= 4) out += kReset;
}

// The time part of a line: Unix seconds as local time, any other value as written.
void AppendTime(std::string& out, const JsonView* m) {
  if (m == nullptr || m->IsNull()) {
    out += "<nil>";
    return;
  }
  if (m->kind == JsonMember::Kind::kNumber) {
    bool whole = !m->text.empty();
    for (size_t i = m->text[0] == '-' ? 1 : 0; i < m->text.size() && whole; ++i) {
      whole = std::isdigit(static_cast<unsigned char>(m->text[i])) && m->text.size() < 19;
    }
    // Seconds that the clock cannot hold are shown as written.
    TimePoint t;
    if (whole && TimeOfUnixSeconds(std::stoll(std::string(m->text)), &t)) {
      out += LocalMillis(t);
      return;
    }
  }
  out += m->text;
}

// A text value needs quotes when it holds a space, a quote, a backslash, a control character or
// a byte outside printable ASCII.
bool NeedsQuote(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string FormatZLevel(int level) {
  switch (level) {
    case -1:
      return "TRACE";
    case 0:
      return "DEBUG";
    case 1:
      return "INFO";
    case 2:
      return "WARN";
    case 3:
      return "ERROR";
    case 4:
      return "FATAL";
    case 5:
      return "PANIC";
    case 6:
      return "";
    case 7:
      return "DISABLED";
    default:
      return std::to_string(level);
  }
}

namespace {

// What the rendering of a line holds besides the line, kept from line to line for its room.
struct Scratch {
  std::vector<JsonView> members;
  std::string decoded;
  std::vector<const JsonView*> fields;
};

// Appends the console line of one JSON object to out; false (out as it was, and why in *reason)
// when bytes is not one.
bool AppendRendering(std::string_view bytes, bool no_color, Scratch& scratch, std::string& out,
                     std::string* reason) {
  if (!DecodeJsonViews(bytes, &scratch.members, &scratch.decoded, reason)) return false;
  // A repeated key keeps its last value, at the place of its first.
  std::vector<const JsonView*>& fields = scratch.fields;
  fields.clear();
  const JsonView* time = nullptr;
  const JsonView* level = nullptr;
  const JsonView* msg = nullptr;
  for (const JsonView& m : scratch.members) {
    if (m.key == "timestamp") {
      time = &m;
    } else if (m.key == "level") {
      level = &m;
    } else if (m.key == "msg") {
      msg = &m;
    } else {
      auto same =
          std::find_if(fields.begin(), fields.end(), [&](const JsonView* f) { return f->key == m.key; });
      if (same != fields.end()) {
        *same = &m;
      } else {
        fields.push_back(&m);
      }
    }
  }
  // The keys differ from one another, so this order is the only one.
  std::sort(fields.begin(), fields.end(), [](const JsonView* a, const JsonView* b) {
    if ((a->key == "error") != (b->key == "error")) return a->key == "error";
    return a->key < b->key;
  });

  // The time, the level and the message, each left out when empty, with a space between them.
  const size_t begin = out.size();
  auto part = [&](auto append) {
    const size_t mark = out.size();
    if (mark > begin) out += ' ';
    const size_t at = out.size();
    append();
    if (out.size() == at) out.resize(mark);
  };
  part([&] { AppendTime(out, time); });
  part([&] { AppendLevel(out, level, no_color); });
  if (msg != nullptr && !msg->IsNull()) part([&] { out += msg->text; });
  if (!fields.empty()) out += ' ';
  for (size_t i = 0; i < fields.size(); ++i) {
    const JsonView& f = *fields[i];
    if (!no_color) OpenColor(out, kCyan);
    out += f.key;
    out += '=';
    if (!no_color) out += kReset;
    const bool quoted = f.kind == JsonMember::Kind::kString && NeedsQuote(f.text);
    const std::string quote = quoted ? cause::Quote(f.text) : std::string();
    const std::string_view value = quoted ? std::string_view(quote) : f.text;
    if (f.key == "error") {
      AppendColored(out, value, kRed, no_color);
    } else {
      out += value;
    }
    if (i + 1 < fields.size()) out += ' ';
  }
  out += '\n';
  return true;
}

}  // namespace

// The renderings of a batch one after the other, and what the rendering holds on the way.
struct ConsoleRenderer::RenderBuffers {
  std::string rendered;
  Scratch scratch;
};

ConsoleRenderer::ConsoleRenderer(std::shared_ptr<Sink> out, bool no_color)
    : out_(std::move(out)), no_color_(no_color), buffers_(std::make_unique<RenderBuffers>()) {}

ConsoleRenderer::~ConsoleRenderer() = default;

bool ConsoleRenderer::Render(std::string_view bytes, bool no_color, std::string* line, std::string* reason) {
  Scratch scratch;
  std::string out;
  if (!AppendRendering(bytes, no_color, scratch, out, reason)) return false;
  *line = std::move(out);
  return true;
}

Written ConsoleRenderer::Write(std::string_view bytes) {
  std::string line;
  std::string reason;
  if (!Render(bytes, no_color_, &line, &reason)) {
    return {0, cause::Error::Plain("cannot decode event: " + reason)};
  }
  Written w = out_->Write(line);
  if (w.err) return {0, w.err, w.reported};
  return {static_cast<int64_t>(bytes.size()), {}};
}

void ConsoleRenderer::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  // The kept buffers hold their room from batch to batch, up to a limit.
  constexpr size_t kKeep = 8 << 20;
  std::lock_guard l(mu_);
  std::string& rendered = buffers_->rendered;
  Scratch& scratch = buffers_->scratch;
  rendered.clear();
  std::vector<size_t> of;    // the line of each rendering
  std::vector<size_t> ends;  // where each rendering ends in rendered
  of.reserve(lines.size());
  ends.reserve(lines.size());
  std::string reason;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (AppendRendering(lines[i], no_color_, scratch, rendered, &reason)) {
      of.push_back(i);
      ends.push_back(rendered.size());
    } else {
      results[i] = {0, cause::Error::Plain("cannot decode event: " + reason)};
    }
  }
  std::vector<std::string_view> views;
  views.reserve(of.size());
  for (size_t k = 0; k < of.size(); ++k) {
    const size_t begin = k == 0 ? 0 : ends[k - 1];
    views.push_back(std::string_view(rendered).substr(begin, ends[k] - begin));
  }
  std::vector<Written> inner(views.size());
  out_->WriteEach(views, inner);
  for (size_t k = 0; k < of.size(); ++k) {
    results[of[k]] = inner[k].err ? Written{0, inner[k].err, inner[k].reported}
                                  : Written{static_cast<int64_t>(lines[of[k]].size()), {}};
  }
  if (rendered.capacity() > kKeep) std::string().swap(rendered);
  if (scratch.decoded.capacity() > kKeep) std::string().swap(scratch.decoded);
}

}  // namespace mesh::log
