// What the harnesses share: a cursor that takes a harness's parameters from the front of its
// input, a check that aborts with a message (so that a wrong result is a finding, like a crash),
// the largest single allocation made during a call, the calibrations that the block harnesses
// evaluate, and the container that the whole-folder harness splits into files.
//
// Each harness lives in targets/<name>.cpp with its corpus in corpus/<name>/ and, where it helps,
// a dictionary in dict/<name>.dict. A line "// libFuzzer: <options>" in the harness gives its own
// options to fuzz/run.sh, and a line "// Brief run: <n> seconds" shortens its run in the test
// command.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "\n== fuzz check failed: %s\n", what.c_str());
    std::abort();
}

// Aborts with the condition and a message built by tarnwick::cat from the remaining arguments.
#define FUZZ_CHECK(condition, ...)                                                  \
    do {                                                                            \
        if (!(condition)) ::fuzz::fail(::tarnwick::cat(#condition, ": ", __VA_ARGS__)); \
    } while (0)

// Little-endian values from the front of the input; zeros once it runs out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    template <class T>
    T take() {
        std::uint8_t raw[sizeof(T)] = {};
        const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
        std::memcpy(raw, rest_.data(), n);
        rest_ = rest_.subspan(n);
        return std::bit_cast<T>(raw);
    }
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

// The largest single allocation (malloc, new, vector storage) made while one watch is alive.
class AllocationWatch {
public:
    AllocationWatch() {
        static const bool installed = [] {
            __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
            return true;
        }();
        (void)installed;
        largest() = 0;
        armed() = true;
    }
    ~AllocationWatch() { armed() = false; }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    std::size_t largest_allocation() const { return largest(); }

private:
    static bool& armed() {
        static thread_local bool value = false;
        return value;
    }
    static std::size_t& largest() {
        static thread_local std::size_t value = 0;
        return value;
    }
    static void on_malloc(const volatile void*, std::size_t size) {
        if (armed() && size > largest()) largest() = size;
    }
    static void on_free(const volatile void*) {}
};

// Calls `call` and gives its result with the largest single allocation made during the call.
template <class Call>
auto watched(Call&& call) {
    std::size_t largest = 0;
    auto result = [&] {
        AllocationWatch watch;
        auto r = call();
        largest = watch.largest_allocation();
        return r;
    }();
    return std::pair{std::move(result), largest};
}

// Decoding costs time in proportion to the points a block declares, up to the point limit (2^24
// − 1) for a few bytes of run-length stream. The block harnesses decode declared counts up to
// 2^20 and counts above the limit (which must be refused at once), and skip those between, whose
// only cost is their size: a unit test decodes a block at the limit itself.
inline constexpr std::uint64_t kLargestFuzzedPoints = std::uint64_t{1} << 20;
inline bool costly_but_allowed(std::uint64_t points, std::uint64_t limit) {
    return points > kLargestFuzzedPoints && points <= limit;
}

// Room for the messages and small objects of one call, beside the allocations a harness bounds.
inline constexpr std::size_t kSmallAllocation = 64 * 1024;

// Bitwise equality, so that NaN results compare like any other value.
inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
inline bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// ---- Calibrations ------------------------------------------------------------------------------
// One byte chooses: below kCustomCalibration a preset (modulo their count), kNoCalibration none,
// anything else a custom one read from the input (u32 ValueUseFlags, then ten f64 coefficients)
// that from_coefficients must accept.
enum class Preset : std::uint8_t { Realistic = 0, Plain = 1, Odd = 2, Count = 3 };
inline constexpr std::uint8_t kCustomCalibration = 0x80;
inline constexpr std::uint8_t kNoCalibration = 0xFF;

struct CalibrationChoice {
    bool valid = true;  // false: a custom calibration that from_coefficients refused
    std::optional<tarnwick::raw::TofCalibration> calibration;
};

inline std::optional<tarnwick::raw::TofCalibration> build(std::span<const double> coefficients,
                                                          std::uint32_t flags) {
    auto c = tarnwick::raw::TofCalibration::from_coefficients(
        coefficients, flags, tarnwick::raw::CalibrationSource::DefaultMassCal);
    if (!c) return std::nullopt;
    return std::move(*c);
}

inline std::optional<tarnwick::raw::TofCalibration> preset(Preset p) {
    switch (p) {
        case Preset::Realistic:
            return build(tarnwick_fixture::realistic_calibration_coefficients(),
                         tarnwick_fixture::kRealisticCalibrationFlags);
        case Preset::Plain: {
            const double c[10] = {0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            return build(c, 0);
        }
        default: {  // negative A, a clamp range of one point, the powers 0 and 31
            const double c[10] = {-3.25e-4, 12.5, 1000.0, 1000.0, 1e-3, -2e-90, 0, 0, 0, 0};
            return build(c, 0x80000001u);
        }
    }
}

inline CalibrationChoice take_calibration(Input& in) {
    const std::uint8_t choice = in.take<std::uint8_t>();
    if (choice == kNoCalibration) return {true, std::nullopt};
    if (choice < kCustomCalibration)
        return {true, preset(static_cast<Preset>(choice % static_cast<std::uint8_t>(Preset::Count)))};
    const auto flags = in.take<std::uint32_t>();
    std::array<double, 10> coefficients;
    for (double& c : coefficients) c = in.take<double>();
    auto calibration = build(coefficients, flags);
    return {calibration.has_value(), std::move(calibration)};
}

// For the seed writer: the bytes that take_calibration reads back as this preset.
inline void put_calibration(tarnwick_fixture::ByteWriter& w, Preset p) {
    w.put(static_cast<std::uint8_t>(p));
}

// ---- Schemas -----------------------------------------------------------------------------------
// A record layout of narrow and unusual field types, two blocks fixed by the schema and a suffix:
// what no instrument writes, but the decoder must take like any other.
inline tarnwick_fixture::XsdSpec narrow_schema() {
    tarnwick_fixture::XsdSpec s;
    s.prefix = {{"ScanID", "unsignedShort"}, {"ScanTime", "float"}, {"MSLevel", "byte"},
                {"IonPolarity", "byte"}, {"MassCalOffset", "int"}};
    s.block = {{"SpectrumFormatID", "unsignedByte"}, {"SpectrumOffset", "unsignedLong"},
               {"ByteCount", "unsignedShort"}, {"PointCount", "short"}, {"UncompressedByteCount", "int"}};
    s.suffix = {{"TIC", "float"}, {"MzOfInterest", "double"}};
    s.block_max_occurs = "2";
    return s;
}

// The schemas that the scan-index harness chooses among by number: the real folders' (from
// tests/data under `data_dir`), the fixture writer's two, and the narrow one.
inline constexpr std::array<const char*, 4> kSchemaFolders = {"magenta.D", "cyan.D", "copper.D", "yellow.D"};
inline std::vector<std::string> schema_texts(const std::string& data_dir) {
    namespace fx = tarnwick_fixture;
    std::vector<std::string> texts;
    for (const char* folder : kSchemaFolders) {
        auto text = tarnwick::raw::read_text_file(data_dir + "/" + folder + "/AcqData/MSScan.xsd");
        if (!text) fail(text.error().display());
        texts.push_back(std::move(*text));
    }
    for (const auto& spec : {fx::tof_xsd(), fx::quadrupole_xsd(), narrow_schema()}) texts.push_back(fx::msscan_xsd(spec));
    return texts;
}

// ---- The whole-folder container ----------------------------------------------------------------
// The input is the files of an AcqData folder in this order, separated by kFileSeparator (paths
// from AcqData: "../" is the run folder, where ICP-MS folders keep MSTS_XAddition.xml). An empty
// part, or one the input does not reach, is a file that does not exist. New files join at the
// end, so that the inputs kept in the corpus keep their meaning.
inline constexpr std::array<std::string_view, 12> kFolderFiles = {
    "MSScan.bin", "MSProfile.bin", "MSPeak.bin", "MSMassCal.bin", "DefaultMassCal.xml",
    "Devices.xml", "Contents.xml", "MSScan.xsd", "MSTS.xml",
    "MSScan_XSpecific.bin", "MSTS_XSpecific.xml", "../MSTS_XAddition.xml"};
inline constexpr std::string_view kFileSeparator = "%%file%%";

inline std::array<std::span<const std::uint8_t>, kFolderFiles.size()> split_folder(
    std::span<const std::uint8_t> input) {
    std::array<std::span<const std::uint8_t>, kFolderFiles.size()> parts{};
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size() && start <= text.size(); ++i) {
        std::size_t end = text.find(kFileSeparator, start);
        if (end == std::string_view::npos) end = text.size();
        parts[i] = input.subspan(start, end - start);
        start = end + kFileSeparator.size();
    }
    return parts;
}

// Two files of one input, before and after the first kFileSeparator (the second empty without one).
inline std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> split_pair(
    std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t at = text.find(kFileSeparator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.first(at), input.subspan(at + kFileSeparator.size())};
}

}  // namespace fuzz
