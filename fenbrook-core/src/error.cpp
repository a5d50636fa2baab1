#include "fenbrook_core/error.hpp"

namespace fenbrook_core {

Error Error::io(IoError error) { return Error(Kind::Io, std::move(error)); }

Error Error::vendor(std::shared_ptr<const VendorPayload> payload) {
    return Error(Kind::Vendor, std::move(payload));
}

Error Error::unsupported(std::string message) { return Error(Kind::Unsupported, std::move(message)); }

Error Error::conformance(std::string message) { return Error(Kind::Conformance, std::move(message)); }

const VendorPayload* Error::vendor_payload() const noexcept {
    auto* payload = std::get_if<std::shared_ptr<const VendorPayload>>(&payload_);
    return payload ? payload->get() : nullptr;
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + std::get<IoError>(payload_).message;
        case Kind::Vendor: {
            const VendorPayload* payload = vendor_payload();
            return "vendor parser error: " + (payload ? payload->display() : std::string());
        }
        case Kind::Unsupported:
            return "unsupported or unrecognized format: " + std::get<std::string>(payload_);
        case Kind::Conformance: return "conformance violation: " + std::get<std::string>(payload_);
    }
    return {};
}

}  // namespace fenbrook_core
