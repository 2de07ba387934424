// Files and paths of the logger: platform failures as errors, directory creation, lexical paths.
//
// Every platform failure of this folder becomes an error through SysError, so that each text
// reads "<operation> <path>: <reason>".
//
// Thread-safe: pure functions and single system calls.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::log {

// "op path: reason" for the errno value err.
cause::Error SysError(std::string_view op, std::string_view path, int err);

// The lexically cleaned path: one slash between elements, no "." elements, ".." resolved where it
// can be, "." for an empty result.
std::string CleanPath(std::string_view path);

// The non-empty elements joined by "/" and cleaned; empty when every element is.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything before the last slash, cleaned ("." without a slash): the parent directory.
std::string DirPath(std::string_view path);

// Creates dir and every missing parent with mode (before the file-creation mask).
cause::Error MakeDirs(const std::string& dir, unsigned mode);

// Writes all of bytes to fd (WriteAll: retried on interruption, a write that moves nothing is EIO).
// name is the file's name for the error text.
cause::Error WriteFully(int fd, std::string_view bytes, std::string_view name);
// The same for parts written one after the other, in as few system calls (writev) as it can;
// written gets the bytes written (all of them on success).
cause::Error WriteFully(int fd, std::span<const std::string_view> parts, std::string_view name,
                        size_t* written);

}  // namespace mesh::log
