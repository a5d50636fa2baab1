#include "mzml/output.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mzml {
namespace {

constexpr std::size_t kBufferSize = 1u << 20;

IoFailure failure_of(const std::filesystem::path& path, int error) {
    return IoFailure{path, std::strerror(error)};
}

// write(2) until everything is out; false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileSink::FileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kBufferSize);
}

FileSink::~FileSink() = default;

void FileSink::write(std::string_view bytes) {
    offset_ += bytes.size();
    if (failure_) return;
    if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.append(bytes);
        return;
    }
    write_through(buffer_);
    buffer_.clear();
    if (bytes.size() >= kBufferSize)
        write_through(bytes);
    else
        buffer_.append(bytes);
}

void FileSink::write_through(std::string_view bytes) {
    if (failure_ || write_all(fd_, bytes.data(), bytes.size())) return;
    failure_ = failure_of(path_, errno);
}

const std::optional<IoFailure>& FileSink::flush() {
    write_through(buffer_);
    buffer_.clear();
    return failure_;
}

std::expected<AtomicFile, IoFailure> AtomicFile::create(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.parent_path();
    std::string pattern = (folder / ("." + destination.filename().native() + ".XXXXXX")).native();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure_of(destination, errno));
    // mkstemp creates the file for its owner alone; a finished conversion should look like any
    // other new file. Reading the umask means setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return std::unexpected(failure_of(destination, error));
    }
    return AtomicFile(fd, std::filesystem::path(pattern), destination);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

std::expected<void, IoFailure> AtomicFile::commit() {
    const int fd = std::exchange(fd_, -1);
    // Without the flush to disk, a crash soon after the rename could leave an empty or partial
    // file under the final name on some file systems.
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !ok) {
        ::unlink(temporary_.c_str());
        return std::unexpected(failure_of(destination_, ok ? errno : error));
    }
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(failure_of(destination_, rename_error));
    }
    return {};
}

}  // namespace mzml
