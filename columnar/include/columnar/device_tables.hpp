// Arrow tables of what a folder's modules record, beside the spectra's layouts:
//
//   signals             a row per point: device, signal, unit, time_sec, value, run
//   wavelength_spectra  a row per spectrum: device, unit, time_sec, wavelength_nm (list<float64>),
//                       values (list<float64>), run
//
// Values as the reader gives them (tarnwick/devices), bit for bit, in the unit each row names.
// Batches hold at most 65,536 signal points or 1,024 spectra.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/arrow_c.hpp"
#include "columnar/export.hpp"
#include "tarnwick/devices/devices.hpp"

namespace columnar {

enum class DeviceTable { Signals, WavelengthSpectra };

// "signals", "wavelength_spectra"
std::string_view device_table_name(DeviceTable table) noexcept;
std::optional<DeviceTable> device_table_named(std::string_view name) noexcept;
const std::vector<Field>& device_fields(DeviceTable table);

std::vector<ArrayParts> signal_batches(const std::vector<tarnwick::devices::Signal>& signals, const std::string& run);
std::vector<ArrayParts> spectra_batches(const std::vector<tarnwick::devices::WavelengthSpectra>& spectra,
                                        const std::string& run);
// The schema metadata's description of a table: {"run": name, "table": "signals" | ...}.
std::string device_table_description(DeviceTable table, const std::string& run);
// Rows of the batches together.
std::size_t row_count(const std::vector<ArrayParts>& batches) noexcept;

// Fills `out` with a stream that hands out the batches in order (each exported anew, sharing the
// buffers) under the table's schema with `metadata` (encode_metadata; may be empty).
void export_batches(DeviceTable table, std::string metadata, std::vector<ArrayParts> batches, ArrowArrayStream* out);

}  // namespace columnar
