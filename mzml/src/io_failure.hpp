// What the output files share: the size of their write buffers, and a system error as the
// IoFailure their callers report.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "mzml/output.hpp"

namespace mzml::io {

inline constexpr std::size_t kBufferSize = 1u << 20;

inline IoFailure failure_of(const std::filesystem::path& path, int error) {
    return IoFailure{path, std::strerror(error)};
}

}  // namespace mzml::io
