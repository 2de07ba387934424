// Test helpers: the log lines written while a Capture lives, and standard output kept in a file
// that the test reads while the lines arrive.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mesh/log/log.h"

namespace mesh::types {

class Capture {
 public:
  Capture() { ::testing::internal::CaptureStdout(); }
  ~Capture() { Text(); }
  // Everything logged so far (ends the capture).
  const std::string& Text() {
    if (!done_) {
      // Lines still with the log's writer thread belong to the capture too.
      log::Flush();
      text_ = ::testing::internal::GetCapturedStdout();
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

// Standard output (where the log lines go) into a file of the test's own while it lives, so that a
// test can wait for a line.
class StdoutFile {
 public:
  StdoutFile() {
    char path[] = "/tmp/mesh-stdout-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  // Hands what was written on to the real standard output, test failures among it.
  ~StdoutFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    const std::string text = Text();
    ::close(fd_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  StdoutFile(const StdoutFile&) = delete;
  StdoutFile& operator=(const StdoutFile&) = delete;
  // Everything written so far.
  std::string Text() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }
  // How many times s occurs in what was written so far.
  size_t Count(const std::string& s) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + s.size())) ++n;
    return n;
  }
  // Waits until s has occurred n times (polling the file; 30 s as a safety stop only); whether it
  // has.
  bool Await(const std::string& s, size_t n = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(s) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace mesh::types
