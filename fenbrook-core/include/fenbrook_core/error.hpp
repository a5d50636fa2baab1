// The record library's error: four kinds, each displayed as a fixed prefix and its payload.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace fenbrook_core {

// An operating-system I/O failure: the errno value (0 when there is none) and its message.
struct IoError {
    int code = 0;
    std::string message;
};

// Any reader's own error, carried whole inside a Vendor error. Payloads are immutable and
// shared, so an Error can be copied and handed between threads.
class VendorPayload {
public:
    virtual ~VendorPayload() = default;
    virtual std::string display() const = 0;
};

class Error {
public:
    enum class Kind { Io, Vendor, Unsupported, Conformance };

    static Error io(IoError error);
    static Error vendor(std::shared_ptr<const VendorPayload> payload);
    static Error unsupported(std::string message);
    static Error conformance(std::string message);

    Kind kind() const noexcept { return kind_; }
    const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
    const VendorPayload* vendor_payload() const noexcept;

    // "I/O error: …", "vendor parser error: …", "unsupported or unrecognized format: …",
    // "conformance violation: …".
    std::string display() const;

private:
    Error(Kind kind, std::variant<IoError, std::shared_ptr<const VendorPayload>, std::string> p)
        : kind_(kind), payload_(std::move(p)) {}

    Kind kind_;
    std::variant<IoError, std::shared_ptr<const VendorPayload>, std::string> payload_;
};

}  // namespace fenbrook_core
