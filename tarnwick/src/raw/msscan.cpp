#include "tarnwick/raw/msscan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

using schema::FieldType;

constexpr std::size_t kHeaderSize = 92;
constexpr std::uint32_t kMagic = 257;
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
// The content check looks at this many records at most.
constexpr std::size_t kCheckedRecords = 64;

// Where one field sits in a record (or in a block) and how it is stored.
struct FieldRef {
    std::uint32_t offset = kAbsent;
    FieldType type = FieldType::U32;
    constexpr bool present() const noexcept { return offset != kAbsent; }
};

// A record layout as data. The fixed layouts are rows of kFixedLayouts; a schema's layout is
// built into the same form, and one loop decodes both.
struct Layout {
    std::uint32_t stride = 0;
    FieldRef scan_id, retention_time, ms_level, tic, base_peak_mz, base_peak_intensity, calibration_id,
        ion_polarity, mrm_channel_id, collision_energy, target_mz, min_x, max_x, mass_cal_offset, time_segment_id;
    // Parameter blocks: block k starts at first_block + k·block_size; fields from the block start.
    std::uint32_t first_block = 0, block_size = 0, block_count = 0;
    FieldRef format_id, offset, byte_count, point_count, uncompressed_byte_count;
};

constexpr FieldRef at(std::uint32_t offset, FieldType type) { return {offset, type}; }

// The fixed parameter block: the format id (u32, or u16 in the short form), then offset, byte
// count, point count and uncompressed byte count.
constexpr void fixed_block(Layout& l, FieldType format_type, std::uint32_t format_width) {
    l.format_id = at(0, format_type);
    l.offset = at(format_width, FieldType::U64);
    l.byte_count = at(format_width + 8, FieldType::U32);
    l.point_count = at(format_width + 12, FieldType::U32);
    l.uncompressed_byte_count = at(format_width + 16, FieldType::U32);
}

constexpr Layout fixed_layout(std::uint32_t stride, std::uint32_t first_block, std::uint32_t blocks) {
    Layout l;
    l.stride = stride;
    l.scan_id = at(0, FieldType::U32);
    l.retention_time = at(12, FieldType::F64);
    l.ms_level = at(20, FieldType::U16);
    l.first_block = first_block;
    l.block_size = 64;
    l.block_count = blocks;
    fixed_block(l, FieldType::U32, 4);
    return l;
}

// The Q-TOF layouts: summary values, calibration id, polarity and precursor fields.
constexpr Layout qtof_layout(std::uint32_t stride, std::uint32_t first_block, std::uint32_t blocks) {
    Layout l = fixed_layout(stride, first_block, blocks);
    l.tic = at(28, FieldType::F64);
    l.base_peak_mz = at(36, FieldType::F64);
    l.base_peak_intensity = at(44, FieldType::F64);
    l.calibration_id = at(52, FieldType::I32);
    l.ion_polarity = at(64, FieldType::I32);
    l.collision_energy = at(76, FieldType::F64);
    l.target_mz = at(84, FieldType::F64);
    return l;
}

constexpr Layout layout_284() {
    Layout l = qtof_layout(284, 156, 2);  // the second block at 220
    l.min_x = at(244, FieldType::F64);
    l.max_x = at(252, FieldType::F64);
    return l;
}

constexpr Layout layout_196() {
    Layout l = fixed_layout(196, 144, 1);
    l.mrm_channel_id = at(4, FieldType::U32);
    l.ion_polarity = at(64, FieldType::I32);
    return l;
}

// The short parameter block: a 16-bit format id, every later field two bytes earlier.
constexpr Layout layout_186() {
    Layout l = fixed_layout(186, 136, 1);
    l.mrm_channel_id = at(4, FieldType::U32);
    l.ion_polarity = at(62, FieldType::I16);
    fixed_block(l, FieldType::U16, 2);
    return l;
}

// Candidates in the order they are tried.
constexpr std::array<Layout, 5> kFixedLayouts{
    layout_284(), qtof_layout(220, 156, 1), qtof_layout(216, 152, 1), layout_196(), layout_186(),
};

std::uint32_t u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }

