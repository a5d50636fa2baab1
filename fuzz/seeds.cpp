// Writes the seed corpora of the harnesses: small inputs from the fixture writer and slices of
// the real folders in tests/data, in the input layouts of targets/*.cpp. Run once after a change
// of layout; the output is kept in the tree.
//
//   fuzz-seeds <repository root>     writes <root>/fuzz/corpus/<harness>/seed-*
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "mzml/numpress.hpp"
#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick_fixture/batch.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/devices.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/icp.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = tarnwick_fixture;
using fx::Bytes;
using fx::ByteWriter;

fs::path g_root;

Bytes read(const fs::path& path) {
    auto bytes = tarnwick::raw::read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

fx::DefaultMassCalSpec typical_calibrations() {
    fx::DefaultMassCalSpec spec;
    spec.entries = fx::typical_cal_entries();
    return spec;
}

void write(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path dir = g_root / "fuzz" / "corpus" / harness;
    fs::create_directories(dir);
    fx::write_file(dir / name, bytes);
}
void seed(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    write(harness, "seed-" + name, bytes);
}
// An input that once found a fault: kept, and replayed by every run.
void fault(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    write(harness, "fault-" + name, bytes);
}

const fs::path& data() {
    static const fs::path d = g_root / "tests" / "data";
    return d;
}

// The intensities of magenta's first run-length profile block (a real Q-TOF spectrum).
std::vector<std::int64_t> magenta_intensities() {
    const fs::path acq = data() / "magenta.D" / "AcqData";
    auto index = tarnwick::raw::MSScan::from_bytes(read(acq / "MSScan.bin"));
    const auto& p = *index->records.at(0).profile_params;
    auto block = tarnwick::raw::read_bytes(acq / "MSProfile.bin", p.offset, p.byte_count);
    auto values = tarnwick::raw::decode_run_length(std::span(*block).subspan(16), p.point_count);
    return std::move(*values);
}

// A stretch of the real spectrum around its base peak.
std::vector<std::int64_t> real_window(std::size_t points) {
    const auto all = magenta_intensities();
    std::size_t peak = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] > all[peak]) peak = i;
    const std::size_t start = peak > points / 2 ? peak - points / 2 : 0;
    return {all.begin() + static_cast<std::ptrdiff_t>(start),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + points))};
}

std::vector<std::int32_t> narrow(const std::vector<std::int64_t>& v) { return {v.begin(), v.end()}; }

void lzf_seeds() {
    const auto window = real_window(600);
    const Bytes array = fx::profile_array_bytes(35920.0, 0.5, narrow(window));
    const auto put = [](const std::string& name, std::uint32_t expected, std::span<const std::uint8_t> stream) {
        ByteWriter w;
        w.put(expected).put_bytes(stream);
        seed("lzf", name, w.bytes());
    };
    put("real-spectrum-window", static_cast<std::uint32_t>(array.size()), fx::lzf_compress_bytes(array));
    put("literal-runs", 100, fx::lzf_literal_bytes(Bytes(100, 0x5A)));
    put("overlapping-reference", 4, Bytes{0x00, 0x41, 0x20, 0x00});
    put("long-reference", 265, Bytes{0x00, 0x41, 0xE0, 0xFF, 0x00});
    // copper's stored LZF profile data, cut where its items end: the length it expands to.
    const Bytes copper = read(data() / "copper.D" / "AcqData" / "MSProfile.bin");
    for (std::size_t cut = 3000; cut > 16; --cut) {
        const std::span<const std::uint8_t> prefix(copper.data(), cut);
        auto r = tarnwick::raw::lzf::decompress(prefix, tarnwick::raw::lzf::kMaxOutput);
        const std::string& m = r.error().message();
        const std::string lead = "LZF: decompressed length ";
        if (!m.starts_with(lead)) continue;
        put("real-copper-prefix", static_cast<std::uint32_t>(std::stoul(m.substr(lead.size()))), prefix);
        break;
    }
}

void run_length_seeds() {
    const auto put = [](const std::string& name, const fx::ProfileBlock& b) {
        ByteWriter w;
        w.put(b.point_count).put_bytes(std::span(b.bytes).subspan(16));
        seed("run_length", name, w.bytes());
    };
    const auto window = real_window(1500);
    put("real-spectrum-window", fx::run_length_block(35920.0, 0.5, window));
    put("real-window-counted-marker",
        fx::run_length_block(35920.0, 0.5, window, {.marker = fx::counted_marker(window.size())}));
    const std::vector<std::int64_t> widths = {0, 0, 5, 300, 70000, 5000000000, 0, 1};
    put("all-widths", fx::run_length_block(1.0, 1.0, widths, {.skip_zeros = true, .start_at_first = false}));
}

void profile_block_seeds() {
    const auto put = [](const std::string& name, std::uint32_t n, std::optional<std::uint32_t> ucount,
                        fuzz::Preset calibration, std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(n).put(ucount.value_or(0)).put(static_cast<std::uint8_t>(ucount ? 1 : 0));
        fuzz::put_calibration(w, calibration);
        w.put_bytes(block);
        seed("profile_block", name, w.bytes());
    };
    const auto window = real_window(1500);
    const auto rl = fx::run_length_block(35920.0, 0.5, window, {.marker = fx::counted_marker(window.size())});
    put("real-window-run-length", rl.point_count, 0, fuzz::Preset::Realistic, rl.bytes);
    const auto small = real_window(300);
    const auto lzf = fx::lzf_profile_block(35920.0, 0.5, narrow(small));
    put("real-window-lzf-array", lzf.point_count, lzf.uncompressed_byte_count, fuzz::Preset::Realistic, lzf.bytes);
    const auto plain = fx::run_length_block(100.0, 0.5, std::vector<std::int64_t>{10, 20, 0, 7});
    put("plain-calibration", plain.point_count, 0, fuzz::Preset::Plain, plain.bytes);
    put("odd-calibration", plain.point_count, 0, fuzz::Preset::Odd, plain.bytes);
}

