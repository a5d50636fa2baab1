// An acquisition written over time, the way an instrument writes its folder: first the files that
// exist before the first scan (descriptions, DefaultMassCal.xml, the headers of MSScan.bin and
// MSMassCal.bin, empty data files, Contents.xml with AcqStatus 1), then for each scan its data
// blocks, its MSMassCal.bin record and its MSScan.bin record, appended; at the end Contents.xml
// with AcqStatus 2. A finished folder (written by any of the fixture's writers) is taken apart
// into that sequence of writes: the scan index of the finished folder, read by the library, says
// where each scan's bytes lie.
//
// The writes are measured in units: one per byte appended, one per file written whole. Writing
// units [from, to) continues a folder that holds units [0, from): a cut inside an append leaves a
// record or a block partly written, as an instrument does between two writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_fixture/files.hpp"

namespace tarnwick_fixture {

struct AcquisitionWrite {
    enum class Kind { Whole, Append };  // Whole: the file is written anew (atomically, by a rename)
    Kind kind = Kind::Append;
    std::filesystem::path file;  // relative to the folder
    Bytes bytes;
    std::optional<std::size_t> scan;  // the scan whose bytes these are, if any
    bool record = false;              // the scan's MSScan.bin record (its last write)

    std::uint64_t units() const noexcept { return kind == Kind::Whole ? 1 : bytes.size(); }
};

struct Acquisition {
    std::vector<AcquisitionWrite> writes;
    std::uint64_t units() const noexcept;
    // The unit after which scan i is complete (its record's last byte), for every scan.
    std::vector<std::uint64_t> scan_complete_at() const;
    // The unit at which scan i's first byte is written (its first block, or its record).
    std::vector<std::uint64_t> scan_begin_at() const;
};

// The acquisition of the finished folder at `finished` (which is left as it is).
Acquisition acquisition_of(const std::filesystem::path& finished);

// Writes units [from, to) of the acquisition into `dir`, which holds units [0, from).
void write_units(const std::filesystem::path& dir, const Acquisition& acquisition, std::uint64_t from,
                 std::uint64_t to);

// Contents.xml's text with its AcqStatus set to `status` (added when it has none; a new file
// when `text` is empty).
std::string with_acq_status(const std::string& text, int status);

}  // namespace tarnwick_fixture
