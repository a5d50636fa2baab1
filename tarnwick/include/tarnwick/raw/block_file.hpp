// A spectrum data file (MSProfile.bin, MSPeak.bin) held open for positioned reads by a pass or a
// lazy run, so that a block costs two system calls (size, read) instead of five.
//
// Reads give exactly what read_bytes gives for the same request, messages included: a request
// past the end of the file as it is now (it may have shrunk since it was opened) is refused, and
// a file that could not be opened fails every read with that error, unless the process was out of
// file descriptors then or the file was not there yet (a folder being acquired): its reads then
// open the file each time, as read_bytes does. Reads may run on many threads
// at once. close() waits for the reads in progress and makes every later read fail with the
// system's "Bad file descriptor", so that a descriptor number is never read after it was freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw {

class BlockFile {
public:
    // Opens the file now; a failure is kept and given by every read.
    explicit BlockFile(std::filesystem::path path);
    ~BlockFile();
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) const;
    // The same into `out` (resized to `count`), so that a caller may keep one buffer for many
    // blocks.
    Result<void> read_into(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>& out) const;
    // The file's size as it is now; the open's error when it could not be opened.
    Result<std::uint64_t> size() const;
    void close();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    mutable std::shared_mutex mutex_;  // reads share it; close() takes it alone
    int fd_ = -1;
    int open_errno_ = 0;  // why the file could not be opened; EBADF once closed
    mutable std::atomic<std::uint64_t> known_size_{0};  // the file's size when last looked at
};

}  // namespace tarnwick::raw