void peak_block_seeds() {
    const auto put = [](const std::string& name, std::uint32_t format, std::uint32_t n, std::uint8_t calibration,
                        std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(format).put(n).put(calibration).put_bytes(block);
        seed("peak_block", name, w.bytes());
    };
    const std::vector<double> t = {36000.0, 41000.5, 52000.25};
    const std::vector<float> y = {10.0f, 3.5f, 1e6f};
    put("flight-times", 2, 3, static_cast<std::uint8_t>(fuzz::Preset::Realistic), fx::peak_block_format2(t, y));
    const std::vector<double> mz = {500.25, 501.5, 1200.0};
    put("mz-values", 3, 3, fuzz::kNoCalibration, fx::peak_block_format3(mz, y));
    // yellow's stored peaks: 40 of them, read as interleaved m/z and intensity.
    const Bytes yellow = read(data() / "yellow.D" / "AcqData" / "MSPeak.bin");
    put("real-yellow-slice", 3, 40, fuzz::kNoCalibration, std::span(yellow).first(480));
}

void msscan_seeds() {
    seed("msscan", "real-magenta", read(data() / "magenta.D" / "AcqData" / "MSScan.bin"));
    const Bytes yellow = read(data() / "yellow.D" / "AcqData" / "MSScan.bin");
    seed("msscan", "real-yellow-slice", std::span(yellow).first(92 + 184 * 6));
    for (std::uint32_t stride : {284u, 216u, 196u, 186u}) {
        std::vector<fx::ScanSpec> scans(3);
        for (std::uint32_t i = 0; i < scans.size(); ++i) {
            scans[i].scan_id = i + 1;
            scans[i].ms_level = static_cast<std::uint16_t>(1 + i % 2);
            scans[i].first_block = fx::ParamsSpec{1, 100 * i, 100, 20, 96};
            scans[i].second_block = fx::ParamsSpec{2, 40 * i, 36, 3, 0};
        }
        seed("msscan", "stride-" + std::to_string(stride), fx::msscan_bytes(stride, scans));
        // The same file while it is written: cut inside its third record.
        const Bytes whole = fx::msscan_bytes(stride, scans);
        seed("msscan_growing", "stride-" + std::to_string(stride) + "-cut-in-record-3",
             std::span(whole).first(whole.size() - stride / 2));
    }
    seed("msscan_growing", "real-magenta", read(data() / "magenta.D" / "AcqData" / "MSScan.bin"));
}

void calibration_file_seeds() {
    for (const char* folder : {"magenta.D", "cyan.D"})
        seed("msmasscal", std::string("real-") + folder, read(data() / folder / "AcqData" / "MSMassCal.bin"));
    const auto coefficients = fx::realistic_calibration_coefficients();
    std::vector<fx::MassCalRecordSpec> records(3);
    records[0].coefficients.assign(coefficients.begin(), coefficients.end());
    records[2].coefficients = {1.0, 2.0, 3.0, 4.0};
    seed("msmasscal", "counts-10-0-4", fx::msmasscal_bytes(records));

    for (const char* folder : {"magenta.D", "cyan.D", "copper.D"})
        seed("defaultmasscal", std::string("real-") + folder,
             read(data() / folder / "AcqData" / "DefaultMassCal.xml"));
    seed("defaultmasscal", "typical", text_bytes(fx::defaultmasscal_xml(typical_calibrations())));

    const fs::path yellow = data() / "yellow.D" / "AcqData";
    seed("metadata", "real-yellow-devices", read(yellow / "Devices.xml"));
    seed("metadata", "real-yellow-contents", read(yellow / "Contents.xml"));
    seed("metadata", "devices", text_bytes(fx::devices_xml({{"QTOF", " G6530B\n"}, {"Pump", "G1311"}})));
    seed("metadata", "contents", text_bytes(fx::contents_xml("2024-05-01T10:00:00+02:00")));
    seed("metadata", "contents-facts",
         text_bytes(fx::contents_xml("2024-05-01T10:00:00Z", false,
                                     {{"AcqStatus", "2"}, {"SeparationTechnique", "3"}, {"TotalRunDuration", "50.5"},
                                      {"AcqSoftwareVersion", "B.05.00 B5019.0"}})));
    seed("metadata", "real-black-contents", read(data() / "black.D" / "AcqData" / "Contents.xml"));
    seed("metadata", "real-masshunter-contents", read(data() / "masshunter.d" / "AcqData" / "Contents.xml"));
    // Its first 8 kB (the harness's longest input): the parameters and the first columns.
    const Bytes worklist = read(data() / "masshunter.d" / "AcqData" / "Worklist.xml");
    seed("metadata", "real-masshunter-worklist", Bytes(worklist.begin(), worklist.begin() + 8192));
    seed("metadata", "worklist",
         text_bytes(fx::worklist_xml({"3.6",
                                      {{"OperatorName", "me"}, {"DataFileName/DefaultPath", "D:\\Data"}},
                                      {{{"AttributeID", "1"}, {"SystemName", "Sample Name"}}},
                                      {{{"JobType", "0"}, {"Name", "QC 1"}, {"SamplePosition", "P1-A1"}},
                                       {{"Name", "blank"}}}})));
}

