#include "mzml/output.hpp"
#include "io_failure.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace mzml {
namespace {

using io::failure_of;
using io::kBufferSize;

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

Output::Output(int fd, std::filesystem::path path) : Output(fd, std::move(path), std::make_shared<Sha1>()) {}

Output::Output(int fd, std::filesystem::path path, std::shared_ptr<Sha1> sha1)
    : FileSink(fd, std::move(path), [sha1](std::string_view bytes) { sha1->update(bytes); }), sha1_(std::move(sha1)) {}

std::string Output::digest() {
    stop_observing();
    return sha1_->hex_digest();
}

}  // namespace mzml
