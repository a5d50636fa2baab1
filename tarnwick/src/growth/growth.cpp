/*
 * Works out how much of an acquisition folder can be read while its files are still being written.
 * Scan records tend to be usable only once the blocks and calibration they point to are on disk,
 * so file sizes and the calibration layout are found first and whole_scans then cuts the decoded
 * records at the first incomplete one. read_tail fetches what a file holds past a known offset.
 * load_growing_scan_index does the first load, and tells "nothing to read yet" (an empty optional)
 * from a real error.
 */
#include "tarnwick/growth/growth.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/metadata.hpp"
#include "tarnwick/raw/msmasscal.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"

namespace tarnwick::growth {
namespace {

// Any stat failure gives nullopt, not only a missing file; inside() then refuses every block that
// is not empty.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Whether `count` bytes at `offset` lie inside a file of `size` bytes. An empty block needs no
// bytes at all (reading it gives nothing wherever it points).
bool inside(std::optional<std::uint64_t> size, std::uint64_t offset, std::uint64_t count) noexcept {
    if (count == 0) return true;
    // Subtracting after the offset check keeps the unsigned arithmetic from wrapping. With size
    // 100 and offset 90, a count of 10 fits and 11 does not; offset 101 is refused before 100 -
    // 101 is computed.
    return size && offset <= *size && count <= *size - offset;
}

}  // namespace

Growth::Growth() = default;
Growth::Growth(Growth&&) noexcept = default;
Growth& Growth::operator=(Growth&&) noexcept = default;
Growth::~Growth() = default;

// When a reader was reopened, records stays empty, yet there is something to take in.
bool Growth::empty() const noexcept { return records.empty() && !reopened; }

std::optional<int> acquisition_status(const std::filesystem::path& contents_xml) {
    auto text = raw::read_text_file(contents_xml);
    if (!text) return std::nullopt;
    const auto contents = raw::metadata::decode_contents(*text);
    return contents ? raw::metadata::acquisition_status(*contents) : std::nullopt;
}

FileSizes file_sizes(const std::filesystem::path& acq_dir) {
    return FileSizes{size_of(acq_dir / "MSProfile.bin"), size_of(acq_dir / "MSPeak.bin"),
                     size_of(acq_dir / "MSMassCal.bin")};
}

OwnCalibration own_calibration(const raw::MSScan& msscan, const FileSizes& sizes) noexcept {
    if (!sizes.mass_cal || !has_flight_time_spectra(msscan)) return OwnCalibration::None;
    // The first record decides for the whole run; before there is one, the schema is asked whether
    // it has the field.
    const bool by_offset = !msscan.records.empty() ? msscan.records.front().mass_cal_offset.has_value()
                                                   : msscan.schema && msscan.schema->prefix.find("MassCalOffset");
    return by_offset ? OwnCalibration::ByOffset : OwnCalibration::ByPosition;
}

// Returns the length of the leading run of complete scans. A complete record behind an incomplete
// one is held back too, so that scans are taken in without gaps. `first` is the number of scans
// already held.
std::size_t whole_scans(std::span<const raw::ScanRecord> records, std::size_t first, const raw::MSScan& msscan,
                        const FileSizes& sizes, OwnCalibration own) noexcept {
    // The data file of a block: by the slot it fills without a format table, else by its format's
    // file. A block of no known file is read as it is (and fails, naming its format).
    const auto file_of = [&](const raw::SpectrumParams& p, bool profile_slot) -> const std::optional<std::uint64_t>* {
        if (msscan.formats.empty()) return profile_slot ? &sizes.profile : &sizes.peak;
        const raw::SpectrumFormat* f = raw::find_format(msscan.formats, p.format_id);
        if (f && f->kind == raw::format_code::kProfileFile) return &sizes.profile;
        if (f && f->kind == raw::format_code::kPeakFile) return &sizes.peak;
        return nullptr;
    };
    const auto block_there = [&](const std::optional<raw::SpectrumParams>& p, bool profile_slot) {
        if (!p) return true;
        const auto* size = file_of(*p, profile_slot);
        // A null pointer means no known file and lets the block pass; a pointer to an empty size
        // means the file could not be measured and holds the scan back.
        return !size || inside(*size, p->offset, p->byte_count);
    };
    for (std::size_t k = 0; k < records.size(); ++k) {
        const raw::ScanRecord& r = records[k];
        if (!block_there(r.profile_params, true) || !block_there(r.centroid_params, false)) return k;
        // Calibration records are counted over the whole file, not this batch: with first = 10 and
        // k = 2, the header and 13 records must be present.
        if (own == OwnCalibration::ByPosition &&
            !inside(sizes.mass_cal, raw::msmasscal::kHeaderSize + raw::msmasscal::kRecordSize * (first + k),
                    raw::msmasscal::kRecordSize))
            return k;
        // The sign is tested before the cast, which would turn a negative offset into a huge one.
        // A record without an offset needs no calibration here.
        if (own == OwnCalibration::ByOffset && r.mass_cal_offset &&
            (*r.mass_cal_offset < 0 ||
             !inside(sizes.mass_cal, static_cast<std::uint64_t>(*r.mass_cal_offset), raw::msmasscal::kRecordSize)))
            return k;
    }
    return records.size();
}

Result<std::vector<std::uint8_t>> read_tail(const std::filesystem::path& path, std::uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::io_errno(errno));
    std::vector<std::uint8_t> out;
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file no longer than the offset gives an empty result, not an error. The size is taken
    // once, so bytes appended during the read are left for the next call.
    if (!error && size > offset) {
        out.resize(size - offset);
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved at once, since the close below may overwrite errno.
                error = errno;
                break;
            }
            if (n == 0) break;  // it shrank meanwhile: what was there
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    ::close(fd);
    if (error) return std::unexpected(Error::io_errno(error));
    return out;
}

