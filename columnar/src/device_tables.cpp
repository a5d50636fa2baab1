/*
 * Turns the signals and wavelength spectra of a run's devices into Arrow batches and serves them
 * as an Arrow C stream. Unlike the spectrum stream, the batches are built in full beforehand; the
 * stream then only hands them out in order. The builders gather rows in plain vectors and close a
 * batch at a fixed row count. Their column order must match device_fields(), which supplies the
 * schema. The stream owns its batches and metadata until it is released.
 */
#include "columnar/device_tables.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "columnar/columns.hpp"

namespace columnar {
namespace {

// Rows per batch of the two tables. The limit for spectra is lower because each of their rows
// carries two whole lists.
constexpr std::size_t kPointsPerBatch = 65536;
constexpr std::size_t kSpectraPerBatch = 1024;


// Texts, one per row; a batch's text stays far below what an int32 offset counts.
ArrayParts texts(const std::vector<std::string_view>& rows) {
    ArrayParts parts;
    parts.length = static_cast<std::int64_t>(rows.size());
    std::vector<std::int32_t> offsets(rows.size() + 1, 0);
    std::vector<char> data;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        data.insert(data.end(), rows[i].begin(), rows[i].end());
        // Checked before the cast below, which would otherwise wrap to a wrong offset.
        if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("text column too long for a batch");
        offsets[i + 1] = static_cast<std::int32_t>(data.size());
    }
    parts.buffers = {Buffer{}, buffer_of(std::move(offsets)), buffer_of(std::move(data))};
    return parts;
}

// The offsets hold one entry more than there are rows and start with 0, so they must not be empty
// even for a table without rows.
ArrayParts doubles_list(std::vector<std::int32_t> offsets, std::vector<double> items) {
    const std::size_t rows = offsets.size() - 1;
    return list_of(rows, buffer_of(std::move(offsets)), values_column(std::move(items)));
}

// A stream over built batches.
struct Batches {
    DeviceTable table;
    std::string metadata;
    std::vector<ArrayParts> batches;
    // The batch to hand out next; equal to the number of batches once the stream has ended.
    std::size_t next = 0;
    std::string error;
};

Batches* batches_of(ArrowArrayStream* stream) { return static_cast<Batches*>(stream->private_data); }

// The callbacks are called through a C interface, so exceptions are caught here and become an
// error code, with the text kept for get_last_error.
extern "C" int batches_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        export_schema(device_fields(batches_of(stream)->table), batches_of(stream)->metadata, out);
        return 0;
    } catch (const std::exception& e) {
        batches_of(stream)->error = e.what();
        return ENOMEM;
    }
}

extern "C" int batches_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    Batches& b = *batches_of(stream);
    try {
        if (b.next == b.batches.size()) {
            // A released array marks the end of an Arrow stream. The position stays where it is,
            // so further calls report the end again.
            out->release = nullptr;  // the end
            return 0;
        }
        export_array(b.batches[b.next], out);  // a copy: the buffers are shared
        // Moved on only after the export succeeded, so a call that threw leaves the same batch
        // next in line.
        ++b.next;
        return 0;
    } catch (const std::exception& e) {
        b.error = e.what();
        return ENOMEM;
    }
}

// The pointer leads into the stream's own state: it is gone after release, and a later failure
// replaces the text.
extern "C" const char* batches_get_last_error(ArrowArrayStream* stream) {
    return batches_of(stream)->error.empty() ? nullptr : batches_of(stream)->error.c_str();
}

extern "C" void batches_release(ArrowArrayStream* stream) {
    delete batches_of(stream);
    // A null release callback is how Arrow marks a stream as released.
    stream->release = nullptr;
}

}  // namespace

std::string_view device_table_name(DeviceTable table) noexcept {
    return table == DeviceTable::Signals ? "signals" : "wavelength_spectra";
}

// The inverse of device_table_name. Names must match exactly, including case.
std::optional<DeviceTable> device_table_named(std::string_view name) noexcept {
    if (name == "signals") return DeviceTable::Signals;
    if (name == "wavelength_spectra") return DeviceTable::WavelengthSpectra;
    return std::nullopt;
}

// The order here is the order in which signal_batches() and spectra_batches() push their columns;
// the two have to change together.
const std::vector<Field>& device_fields(DeviceTable table) {
    static const std::vector<Field> signals = {column("device", "u"), column("signal", "u"), column("unit", "u"),
                                               column("time_sec", "g"), column("value", "g"), column("run", "u")};
    static const std::vector<Field> spectra = {column("device", "u"),      column("unit", "u"),
                                               column("time_sec", "g"),    list_column("wavelength_nm", "g"),
                                               list_column("values", "g"), column("run", "u")};
    return table == DeviceTable::Signals ? signals : spectra;
}