// A stored integer, sign- or zero-extended (an unsigned 64-bit value keeps its bits).
std::int64_t int_at(const std::uint8_t* base, FieldRef f) noexcept {
    const std::uint8_t* p = base + f.offset;
    switch (f.type) {
        case FieldType::I8: return load_le<std::int8_t>(p);
        case FieldType::U8: return load_le<std::uint8_t>(p);
        case FieldType::I16: return load_le<std::int16_t>(p);
        case FieldType::U16: return load_le<std::uint16_t>(p);
        case FieldType::I32: return load_le<std::int32_t>(p);
        case FieldType::U32: return load_le<std::uint32_t>(p);
        case FieldType::I64:
        case FieldType::U64: return load_le<std::int64_t>(p);
        case FieldType::F32:
        case FieldType::F64: break;  // layouts never map an integer field to a float
    }
    return 0;
}

double float_at(const std::uint8_t* base, FieldRef f) noexcept {
    return f.type == FieldType::F32 ? static_cast<double>(load_le<float>(base + f.offset))
                                    : load_le<double>(base + f.offset);
}

std::uint32_t u32_at(const std::uint8_t* base, FieldRef f) noexcept {
    return static_cast<std::uint32_t>(int_at(base, f));
}

enum class Slot { None, Profile, Centroid };

// The fixed meaning of a format id: 1 profile, 2 and 3 centroid, anything else no block.
Slot fixed_slot(std::uint32_t format_id) noexcept {
    if (format_id == 1) return Slot::Profile;
    if (format_id == 2 || format_id == 3) return Slot::Centroid;
    return Slot::None;
}

// With a format table the file kind decides the slot. A block whose format is not listed, or
// whose kind is unknown, takes the first free slot so that reading it fails with a message
// naming its format, rather than being dropped or guessed at.
Slot table_slot(std::span<const SpectrumFormat> formats, std::uint32_t format_id, const ScanRecord& s) noexcept {
    const SpectrumFormat* format = find_format(formats, format_id);
    if (format && format->kind == format_code::kProfileFile) return Slot::Profile;
    if (format && format->kind == format_code::kPeakFile) return Slot::Centroid;
    return s.profile_params ? Slot::Centroid : Slot::Profile;
}

ScanRecord decode_record(const std::uint8_t* r, const Layout& l, const MSScan& scan) {
    ScanRecord s;
    s.scan_id = u32_at(r, l.scan_id);
    s.retention_time_min = float_at(r, l.retention_time);
    s.ms_level = u32_at(r, l.ms_level);
    if (l.mrm_channel_id.present()) s.mrm_channel_id = u32_at(r, l.mrm_channel_id);
    if (l.tic.present()) s.tic = float_at(r, l.tic);
    if (l.base_peak_mz.present()) s.base_peak_mz = float_at(r, l.base_peak_mz);
    if (l.base_peak_intensity.present()) s.base_peak_intensity = float_at(r, l.base_peak_intensity);
    if (l.calibration_id.present()) s.calibration_id = static_cast<std::int32_t>(int_at(r, l.calibration_id));
    s.ion_polarity = static_cast<std::int32_t>(int_at(r, l.ion_polarity));
    if (s.ms_level >= 2) {
        if (l.collision_energy.present()) s.collision_energy = float_at(r, l.collision_energy);
        if (l.target_mz.present()) s.target_mz = float_at(r, l.target_mz);
    }
    const bool schema = scan.layout != LayoutSource::Fixed;
    for (std::uint32_t k = 0; k < l.block_count; ++k) {
        const std::uint8_t* b = r + l.first_block + k * l.block_size;
        SpectrumParams params;
        params.format_id = u32_at(b, l.format_id);
        params.offset = static_cast<std::uint64_t>(int_at(b, l.offset));
        params.byte_count = u32_at(b, l.byte_count);
        params.point_count = u32_at(b, l.point_count);
        const Slot slot = schema && !scan.formats.empty() ? table_slot(scan.formats, params.format_id, s)
                                                          : fixed_slot(params.format_id);
        // Only profile blocks keep the size after decompression; in the fixed layouts only they
        // store it, and a schema's copy in a centroid block means nothing.
        if (slot == Slot::Profile && l.uncompressed_byte_count.present())
            params.uncompressed_byte_count = u32_at(b, l.uncompressed_byte_count);
        if (slot == Slot::Profile) s.profile_params = params;
        if (slot == Slot::Centroid) s.centroid_params = params;
    }
    if (l.min_x.present()) {
        s.min_x = float_at(r, l.min_x);
        s.max_x = float_at(r, l.max_x);
    }
    if (l.mass_cal_offset.present()) s.mass_cal_offset = int_at(r, l.mass_cal_offset);
    if (l.time_segment_id.present()) s.time_segment_id = static_cast<std::int32_t>(int_at(r, l.time_segment_id));
    return s;
}

