// Fixture writer for whole acquisition folders: <dir>/AcqData with any subset of its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/msscan.hpp"

namespace tarnwick_fixture {

struct FolderScan {
    // The record. Its parameter blocks' offset and byte_count are filled in from the blocks below
    // (format 1 from profile_block, formats 2 and 3 from centroid_block) unless keep_params is set.
    ScanSpec scan;
    std::optional<Bytes> profile_block;   // appended to MSProfile.bin
    std::optional<Bytes> centroid_block;  // appended to MSPeak.bin
    bool keep_params = false;
};

struct FolderSpec {
    std::uint32_t stride = 220;
    std::vector<FolderScan> scans;
    std::uint32_t global_header_size = 92;
    std::optional<Bytes> msscan_override;  // written instead of the generated MSScan.bin
    bool write_msscan = true;
    bool write_profile_file = true;  // MSProfile.bin (even when empty)
    bool write_peak_file = true;     // MSPeak.bin (even when empty)
    std::optional<Bytes> mass_cal_bin;
    std::optional<std::string> default_mass_cal_xml;
    std::optional<std::string> devices_xml;
    std::optional<std::string> contents_xml;
    std::optional<std::string> msscan_xsd;
    std::optional<std::string> msts_xml;
    // Further files of AcqData by name (device files, sample_info.xml, ...), written last.
    std::vector<std::pair<std::string, Bytes>> extra_files;
};

// Creates dir/AcqData and writes the files that `spec` describes.
void write_folder(const std::filesystem::path& dir, const FolderSpec& spec);

// A realistic Q-TOF folder: `scans` MS1 profile scans of `points` points each (run-length or
// LZF array form), with recorded TIC and base peak, MSMassCal.bin records matching the
// DefaultMassCal.xml entry, and Devices.xml / Contents.xml. Deterministic for a seed.
enum class ProfileForm { RunLength, LzfArray };
struct RealisticOptions {
    std::uint32_t scans = 20;
    std::uint32_t points = 120000;
    ProfileForm form = ProfileForm::RunLength;
    std::uint32_t seed = 1;
    // Every ms2_every-th scan (0: none) an MS/MS scan of the base peak of the scan before it, its
    // peaks the instrument's centroids only (MSPeak.bin, m/z and intensity): the apexes of a
    // realistic profile that stand above its baseline.
    std::uint32_t ms2_every = 0;
};
void write_realistic_folder(const std::filesystem::path& dir, const RealisticOptions& options);

}  // namespace tarnwick_fixture
