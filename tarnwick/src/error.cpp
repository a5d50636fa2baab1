#include "tarnwick/error.hpp"

#include <cstring>

#include "tarnwick/text.hpp"

namespace tarnwick {

IoError IoError::from_errno(int code) {
    return IoError{code, std::generic_category().message(code)};
}

Error Error::io(IoError error) {
    Error e;
    e.kind_ = Kind::Io;
    e.io_code_ = error.code;
    e.message_ = std::move(error.message);
    return e;
}

Error Error::parse(std::string message) {
    Error e;
    e.kind_ = Kind::Parse;
    e.message_ = std::move(message);
    return e;
}

Error Error::scan(std::uint32_t scan_id, std::string_view block, Error source) {
    Error e;
    e.kind_ = Kind::Scan;
    e.scan_id_ = scan_id;
    e.block_ = block;
    e.source_ = std::make_unique<Error>(std::move(source));
    return e;
}

Error::Error(const Error& other)
    : kind_(other.kind_),
      message_(other.message_),
      io_code_(other.io_code_),
      scan_id_(other.scan_id_),
      block_(other.block_),
      source_(other.source_ ? std::make_unique<Error>(*other.source_) : nullptr) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + message_;
        case Kind::Parse: return "parse error: " + message_;
        case Kind::Scan:
            return cat("scanId=", scan_id_, ": ", block_, " block: ", source_->display());
    }
    return {};
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Io: return cat("Io(", tarnwick::quoted(message_), ")");
        case Kind::Parse: return cat("Parse(", tarnwick::quoted(message_), ")");
        case Kind::Scan:
            return cat("Scan { scan_id: ", scan_id_, ", block: ", tarnwick::quoted(block_),
                       ", source: ", source_->debug(), " }");
    }
    return {};
}

bool operator==(const Error& a, const Error& b) {
    if (a.kind_ != b.kind_ || a.message_ != b.message_ || a.io_code_ != b.io_code_ ||
        a.scan_id_ != b.scan_id_ || a.block_ != b.block_)
        return false;
    if (!a.source_ || !b.source_) return !a.source_ && !b.source_;
    return *a.source_ == *b.source_;
}

}  // namespace tarnwick
