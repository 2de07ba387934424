// Web file systems: plug-ins (registry key "FileSystem") whose files the HTTP provider serves at
// their annotation's Pattern (see static.h).
//
// A file system opens a file by its name, always rooted and cleaned ("/a/b.txt": no "." or ".."
// element, no repeated or trailing slash), and reports a name it has no file for, or one it may
// not open, with FileError, so that the provider can answer 404 or 403.
//
// Thread-safe: a registered file system serves many requests at once; one opened file is used by
// one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/macro/annotation.h"

namespace mesh::http {

// What a file tells about itself.
struct FileInfo {
  std::string name;  // its base name, whose extension names its content type
  // Its last change; the epoch when unknown (no "Last-Modified", no conditions on it).
  std::chrono::system_clock::time_point mod_time;
};

// An opened file: read and seek, like a file descriptor.
class File {
 public:
  enum class Whence { kStart, kCurrent, kEnd };

  virtual ~File() = default;
  // Up to n bytes from the offset into out, moving the offset on; 0 at the end.
  virtual cause::Result<size_t> Read(char* out, size_t n) = 0;
  // Moves the offset; gives the new offset from the start.
  virtual cause::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual cause::Result<FileInfo> Stat() = 0;
  // Releases the file; nothing else is called afterwards.
  virtual cause::Error Close() = 0;
};

class FileSystem : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "http.FileSystem";
  // The file of name (rooted and cleaned, see above).
  virtual cause::Result<std::unique_ptr<File>> Open(const std::string& name) const = 0;
};

// A failure of a file system: the operation, the name and the platform's errno value; its text is
// "op name: reason". ENOENT means no such file, EACCES or EPERM no permission.
class FileErrorValue final : public cause::ErrorValue {
 public:
  FileErrorValue(std::string op, std::string name, int errnum)
      : op_(std::move(op)), name_(std::move(name)), errnum_(errnum) {}
  std::string Text() const override;
  int Errno() const { return errnum_; }

 private:
  const std::string op_;
  const std::string name_;
  const int errnum_;
};

cause::Error FileError(std::string_view op, std::string_view name, int errnum);

// The errno value of a FileError, itself or the innermost error that err wraps; 0 for any other.
int FileErrno(const cause::Error& err);

}  // namespace mesh::http