// ---- Schema-described folders -------------------------------------------------------------------

namespace raw = tarnwick::raw;

Bytes real_file(const char* folder, const char* file) { return read(data() / folder / "AcqData" / file); }

raw::schema::RecordLayout real_layout(const char* folder) {
    const Bytes text = real_file(folder, "MSScan.xsd");
    return *raw::schema::parse(std::string(text.begin(), text.end()));
}

// A small TOF folder of `scans` MS1 scans: a profile block (run-length, or LZF for 512) of a real
// window and two flight-time centroids each; with MSMassCal.bin records that the scans' own
// MassCalOffset names, and MSTS.xml.
fx::SchemaFolderSpec tof_folder(std::uint32_t compression, std::uint32_t scans) {
    fx::SchemaFolderSpec spec;
    spec.xsd = fx::tof_xsd();
    spec.formats = fx::tof_formats(compression);
    spec.files.default_mass_cal_xml = fx::defaultmasscal_xml(typical_calibrations());
    const auto window = real_window(60);
    std::vector<fx::MassCalRecordSpec> records(scans);
    const auto coefficients = fx::realistic_calibration_coefficients();
    for (std::uint32_t i = 0; i < scans; ++i) {
        records[i].coefficients.assign(coefficients.begin(), coefficients.end());
        const auto profile = compression == 512 ? fx::lzf_profile_block(35920.0, 0.5, narrow(window))
                                                : fx::run_length_block(35920.0, 0.5, window);
        fx::SchemaScan scan;
        scan.values = {{"ScanID", 100.0 + i}, {"ScanTime", 0.25 * i}, {"MSLevel", 1}, {"CalibrationID", 1},
                       {"MassCalOffset", 72.0 + 84.0 * i}};
        fx::FieldValues profile_values = {{"SpectrumFormatID", 1}, {"PointCount", static_cast<double>(profile.point_count)}};
        if (compression == 512) profile_values["UncompressedByteCount"] = profile.uncompressed_byte_count;
        scan.blocks = {{profile_values, profile.bytes},
                       {{{"SpectrumFormatID", 2}, {"PointCount", 2}},
                        fx::peak_block_format2(std::vector<double>{36000.0 + i, 41000.5}, std::vector<float>{5.0f, 7.5f})}};
        spec.scans.push_back(std::move(scan));
    }
    spec.files.mass_cal_bin = fx::msmasscal_bytes(records);
    spec.files.msts_xml = fx::msts_xml({scans});
    return spec;
}

// A GC/MS quadrupole folder: m/z and float64 intensities, no calibration.
fx::SchemaFolderSpec quadrupole_folder() {
    fx::SchemaFolderSpec spec;
    spec.xsd = fx::quadrupole_xsd();
    spec.formats = {fx::FormatSpec{1, 3, 0, 8, {fx::AxisSpec{5, 6, 1.0, 2}, fx::AxisSpec{15, 6, 1.0, 2}}}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        fx::SchemaScan scan;
        scan.values = {{"ScanID", 1.0 + i}, {"ScanTime", 3.0 + i}, {"MSLevel", 1}};
        scan.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", 3}},
                        fx::axis_arrays_bytes(spec.formats[0].axes, {{100.0 + i, 150.5, 299.0}, {5.0, 18704.5, 7.0}})}};
        spec.scans.push_back(std::move(scan));
    }
    spec.files.devices_xml = fx::devices_xml({{"SingleQuadrupole", "5977"}});
    spec.files.msts_xml = fx::msts_xml({1, 2});
    return spec;
}

// The narrow schema's folder: two blocks of which the second is empty, m/z centroids.
fx::SchemaFolderSpec narrow_folder() {
    fx::SchemaFolderSpec spec;
    spec.xsd = fuzz::narrow_schema();
    spec.formats = {fx::FormatSpec{1, 3, 0, 8, {fx::AxisSpec{5, 5, 1.0, 2}, fx::AxisSpec{15, 3, 1.0, 2}}}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        fx::SchemaScan scan;
        scan.values = {{"ScanID", 1.0 + i}, {"ScanTime", 0.5 * i}, {"MSLevel", 1.0 + i % 2}, {"TIC", 9.5}};
        scan.blocks = {{{{"SpectrumFormatID", 1}, {"PointCount", 2}},
                        fx::axis_arrays_bytes(spec.formats[0].axes, {{200.25, 300.5}, {4.0, 12.0}})},
                       {{{"SpectrumFormatID", 1}}, std::nullopt}};
        spec.scans.push_back(std::move(scan));
    }
    return spec;
}

struct Written {
    fx::TempDir dir{"tarnwick-seeds"};
    fs::path acq() const { return dir.path() / "x.d" / "AcqData"; }
};
std::unique_ptr<Written> write_schema(const fx::SchemaFolderSpec& spec) {
    auto w = std::make_unique<Written>();
    fx::write_schema_folder(w->dir.path() / "x.d", spec);
    return w;
}

// Real MSScan.bin files cut after `records` records (all of them when they are fewer).
Bytes real_msscan(const char* folder, std::size_t records) {
    Bytes bytes = real_file(folder, "MSScan.bin");
    const std::uint32_t start = raw::load_le<std::uint32_t>(bytes.data() + 88);
    auto scan = raw::decode_with_schema(bytes, real_layout(folder), std::nullopt);
    bytes.resize(std::min<std::size_t>(bytes.size(), start + records * scan->scan.stride));
    return bytes;
}

