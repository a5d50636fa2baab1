// Choosing a mass calibration for every scan: its own MSMassCal.bin record when usable,
// otherwise the DefaultMassCal.xml entry its calibration ID names, otherwise none.
#include <cmath>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/msmasscal.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/growth/growth.hpp"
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

void warn_unusable_mass_cal(std::string_view source_file_name, const Error& error) {
    TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                 cat(source_file_name, ": MSMassCal.bin: ", error.display(), "; using DefaultMassCal.xml"));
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

// MSMassCal.bin's bytes; nothing when it is missing (noted when defaults serve instead) or
// unreadable (a warning).
std::optional<std::vector<std::uint8_t>> read_mass_cal_file(const std::filesystem::path& path,
                                                            std::string_view source_file_name, bool have_defaults) {
    if (!raw::path_exists(path)) {
        if (have_defaults)
            TARNWICK_LOG(Level::Info, log::kReaderTarget,
                         cat(source_file_name, ": MSMassCal.bin not found; using DefaultMassCal.xml"));
        return std::nullopt;
    }
    auto bytes = raw::read_file(path);
    if (!bytes) {
        warn_unusable_mass_cal(source_file_name, bytes.error());
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The records paired with the scans by position: the whole file, one record per scan.
std::optional<std::vector<raw::msmasscal::MassCalRecord>> records_by_position(
    std::span<const std::uint8_t> bytes, const raw::MSScan& msscan, std::string_view source_file_name) {
    auto records = raw::msmasscal::parse_bytes(bytes);
    if (!records) {
        warn_unusable_mass_cal(source_file_name, records.error());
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

// Each scan's own record: the one its MassCalOffset points at, or the pairing by position.
class OwnRecords {
public:
    OwnRecords(const std::filesystem::path& acq_dir, const raw::MSScan& msscan, std::string_view source_file_name,
               bool have_defaults)
        : msscan_(msscan) {
        auto bytes = read_mass_cal_file(acq_dir / "MSMassCal.bin", source_file_name, have_defaults);
        if (!bytes) return;
        // Scan records described by MSScan.xsd may point at their own calibration record.
        const bool by_offset = !msscan.records.empty() && msscan.records.front().mass_cal_offset.has_value();
        if (!by_offset) {
            by_position_ = records_by_position(*bytes, msscan, source_file_name);
        } else if (auto header = raw::msmasscal::check_header(*bytes); !header) {
            warn_unusable_mass_cal(source_file_name, header.error());
        } else {
            bytes_ = std::move(*bytes);
        }
    }

    // Nothing when the scan has no record to try; else its coefficients or why it has none.
    std::optional<Result<raw::msmasscal::MassCalRecord>> of(std::size_t scan) const {
        if (by_position_) return (*by_position_)[scan];
        if (!bytes_) return std::nullopt;
        return raw::msmasscal::record_at(*bytes_, *msscan_.records[scan].mass_cal_offset);
    }

private:
    const raw::MSScan& msscan_;
    std::optional<std::vector<raw::msmasscal::MassCalRecord>> by_position_;
    std::optional<std::vector<std::uint8_t>> bytes_;
};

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

namespace {

// Each scan's calibration, for the scans at positions first, first + 1, ...: its own record when
// `own_of(position)` gives a usable one, else the default its calibration ID names, else none.
// The counts of problems go on from `fell_back` and `uncalibrated`; the closing summaries are
// only for a whole folder (`summaries`).
template <class OwnOf, class Count>
std::vector<std::optional<raw::TofCalibration>> assign(std::span<const raw::ScanRecord> records, std::size_t first,
                                                       OwnOf own_of, std::span<const DefaultCalibration> defaults,
                                                       std::string_view source_file_name, Count& fell_back,
                                                       Count& uncalibrated, bool summaries) {
    std::vector<std::optional<raw::TofCalibration>> result;
    result.reserve(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::size_t i = first + k;
        const std::optional<std::int32_t> id = records[k].calibration_id;
        if (auto record = own_of(i)) {
            auto mask = *record ? polynomial_flags((*record)->coefficients, id, defaults)
                                : Result<std::uint32_t>(std::unexpect, std::move(record->error()));
            auto calibration = mask ? raw::TofCalibration::from_coefficients(
                                          (*record)->coefficients, *mask, raw::CalibrationSource::MassCalRecord)
                                    : Result<raw::TofCalibration>(std::unexpect, std::move(mask.error()));
            if (calibration) {
                result.emplace_back(std::move(*calibration));
                continue;
            }
            std::size_t seen = fell_back;
            log_scan_problem(seen, source_file_name, i, cat(calibration.error().display(), "; using DefaultMassCal.xml"));
            ++fell_back;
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
            std::size_t seen = uncalibrated;
            log_scan_problem(seen, source_file_name, i, cat("no calibration: ", calibration.error().display()));
            ++uncalibrated;
            result.emplace_back(std::nullopt);
        }
    }
    if (summaries && fell_back != 0)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": ", std::size_t{fell_back}, " scans fell back to DefaultMassCal.xml"));
    if (summaries && uncalibrated != 0)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": ", std::size_t{uncalibrated}, " scans have no usable mass calibration"));
    return result;
}

}  // namespace

