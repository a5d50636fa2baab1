#include "fenbrook_core/enums.hpp"

namespace fenbrook_core {

std::string_view to_text(Analyzer value) noexcept {
    switch (value) {
        case Analyzer::Itms: return "itms";
        case Analyzer::Tqms: return "tqms";
        case Analyzer::Sqms: return "sqms";
        case Analyzer::Tofms: return "tofms";
        case Analyzer::Ftms: return "ftms";
        case Analyzer::Sector: return "sector";
    }
    return "";
}

std::string_view to_text(Polarity value) noexcept {
    return value == Polarity::Negative ? "negative" : "positive";
}

std::string_view to_text(ScanMode value) noexcept {
    return value == ScanMode::Centroid ? "centroid" : "profile";
}

std::string_view to_text(Centroiding value) noexcept {
    switch (value) {
        case Centroiding::Vendor: return "vendor";
        case Centroiding::Picked: return "picked";
        case Centroiding::Auto: return "auto";
    }
    return "";
}

std::string_view to_text(Activation value) noexcept {
    switch (value) {
        case Activation::Hcd: return "hcd";
        case Activation::Mpid: return "mpid";
        case Activation::Etd: return "etd";
        case Activation::Cid: return "cid";
        case Activation::Ecd: return "ecd";
        case Activation::Irmpd: return "irmpd";
        case Activation::Pd: return "pd";
        case Activation::Pqd: return "pqd";
        case Activation::Uvpd: return "uvpd";
        case Activation::Sid: return "sid";
        case Activation::Ethcd: return "ethcd";
    }
    return "";
}

std::string_view to_text(MobilityArrayKind value) noexcept {
    return value == MobilityArrayKind::InverseReducedK0 ? "inverse_reduced_k0" : "drift_time_ms";
}

}  // namespace fenbrook_core
