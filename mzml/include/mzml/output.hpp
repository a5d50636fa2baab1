// Where a document goes: SHA-1 digests, a byte sink that counts (and for mzML hashes) what it
// writes, and a file that appears under its final name only once it is complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
class FileSink {
public:
    FileSink(int fd, std::filesystem::path path);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(std::string_view bytes);
    std::uint64_t offset() const noexcept { return offset_; }
    // Writes out the buffer; returns the first failure, if any.
    const std::optional<IoFailure>& flush();
    const std::optional<IoFailure>& failure() const noexcept { return failure_; }

private:
    void write_through(std::string_view bytes);

    int fd_;
    std::filesystem::path path_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
    std::optional<IoFailure> failure_;
};

// A FileSink that also hashes each byte written until digest() is called (mzML's checksum).
class Output : public FileSink {
public:
    Output(int fd, std::filesystem::path path);

    void write(std::string_view bytes);
    // The SHA-1 of every byte written so far; later bytes are written but not hashed.
    std::string digest();

private:
    Sha1 sha1_;
    bool hashing_ = true;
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
