// Where a document goes: SHA-1 digests, a byte sink that counts (and for mzML hashes) what it
// writes, and a file that appears under its final name only once it is complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mzml {

// A failed file operation: the path and the operating system's message.
struct IoFailure {
    std::filesystem::path path;
    std::string message;
};

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything given so far, as 40 lowercase hexadecimal digits. Ends the digest:
    // later updates are not counted.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The SHA-1 of a whole file, read in blocks.
std::expected<std::string, IoFailure> sha1_file(const std::filesystem::path& path);

// Writes to a file descriptor through a buffer, counting every byte (the offset of the next one).
// The first failure is kept and later writes are dropped, so callers check failure() at
// convenient points instead of after every write. Its own source file (file_sink.cpp), with
// AtomicFile: a writer that needs no checksum links no hashing.
//
// The caller's thread only copies bytes into the buffer: each full buffer is written by a thread
// of the sink's own (and, for an Output, hashed in order by another), so that neither the system's
// copy into the file nor the digest holds up the caller; the file is started on its way to the
// disk as it grows, so that the final flush to disk finds little left to write. The bytes are
// those of writing on the caller's thread.
class FileSink {
public:
    FileSink(int fd, std::filesystem::path path);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(std::string_view bytes);
    std::uint64_t offset() const noexcept { return offset_; }
    // Writes out everything given so far and waits for it; returns the first failure, if any.
    const std::optional<IoFailure>& flush();
    // The first failure seen so far (a write still in the sink's hands may fail later).
    const std::optional<IoFailure>& failure() const;

protected:
    // Every byte written also goes, buffer by buffer and in order, to `observe` on a thread of its
    // own, until stop_observing().
    FileSink(int fd, std::filesystem::path path, std::function<void(std::string_view)> observe);
    // Waits until `observe` has had every byte written so far; it has no more after that.
    void stop_observing();

private:
    struct Pipeline;  // the writing (and observing) threads (file_sink.cpp)
    void hand_over();

    std::string buffer_;
    std::uint64_t offset_ = 0;
    bool observing_ = false;
    mutable std::optional<IoFailure> failure_;  // the pipeline's, as last looked at
    std::unique_ptr<Pipeline> pipeline_;
};

// A FileSink that also hashes each byte written until digest() is called (mzML's checksum), on a
// thread of its own.
class Output : public FileSink {
public:
    Output(int fd, std::filesystem::path path);

    // The SHA-1 of every byte written so far; later bytes are written but not hashed.
    std::string digest();

private:
    Output(int fd, std::filesystem::path path, std::shared_ptr<Sha1> sha1);
    std::shared_ptr<Sha1> sha1_;  // shared with the hashing thread
};

// A new file that stays under a temporary name in the destination's folder (".NAME.XXXXXX")
// until commit() renames it; without a commit the destructor removes it. The file gets the
// permissions an ordinary new file would (0666 less the umask).
class AtomicFile {
public:
    static std::expected<AtomicFile, IoFailure> create(const std::filesystem::path& destination);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& temporary_path() const noexcept { return temporary_; }
    const std::filesystem::path& destination() const noexcept { return destination_; }

    // Flushes the data to the disk, closes the file and renames it to the destination.
    std::expected<void, IoFailure> commit();

private:
    AtomicFile(int fd, std::filesystem::path temporary, std::filesystem::path destination)
        : fd_(fd), temporary_(std::move(temporary)), destination_(std::move(destination)) {}

    int fd_;
    std::filesystem::path temporary_;
    std::filesystem::path destination_;
};

}  // namespace mzml
