#include "mgf/mgf.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"

namespace mgf {
namespace {

// The shortest decimal that reads back to `value` (as its own type), in fixed notation.
template <class T>
void append_number(std::string& out, T value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    char buffer[400];  // the longest fixed-notation double: 309 digits and a sign
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    (void)ec;
    out.append(buffer, end);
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
    for (std::size_t i = 0; i < r.mz.size(); ++i) {
        append_number(out, r.mz[i]);
        out += ' ';
        append_number(out, r.intensity[i]);
        out += '\n';
    }
    out += "END IONS\n\n";
}

std::expected<WriteStats, WriteError> write_mgf(const fenbrook_core::SpectrumPass& pass, const Title& title,
                                                unsigned threads, mzml::Output& output, mzml::Progress* progress) {
    WriteStats stats;
    const std::size_t total = pass.size();
    fenbrook_core::OrderedPool<Job> pool(
        total, fenbrook_core::ParallelSpectra::plan(threads),
        [&](std::size_t position, unsigned) {
            Job job{pass.assemble(position), 0, {}};
            if (!job.item) return job;
            fenbrook_core::SpectrumRecord& record = *job.item;
            job.points = record.mz.size();
            // About 20 characters a peak, and the header's few lines.
            job.text.reserve(256 + 24 * record.mz.size());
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