std::vector<DefaultCalibration> load_default_calibrations(const std::filesystem::path& acq_dir,
                                                          std::string_view source_file_name) {
    return load_defaults(acq_dir, source_file_name);
}

std::vector<std::optional<raw::TofCalibration>> load_calibrations(const std::filesystem::path& acq_dir,
                                                                  const raw::MSScan& msscan,
                                                                  std::string_view source_file_name) {
    if (!has_flight_time_spectra(msscan)) return {};
    return load_calibrations(acq_dir, msscan, source_file_name, load_defaults(acq_dir, source_file_name));
}

std::vector<std::optional<raw::TofCalibration>> load_calibrations(const std::filesystem::path& acq_dir,
                                                                  const raw::MSScan& msscan,
                                                                  std::string_view source_file_name,
                                                                  std::span<const DefaultCalibration> defaults) {
    if (!has_flight_time_spectra(msscan)) return {};
    const OwnRecords own(acq_dir, msscan, source_file_name, !defaults.empty());
    std::size_t fell_back = 0, uncalibrated = 0;
    return assign(msscan.records, 0, [&](std::size_t i) { return own.of(i); }, defaults, source_file_name, fell_back,
                  uncalibrated, true);
}

std::vector<std::optional<raw::TofCalibration>> growth::calibrate_scans(
    const std::filesystem::path& acq_dir, std::span<const raw::ScanRecord> records, std::size_t first,
    OwnCalibration own, std::span<const DefaultCalibration> defaults, std::string_view source_file_name,
    CalibrationProblems& problems) {
    using Own = std::optional<Result<raw::msmasscal::MassCalRecord>>;
    const auto path = acq_dir / "MSMassCal.bin";
    // The records the scans need, read in one piece: by position the range of theirs, by offset
    // the whole file (the offsets may point anywhere).
    std::vector<std::uint8_t> bytes;
    std::uint64_t base = 0;
    if (own == OwnCalibration::ByPosition && !records.empty()) {
        base = raw::msmasscal::kHeaderSize + raw::msmasscal::kRecordSize * first;
        if (auto tail = read_tail(path, base)) bytes = std::move(*tail);
    } else if (own == OwnCalibration::ByOffset) {
        if (auto whole = raw::read_file(path)) bytes = std::move(*whole);
    }
    const auto own_of = [&](std::size_t i) -> Own {
        if (own == OwnCalibration::ByPosition) {
            const std::uint64_t at = raw::msmasscal::kRecordSize * (i - first);
            if (at + raw::msmasscal::kRecordSize > bytes.size()) return std::nullopt;
            return Own(std::in_place, raw::msmasscal::record_numbered(
                                          std::span<const std::uint8_t>(bytes).subspan(at, raw::msmasscal::kRecordSize), i));
        }
        if (own == OwnCalibration::ByOffset) {
            const auto offset = records[i - first].mass_cal_offset;
            if (!offset) return std::nullopt;
            return Own(std::in_place, raw::msmasscal::record_at(bytes, *offset));
        }
        return std::nullopt;
    };
    return assign(records, first, own_of, defaults, source_file_name, problems.fell_back, problems.uncalibrated, false);
}

}  // namespace tarnwick
