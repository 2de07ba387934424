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

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace mesh::types
