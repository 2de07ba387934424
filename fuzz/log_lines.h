// Fuzz support: the log lines of a target go to a memory file instead of the terminal, and the
// lines of each input are checked: none may carry a raw control byte (a peer's text is escaped
// before it is logged).
//
// Not thread-safe: for the fuzzer's one task.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mesh::fuzz {

inline int log_fd = -1;

// Sends standard output, where the console logger writes, to a memory file; aborts when it cannot.
// Each line is written by its caller (no writer thread), so that every line of an input is in the
// file when the input ends and nothing is written while the file is emptied. REQUIRES: before the
// first log line.
inline void CaptureLogLines() {
  if (setenv("MESH_LOG_BUFFER", "0", 1) != 0) std::abort();
  log_fd = memfd_create("log", 0);
  if (log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) std::abort();
}

// Every byte written to standard output since the last check holds no control byte but the line
// ends and the colour sequences of the console; aborts otherwise. Empties the file.
inline void CheckLogLines() {
  off_t end = lseek(log_fd, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(end), '\0');
  if (end > 0 && pread(log_fd, text.data(), text.size(), 0) != end) std::abort();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
  if (ftruncate(log_fd, 0) != 0 || lseek(log_fd, 0, SEEK_SET) != 0) std::abort();
}

}  // namespace mesh::fuzz
