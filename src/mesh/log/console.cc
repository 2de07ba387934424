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

std::string Colorize(std::string_view s, int color, bool no_color) {
  if (no_color) return std::string(s);
  std::string out = "\x1b[";
  out += std::to_string(color);
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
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

std::string LevelPart(const JsonMember* m, bool no_color) {
  if (m == nullptr || m->IsNull()) return no_color ? "???" : Colorize("???", kBold, false);
  if (m->kind != JsonMember::Kind::kString) return Upper(m->text);
  int i = LevelIndex(m->text);
  if (no_color) return i < 0 ? "???" : std::string(kLevelNames[i]);
  if (i < 0) return Colorize(m->text, kBold, false);
  std::string s = Colorize(kLevelShort[i], kLevelColor[i], false);
  return i >= 4 ? Colorize(s, kBold, false) : s;
}

std::string TimePart(const JsonMember* m) {
  if (m == nullptr || m->IsNull()) return "<nil>";
  if (m->kind == JsonMember::Kind::kNumber) {
    bool whole = !m->text.empty();
    for (size_t i = m->text[0] == '-' ? 1 : 0; i < m->text.size() && whole; ++i) {
      whole = std::isdigit(static_cast<unsigned char>(m->text[i])) && m->text.size() < 19;
    }
    // Seconds that the clock cannot hold are shown as written.
    TimePoint t;
    if (whole && TimeOfUnixSeconds(std::stoll(m->text), &t)) return LocalMillis(t);
  }
  return m->text;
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

bool ConsoleRenderer::Render(std::string_view bytes, bool no_color, std::string* line, std::string* reason) {
  std::vector<JsonMember> members;
  if (!DecodeJsonObject(bytes, &members, reason)) return false;
  // A repeated key keeps its last value.
  std::vector<const JsonMember*> fields;
  const JsonMember* time = nullptr;
  const JsonMember* level = nullptr;
  const JsonMember* msg = nullptr;
  for (const auto& m : members) {
    if (m.key == "timestamp") {
      time = &m;
    } else if (m.key == "level") {
      level = &m;
    } else if (m.key == "msg") {
      msg = &m;
    } else {
      auto same =
          std::find_if(fields.begin(), fields.end(), [&](const JsonMember* f) { return f->key == m.key; });
      if (same != fields.end()) {
        *same = &m;
      } else {
        fields.push_back(&m);
      }
    }
  }
  std::stable_sort(fields.begin(), fields.end(), [](const JsonMember* a, const JsonMember* b) {
    if ((a->key == "error") != (b->key == "error")) return a->key == "error";
    return a->key < b->key;
  });

  std::string out;
  auto part = [&](const std::string& s) {
    if (s.empty()) return;
    if (!out.empty()) out += ' ';
    out += s;
  };
  part(TimePart(time));
  part(LevelPart(level, no_color));
  if (msg != nullptr && !msg->IsNull()) part(msg->text);
  if (!fields.empty()) out += ' ';
  for (size_t i = 0; i < fields.size(); ++i) {
    const JsonMember& f = *fields[i];
    out += Colorize(f.key + "=", kCyan, no_color);
    std::string value =
        f.kind == JsonMember::Kind::kString && NeedsQuote(f.text) ? cause::Quote(f.text) : f.text;
    out += f.key == "error" ? Colorize(value, kRed, no_color) : value;
    if (i + 1 < fields.size()) out += ' ';
  }
  out += '\n';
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
  if (w.err) return {0, w.err};
  return {static_cast<int64_t>(bytes.size()), {}};
}

void ConsoleRenderer::WriteEach(std::span<const std::string_view> lines, std::span<Written> results) {
  // The renderings one after the other in a buffer of the writing thread, which keeps its room from
  // batch to batch (up to a limit).
  constexpr size_t kKeep = 8 << 20;
  thread_local std::string rendered;
  rendered.clear();
  std::vector<size_t> of;    // the line of each rendering
  std::vector<size_t> ends;  // where each rendering ends in rendered
  of.reserve(lines.size());
  ends.reserve(lines.size());
  std::string line;
  std::string reason;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Render(lines[i], no_color_, &line, &reason)) {
      rendered += line;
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
    results[of[k]] =
        inner[k].err ? Written{0, inner[k].err} : Written{static_cast<int64_t>(lines[of[k]].size()), {}};
  }
  if (rendered.capacity() > kKeep) std::string().swap(rendered);
}

}  // namespace mesh::log
