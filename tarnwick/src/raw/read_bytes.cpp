#include "tarnwick/raw/read_bytes.hpp"

#include "tarnwick/raw/block_file.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace tarnwick::raw {
namespace {

// Owns one file descriptor, so every return path closes the file.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Result<int> open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::io_errno(errno));
    return fd;
}

// Fills buf completely from `offset`; EINTR is retried, end of file is "failed to fill whole buffer".
Result<void> pread_exact(int fd, std::uint8_t* buf, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buf + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::io_errno(errno));
        }
        if (n == 0) return std::unexpected(Error::io(IoError{0, "failed to fill whole buffer"}));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// What is left of the file from `offset`, when it is less than the `count` requested.
std::optional<std::uint64_t> short_of(std::uint64_t size, std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t remaining = offset <= size ? size - offset : 0;
    if (count > remaining) return remaining;
    return std::nullopt;
}

std::unexpected<Error> past_end(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t count,
                                std::uint64_t remaining) {
    return parse_error(cat("read_bytes: requested ", count, " bytes at offset ", offset, " but ", path.native(),
                           " has only ", remaining, " bytes remaining"));
}

// The checks and the read of a request on an open file: refused past the end of the file as it is
// now, then filled by positioned reads.
Result<std::vector<std::uint8_t>> read_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                          std::uint64_t count) {
    auto size = file_size(fd);
    if (!size) return std::unexpected(std::move(size.error()));
    if (auto remaining = short_of(*size, offset, count)) return past_end(path, offset, count, *remaining);
    std::vector<std::uint8_t> out;
    if (count == 0) return out;
    out.resize(count);
    if (auto r = pread_exact(fd, out.data(), out.size(), offset); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t count) {
    auto fd_or = open_read(path);
    if (!fd_or) return std::unexpected(std::move(fd_or.error()));
    Fd fd(*fd_or);
    return read_at(fd.get(), path, offset, count);
}

BlockFile::BlockFile(std::filesystem::path path) : path_(std::move(path)) {
    auto fd = open_read(path_);
    if (fd)
        fd_ = *fd;
    else
        open_errno_ = fd.error().io_code();
}

BlockFile::~BlockFile() { close(); }

void BlockFile::close() {
    std::unique_lock lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_errno_ = EBADF;
}

Result<std::vector<std::uint8_t>> BlockFile::read(std::uint64_t offset, std::uint64_t count) const {
    std::vector<std::uint8_t> out;
    if (auto r = read_into(offset, count, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<void> BlockFile::read_into(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>& out) const {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        // Out of descriptors when it was opened (many runs open at once), or not there yet (an
        // acquisition that has not written it): each read opens it anew.
        if (open_errno_ == EMFILE || open_errno_ == ENFILE || open_errno_ == ENOENT) {
            auto bytes = read_bytes(path_, offset, count);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            out = std::move(*bytes);
            return {};
        }
        return std::unexpected(Error::io_errno(open_errno_));
    }
    // The size last seen spares a system call per block; a request beyond it looks again (the
    // file may have grown), so a request past the end is refused before anything is allocated.
    const auto look_again = [&]() -> Result<std::uint64_t> {
        auto size = file_size(fd_);
        if (size) known_size_.store(*size, std::memory_order_relaxed);
        return size;
    };
    if (short_of(known_size_.load(std::memory_order_relaxed), offset, count)) {
        auto size = look_again();
        if (!size) return std::unexpected(std::move(size.error()));
        if (auto remaining = short_of(*size, offset, count)) return past_end(path_, offset, count, *remaining);
    }
    out.resize(count);
    if (count == 0) return {};
    if (auto r = pread_exact(fd_, out.data(), out.size(), offset); !r) {
        // The end came early: the file shrank since its size was seen, which is a request past
        // its end as it is now.
        if (r.error().kind() == Error::Kind::Io && r.error().io_code() == 0)
            if (auto size = look_again())
                if (auto remaining = short_of(*size, offset, count)) return past_end(path_, offset, count, *remaining);
        return std::unexpected(std::move(r.error()));
    }
    return {};
}

Result<std::uint64_t> BlockFile::size() const {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return std::unexpected(Error::io_errno(open_errno_));
    auto size = file_size(fd_);
    if (size) known_size_.store(*size, std::memory_order_relaxed);
    return size;
}

bool path_exists(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    auto fd_or = open_read(path);
    if (!fd_or) return std::unexpected(std::move(fd_or.error()));
    Fd fd(*fd_or);
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65536];
    auto size = file_size(fd.get());
    if (size && *size > 0) out.reserve(*size);
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::io_errno(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (!utf8::is_valid(text))
        return std::unexpected(Error::io(IoError{EILSEQ, "stream did not contain valid UTF-8"}));
    return text;
}

}  // namespace tarnwick::raw
