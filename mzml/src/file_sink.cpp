#include "mzml/output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fenbrook_core/ordered_pool.hpp"
#include "io_failure.hpp"

namespace mzml {
namespace {

using io::failure_of;
using io::kBufferSize;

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

// Buffers in the pipeline's hands at most, each about kBufferSize: the caller fills the next one
// while the threads write (and observe) the others.
constexpr std::size_t kSlots = 4;
// The writing thread asks the system to start writing the file out after this many bytes, so that
// the final flush to disk (AtomicFile::commit) does not find the whole file still to write.
constexpr std::uint64_t kWriteBehind = std::uint64_t{64} << 20;

struct FileSink::Pipeline {
    using Observe = std::function<void(std::string_view)>;

    Pipeline(int fd, std::filesystem::path path, Observe observe_with)
        : fd(fd), path(std::move(path)), observe(std::move(observe_with)) {
        // Without an observer its count simply follows the submissions.
        if (observe)
            observer = fenbrook_core::start_worker_thread([this] { run(observed, [this](Slot& s) { look(s); }); });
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
        bool observe = false;
    };

    // Swaps the caller's bytes into the next slot (waiting for one that every thread is done
    // with) and gives the caller that slot's old buffer, emptied.
    void submit(std::string& bytes, bool to_observe) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return submitted - std::min(done_observing(), written) < kSlots; });
        Slot& slot = slots[submitted % kSlots];
        slot.bytes.swap(bytes);
        slot.observe = to_observe;
        ++submitted;
        lock.unlock();
        changed.notify_all();
        bytes.clear();
    }

    // Waits until the writing thread (or the observer) has had every submitted buffer.
    void wait_written() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written == submitted; });
    }
    void wait_observed() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done_observing() == submitted; });
    }

    std::optional<IoFailure> first_failure() {
        std::lock_guard lock(mutex);
        return failure;
    }

    std::uint64_t done_observing() const noexcept { return observe ? observed : submitted; }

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

    void look(Slot& slot) {
        if (slot.observe) observe(slot.bytes);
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
        if (observer.joinable()) observer.join();
        if (writer.joinable()) writer.join();
    }

    const int fd;
    const std::filesystem::path path;
    const Observe observe;  // the observing thread's, until it has caught up with stop_observing()

    std::mutex mutex;
    std::condition_variable changed;  // any count moved, or stopping
    std::array<Slot, kSlots> slots;   // buffer k lives in slot k % kSlots
    std::uint64_t submitted = 0;      // buffers handed over
    std::uint64_t observed = 0;       // ... observed (or passed over, once observing ended)
    std::uint64_t written = 0;        // ... written (or dropped after a failure)
    std::optional<IoFailure> failure;
    bool stopping = false;

    // The writing thread's own.
    std::uint64_t file_offset = 0;
    std::uint64_t unsynced = 0;

    std::thread observer;
    std::thread writer;
};

FileSink::FileSink(int fd, std::filesystem::path path) : FileSink(fd, std::move(path), {}) {}

FileSink::FileSink(int fd, std::filesystem::path path, std::function<void(std::string_view)> observe)
    : observing_(static_cast<bool>(observe)),
      pipeline_(std::make_unique<Pipeline>(fd, std::move(path), std::move(observe))) {
    buffer_.reserve(kBufferSize);
}

FileSink::~FileSink() = default;

void FileSink::write(std::string_view bytes) {
    offset_ += bytes.size();
    buffer_.append(bytes);
    if (buffer_.size() >= kBufferSize) hand_over();
}

void FileSink::hand_over() {
    pipeline_->submit(buffer_, observing_);
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
}

void FileSink::stop_observing() {
    hand_over();
    pipeline_->wait_observed();
    observing_ = false;
}

const std::optional<IoFailure>& FileSink::flush() {
    hand_over();
    pipeline_->wait_written();
    return failure();
}

const std::optional<IoFailure>& FileSink::failure() const {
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