// One encoding of each kind, the codec's byte first: rising m/z, falling and jumping values,
// counts, and counts in the logged form.
void numpress_seeds() {
    const auto put = [](const std::string& name, std::uint8_t codec, const std::vector<std::uint8_t>& bytes) {
        Bytes input{codec};
        input.insert(input.end(), bytes.begin(), bytes.end());
        seed("numpress", name, input);
    };
    std::vector<std::uint8_t> out;
    mzml::numpress::encode_linear(std::vector<double>{100.0, 100.5, 101.25, 102.0, 103.5}, 21367996.0, out);
    put("linear-rising", 0, out);
    out.clear();
    mzml::numpress::encode_linear(std::vector<double>{100.0, 100.5, 99.0, 50.0, 200.25, 200.25, 200.5}, 2000000.0, out);
    put("linear-falling-and-jumping", 0, out);
    out.clear();
    mzml::numpress::encode_pic(std::vector<double>{0, 1, 7, 15, 16, 255, 256, 65535, 123456789, 3.4, 3.6}, out);
    put("pic-counts", 1, out);
    out.clear();
    mzml::numpress::encode_slof(std::vector<double>{0, 1, 10.5, 1000, 123456}, 5589.0, out);
    put("slof-counts", 2, out);
}

void schema_seeds() {
    const auto texts = fuzz::schema_texts((data()).string());
    const char* const names[] = {"real-magenta", "real-cyan", "real-copper", "real-yellow", "tof", "quadrupole",
                                 "narrow"};
    for (std::size_t i = 0; i < texts.size(); ++i) seed("msscan_schema", names[i], text_bytes(texts[i]));

    // Headers: the real ones up to the record area, and the fixture writer's.
    for (std::size_t i = 0; i < fuzz::kSchemaFolders.size(); ++i) {
        const Bytes bytes = real_file(fuzz::kSchemaFolders[i], "MSScan.bin");
        seed("msscan_formats", names[i], std::span(bytes).first(raw::load_le<std::uint32_t>(bytes.data() + 88)));
    }
    seed("msscan_formats", "tof-lzf", fx::msscan_schema_header(2, fx::tof_formats(512)));
    seed("msscan_formats", "four-axes-each-type",
         fx::msscan_schema_header(1, {fx::FormatSpec{4, 2, 0, 8, {fx::AxisSpec{7, 3}, fx::AxisSpec{15, 5},
                                                                  fx::AxisSpec{15, 6}, fx::AxisSpec{3, 3}}}}));

    // Scan indexes: choice, flags, MSTS total, profile and peak file sizes, MSScan.bin.
    const auto put = [](const std::string& name, std::uint8_t choice, std::uint8_t flags, std::uint32_t msts,
                        std::uint32_t profile, std::uint32_t peak, std::span<const std::uint8_t> tail) {
        ByteWriter w;
        w.put(choice).put(flags).put(msts).put(profile).put(peak).put_bytes(tail);
        seed("schema_scan", name, w.bytes());
    };
    for (std::uint8_t i = 0; i < fuzz::kSchemaFolders.size(); ++i)
        put(names[i], i, 0, 0, 0, 0, real_msscan(fuzz::kSchemaFolders[i], 8));
    // copper's index with its header word cleared: MSTS.xml's total decides the block count.
    Bytes copper = real_msscan("copper.D", 4);
    fx::poke<std::uint32_t>(copper, 76, 0);
    put("real-copper-msts-decides", 2, 1, 4, 0, 0, copper);
    // The last of three records points at the end of both data files: an unwritten scan.
    const auto tof = write_schema(tof_folder(4096, 3));
    const Bytes tof_index = read(tof->acq() / "MSScan.bin");
    auto decoded = raw::decode_with_schema(tof_index, *raw::schema::parse(fx::msscan_xsd(fx::tof_xsd())), 3);
    const auto& last = decoded->scan.records.back();
    put("tof-last-record-unwritten", 4, 6, 0, static_cast<std::uint32_t>(last.profile_params->offset),
        static_cast<std::uint32_t>(last.centroid_params->offset), tof_index);
    put("quadrupole", 5, 0, 0, 0, 0, read(write_schema(quadrupole_folder())->acq() / "MSScan.bin"));
    const Bytes narrow_index = read(write_schema(narrow_folder())->acq() / "MSScan.bin");
    put("narrow", 6, 0, 0, 0, 0, narrow_index);
    Bytes split = text_bytes(texts[6]);
    split.insert(split.end(), {'%', '%', 'b', 'i', 'n', '%', '%'});
    split.insert(split.end(), narrow_index.begin(), narrow_index.end());
    put("narrow-as-text", 0xF0, 0, 0, 0, 0, split);
}

