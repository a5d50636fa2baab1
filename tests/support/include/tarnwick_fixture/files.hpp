// Test-fixture writer: byte buffers and whole files of an acquisition folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_fixture {

using Bytes = std::vector<std::uint8_t>;

// Appends little-endian values.
class ByteWriter {
public:
    template <class T>
    ByteWriter& put(T value) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
        return *this;
    }
    ByteWriter& put_bytes(std::span<const std::uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    Bytes take() { return std::move(bytes_); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Overwrites sizeof(T) bytes at offset (the buffer must be large enough).
template <class T>
void poke(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, std::string_view text);

// A fresh empty directory below the system's temporary directory, removed on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tarnwick-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick_fixture
