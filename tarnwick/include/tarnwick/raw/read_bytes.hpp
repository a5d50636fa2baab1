// Positioned block reads from the spectrum data files. The file is opened for each call and
// closed on every path; requests that run past the end of the file are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw {

// Exactly `count` bytes from `offset`, or Io / Parse
// "read_bytes: requested {count} bytes at offset {offset} but {path} has only {remaining} bytes remaining".
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t count);

// Whether the file system's metadata of the path can be queried (symbolic links followed). A
// path with a NUL byte never exists: the system call would cut it short and name another file.
bool path_exists(const std::filesystem::path& path) noexcept;

// Reads a whole file as bytes (Io on failure).
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// Reads a whole file as UTF-8 text; invalid UTF-8 is an Io error "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tarnwick::raw