void format_block_seeds() {
    // kind, compression, axes (unit, data type, scale, form choices) as the harness's tables number
    // them.
    struct Axis {
        std::uint8_t unit, type, form = 0;  // form 0 explicit, 1 sampled
    };
    const auto put = [](const std::string& name, std::uint8_t kind, std::uint8_t compression,
                        const std::vector<Axis>& axes, std::uint32_t n, std::optional<std::uint32_t> ucount,
                        std::uint8_t calibration, std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(kind).put(compression).put(static_cast<std::uint8_t>(axes.size()));
        for (const Axis& a : axes) w.put(a.unit).put(a.type).put(std::uint8_t{0}).put(a.form);
        w.put(n).put(ucount.value_or(0)).put(static_cast<std::uint8_t>(ucount ? 1 : 0)).put(calibration);
        w.put_bytes(block);
        seed("format_block", name, w.bytes());
    };
    constexpr std::uint8_t kMz = 0, kTime = 1, kInt32 = 0, kFloat32 = 1, kFloat64 = 2, kProfile = 0, kPeak = 1;
    const auto realistic = static_cast<std::uint8_t>(fuzz::Preset::Realistic);
    const auto arrays = [](std::vector<fx::AxisSpec> axes, std::vector<std::vector<double>> values) {
        return fx::axis_arrays_bytes(axes, values);
    };
    put("flight-time-float64-float32", kPeak, 0, {{kTime, kFloat64}, {kMz, kFloat32}}, 2, std::nullopt, realistic,
        arrays({{7, 6}, {15, 5}}, {{36000.0, 41000.5}, {5.0, 7.5}}));
    put("flight-time-int32-int32-three-axes", kPeak, 0, {{kTime, kInt32}, {kMz, kInt32}, {kMz, kFloat64}}, 3,
        std::nullopt, realistic, arrays({{7, 3}, {15, 3}, {15, 6}}, {{36000, 36001, 40000}, {1, 2, 3}, {0, 0, 0}}));
    put("mz-float32-float64", kPeak, 0, {{kMz, kFloat32}, {kMz, kFloat64}}, 3, std::nullopt, fuzz::kNoCalibration,
        arrays({{5, 5}, {15, 6}}, {{100.5, 200.25, 1e3}, {1e6, 0.0, -1.0}}));
    // yellow's first stored spectrum: m/z and float64 intensities.
    const Bytes yellow = real_file("yellow.D", "MSPeak.bin");
    const auto yellow_scan = raw::decode_with_schema(real_msscan("yellow.D", 1), real_layout("yellow.D"), std::nullopt);
    const auto& p = *yellow_scan->scan.records.at(0).centroid_params;
    put("real-yellow-first-spectrum", kPeak, 0, {{kMz, kFloat64}, {kMz, kFloat64}}, p.point_count, std::nullopt,
        fuzz::kNoCalibration, std::span(yellow).subspan(p.offset, p.byte_count));
    const auto window = real_window(300);
    const auto rl = fx::run_length_block(35920.0, 0.5, window);
    put("run-length-flight-time", kProfile, 1, {{kTime, kFloat64}, {kMz, kInt32}}, rl.point_count, std::nullopt,
        realistic, rl.bytes);
    put("run-length-mz", kProfile, 1, {{kMz, kFloat64}, {kMz, kInt32}}, rl.point_count, std::nullopt,
        fuzz::kNoCalibration, rl.bytes);
    const auto lzf = fx::lzf_profile_block(35920.0, 0.5, narrow(window));
    put("lzf-flight-time", kProfile, 2, {{kTime, kFloat64, 1}, {kMz, kInt32}}, lzf.point_count,
        lzf.uncompressed_byte_count, realistic, lzf.bytes);
    // The triple quadrupole's form (masshunter.d): an m/z axis header, then float32 intensities;
    // the same on a flight-time axis, and an LZF block of float64 intensities.
    const std::vector<double> counts(window.begin(), window.begin() + 200);
    const auto sampled = [&](std::uint32_t compression, std::uint32_t unit, std::uint32_t y_type) {
        return fx::format_block(fx::FormatSpec{1, 2, compression, 1, {fx::AxisSpec{unit, 6, 1.0, 3}, fx::AxisSpec{15, y_type}}},
                                fx::SampledAxisSpec{unit == 5 ? 100.0 : 35920.0, unit == 5 ? static_cast<double>(0.1f) : 0.5},
                                {counts});
    };
    const auto mz_profile = sampled(0, 5, 5);
    put("sampled-mz-float32", kProfile, 0, {{kMz, kFloat64, 1}, {kMz, kFloat32}}, mz_profile.point_count, std::nullopt,
        fuzz::kNoCalibration, mz_profile.bytes);
    const auto time_profile = sampled(0, 7, 3);
    put("sampled-flight-time-int32", kProfile, 0, {{kTime, kFloat64, 1}, {kMz, kInt32}}, time_profile.point_count,
        std::nullopt, realistic, time_profile.bytes);
    const auto lzf_doubles = sampled(512, 5, 6);
    put("lzf-mz-float64", kProfile, 2, {{kMz, kFloat64, 1}, {kMz, kFloat64}}, lzf_doubles.point_count,
        lzf_doubles.uncompressed_byte_count, fuzz::kNoCalibration, lzf_doubles.bytes);
}

// The files of an AcqData folder in the container's order; of the files added to the container
// later (from MSScan.xsd on), missing ones at the end are left out, so that folders without them
// pack as they always did.
Bytes pack(const fs::path& acq) {
    Bytes out;
    std::size_t kept = 0;
    const std::size_t first_added = 7;
    for (std::size_t i = 0; i < fuzz::kFolderFiles.size(); ++i) {
        if (i > 0) out.insert(out.end(), fuzz::kFileSeparator.begin(), fuzz::kFileSeparator.end());
        const fs::path path = acq / fuzz::kFolderFiles[i];
        if (fs::exists(path)) {
            const Bytes file = read(path);
            out.insert(out.end(), file.begin(), file.end());
        }
        if (i + 1 <= first_added || fs::exists(path)) kept = out.size();
    }
    out.resize(kept);
    return out;
}

