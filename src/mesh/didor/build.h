// The build values that the built-in version service reports.
//
// Thread-safe: constants.
#pragma once

#include <string_view>

namespace mesh::didor {

// The version of the mesh client.
inline constexpr std::string_view Version = "1.6.0.0";

// The source revision of the build: eight lower-case hexadecimal digits, "00000000" when the build
// did not know it.
std::string_view CommitID();

// The operating system and the processor architecture that the build targets, in the lower-case
// form the mesh reports ("linux", "darwin"; "amd64", "arm64").
std::string_view OS();
std::string_view Arch();

}  // namespace mesh::didor
