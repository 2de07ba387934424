// Test helper: the log lines written while a Capture lives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  bool HoldsAt(const std::string& tag, const std::string& s) { return CountAt(tag, s) > 0; }
  // How many lines hold s at the level shown as tag, colours aside.
  int CountAt(const std::string& tag, const std::string& s) {
    int count = 0;
    for (const std::string& line : Lines()) {
      if (line.find(" " + tag + " ") != std::string::npos && line.find(s) != std::string::npos) ++count;
    }
    return count;
  }
  // The lines, colours aside.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < Text().size(); ++i) {
      if (text_[i] == '\x1b') {
        while (i < text_.size() && text_[i] != 'm') ++i;
      } else if (text_[i] == '\n') {
        lines.emplace_back();
      } else {
        lines.back().push_back(text_[i]);
      }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
  }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace mesh::types