// Slices of yellow and copper and the fixture writer's schema folders.
void schema_folder_seeds() {
    namespace fsx = std::filesystem;
    {  // yellow's first four scans with the stored peaks they point at
        fx::TempDir dir("tarnwick-seeds");
        const fs::path acq = dir.path() / "AcqData";
        fsx::create_directories(acq);
        const Bytes index = real_msscan("yellow.D", 4);
        auto scan = raw::decode_with_schema(index, real_layout("yellow.D"), std::nullopt);
        std::uint64_t end = 0;
        for (const auto& r : scan->scan.records)
            end = std::max(end, r.centroid_params->offset + r.centroid_params->byte_count);
        fx::write_file(acq / "MSScan.bin", index);
        const Bytes peaks = real_file("yellow.D", "MSPeak.bin");
        fx::write_file(acq / "MSPeak.bin", std::span(peaks).first(end));
        for (const char* file : {"MSScan.xsd", "MSTS.xml", "Devices.xml"})
            fx::write_file(acq / file, real_file("yellow.D", file));
        seed("folder", "real-yellow-4-scans", pack(acq));
    }
    {  // copper's first scan, its profile replaced by a short LZF block of a real window
        fx::TempDir dir("tarnwick-seeds");
        const fs::path acq = dir.path() / "AcqData";
        fsx::create_directories(acq);
        Bytes index = real_msscan("copper.D", 1);
        const auto layout = real_layout("copper.D");
        const auto profile = fx::lzf_profile_block(35920.0, 0.5, narrow(real_window(200)));
        const std::size_t block = raw::load_le<std::uint32_t>(index.data() + 88) + layout.prefix.size;
        fx::poke<std::int64_t>(index, block + layout.block.find("SpectrumOffset")->offset, 68);
        fx::poke<std::uint32_t>(index, block + layout.block.find("ByteCount")->offset,
                                static_cast<std::uint32_t>(profile.bytes.size()));
        fx::poke<std::uint32_t>(index, block + layout.block.find("PointCount")->offset, profile.point_count);
        fx::poke<std::uint32_t>(index, block + layout.block.find("UncompressedByteCount")->offset,
                                profile.uncompressed_byte_count);
        Bytes profile_file(68, 0);
        profile_file.insert(profile_file.end(), profile.bytes.begin(), profile.bytes.end());
        fx::write_file(acq / "MSScan.bin", index);
        fx::write_file(acq / "MSProfile.bin", profile_file);
        for (const char* file : {"MSPeak.bin", "DefaultMassCal.xml", "MSScan.xsd", "MSTS.xml"})
            fx::write_file(acq / file, real_file("copper.D", file));
        seed("folder", "real-copper-first-scan", pack(acq));
    }
    seed("folder", "tof-run-length-mass-cal-offsets", pack(write_schema(tof_folder(4096, 2))->acq()));
    seed("folder", "tof-lzf-mass-cal-offsets", pack(write_schema(tof_folder(512, 2))->acq()));
    seed("folder", "quadrupole", pack(write_schema(quadrupole_folder())->acq()));
    seed("folder", "narrow", pack(write_schema(narrow_folder())->acq()));
}

void folder_seeds() {
    for (auto form : {fx::ProfileForm::RunLength, fx::ProfileForm::LzfArray}) {
        fx::TempDir dir("tarnwick-seeds");
        fx::write_realistic_folder(dir.path(), {.scans = 3, .points = 400, .form = form, .seed = 3});
        seed("folder", form == fx::ProfileForm::RunLength ? "realistic-run-length" : "realistic-lzf",
             pack(dir.path() / "AcqData"));
    }
    // Triple-quadrupole layout with centroid peaks stored as m/z, MS1 and MS2 scans.
    fx::TempDir dir("tarnwick-seeds");
    fx::FolderSpec spec;
    spec.stride = 196;
    for (std::uint32_t i = 0; i < 3; ++i) {
        fx::FolderScan s;
        s.scan.scan_id = i + 1;
        s.scan.ms_level = static_cast<std::uint16_t>(1 + i % 2);
        s.scan.mrm_channel_id = 7;
        s.scan.first_block = fx::ParamsSpec{3, 0, 0, 2, 0};
        const std::vector<double> mz = {150.0 + i, 151.0};
        const std::vector<float> intensity = {20.0f, 30.0f};
        s.centroid_block = fx::peak_block_format3(mz, intensity);
        spec.scans.push_back(std::move(s));
    }
    spec.devices_xml = fx::devices_xml({{"TandemQuadrupole", "G6410A"}});
    spec.contents_xml = fx::contents_xml("2019-01-01 00:00");
    fx::write_folder(dir.path(), spec);
    seed("folder", "tandem-quadrupole-centroid", pack(dir.path() / "AcqData"));
}

