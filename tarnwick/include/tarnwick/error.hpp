// The raw layer's error. Every decoder and the reader return it as a value:
//   Io    "I/O error: {message}"                  an operating-system I/O failure
//   Parse "parse error: {message}"                a format problem
//   Scan  "scanId={id}: {block} block: {source}"  a failed spectrum block, wrapping its cause
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {

struct IoError {
    int code = 0;  // errno value; 0 for failures that have none (a short read)
    std::string message;

    static IoError from_errno(int code);
};

class Error {
public:
    enum class Kind { Io, Parse, Scan };

    static Error io(IoError error);
    static Error io_errno(int code) { return io(IoError::from_errno(code)); }
    static Error parse(std::string message);
    // block is a static text ("profile" or "centroid").
    static Error scan(std::uint32_t scan_id, std::string_view block, Error source);

    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error() = default;

    Kind kind() const noexcept { return kind_; }
    // Io: the I/O message; Parse: the message; Scan: empty.
    const std::string& message() const noexcept { return message_; }
    int io_code() const noexcept { return io_code_; }
    std::uint32_t scan_id() const noexcept { return scan_id_; }
    std::string_view block() const noexcept { return block_; }
    // The underlying cause: the inner error of Scan, none otherwise.
    const Error* source() const noexcept { return source_.get(); }

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    Error() = default;

    Kind kind_ = Kind::Parse;
    std::string message_;
    int io_code_ = 0;
    std::uint32_t scan_id_ = 0;
    std::string_view block_;
    std::unique_ptr<Error> source_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> parse_error(std::string message) {
    return std::unexpected(Error::parse(std::move(message)));
}

}  // namespace tarnwick
