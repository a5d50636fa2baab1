// MSScan.bin decoded with a record layout from MSScan.xsd, then trimmed of unwritten records. On
// success: a record size of P + n·B + S bytes for an n from 1 to the block limit (the schema's own
// n when it fixes one), as many records as the record area holds whole and the rest reported as
// trailing, the header's format table, and each record's fields as stored at the offsets of the
// layout; every block kept in a slot is one of the record's blocks. Trimming removes only trailing
// records whose blocks lie at or past the end of their data file. The index is allocated once, in
// proportion to the record area and the smallest record.
//
// The layout comes either from one of a fixed set of schemas (the real folders' and the fixture
// writer's, so that the mutations go to the MSScan.bin bytes against the layouts instruments
// write) or from schema text in the input (so that layouts of odd widths, suffixes and fixed
// block counts reach the decoder too).
// Input: u8 schema choice (below kSplit: fixed schema choice % count; else the input after the
// header holds the schema text, kSchemaSeparator, then MSScan.bin), u8 flags (bit 0 an MSTS.xml
// scan total, bit 1 an MSProfile.bin size, bit 2 an MSPeak.bin size), u32 MSTS total, u32 profile
// file size, u32 peak file size, then MSScan.bin.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace {

namespace raw = tarnwick::raw;
namespace schema = tarnwick::raw::schema;
using raw::load_le;

constexpr std::uint8_t kSplit = 0xF0;
constexpr std::string_view kSchemaSeparator = "%%bin%%";

const std::vector<schema::RecordLayout>& fixed_layouts() {
    static const auto* layouts = [] {
        auto* out = new std::vector<schema::RecordLayout>;
        for (const auto& text : fuzz::schema_texts(TARNWICK_FUZZ_DATA)) {
            auto layout = schema::parse(text);
            if (!layout) fuzz::fail(layout.error().display());
            out->push_back(std::move(*layout));
        }
        return out;
    }();
    return *layouts;
}

// Equal formats, a NaN scale equal to itself.
bool same_formats(const std::vector<raw::SpectrumFormat>& a, const std::vector<raw::SpectrumFormat>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].kind != b[i].kind || a[i].compression != b[i].compression ||
            a[i].w3 != b[i].w3 || a[i].axes.size() != b[i].axes.size())
            return false;
        for (std::size_t k = 0; k < a[i].axes.size(); ++k) {
            const raw::FormatAxis &x = a[i].axes[k], &y = b[i].axes[k];
            if (x.number != y.number || x.unit != y.unit || !fuzz::same_bits(x.scale, y.scale) ||
                x.data_type != y.data_type || x.w5 != y.w5)
                return false;
        }
    }
    return true;
}

// A stored field read on its own terms: integers sign- or zero-extended, floats widened.
std::int64_t int_field(const std::uint8_t* p, const schema::Field& f) {
    p += f.offset;
    switch (f.type) {
        case schema::FieldType::I8: return static_cast<std::int8_t>(p[0]);
        case schema::FieldType::U8: return p[0];
        case schema::FieldType::I16: return load_le<std::int16_t>(p);
        case schema::FieldType::U16: return load_le<std::uint16_t>(p);
        case schema::FieldType::I32: return load_le<std::int32_t>(p);
        case schema::FieldType::U32: return load_le<std::uint32_t>(p);
        default: return load_le<std::int64_t>(p);
    }
}
double float_field(const std::uint8_t* p, const schema::Field& f) {
    return f.type == schema::FieldType::F32 ? load_le<float>(p + f.offset) : load_le<double>(p + f.offset);
}

bool same_block(const raw::SpectrumParams& params, const std::uint8_t* b, const schema::Part& block) {
    return params.format_id == static_cast<std::uint32_t>(int_field(b, *block.find("SpectrumFormatID"))) &&
           params.offset == static_cast<std::uint64_t>(int_field(b, *block.find("SpectrumOffset"))) &&
           params.byte_count == static_cast<std::uint32_t>(int_field(b, *block.find("ByteCount"))) &&
           params.point_count == static_cast<std::uint32_t>(int_field(b, *block.find("PointCount")));
}

void check_record(const raw::ScanRecord& r, const std::uint8_t* p, const schema::RecordLayout& layout,
                  std::uint64_t n, std::size_t i) {
    const schema::Part& prefix = layout.prefix;
    FUZZ_CHECK(r.scan_id == static_cast<std::uint32_t>(int_field(p, *prefix.find("ScanID"))), "scan id ", i);
    FUZZ_CHECK(fuzz::same_bits(r.retention_time_min, float_field(p, *prefix.find("ScanTime"))), "time ", i);
    FUZZ_CHECK(r.ms_level == static_cast<std::uint32_t>(int_field(p, *prefix.find("MSLevel"))), "level ", i);
    const schema::Field* mass_cal = prefix.find("MassCalOffset");
    FUZZ_CHECK(r.mass_cal_offset == (mass_cal ? std::optional(int_field(p, *mass_cal)) : std::nullopt),
               "MassCalOffset of record ", i);
    FUZZ_CHECK(!r.centroid_params || !r.centroid_params->uncompressed_byte_count,
               "a centroid block with an uncompressed size, record ", i);
    for (const auto* params : {&r.profile_params, &r.centroid_params}) {
        if (!*params) continue;
        bool found = false;
        for (std::uint64_t k = 0; k < n && !found; ++k)
            found = same_block(**params, p + prefix.size + k * layout.block.size, layout.block);
        FUZZ_CHECK(found, "record ", i, " keeps a block it does not hold");
    }
}