// ICP-MS: silver's, the 7700's and the 8900's channel descriptions, a time alone and a generated
// pair of two segments (one a MS/MS segment), for the descriptions' harness; silver's first four
// scans and the generated run, for the folder harness.
void icp_seeds() {
    const auto picked = [](std::uint8_t file, std::span<const std::uint8_t> text) {
        Bytes out{file};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    const fs::path silver = data() / "silver.D";
    seed("msts_xml", "real-silver-xaddition", picked(0, read(silver / "MSTS_XAddition.xml")));
    seed("msts_xml", "real-silver-xspecific", picked(1, read(silver / "AcqData" / "MSTS_XSpecific.xml")));
    // The 7700's and 8900's times as they write them (float32s widened), and one time alone.
    for (const auto& [name, run] :
         {std::pair{"real-7700-xspecific", "icp-7700.b/1.d"}, {"real-8900-xspecific", "icp-8900.b/001.d"}})
        seed("msts_xml", name, picked(1, read(data() / run / "AcqData" / "MSTS_XSpecific.xml")));
    seed("msts_xml", "time-alone", picked(1, text_bytes("0.167999997735023")));
    fx::IcpFolder run;
    run.segments = {{1, "SingleQuad", {{1, 12, 12}, {2, 13, 13}, {3, 56, 56}}, {{1, "C", 0.1}, {2, "C", 0.1}, {3, "Fe", 0.1}}},
                     {2, "MS_MS", {{1, 91, 75}, {2, 48, 32}}, {{1, "As", 0.1}, {2, "S", 0.1}}}};
    seed("msts_xml", "two-segments-xaddition", picked(0, text_bytes(fx::msts_xaddition_xml(run.segments))));
    seed("msts_xml", "two-segments-xspecific", picked(1, text_bytes(fx::msts_xspecific_xml(run.segments))));

    {  // silver's first four scans: the records, their blocks and ion records, every description
        fx::TempDir dir("tarnwick-seeds");
        const fs::path acq = dir.path() / "x.d" / "AcqData";
        fs::create_directories(acq);
        fx::write_file(acq / "MSScan.bin", real_msscan("silver.D", 4));
        const Bytes profile = real_file("silver.D", "MSProfile.bin");
        fx::write_file(acq / "MSProfile.bin", std::span(profile).first(68 + 4 * 56));
        const Bytes ions = real_file("silver.D", "MSScan_XSpecific.bin");
        fx::write_file(acq / "MSScan_XSpecific.bin", std::span(ions).first(72 + 4 * 24));
        for (const char* file : {"MSScan.xsd", "MSTS_XSpecific.xml"}) fx::write_file(acq / file, real_file("silver.D", file));
        fx::write_file(acq / "MSTS.xml", fx::msts_xml({4}));
        fx::write_file(acq.parent_path() / "MSTS_XAddition.xml", read(silver / "MSTS_XAddition.xml"));
        seed("folder", "real-silver-4-scans", pack(acq));
    }
    for (int i = 0; i < 6; ++i)
        run.scans.push_back(fx::IcpScan{1 + i / 3, 0.01 * (i + 1), 2,
                                             i < 3 ? std::vector<double>{1, 2, 3} : std::vector<double>{1, 2},
                                             i < 3 ? std::vector<double>{100.0 + i, 10, 5} : std::vector<double>{7, 8}});
    fx::TempDir dir("tarnwick-seeds");
    fx::write_icp_folder(dir.path() / "x.d", run);
    seed("folder", "icp-two-segments", pack(dir.path() / "x.d" / "AcqData"));

    // Runs of ICP-MS batches without MSScan.xsd, whole: a 7700's (the stored channels are the
    // masses, no MSTS_XAddition.xml) and an 8900's (channel numbers and their masses).
    for (const auto& [name, run_folder] : {std::pair{"real-icp-7700-run", "icp-7700.b/1.d"},
                                           std::pair{"real-icp-8900-run", "icp-8900.b/001.d"}}) {
        fx::TempDir copy("tarnwick-seeds");
        fs::copy(data() / run_folder, copy.path() / "x.d", fs::copy_options::recursive);
        seed("folder", name, pack(copy.path() / "x.d" / "AcqData"));
    }
}

// The faults found by hand before the harnesses existed: an LZF block of 2 bytes promising
// 512 MiB, and a 24-byte run-length block declaring 2^27 points, each alone and in a folder of
// 20 such scans.
void hand_found_faults() {
    constexpr std::uint32_t kHalfGiB = 536870912, kManyPoints = 134217728;
    const Bytes two_bytes = {0x00, 0x41};
    fault("lzf", "2-byte-stream-promises-512MiB", ByteWriter().put(kHalfGiB).put_bytes(two_bytes).bytes());
    const Bytes run_length = fx::RunLengthWriter(35920.0, 0.5).take();
    fault("run_length", "24-byte-block-declares-2^27-points",
          ByteWriter().put(kManyPoints).put_bytes(std::span(run_length).subspan(16)).bytes());

    const auto profile = [](std::uint32_t n, std::uint32_t ucount, std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(n).put(ucount).put(std::uint8_t{1});
        fuzz::put_calibration(w, fuzz::Preset::Realistic);
        return w.put_bytes(block).take();
    };
    fault("profile_block", "2-byte-lzf-block-promises-512MiB", profile(1000, kHalfGiB, two_bytes));
    fault("profile_block", "24-byte-run-length-block-declares-2^27-points", profile(kManyPoints, 0, run_length));

    const auto folder = [](std::uint32_t n, std::uint32_t ucount, const Bytes& block) {
        fx::TempDir dir("tarnwick-seeds");
        fx::FolderSpec spec;
        for (std::uint32_t i = 0; i < 20; ++i) {
            fx::FolderScan s;
            s.scan.scan_id = i + 1;
            s.scan.first_block = fx::ParamsSpec{1, 0, 0, n, ucount};
            s.profile_block = block;
            spec.scans.push_back(std::move(s));
        }
        spec.default_mass_cal_xml = fx::defaultmasscal_xml(typical_calibrations());
        fx::write_folder(dir.path(), spec);
        return pack(dir.path() / "AcqData");
    };
    fault("folder", "20-scans-of-2-byte-lzf-blocks-promising-512MiB", folder(1000, kHalfGiB, two_bytes));
    fault("folder", "20-scans-of-24-byte-run-length-blocks-declaring-2^27-points",
          folder(kManyPoints, 0, run_length));
}

// Two files of one harness input, separated as split() in the harnesses expects.
Bytes pair_of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    Bytes out(first.begin(), first.end());
    out.insert(out.end(), fuzz::kFileSeparator.begin(), fuzz::kFileSeparator.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

Bytes head(Bytes bytes, std::size_t n) {
    bytes.resize(std::min(bytes.size(), n));
    return bytes;
}

void device_seeds() {
    const fs::path data = g_root / "tests" / "data";
    const fs::path masshunter = data / "masshunter.d" / "AcqData";
    const fs::path black = data / "black.D" / "AcqData";
    // The real signal files (the .cg cut to what the first signals need), the real spectra (the
    // .sp cut to three spectra) and the real actuals.
    for (const auto& [name, dir, stem] : std::vector<std::tuple<std::string, fs::path, std::string>>{
             {"real-masshunter-dad1", masshunter, "DAD1"}, {"real-masshunter-tcc1", masshunter, "TCC1"},
             {"real-masshunter-quatpump1", masshunter, "QuatPump1"}, {"real-black-binpump1", black, "BinPump1"},
             {"real-yellow-fid1", data / "yellow.D" / "AcqData", "FID1"}})
        seed("signal_trace", name, pair_of(read(dir / (stem + ".cd")), head(read(dir / (stem + ".cg")), 12000)));
    seed("dad_spectra", "real-masshunter-dad1",
         pair_of(head(read(masshunter / "DAD1.sd"), 164 + 3 * 80), head(read(masshunter / "DAD1.sp"), 68 + 3 * 2224)));
    seed("ms_actuals", "real-black", pair_of(head(read(black / "MSActualDefs.xml"), 4000),
                                             read(black / "MSPeriodicActuals.bin")));
    seed("ms_actuals", "real-masshunter-sample-info", read(masshunter / "sample_info.xml"));
    seed("ms_actuals", "real-masshunter-devices", read(masshunter / "Devices.xml"));

    // Generated: units by text and by code, two signals sharing a block, spectra on two axes.
    fx::SignalFilesSpec signals;
    signals.signals = {{"A", "Pressure", {0, "bar"}, 0.0, 0.01, {1.0, 2.0, 3.0}, {}, {}},
                       {"B", "Sig=254,4", {10, ""}, 0.5, 0.5, {4.0}, {}, {}}};
    auto files = fx::signal_files(signals);
    seed("signal_trace", "two-signals", pair_of(files.cd, files.cg));
    signals.signals[1].offset = 68;
    files = fx::signal_files(signals);
    seed("signal_trace", "shared-block", pair_of(files.cd, files.cg));
    fx::DadFilesSpec spectra;
    spectra.spectra = {{0.01, 250.0, 2.0, {1.0, 2.0, 3.0}, {}, {}, {}, {}},
                       {0.02, 200.0, 4.0, {5.0, 6.0}, {}, {}, {}, {}}};
    auto dad = fx::dad_files(spectra);
    seed("dad_spectra", "two-axes", pair_of(dad.sd, dad.sp));
    const std::string defs = fx::actual_definitions_xml({{"27", "Gas Temp", "6", "C"}, {"361", "Min Range", "4", ""}});
    seed("ms_actuals", "generated", pair_of(text_bytes(defs), fx::periodic_actuals({{27, 0.5, 0x4074500000000000},
                                                                                    {361, 0.5, 268800}}, 1, 7)));
}

}  // namespace

// The batch logs: the real batches' own, and generated ones with quoted values and gaps. The
// first byte picks the log (0: BatchLog.xml, 1: BatchLog.csv).
void batch_log_seeds() {
    const auto picked = [](std::uint8_t which, std::span<const std::uint8_t> text) {
        Bytes out{which};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    for (const char* folder : {"icp-7700.b", "icp-8900.b"}) {
        const std::string name = std::string(folder).substr(0, 8);
        seed("batch_log", "real-" + name + "-xml", picked(0, read(data() / folder / "Method" / "BatchLog.xml")));
        seed("batch_log", "real-" + name + "-csv", picked(1, read(data() / folder / "BatchLog.csv")));
    }
    const std::vector<fx::BatchLogRowSpec> rows = {
        {fx::batch_data_file("study.b", "1.d"), "Blank, \"rinse\"", "Blank", "P1-A1", "2024-05-01T10:00:00+02:00",
         "Pass"},
        {fx::batch_data_file("study.b", "2.d"), "line\r\nbreak", {}, {}, {}, "Fail"},
        {{}, "no file", {}, {}, {}, {}},
        {fx::batch_data_file("study.b", "1.d"), "again", "Sample", {}, {}, "Pass"},
    };
    seed("batch_log", "quoted-and-missing-xml", picked(0, text_bytes(fx::batch_log_xml("study.b", rows))));
    seed("batch_log", "quoted-and-missing-csv", picked(1, text_bytes(fx::batch_log_csv(rows))));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds <repository root>\n");
        return 2;
    }
    g_root = argv[1];
    lzf_seeds();
    numpress_seeds();
    run_length_seeds();
    profile_block_seeds();
    peak_block_seeds();
    msscan_seeds();
    calibration_file_seeds();
    folder_seeds();
    schema_seeds();
    format_block_seeds();
    schema_folder_seeds();
    icp_seeds();
    device_seeds();
    batch_log_seeds();
    hand_found_faults();
    return 0;
}
