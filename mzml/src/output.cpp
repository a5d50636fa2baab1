#include "mzml/output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "fenbrook_core/ordered_pool.hpp"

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

// Buffers in the pipeline's hands at most, each about kBufferSize: the caller fills the next one
// while the threads hash and write the others.
constexpr std::size_t kSlots = 4;
// The writing thread asks the system to start writing the file out after this many bytes, so that
// the final flush to disk (AtomicFile::commit) does not find the whole file still to write.
constexpr std::uint64_t kWriteBehind = std::uint64_t{64} << 20;

struct Output::Pipeline {
    Pipeline(int fd, std::filesystem::path path) : fd(fd), path(std::move(path)) {
        hasher = fenbrook_core::start_worker_thread([this] { run(hashed, [this](Slot& s) { hash(s); }); });
        try {
            writer = fenbrook_core::start_worker_thread([this] { run(written, [this](Slot& s) { write(s); }); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Pipeline() { stop(); }

    struct Slot {
        std::string bytes;
        bool hash = false;
    };

    // Swaps the caller's bytes into the next slot (waiting for one that both threads are done
    // with) and gives the caller that slot's old buffer, emptied.
    void submit(std::string& bytes, bool to_hash) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return submitted - std::min(hashed, written) < kSlots; });
        Slot& slot = slots[submitted % kSlots];
        slot.bytes.swap(bytes);
        slot.hash = to_hash;
        ++submitted;
        lock.unlock();
        changed.notify_all();
        bytes.clear();
    }

    void wait_for(const std::uint64_t& done) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == submitted; });
    }

    std::optional<IoFailure> first_failure() {
        std::lock_guard lock(mutex);
        return failure;
    }

    // One thread's loop: the slots in order, each outside the lock.
    template <class Step>
    void run(std::uint64_t& done, Step step) {
        for (;;) {
            Slot* slot;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || done < submitted; });
                if (done == submitted) return;  // stopping, and nothing left
                slot = &slots[done % kSlots];
            }
            step(*slot);
            {
                std::lock_guard lock(mutex);
                ++done;
            }
            changed.notify_all();
        }
    }

    void hash(Slot& slot) {
        if (slot.hash) sha1.update(slot.bytes);
    }

    void write(Slot& slot) {
        {
            std::lock_guard lock(mutex);
            if (failure) return;
        }
        if (!write_all(fd, slot.bytes.data(), slot.bytes.size())) {
            const IoFailure failed = failure_of(path, errno);
            std::lock_guard lock(mutex);
            failure = failed;
            return;
        }
        unsynced += slot.bytes.size();
        if (unsynced >= kWriteBehind) {
            // Only a request to start: an output that is no regular file refuses it, harmlessly.
            ::sync_file_range(fd, static_cast<off_t>(file_offset), static_cast<off_t>(unsynced),
                              SYNC_FILE_RANGE_WRITE);
            file_offset += unsynced;
            unsynced = 0;
        }
    }

    // Lets the threads finish what was submitted, then ends them.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (hasher.joinable()) hasher.join();
        if (writer.joinable()) writer.join();
    }

    const int fd;
    const std::filesystem::path path;
    Sha1 sha1;  // the hashing thread's until it has caught up with digest()'s buffer

    std::mutex mutex;
    std::condition_variable changed;  // any count moved, or stopping
    std::array<Slot, kSlots> slots;   // buffer k lives in slot k % kSlots
    std::uint64_t submitted = 0;      // buffers handed over
    std::uint64_t hashed = 0;         // ... hashed (or passed over, once hashing ended)
    std::uint64_t written = 0;        // ... written (or dropped after a failure)
    std::optional<IoFailure> failure;
    bool stopping = false;

    // The writing thread's own.
    std::uint64_t file_offset = 0;
    std::uint64_t unsynced = 0;

    std::thread hasher;
    std::thread writer;
};

Output::Output(int fd, std::filesystem::path path) : pipeline_(std::make_unique<Pipeline>(fd, std::move(path))) {
    buffer_.reserve(kBufferSize);
}

Output::~Output() = default;

void Output::write(std::string_view bytes) {
    offset_ += bytes.size();
    buffer_.append(bytes);
    if (buffer_.size() >= kBufferSize) hand_over();
}

void Output::hand_over() {
    pipeline_->submit(buffer_, hashing_);
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
}

std::string Output::digest() {
    hand_over();
    pipeline_->wait_for(pipeline_->hashed);
    hashing_ = false;
    return pipeline_->sha1.hex_digest();
}

const std::optional<IoFailure>& Output::flush() {
    hand_over();
    pipeline_->wait_for(pipeline_->written);
    return failure();
}

const std::optional<IoFailure>& Output::failure() const {
    if (!failure_) failure_ = pipeline_->first_failure();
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
