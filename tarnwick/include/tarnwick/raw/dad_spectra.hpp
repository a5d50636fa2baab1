// A diode-array detector's spectra: <device><n>.sd indexes the spectra that <device><n>.sp holds,
// one per time point.
//
// .sd, after the shared 68-byte header (device_file.hpp):
//   68  u32  format version, 1
//   72  u32  not read
//   76  u32  byte offset of the first record
//   80  u32  record count
//   84  f64, f64  first and last wavelength of the run (nm), not read
//   100 u32 x 4   not read (1, 1, 1, 2)
//   116 axis      the wavelength axis (device_file.hpp)
//       u32       not read (3)
//       axis      the absorbance, with its unit (code 10: mAU)
//       u32       not read (2)
//   then, from the first record's offset (not before the end of the above), 80-byte records:
//     0  u32  ordinal (from 1), not read
//     4  f64  time (minutes)
//     12 f64  mean of the spectrum's values
//     20 f64  wavelength step (nm)
//     28 u32  not read (1)
//     32 u64  byte offset of the spectrum in the .sp
//     40 u32  its length in bytes
//     44 u32  wavelength count
//     48 f64  first wavelength (nm)
//     56 f64  last wavelength (nm)
//     64 f64  the spectrum's first value
//     72 f64  its last value
// .sp, after the shared header: each spectrum where its record says: f64 first wavelength,
// f64 wavelength step (both nm, equal to the record's), then wavelength-count f64 values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::dad_spectra {

inline constexpr std::size_t kRecordSize = 80;

struct SpectrumEntry {
    double time_min = 0;
    double mean = 0;
    double step_nm = 0;
    std::uint64_t offset = 0;
    std::uint32_t byte_count = 0;
    std::uint32_t wavelength_count = 0;
    double first_nm = 0;
    double last_nm = 0;
    double first_value = 0;
    double last_value = 0;

    friend bool operator==(const SpectrumEntry&, const SpectrumEntry&) = default;
};

struct SpectrumIndex {
    std::string unit;  // of the values
    std::vector<SpectrumEntry> spectra;
};

Result<SpectrumIndex> decode_index(std::span<const std::uint8_t> sd);

// The values of one indexed spectrum into `out` (wavelength_count values). The spectrum must lie
// within the file after its header, its length must hold its values, and the .sp's own axis must
// be the record's: the same first wavelength and step, finite, the step above zero.
Result<void> decode_spectrum(std::span<const std::uint8_t> sp, const SpectrumEntry& entry, std::span<double> out);

// decode_spectrum in two steps, for a reader that holds only part of the .sp (after checking its
// header): where the spectrum lies, checked against the file's size, then its values from its
// block, the entry's byte_count bytes at its offset.
Result<void> check_place(const SpectrumEntry& entry, std::uint64_t file_size);
Result<void> decode_block(std::span<const std::uint8_t> block, const SpectrumEntry& entry, std::span<double> out);

}  // namespace tarnwick::raw::dad_spectra