void decode_records(std::span<const std::uint8_t> payload, std::size_t count, const Layout& layout, MSScan& scan) {
    scan.records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        scan.records.push_back(decode_record(payload.data() + i * layout.stride, layout, scan));
}

const Layout* detect_layout(std::span<const std::uint8_t> payload) {
    const std::size_t len = payload.size();
    if (len <= 3) return nullptr;
    const std::uint32_t first_id = u32(payload.data());
    const std::uint32_t limit =
        first_id > std::numeric_limits<std::uint32_t>::max() - 100000u ? std::numeric_limits<std::uint32_t>::max()
                                                                        : first_id + 100000u;
    for (const Layout& l : kFixedLayouts) {
        if (len % l.stride != 0) continue;
        if (len == l.stride) return &l;
        const std::uint32_t second_id = u32(payload.data() + l.stride);
        const std::uint16_t second_level = load_le<std::uint16_t>(payload.data() + l.stride + 20);
        if ((second_level == 1 || second_level == 2) && first_id < second_id && second_id < limit)
            return &l;
    }
    return nullptr;
}

// The layout of a file still being written: by at least two whole records, whose second passes
// the test of detect_layout; a candidate that tiles the area is preferred, as a whole file would
// be read.
const Layout* detect_growing_layout(std::span<const std::uint8_t> payload) {
    const std::size_t len = payload.size();
    const std::uint32_t first_id = len >= 4 ? u32(payload.data()) : 0;
    const std::uint32_t limit =
        first_id > std::numeric_limits<std::uint32_t>::max() - 100000u ? std::numeric_limits<std::uint32_t>::max()
                                                                        : first_id + 100000u;
    const auto plausible = [&](const Layout& l) {
        if (len / l.stride < 2) return false;
        const std::uint32_t second_id = u32(payload.data() + l.stride);
        const std::uint16_t second_level = load_le<std::uint16_t>(payload.data() + l.stride + 20);
        return (second_level == 1 || second_level == 2) && first_id < second_id && second_id < limit;
    };
    for (const bool tiling : {true, false})
        for (const Layout& l : kFixedLayouts)
            if ((len % l.stride == 0) == tiling && plausible(l)) return &l;
    return nullptr;
}

// ---- schema layouts ---------------------------------------------------------------------------

enum class Want { Int32, Int64, Float };

// A field of the schema as the layout uses it; absent when the schema lacks it, an error when
// its type cannot hold what the field means.
Result<FieldRef> field(const schema::Part& part, std::string_view part_name, std::string_view name, Want want,
                       bool required) {
    const schema::Field* f = part.find(name);
    if (!f) {
        if (required) return parse_error(cat("the ", part_name, " has no ", name));
        return FieldRef{};
    }
    const bool ok = want == Want::Float   ? schema::is_float(f->type)
                    : want == Want::Int64 ? !schema::is_float(f->type)
                                          : !schema::is_float(f->type) && schema::width(f->type) <= 4;
    if (!ok) {
        const std::string_view needed = want == Want::Float   ? "a floating-point type"
                                        : want == Want::Int64 ? "an integer type"
                                                              : "an integer of at most 32 bits";
        return parse_error(cat(name, " is ", schema::type_name(f->type), "; ", needed, " is needed"));
    }
    return FieldRef{f->offset, f->type};
}

