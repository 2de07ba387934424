// Files and paths: opening, reading and writing whole files, what stat tells of a file, removal,
// temporary files, directory listing and creation, advisory locks, lexical paths.
//
// Every failure of a file call becomes an error through SysError (fd.h), so that each text reads
// "<operation> <path>: <reason>". The paths are lexical: nothing here looks at the file system to
// clean or join them.
//
// Thread-safe: pure functions and single system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/sys/fd.h"

namespace mesh::sys {

// Open with a failure as "open <path>: <reason>".
cause::Result<int> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// The first limit bytes of the file at path (all of it when shorter); failures as "open" or "read".
cause::Result<std::string> ReadFile(const std::string& path, size_t limit);

// Replaces the content of the file at path (made with mode, before the file-creation mask, when
// missing) with bytes; failures as "open", "write" or "close".
cause::Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode);

// Close of fd, the file at path, with a failure as "close <path>: <reason>".
cause::Error CloseFile(int fd, std::string_view path);

// Writes all of bytes to fd (WriteAll: retried on interruption, a write that moves nothing is EIO).
// name is the file's name for the error text.
cause::Error WriteFully(int fd, std::string_view bytes, std::string_view name);
// The same for parts written one after the other, in as few system calls (writev) as it can;
// written gets the bytes written (all of them on success).
cause::Error WriteFully(int fd, std::span<const std::string_view> parts, std::string_view name,
                        size_t* written);

// Creates dir and every missing parent with mode (before the file-creation mask).
cause::Error MakeDirs(const std::string& dir, unsigned mode);

// What stat(2) tells of a file.
struct FileInfo {
  uint64_t size = 0;
  unsigned mode = 0;  // the permission bits (07777)
  bool directory = false;
  uint64_t device = 0;  // with inode, the file's identity
  uint64_t inode = 0;
};

// stat(2) of path, through a final symbolic link.
Sys<FileInfo> Stat(const std::string& path);
// lstat(2) of path: a final symbolic link itself.
Sys<FileInfo> LinkStat(const std::string& path);
// fstat(2) of the open descriptor fd.
Sys<FileInfo> StatFd(int fd);

// unlink(2) of path: 0 or the errno value.
int Remove(const std::string& path);

// Makes a new file from the template *name, whose last six characters are "XXXXXX" (replaced so
// that the name is new), with mode 0600, open for reading and writing and close-on-exec
// (mkostemp(3)); *name becomes its path.
Sys<int> MakeTempFile(std::string* name);

// Moves the offset of fd back to the start of the file; the value is the file's size (the offset of
// its end).
Sys<uint64_t> Rewind(int fd);

// The names in the directory dir, without "." and "..", in the order the system lists them.
Sys<std::vector<std::string>> DirNames(const std::string& dir);

// flock(2) of fd with operation (LOCK_SH, LOCK_EX or LOCK_UN, LOCK_NB added for a try), retried on
// interruption: 0 or the errno value (EWOULDBLOCK: another holds the lock).
int LockFile(int fd, int operation);

// The lexically cleaned path: one slash between elements, no "." elements, ".." resolved where it
// can be (dropped at the root), "." for an empty result.
std::string CleanPath(std::string_view path);

// The non-empty elements joined by "/" and cleaned; empty when every element is.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything before the last slash, cleaned ("." without a slash): the parent directory.
std::string DirPath(std::string_view path);

}  // namespace mesh::sys
