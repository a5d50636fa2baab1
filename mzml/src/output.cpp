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

#include <openssl/evp.h>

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

struct Sha1::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1)
        throw std::bad_alloc();
}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-1 update failed");
}

std::string Sha1::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::expected<std::string, IoFailure> sha1_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure_of(path, errno));
    Sha1 sha1;
    std::string block(kBufferSize, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(failure_of(path, error));
        }
        if (n == 0) break;
        sha1.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return sha1.hex_digest();
}

Output::Output(int fd, std::filesystem::path path, bool hash) : fd_(fd), path_(std::move(path)), hashing_(hash) {
    buffer_.reserve(kBufferSize);
}

Output::~Output() = default;

void Output::write(std::string_view bytes) {
    if (hashing_) sha1_.update(bytes);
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

void Output::write_through(std::string_view bytes) {
    if (failure_ || write_all(fd_, bytes.data(), bytes.size())) return;
    failure_ = failure_of(path_, errno);
}

std::string Output::digest() {
    hashing_ = false;
    return sha1_.hex_digest();
}

const std::optional<IoFailure>& Output::flush() {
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