Result<Layout> schema_layout(const schema::RecordLayout& s) {
    Layout l;
    l.block_size = s.block.size;
    l.first_block = s.prefix.size;
    struct Entry {
        FieldRef Layout::* member;
        const schema::Part* part;
        std::string_view part_name, name;
        Want want;
        bool required;
    };
    const Entry entries[] = {
        {&Layout::scan_id, &s.prefix, "record", "ScanID", Want::Int32, true},
        {&Layout::retention_time, &s.prefix, "record", "ScanTime", Want::Float, true},
        {&Layout::ms_level, &s.prefix, "record", "MSLevel", Want::Int32, true},
        {&Layout::ion_polarity, &s.prefix, "record", "IonPolarity", Want::Int32, true},
        {&Layout::tic, &s.prefix, "record", "TIC", Want::Float, false},
        {&Layout::base_peak_mz, &s.prefix, "record", "BasePeakMZ", Want::Float, false},
        {&Layout::base_peak_intensity, &s.prefix, "record", "BasePeakValue", Want::Float, false},
        {&Layout::calibration_id, &s.prefix, "record", "CalibrationID", Want::Int32, false},
        {&Layout::collision_energy, &s.prefix, "record", "CollisionEnergy", Want::Float, false},
        {&Layout::target_mz, &s.prefix, "record", "MzOfInterest", Want::Float, false},
        {&Layout::mass_cal_offset, &s.prefix, "record", "MassCalOffset", Want::Int64, false},
        {&Layout::format_id, &s.block, "block", "SpectrumFormatID", Want::Int32, true},
        {&Layout::offset, &s.block, "block", "SpectrumOffset", Want::Int64, true},
        {&Layout::byte_count, &s.block, "block", "ByteCount", Want::Int32, true},
        {&Layout::point_count, &s.block, "block", "PointCount", Want::Int32, true},
        {&Layout::uncompressed_byte_count, &s.block, "block", "UncompressedByteCount", Want::Int32, false},
    };
    for (const Entry& e : entries) {
        auto ref = field(*e.part, e.part_name, e.name, e.want, e.required);
        if (!ref) return std::unexpected(std::move(ref.error()));
        l.*e.member = *ref;
    }
    // Only ICP-MS folders need the time segment (their masses depend on it): a TimeSegmentID of
    // an unusable type leaves it unknown rather than costing the whole layout.
    if (const schema::Field* f = s.prefix.find("TimeSegmentID");
        f && !schema::is_float(f->type) && schema::width(f->type) <= 4)
        l.time_segment_id = FieldRef{f->offset, f->type};
    return l;
}

Layout with_blocks(Layout l, const schema::RecordLayout& s, std::uint32_t n) {
    l.block_count = n;
    l.stride = static_cast<std::uint32_t>(s.record_size(n));
    return l;
}

// Do the first records look like scans under this layout? Ids strictly increasing, times finite,
// non-negative and non-decreasing, MS level 1 or 2, every block's format listed (1 to 15 without
// a table), offsets and counts not negative.
bool content_ok(std::span<const std::uint8_t> payload, std::size_t count, const Layout& l,
                std::span<const SpectrumFormat> formats) {
    std::int64_t previous_id = 0;
    double previous_time = 0.0;
    for (std::size_t i = 0; i < std::min(count, kCheckedRecords); ++i) {
        const std::uint8_t* r = payload.data() + i * l.stride;
        const std::int64_t id = int_at(r, l.scan_id);
        const double time = float_at(r, l.retention_time);
        const std::int64_t level = int_at(r, l.ms_level);
        if ((i > 0 && id <= previous_id) || !std::isfinite(time) || time < 0.0 ||
            (i > 0 && time < previous_time) || (level != 1 && level != 2))
            return false;
        previous_id = id;
        previous_time = time;
        for (std::uint32_t k = 0; k < l.block_count; ++k) {
            const std::uint8_t* b = r + l.first_block + k * l.block_size;
            const std::uint32_t format = u32_at(b, l.format_id);
            const bool listed = formats.empty() ? format >= 1 && format <= 15 : find_format(formats, format) != nullptr;
            if (!listed || int_at(b, l.offset) < 0 || int_at(b, l.byte_count) < 0 || int_at(b, l.point_count) < 0)
                return false;
        }
    }
    return true;
}

}  // namespace

Result<void> MSScan::check_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return parse_error("MSScan.bin too small for header");
    const std::uint32_t magic = u32(bytes.data());
    if (magic != kMagic) return parse_error(cat("Invalid MSScan magic: ", magic));
    if (u32(bytes.data() + 88) > bytes.size()) return parse_error("MSScan.bin truncated header");
    return {};
}

