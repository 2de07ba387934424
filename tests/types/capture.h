// Test helper: the log lines written while a Capture lives.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace mesh::types {

class Capture {
 public:
  Capture() { testing::internal::CaptureStdout(); }
  ~Capture() { Text(); }
  // Everything logged so far (ends the capture).
  const std::string& Text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  bool Holds(const std::string& s) { return Text().find(s) != std::string::npos; }
  // Whether one line holds s at the level shown as tag ("WRN", "ERR"), colours aside.
  bool HoldsAt(const std::string& tag, const std::string& s) {
    std::string plain;
    for (size_t i = 0; i < Text().size(); ++i) {
      if (text_[i] == '\x1b') {
        while (i < text_.size() && text_[i] != 'm') ++i;
        continue;
      }
      plain.push_back(text_[i]);
    }
    size_t start = 0;
    while (start < plain.size()) {
      size_t end = plain.find('\n', start);
      if (end == std::string::npos) end = plain.size();
      std::string_view line(plain.data() + start, end - start);
      if (line.find(" " + tag + " ") != std::string_view::npos && line.find(s) != std::string_view::npos)
        return true;
      start = end + 1;
    }
    return false;
  }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace mesh::types
