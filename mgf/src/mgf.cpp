#include "mgf/mgf.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "mzml/spare_texts.hpp"

namespace mgf {
namespace {

// The longest fixed-notation double: 309 digits, a sign, a point and a fraction.
constexpr std::size_t kNumberChars = 400;

// Writes the shortest decimal that reads back to `value` (as its own type) in fixed notation at
// `at`; returns its end. Whole numbers of a float (detector counts) take the integer path, which
// gives the same digits.
template <class T>
char* put_number(char* at, T value) {
    if (std::isnan(value)) return std::copy_n("NaN", 3, at);
    if constexpr (std::is_same_v<T, float>) {
        if (value == std::trunc(value) && std::fabs(value) < 0x1p24f && !(value == 0 && std::signbit(value)))
            return std::to_chars(at, at + kNumberChars, static_cast<std::int32_t>(value)).ptr;
    }
    return std::to_chars(at, at + kNumberChars, value, std::chars_format::fixed).ptr;
}

template <class T>
void append_number(std::string& out, T value) {
    char buffer[kNumberChars];
    out.append(buffer, put_number(buffer, value));
}

// The peak lines, each formatted in place at the end of `out`.
void append_peaks(std::string& out, const std::vector<double>& mz, const std::vector<float>& intensity) {
    std::size_t used = out.size();
    for (std::size_t i = 0; i < mz.size(); ++i) {
        if (out.size() < used + 2 * kNumberChars + 2) out.resize(std::max(2 * out.size(), used + 4 * kNumberChars));
        char* at = out.data() + used;
        at = put_number(at, mz[i]);
        *at++ = ' ';
        at = put_number(at, intensity[i]);
        *at++ = '\n';
        used = static_cast<std::size_t>(at - out.data());
    }
    out.resize(used);
}

void append_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

// A name as a title can hold it: one line, its quoted parts whole.
void append_name(std::string& out, std::string_view name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f || c == '"' ? '_' : c;
    }
}

struct Job {
    fenbrook_core::SpectrumPass::Item item;  // the record, its arrays released once formatted
    std::size_t points = 0;
    std::string text;
};

}  // namespace

void append_block(std::string& out, const fenbrook_core::SpectrumRecord& r, const Title& title) {
    const fenbrook_core::Precursor* p = r.precursor ? &*r.precursor : nullptr;
    std::int64_t charge = 0;  // 0: unknown
    if (p && p->charge) charge = *p->charge;
    out += "BEGIN IONS\nTITLE=";
    append_name(out, title.run);
    out += '.';
    append_unsigned(out, r.scan_number);
    out += '.';
    append_unsigned(out, r.scan_number);
    out += '.';
    append_unsigned(out, static_cast<std::uint64_t>(std::abs(charge)));
    out += " File:\"";
    append_name(out, title.source_file);
    out += "\", NativeID:\"";
    append_name(out, r.native_id);
    out += "\"\n";
    if (p) {
        const std::optional<double> mz = p->selected_mz ? p->selected_mz : p->target_mz;
        if (mz) {
            out += "PEPMASS=";
            append_number(out, *mz);
            if (p->intensity) {
                out += ' ';
                append_number(out, *p->intensity);
            }
            out += '\n';
        }
        if (charge != 0) {
            out += "CHARGE=";
            append_unsigned(out, static_cast<std::uint64_t>(std::abs(charge)));
            out += charge > 0 ? "+\n" : "-\n";
        }
    }
    out += "RTINSECONDS=";
    append_number(out, r.retention_time_sec);
    out += "\nSCANS=";
    append_unsigned(out, r.scan_number);
    out += '\n';
    // A normalised energy is a percentage, which this key does not hold.
    if (p && p->collision_energy && !p->ce_is_nce) {
        out += "COLLISION_ENERGY=";
        append_number(out, *p->collision_energy);
        out += '\n';
    }
    out += "MSLEVEL=";
    append_unsigned(out, r.ms_level);
    out += '\n';
    append_peaks(out, r.mz, r.intensity);
    out += "END IONS\n\n";
}

std::expected<WriteStats, WriteError> write_mgf(const fenbrook_core::SpectrumPass& pass, const Title& title,
                                                unsigned threads, mzml::FileSink& output, mzml::Progress* progress) {
    WriteStats stats;
    const std::size_t total = pass.size();
    mzml::SpareTexts spare;
    // Chunks of about 8 Ki peaks: a spectrum's text is some 24 bytes a peak, so that what is in
    // flight stays small enough for the texts written to come back into use (with the engine's
    // 64 Ki-point chunks, a thousand MS/MS spectra would all be in flight at once).
    fenbrook_core::PoolPlan plan = fenbrook_core::ParallelSpectra::plan(threads);
    plan.chunk_weight = 8 * 1024;
    fenbrook_core::OrderedPool<Job> pool(
        total, plan,
        [&](std::size_t position, unsigned) {
            Job job{pass.assemble(position), 0, spare.take()};
            if (!job.item) return job;
            fenbrook_core::SpectrumRecord& record = *job.item;
            job.points = record.mz.size();
            append_block(job.text, record, title);
            record.mz = {};
            record.intensity = {};
            return job;
        },
        [&](std::size_t position) { return fenbrook_core::ParallelSpectra::weight(pass, position); });
    // Failures are reported on this thread, in order, as the pass requires.
    while (auto job = pool.next()) {
        job->item = pass.report(std::move(job->item));
        if (!job->item)
            return std::unexpected(WriteError{WriteError::Kind::Source, job->item.error().display(), job->item.error()});
        output.write(job->text);
        spare.give(std::move(job->text));
        ++stats.spectra;
        stats.points += job->points;
        if (progress) progress->spectra_written(stats.spectra, total);
        if (output.failure()) return std::unexpected(WriteError{WriteError::Kind::Output, output.failure()->message, {}});
    }
    if (output.flush()) return std::unexpected(WriteError{WriteError::Kind::Output, output.failure()->message, {}});
    stats.bytes = output.offset();
    return stats;
}

}  // namespace mgf