// Trimming: a suffix of the records goes, each with a block of bytes at or past its file's end.
void check_trim(raw::MSScan scan, std::optional<std::uint64_t> profile_size, std::optional<std::uint64_t> peak_size) {
    const std::vector<raw::ScanRecord> before = scan.records;
    const std::size_t dropped = raw::drop_unwritten_records(scan, profile_size, peak_size);
    FUZZ_CHECK(dropped <= before.size() && scan.records.size() == before.size() - dropped, "dropped ", dropped,
               " of ", before.size());
    for (std::size_t i = 0; i < scan.records.size(); ++i)
        FUZZ_CHECK(scan.records[i].scan_id == before[i].scan_id, "trimming changed record ", i);
    const std::uint64_t smallest = std::min(profile_size.value_or(UINT64_MAX), peak_size.value_or(UINT64_MAX));
    for (std::size_t i = scan.records.size(); i < before.size(); ++i) {
        const raw::ScanRecord& r = before[i];
        FUZZ_CHECK(r.profile_params || r.centroid_params, "dropped record ", i, " without blocks");
        for (const auto* params : {&r.profile_params, &r.centroid_params})
            FUZZ_CHECK(!*params || ((*params)->byte_count > 0 && (*params)->offset >= smallest),
                       "dropped record ", i, " has a block within its file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto choice = in.take<std::uint8_t>();
    const auto flags = in.take<std::uint8_t>();
    const auto msts = in.take<std::uint32_t>();
    const auto profile_size = in.take<std::uint32_t>();
    const auto peak_size = in.take<std::uint32_t>();
    std::span<const std::uint8_t> bytes = in.rest();

    std::optional<schema::RecordLayout> parsed;
    if (choice >= kSplit) {
        const std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::size_t cut = rest.find(kSchemaSeparator);
        if (cut == std::string_view::npos) return 0;
        auto layout = schema::parse(rest.substr(0, cut));
        if (!layout) return 0;
        parsed = std::move(*layout);
        bytes = bytes.subspan(cut + kSchemaSeparator.size());
    }
    const schema::RecordLayout& layout = parsed ? *parsed : fixed_layouts()[choice % fixed_layouts().size()];
    const std::optional<std::uint64_t> msts_scans = flags & 1 ? std::optional<std::uint64_t>(msts) : std::nullopt;

    auto [result, largest] = fuzz::watched([&] { return raw::decode_with_schema(bytes, layout, msts_scans); });
    const std::uint64_t area = bytes.size() >= 92 ? bytes.size() - std::min<std::uint64_t>(
                                                                        load_le<std::uint32_t>(bytes.data() + 88), bytes.size())
                                                  : 0;
    const std::uint64_t records_bound = area / std::max<std::uint64_t>(layout.record_size(1), 1) + 1;
    const std::uint64_t bound =
        std::max<std::uint64_t>({sizeof(raw::ScanRecord) * records_bound, 4 * bytes.size(), fuzz::kSmallAllocation});
    FUZZ_CHECK(largest <= bound,
               "allocated ", largest, " bytes for a record area of ", area);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        return 0;
    }
    const raw::MSScan& scan = result->scan;
    FUZZ_CHECK(scan.layout == raw::LayoutSource::Schema, "not a schema layout");
    FUZZ_CHECK(scan.global_header_size == load_le<std::uint32_t>(bytes.data() + 88), "header size");
    const std::uint64_t fixed = layout.prefix.size + layout.suffix.size;
    FUZZ_CHECK(layout.block.size > 0 && scan.stride > fixed && (scan.stride - fixed) % layout.block.size == 0,
               "stride ", scan.stride, " for ", fixed, " + n·", layout.block.size);
    const std::uint64_t n = (scan.stride - fixed) / layout.block.size;
    FUZZ_CHECK(n >= 1 && n <= raw::kMaxBlocksPerRecord && n == layout.fixed_block_count.value_or(n), n,
               " blocks per record");
    FUZZ_CHECK(scan.records.size() == area / scan.stride && result->trailing_bytes == area % scan.stride,
               scan.records.size(), " records and ", result->trailing_bytes, " trailing bytes in ", area);
    auto table = raw::parse_format_table(bytes);
    FUZZ_CHECK(table && same_formats(table->formats, scan.formats), "not the header's format table");
    const std::uint8_t* base = bytes.data() + scan.global_header_size;
    for (std::size_t i = 0; i < scan.records.size(); ++i)
        check_record(scan.records[i], base + i * scan.stride, layout, n, i);

    check_trim(scan, flags & 2 ? std::optional<std::uint64_t>(profile_size) : std::nullopt,
               flags & 4 ? std::optional<std::uint64_t>(peak_size) : std::nullopt);
    return 0;
}