// One row per sample, with signals following each other within a batch. Signals of 70000 and 10000
// samples give batches of 65536 and 14464 rows. Each signal needs a time for each of its values.
std::vector<ArrayParts> signal_batches(const std::vector<tarnwick::devices::Signal>& signals, const std::string& run) {
    std::vector<ArrayParts> out;
    // Views into the signals and the run name, which must outlive this call only: texts() copies
    // the characters at each flush.
    std::vector<std::string_view> device, name, unit, runs;
    std::vector<double> time, value;
    const auto flush = [&] {
        if (time.empty()) return;
        // Read before the vectors are moved from below.
        const std::size_t rows = time.size();
        std::vector<ArrayParts> columns;
        columns.push_back(texts(device));
        columns.push_back(texts(name));
        columns.push_back(texts(unit));
        columns.push_back(values_column(std::move(time)));
        columns.push_back(values_column(std::move(value)));
        columns.push_back(texts(runs));
        out.push_back(struct_of(rows, std::move(columns)));
        // The moved vectors are assigned anew, as their content after a move is unspecified.
        device.clear(), name.clear(), unit.clear(), runs.clear(), time = {}, value = {};
    };
    for (const auto& s : signals) {
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            device.push_back(s.device);
            name.push_back(s.name);
            unit.push_back(s.unit);
            runs.push_back(run);
            time.push_back(s.time_sec[i]);
            value.push_back(s.values[i]);
            if (time.size() == kPointsPerBatch) flush();
        }
    }
    // Closes the last, partly filled batch. It does nothing when no rows are left, so empty input
    // gives no batches at all.
    flush();
    return out;
}

// One row per time point, each with its own copy of the wavelength axis. The values of a device
// are one flat array, time by time: with 3 wavelengths, the row at i = 1 takes items 3 to 5. So
// values must hold at least the number of times multiplied by the number of wavelengths.
std::vector<ArrayParts> spectra_batches(const std::vector<tarnwick::devices::WavelengthSpectra>& spectra,
                                        const std::string& run) {
    std::vector<ArrayParts> out;
    std::vector<std::string_view> device, unit, runs;
    std::vector<double> time, wavelengths, values;
    // Both start with the 0 that opens the first list; each row then appends the end of its list.
    std::vector<std::int32_t> wavelength_offsets{0}, value_offsets{0};
    const auto flush = [&] {
        if (time.empty()) return;
        const std::size_t rows = time.size();
        std::vector<ArrayParts> columns;
        columns.push_back(texts(device));
        columns.push_back(texts(unit));
        columns.push_back(values_column(std::move(time)));
        columns.push_back(doubles_list(std::move(wavelength_offsets), std::move(wavelengths)));
        columns.push_back(doubles_list(std::move(value_offsets), std::move(values)));
        columns.push_back(texts(runs));
        out.push_back(struct_of(rows, std::move(columns)));
        device.clear(), unit.clear(), runs.clear(), time = {}, wavelengths = {}, values = {};
        // Offsets count from the start of a batch's own items, so they begin at 0 again.
        wavelength_offsets = {0}, value_offsets = {0};
    };
    // Gives the end offset of the list just appended, refusing a length that int32 cannot hold
    // before narrowing it.
    const auto offset_after = [](const std::vector<double>& items) {
        if (items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::length_error("list column too long for a batch");
        return static_cast<std::int32_t>(items.size());
    };
    for (const auto& w : spectra) {
        const std::size_t m = w.wavelength_nm.size();
        for (std::size_t i = 0; i < w.time_sec.size(); ++i) {
            device.push_back(w.device);
            unit.push_back(w.unit);
            runs.push_back(run);
            time.push_back(w.time_sec[i]);
            wavelengths.insert(wavelengths.end(), w.wavelength_nm.begin(), w.wavelength_nm.end());
            values.insert(values.end(), w.values.begin() + static_cast<std::ptrdiff_t>(i * m),
                          w.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
            wavelength_offsets.push_back(offset_after(wavelengths));
            value_offsets.push_back(offset_after(values));
            if (time.size() == kSpectraPerBatch) flush();
        }
    }
    flush();
    return out;
}

std::string device_table_description(DeviceTable table, const std::string& run) {
    const nlohmann::json j = {{"run", run}, {"table", device_table_name(table)}};
    // Invalid UTF-8 in the run name is replaced in the output; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t row_count(const std::vector<ArrayParts>& batches) noexcept {
    std::size_t rows = 0;
    for (const ArrayParts& b : batches) rows += static_cast<std::size_t>(b.length);
    return rows;
}

void export_batches(DeviceTable table, std::string metadata, std::vector<ArrayParts> batches, ArrowArrayStream* out) {
    // The only allocation here comes before `out` is touched, so a failure leaves it unwritten.
    // From release() on, the stream owns the state and batches_release frees it.
    auto state = std::make_unique<Batches>(Batches{table, std::move(metadata), std::move(batches), 0, {}});
    out->get_schema = batches_get_schema;
    out->get_next = batches_get_next;
    out->get_last_error = batches_get_last_error;
    out->release = batches_release;
    out->private_data = state.release();
}

}  // namespace columnar
