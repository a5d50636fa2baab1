// Choosing a mass calibration for every scan: its own MSMassCal.bin record when usable,
// otherwise the DefaultMassCal.xml entry its calibration ID names, otherwise none.
#include <cmath>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/msmasscal.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick {
namespace {

using log::Level;
using raw::defaultmasscal::DefaultCalibration;

// Relative agreement to 1e-12; NaN never matches.
bool values_match(double d, double r) {
    const double diff = std::fabs(d - r);
    if (std::isnan(diff)) return false;
    const double ad = std::fabs(d);
    const double ar = std::fabs(r);
    const double m = (std::isnan(ad) || std::isnan(ar)) ? ad : std::fmax(ad, ar);
    return diff <= 1e-12 * m;
}

bool entry_matches(const DefaultCalibration& entry, std::span<const double> coefficients) {
    for (std::size_t j = 0; j < entry.polynomial_values.size(); ++j)
        if (!values_match(entry.polynomial_values[j], coefficients[2 + j])) return false;
    return true;
}

std::string id_text(std::optional<std::int32_t> id) {
    return id ? cat("Some(", *id, ")") : std::string("None");
}

std::vector<DefaultCalibration> load_defaults(const std::filesystem::path& acq_dir,
                                              std::string_view source_file_name) {
    const auto path = acq_dir / "DefaultMassCal.xml";
    if (!raw::path_exists(path)) {
        TARNWICK_LOG(Level::Warn, log::kReaderTarget, cat(source_file_name, ": DefaultMassCal.xml not found"));
        return {};
    }
    auto text = raw::read_text_file(path);
    auto parsed = text ? raw::defaultmasscal::parse_str(*text)
                       : Result<std::vector<DefaultCalibration>>(std::unexpect, std::move(text.error()));
    if (!parsed) {
        TARNWICK_LOG(Level::Warn, log::kReaderTarget, cat(source_file_name, ": ", parsed.error().display()));
        return {};
    }
    return std::move(*parsed);
}

std::optional<std::vector<raw::msmasscal::MassCalRecord>> load_mass_cal_records(
    const std::filesystem::path& acq_dir, const raw::MSScan& msscan, std::string_view source_file_name,
    bool have_defaults) {
    const auto path = acq_dir / "MSMassCal.bin";
    if (!raw::path_exists(path)) {
        if (have_defaults)
            TARNWICK_LOG(Level::Info, log::kReaderTarget,
                         cat(source_file_name, ": MSMassCal.bin not found; using DefaultMassCal.xml"));
        return std::nullopt;
    }
    auto bytes = raw::read_file(path);
    auto records = bytes ? raw::msmasscal::parse_bytes(*bytes)
                         : Result<std::vector<raw::msmasscal::MassCalRecord>>(std::unexpect,
                                                                               std::move(bytes.error()));
    if (!records) {
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": MSMassCal.bin: ", records.error().display(),
                         "; using DefaultMassCal.xml"));
        return std::nullopt;
    }
    if (records->size() != msscan.records.size()) {
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": MSMassCal.bin has ", records->size(),
                         " records but MSScan.bin has ", msscan.records.size(),
                         " scans; using DefaultMassCal.xml"));
        return std::nullopt;
    }
    return std::move(*records);
}

}  // namespace

Result<std::uint32_t> polynomial_flags(std::span<const double> coefficients,
                                       std::optional<std::int32_t> calibration_id,
                                       std::span<const DefaultCalibration> defaults) {
    auto no_match = [] {
        return parse_error(
            "MSMassCal.bin Polynomial values match no DefaultMassCal.xml entry, so their "
            "ValueUseFlags are unknown");
    };
    if (coefficients.size() != 10) return no_match();
    bool all_zero = true;
    for (std::size_t i = 4; i < 10; ++i) all_zero = all_zero && coefficients[i] == 0.0;
    if (all_zero) return 0u;
    if (calibration_id) {
        for (const auto& entry : defaults)
            if (entry.id == *calibration_id && entry_matches(entry, coefficients))
                return entry.value_use_flags;
    }
    for (const auto& entry : defaults)
        if (entry_matches(entry, coefficients)) return entry.value_use_flags;
    return no_match();
}

void log_scan_problem(std::size_t& counter, std::string_view source_file_name, std::size_t scan_index,
                      std::string_view problem) {
    const Level level = counter == 0 ? Level::Warn : Level::Debug;
    TARNWICK_LOG(level, log::kReaderTarget, cat(source_file_name, ": scan index ", scan_index, ": ", problem));
    ++counter;
}

std::vector<std::optional<raw::TofCalibration>> load_calibrations(const std::filesystem::path& acq_dir,
                                                                  const raw::MSScan& msscan,
                                                                  std::string_view source_file_name) {
    if (!raw::is_qtof_stride(msscan.stride)) return {};

    const std::vector<DefaultCalibration> defaults = load_defaults(acq_dir, source_file_name);
    const auto records = load_mass_cal_records(acq_dir, msscan, source_file_name, !defaults.empty());

    std::size_t fell_back = 0;
    std::size_t uncalibrated = 0;
    std::vector<std::optional<raw::TofCalibration>> result;
    result.reserve(msscan.records.size());
    for (std::size_t i = 0; i < msscan.records.size(); ++i) {
        const std::optional<std::int32_t> id = msscan.records[i].calibration_id;
        if (records) {
            const auto& coefficients = (*records)[i].coefficients;
            auto mask = polynomial_flags(coefficients, id, defaults);
            auto calibration = mask ? raw::TofCalibration::from_coefficients(
                                          coefficients, *mask, raw::CalibrationSource::MassCalRecord)
                                    : Result<raw::TofCalibration>(std::unexpect, std::move(mask.error()));
            if (calibration) {
                result.emplace_back(std::move(*calibration));
                continue;
            }
            log_scan_problem(fell_back, source_file_name, i,
                             cat(calibration.error().display(), "; using DefaultMassCal.xml"));
        }
        const DefaultCalibration* entry = nullptr;
        if (id) {
            for (const auto& candidate : defaults) {
                if (candidate.id == *id) {
                    entry = &candidate;
                    break;
                }
            }
        }
        Result<raw::TofCalibration> calibration =
            entry ? entry->to_tof()
                  : parse_error(cat("no DefaultMassCal.xml entry for CalibrationID ", id_text(id)));
        if (calibration) {
            result.emplace_back(std::move(*calibration));
        } else {
            log_scan_problem(uncalibrated, source_file_name, i,
                             cat("no calibration: ", calibration.error().display()));
            result.emplace_back(std::nullopt);
        }
    }
    if (fell_back != 0)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": ", fell_back, " scans fell back to DefaultMassCal.xml"));
    if (uncalibrated != 0)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": ", uncalibrated, " scans have no usable mass calibration"));
    return result;
}

}  // namespace tarnwick