Result<MSScan> MSScan::from_bytes(std::span<const std::uint8_t> bytes) {
    if (auto header = check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    const std::uint32_t header_size = u32(bytes.data() + 88);
    const auto payload = bytes.subspan(header_size);
    const Layout* layout = detect_layout(payload);
    if (!layout)
        return parse_error(cat("Cannot determine record stride for payload len ", payload.size()));

    MSScan scan;
    scan.global_header_size = header_size;
    scan.stride = layout->stride;
    decode_records(payload, payload.size() / layout->stride, *layout, scan);
    return scan;
}

Result<std::optional<MSScan>> from_growing_bytes(std::span<const std::uint8_t> bytes) {
    if (auto header = MSScan::check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    const std::uint32_t header_size = u32(bytes.data() + 88);
    const auto payload = bytes.subspan(header_size);
    const Layout* layout = detect_growing_layout(payload);
    if (!layout) return std::optional<MSScan>();
    MSScan scan;
    scan.global_header_size = header_size;
    scan.stride = layout->stride;
    decode_records(payload, payload.size() / layout->stride, *layout, scan);
    return std::optional<MSScan>(std::move(scan));
}

Result<MSScan> MSScan::from_path(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return from_bytes(*bytes);
}

Result<SchemaScan> decode_with_schema(std::span<const std::uint8_t> bytes, const schema::RecordLayout& s,
                                      std::optional<std::uint64_t> msts_scans, bool growing) {
    if (auto header = MSScan::check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    auto base = schema_layout(s);
    if (!base) return std::unexpected(std::move(base.error()));
    auto table = parse_format_table(bytes);
    if (!table) return std::unexpected(std::move(table.error()));

    const std::uint32_t header_size = u32(bytes.data() + 88);
    const auto payload = bytes.subspan(header_size);
    const std::uint64_t area = payload.size();
    const auto whole = [&](std::uint64_t n) { return area / s.record_size(n); };
    const auto passes = [&](std::uint64_t n) {
        return n >= 1 && n <= kMaxBlocksPerRecord &&
               content_ok(payload, whole(n), with_blocks(*base, s, static_cast<std::uint32_t>(n)), table->formats);
    };
    const auto tiles = [&](std::uint64_t n) { return n >= 1 && area % s.record_size(n) == 0 && passes(n); };

    // The header word, then MSTS.xml's total, then the smallest n that tiles; a schema that fixes
    // n leaves no choice.
    const std::uint64_t stated = s.fixed_block_count ? *s.fixed_block_count : table->blocks_per_record;
    std::optional<std::uint64_t> n;
    if (tiles(stated)) n = stated;
    if (growing) msts_scans.reset();
    if (!n && !s.fixed_block_count && msts_scans && *msts_scans > 0 && area % *msts_scans == 0) {
        const std::uint64_t per_record = area / *msts_scans;
        const std::uint64_t fixed_part = s.prefix.size + s.suffix.size;
        if (per_record > fixed_part && (per_record - fixed_part) % s.block.size == 0 &&
            tiles((per_record - fixed_part) / s.block.size))
            n = (per_record - fixed_part) / s.block.size;
    }
    for (std::uint64_t k = 1; !n && !growing && !s.fixed_block_count && k <= kMaxBlocksPerRecord; ++k)
        if (tiles(k)) n = k;
    // A partial record at the end (a write cut short): the stated n still fits the whole ones.
    if (!n && stated >= 1 && stated <= kMaxBlocksPerRecord && whole(stated) >= 1 && passes(stated)) n = stated;
    if (!n)
        return parse_error(cat("no number of blocks per record n fits MSScan.bin: its record area holds ", area,
                               " bytes and a record takes ", s.prefix.size, " + ", s.block.size, "n + ",
                               s.suffix.size, " bytes (the header says n = ", table->blocks_per_record, ")"));

    const Layout layout = with_blocks(*base, s, static_cast<std::uint32_t>(*n));
    SchemaScan out;
    out.scan.global_header_size = header_size;
    out.scan.stride = layout.stride;
    out.scan.layout = LayoutSource::Schema;
    out.scan.formats = std::move(table->formats);
    out.scan.schema = s;
    out.trailing_bytes = area % layout.stride;
    decode_records(payload, area / layout.stride, layout, out.scan);
    return out;
}

namespace {

schema::Part packed(std::initializer_list<std::pair<std::string_view, FieldType>> fields) {
    schema::Part part;
    for (const auto& [name, type] : fields) {
        part.fields.push_back(schema::Field{std::string(name), part.size, type});
        part.size += schema::width(type);
    }
    return part;
}

}  // namespace

const schema::RecordLayout& icp_ms_record_layout() {
    static const schema::RecordLayout layout = [] {
        using enum FieldType;
        schema::RecordLayout l;
        l.prefix = packed({{"ScanID", I32}, {"ScanMethodID", I32}, {"TimeSegmentID", I32}, {"ScanTime", F64},
                           {"MSLevel", I32}, {"ScanType", I32}, {"TIC", F64}, {"BasePeakMZ", F64},
                           {"BasePeakValue", F64}, {"Status", I32}, {"IonMode", I32}, {"IonPolarity", I32},
                           {"SamplingPeriod", F64}});
        l.block = packed({{"SpectrumFormatID", I32}, {"SpectrumOffset", I64}, {"ByteCount", I32},
                          {"PointCount", I32}, {"MinX", F64}, {"MaxX", F64}, {"MinY", F64}, {"MaxY", F64}});
        l.suffix = packed({{"XSpecificParamType.Offset", I64}, {"XSpecificParamType.ByteCount", I32}});
        return l;
    }();
    return layout;
}

Result<SchemaScan> decode_icp_ms(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> msts_scans,
                                 bool growing) {
    if (auto header = MSScan::check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    auto table = parse_format_table(bytes);
    if (!table) return std::unexpected(std::move(table.error()));
    if (table->blocks_per_record != 1 || table->formats.empty())
        return parse_error(cat("the MSScan.bin header (", table->blocks_per_record, " blocks per record, ",
                               table->formats.size(), " spectrum formats) is not an ICP-MS one"));
    auto decoded = decode_with_schema(bytes, icp_ms_record_layout(), msts_scans, growing);
    if (!decoded) return decoded;
    if (decoded->scan.stride != icp_ms_record_layout().record_size(1))
        return parse_error("the MSScan.bin records are not the 136-byte ICP-MS records");
    decoded->scan.layout = LayoutSource::IcpMs;
    return decoded;
}

std::vector<ScanRecord> decode_appended(const MSScan& known, std::span<const std::uint8_t> tail) {
    Layout layout;
    if (known.schema) {
        auto base = schema_layout(*known.schema);
        const schema::RecordLayout& s = *known.schema;
        const std::uint64_t fixed_part = std::uint64_t{s.prefix.size} + s.suffix.size;
        if (!base || s.block.size == 0 || known.stride < fixed_part) return {};
        layout = with_blocks(*base, s, static_cast<std::uint32_t>((known.stride - fixed_part) / s.block.size));
    } else {
        const auto fixed = std::find_if(kFixedLayouts.begin(), kFixedLayouts.end(),
                                        [&](const Layout& l) { return l.stride == known.stride; });
        if (fixed == kFixedLayouts.end()) return {};
        layout = *fixed;
    }
    if (layout.stride == 0) return {};
    // The format table and the layout kind decide each block's slot, as for the known records.
    MSScan scan;
    scan.layout = known.layout;
    scan.formats = known.formats;
    decode_records(tail, tail.size() / layout.stride, layout, scan);
    return std::move(scan.records);
}

std::size_t drop_unwritten_records(MSScan& msscan, std::optional<std::uint64_t> profile_file_size,
                                   std::optional<std::uint64_t> peak_file_size) {
    // Per data file: its size, and the offset of the earliest block of the run found so far.
    struct File {
        std::optional<std::uint64_t> size, earliest;
        bool starts_run() const { return !earliest || earliest == size; }
    };
    File profile{profile_file_size, std::nullopt}, peak{peak_file_size, std::nullopt};
    const auto file_of = [&](const SpectrumParams& p, bool profile_slot) -> File* {
        if (msscan.formats.empty()) return profile_slot ? &profile : &peak;
        const SpectrumFormat* f = find_format(msscan.formats, p.format_id);
        if (f && f->kind == format_code::kProfileFile) return &profile;
        if (f && f->kind == format_code::kPeakFile) return &peak;
        return nullptr;  // no known file: never unwritten
    };
    // Walking back from the last record, each block must lie past the end of its file and end
    // where the next one of that file begins; the run may start wherever every file's earliest
    // block begins exactly at the file's end.
    const auto extends = [&](const std::optional<SpectrumParams>& p, bool profile_slot) {
        if (!p) return true;
        File* file = file_of(*p, profile_slot);
        if (!file || !file->size || p->byte_count == 0 || p->offset < *file->size) return false;
        if (file->earliest && (*file->earliest < p->byte_count || p->offset != *file->earliest - p->byte_count))
            return false;
        file->earliest = p->offset;
        return true;
    };
    auto& records = msscan.records;
    std::size_t first = records.size();
    for (std::size_t i = records.size(); i-- > 0;) {
        const ScanRecord& r = records[i];
        if ((!r.profile_params && !r.centroid_params) || !extends(r.centroid_params, false) ||
            !extends(r.profile_params, true))
            break;
        if (profile.starts_run() && peak.starts_run()) first = i;
    }
    const std::size_t dropped = records.size() - first;
    records.resize(first);
    return dropped;
}

}  // namespace tarnwick::raw
