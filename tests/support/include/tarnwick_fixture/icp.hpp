// Fixture writer for ICP-MS folders, laid out as the instrument writes them (silver.D):
//
//   AcqData/MSScan.xsd, MSScan.bin   136-byte records: the scan prefix, one 52-byte block, and a
//                                    suffix XSpecificParamType {Offset i64, ByteCount i32}; the
//                                    schemas are left out for a folder written as the 7700 and
//                                    8900 write theirs (write_schemas false)
//   AcqData/MSProfile.bin            per scan, uncompressed: channel values (f32), reported
//                                    counts (f64), pulse counts (f64), analog values (f64)
//   AcqData/MSScan_XSpecific.bin/.xsd  per point 12 bytes {XValue f64, IonDetectorMode i32}, at the
//                                    offset the scan's suffix names, after a 72-byte header
//   AcqData/MSTS.xml, MSTS_XSpecific.xml   scans and channels (with element names and, where
//                                    given, accumulation times, float32s widened) per segment
//   MSTS_XAddition.xml (beside AcqData)    scan type and the masses of each channel per segment
//
// Records store what the instrument stores: MSLevel 2, the recorded TIC (the sum of the reported
// counts), the base peak as its channel value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace tarnwick_fixture {

struct IcpMass {
    IcpMass(std::uint32_t index, double product_mz, std::optional<double> precursor_mz = std::nullopt)
        : index(index), product_mz(product_mz), precursor_mz(precursor_mz) {}
    std::uint32_t index;                     // the channel value
    double product_mz;
    std::optional<double> precursor_mz;      // written when set
};

struct IcpName {
    double channel = 1.0;
    std::string element;
    // <AccumulationTime>, when set: written as the instrument writes it, the time as a float32
    // widened to double with 15 significant digits (0.16 as "0.159999996423721"), or, when the
    // text is set, that text as given.
    std::optional<double> accumulation_time_s = std::nullopt;
    std::optional<std::string> accumulation_time_text = std::nullopt;
};

struct IcpSegment {
    std::optional<std::int32_t> id = 1;      // TimeSegmentID; none leaves the attribute out
    std::string scan_type = "SingleQuad";
    std::vector<IcpMass> masses;         // MSTS_XAddition.xml
    std::vector<IcpName> names;          // MSTS_XSpecific.xml
};

std::string msts_xaddition_xml(const std::vector<IcpSegment>& segments);
std::string msts_xspecific_xml(const std::vector<IcpSegment>& segments);

XsdSpec icp_xsd();
std::vector<FormatSpec> icp_formats();
std::string msscan_xspecific_xsd();

struct IcpScan {
    std::int32_t segment = 1;        // TimeSegmentID of the record
    double retention_time_min = 0.0;
    std::uint32_t ms_level = 2;
    std::vector<double> channels;    // the stored X values
    std::vector<double> counts;      // the reported values
};

struct IcpFolder {
    std::vector<IcpScan> scans;
    std::vector<IcpSegment> segments;
    // Each description: generated from `segments`, the given text instead, or no file at all.
    std::optional<std::string> xaddition_text;
    bool write_xaddition = true;
    std::optional<std::string> xspecific_text;
    bool write_xspecific = true;
    bool write_schemas = true;  // MSScan.xsd and MSScan_XSpecific.xsd
};

void write_icp_folder(const std::filesystem::path& dir, const IcpFolder& folder);

// A single-particle-like run: `scans` short scans (0.1 ms apart) of `channels` isotopes of one
// segment, mostly background counts with rare particle events. Deterministic for a seed.
struct SingleParticleOptions {
    std::uint32_t scans = 1000000;
    std::uint32_t channels = 3;
    std::uint32_t seed = 1;
};
void write_single_particle_folder(const std::filesystem::path& dir, const SingleParticleOptions& options);

}  // namespace tarnwick_fixture