Result<std::optional<raw::MSScan>> load_growing_scan_index(const std::filesystem::path& acq_dir) {
    using Scan = std::optional<raw::MSScan>;
    auto bytes = raw::read_file(acq_dir / "MSScan.bin");
    if (!bytes && bytes.error().kind() == Error::Kind::Io && bytes.error().io_code() == ENOENT) return Scan();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A header still being written: too short yet, or its record area not begun.
    if (bytes->size() < 92) return Scan();
    if (auto header = raw::MSScan::check_header(*bytes); !header) {
        const auto magic = raw::load_le<std::uint32_t>(bytes->data());
        // Covers bytes 88 to 91, which the size check above guarantees.
        const auto header_size = raw::load_le<std::uint32_t>(bytes->data() + 88);
        // Only a header with the right magic that claims to reach past the present end counts as
        // unfinished; any other mismatch is an error.
        if (magic == 257 && header_size > bytes->size()) return Scan();
        return std::unexpected(std::move(header.error()));
    }
    if (raw::path_exists(acq_dir / "MSScan.xsd")) {
        auto text = raw::read_text_file(acq_dir / "MSScan.xsd");
        auto layout = text ? raw::schema::parse(*text) : Result<raw::schema::RecordLayout>(std::unexpect, text.error());
        // A schema that cannot be read leaves the fixed layouts, as for a whole folder (which
        // says so once the acquisition has ended).
        if (layout) {
            auto decoded = raw::decode_with_schema(*bytes, *layout, std::nullopt, true);
            if (!decoded) return Scan();
            return Scan(std::move(decoded->scan));
        }
    } else if (raw::path_exists(acq_dir / "MSScan_XSpecific.bin")) {
        // An ICP-MS run without a schema, as load_scan_index reads a whole one.
        if (auto decoded = raw::decode_icp_ms(*bytes, std::nullopt, true)) return Scan(std::move(decoded->scan));
    }
    // Also reached when a schema is present but could not be read or parsed, and when the ICP-MS
    // decoding failed.
    return raw::from_growing_bytes(*bytes);
}

}  // namespace tarnwick::growth
