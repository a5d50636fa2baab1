#include "mzml/convert.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "mzml/devices.hpp"
#include "mzml/spare_texts.hpp"

namespace mzml {
namespace {

// One spectrum's finished <spectrum> element and what the index and the statistics need of it.
struct Job {
    fenbrook_core::SpectrumSequence::Item item;  // the record, emptied by the worker once encoded
    std::string id;
    std::size_t points = 0;
    std::string text;
    std::size_t element_start = 0;  // where in `text` the element starts (its '<')
};

// Where the element that `text` holds will start once written: at its '<', past the indentation.
std::uint64_t element_offset(const Output& output, std::string_view text) {
    return output.offset() + text.find('<');
}

class Writer {
public:
    Writer(Output& output, std::size_t total, Progress* progress)
        : output_(output), total_(total), progress_(progress) {
        index_.reserve(total);
    }

    // Appends one finished <spectrum> element; false once the output has failed.
    bool spectrum(Job& job) {
        index_.push_back(IndexEntry{std::move(job.id), output_.offset() + job.element_start});
        output_.write(job.text);
        ++stats.spectra;
        stats.points += job.points;
        if (progress_) progress_->spectra_written(stats.spectra, total_);
        return !output_.failure();
    }

    std::vector<IndexEntry>& index() noexcept { return index_; }
    ConvertStats stats;

private:
    Output& output_;
    std::size_t total_;
    Progress* progress_;
    std::vector<IndexEntry> index_;
};

ConvertError output_error(const Output& output) {
    return ConvertError{ConvertError::Kind::Output, output.failure()->message};
}

ConvertError source_error(const fenbrook_core::Error& error) {
    return ConvertError{ConvertError::Kind::Source, error.display()};
}

// The description with what the options do to the spectra: the filters' steps after every way the
// spectra are processed (a way of its own when there is none, so that the chromatograms'
// processing stays the conversion alone), and the numpress encodings among the conversion's notes.
RunDescription with_options(const RunDescription& description, const ConvertOptions& options) {
    RunDescription d = description;
    if (options.numpress.mz != Numpress::None)
        d.processing_notes.push_back({"tarnwick.numpress.mz", std::string(to_text(options.numpress.mz))});
    if (options.numpress.intensity != Numpress::None)
        d.processing_notes.push_back(
            {"tarnwick.numpress.intensity", std::string(to_text(options.numpress.intensity))});
    const std::vector<fenbrook_core::FilterStep> steps = options.filters.steps();
    if (steps.empty()) return d;
    if (d.spectrum_processing.empty()) d.spectrum_processing.push_back({"filtered_spectra", {}, {}});
    for (SpectrumProcessing& processing : d.spectrum_processing)
        for (const fenbrook_core::FilterStep& step : steps) {
            ProcessingStep s{std::nullopt, {CvParam{step.term, ""}}, {}};
            for (const auto& [name, value] : step.notes) s.notes.push_back({name, value});
            processing.after.push_back(std::move(s));
        }
    return d;
}

}  // namespace

std::expected<ConvertStats, ConvertError> write_mzml(const fenbrook_core::SpectrumSource& source,
                                                     const RunDescription& description,
                                                     const ConvertOptions& options, Output& output,
                                                     Progress* progress) {
    const fenbrook_core::RunMetadata metadata = source.run_metadata();
    const bool describe_more = !options.filters.empty() || options.numpress.any();
    const RunDescription described = describe_more ? with_options(description, options) : RunDescription();
    const RunDescription& d = describe_more ? described : description;
    const DocumentIds ids = DocumentIds::from(metadata, d);
    // Sources that offer a pass are read on the worker threads, others through their sequence;
    // centroids and filtered spectra always come from a pass (with no threads, the calling thread
    // works it).
    std::shared_ptr<const fenbrook_core::SpectrumPass> pass;
    if (options.centroid) {
        auto opened = source.open_centroid_pass(*options.centroid);
        if (!opened) return std::unexpected(source_error(opened.error()));
        pass = std::move(*opened);
    } else if (options.threads > 0 || !options.filters.empty()) {
        pass = source.open_pass();
        if (!pass && !options.filters.empty())
            return std::unexpected(source_error(fenbrook_core::Error::unsupported(
                "filtered spectra need a source that offers a pass over its spectra")));
    }
    if (pass && !options.filters.empty())
        pass = std::make_shared<fenbrook_core::FilteredPass>(std::move(pass), options.filters);
    auto spectra = pass ? nullptr : source.iter_spectra();
    const std::size_t total = pass ? pass->size() : spectra->remaining();
    // The id of a spectrum's processing when it is not the spectrum list's default.
    const auto processing_ref = [&](const fenbrook_core::SpectrumRecord& record) -> std::string_view {
        if (ids.spectrum_processing.empty() || !d.processing_of) return {};
        const std::size_t k = d.processing_of(record);
        return k == 0 || k >= ids.spectrum_processing.size() ? std::string_view() : ids.spectrum_processing[k];
    };
    // A job's index entry, point count and <spectrum> element, from its record.
    const auto encode = [&](Job& job, const fenbrook_core::SpectrumRecord& record, std::size_t position,
                            ArrayEncoder& with) {
        job.points = record.mz.size();
        job.id = spectrum_id(record, position);
        append_spectrum(job.text, record, position, with, processing_ref(record));
        job.element_start = job.text.find('<');
    };

    static const DeviceContent kNoDevices;
    const DeviceContent& devices = description.devices ? *description.devices : kNoDevices;
    std::string text;
    append_header(text, metadata, d, ids, total + devices.spectra.size());
    output.write(text);

    Writer writer(output, total, progress);
    ArrayEncoder encoder(options.compression, options.levels, options.numpress);
    if (!pass) {
        Job job;
        while (auto item = spectra->next()) {
            if (!*item) return std::unexpected(source_error(item->error()));
            job.text.clear();
            encode(job, **item, writer.stats.spectra, encoder);
            if (!writer.spectrum(job)) return std::unexpected(output_error(output));
        }
    } else {
        // Each worker reads, decodes and encodes whole spectra, and frees what the writing needs no
        // more; this thread reports them in order (so failures and their log records come as one
        // thread gives them) and only appends their text. The arrays go round a pool, so that a
        // worker decodes into memory it has already touched.
        fenbrook_core::ArrayPool arrays(std::max(options.threads, 1u));
        std::vector<ArrayEncoder> encoders;
        for (unsigned i = 0; i < std::max(options.threads, 1u); ++i)
            encoders.emplace_back(options.compression, options.levels, options.numpress);
        SpareTexts spare;
        fenbrook_core::OrderedPool<Job> pool(
            pass->size(), fenbrook_core::ParallelSpectra::plan(options.threads),
            [&](std::size_t position, unsigned worker) {
                const fenbrook_core::ArrayPool::Use use(&arrays);
                Job job{pass->assemble(position), {}, 0, spare.take()};
                if (!job.item) return job;
                fenbrook_core::SpectrumRecord& record = *job.item;
                encode(job, record, position, encoders[worker]);
                arrays.give(record);
                record = {};
                return job;
            },
            [&](std::size_t position) { return fenbrook_core::ParallelSpectra::weight(*pass, position); });
        while (auto job = pool.next()) {
            job->item = pass->report(std::move(job->item));
            if (!job->item) return std::unexpected(source_error(job->item.error()));
            if (!writer.spectrum(*job)) return std::unexpected(output_error(output));
            spare.give(std::move(job->text));
        }
    }
    spectra.reset();
    pass.reset();
    // The modules' spectra after the MS spectra, indexed with them: converted, and nothing else.
    const std::string_view conversion_only =
        ids.spectra_processing() == ids.data_processing ? std::string_view() : std::string_view(ids.data_processing);
    for (std::size_t i = 0; i < devices.spectra.size(); ++i) {
        text.clear();
        append_absorption_spectrum(text, devices.spectra[i], total + i, encoder, conversion_only);
        writer.index().push_back(IndexEntry{devices.spectra[i].id, element_offset(output, text)});
        output.write(text);
        if (output.failure()) return std::unexpected(output_error(output));
    }

    std::vector<fenbrook_core::ChromatogramRecord> chromatograms;
    auto sequence = options.centroid ? source.iter_chromatograms(*options.centroid, options.threads)
                                     : source.iter_chromatograms(options.threads);
    while (auto item = sequence->next()) {
        if (!*item) return std::unexpected(source_error(item->error()));
        chromatograms.push_back(std::move(**item));
    }

    const std::size_t chromatogram_count = chromatograms.size() + devices.chromatograms.size();
    text.clear();
    append_between(text, ids, chromatogram_count);
    output.write(text);
    std::vector<IndexEntry> chromatogram_index;
    for (std::size_t i = 0; i < chromatograms.size(); ++i) {
        text.clear();
        append_chromatogram(text, chromatograms[i], i, encoder);
        chromatogram_index.push_back(IndexEntry{chromatograms[i].id, element_offset(output, text)});
        output.write(text);
    }
    // Then the modules' signals.
    for (std::size_t i = 0; i < devices.chromatograms.size(); ++i) {
        text.clear();
        append_device_chromatogram(text, devices.chromatograms[i], chromatograms.size() + i, encoder);
        chromatogram_index.push_back(IndexEntry{devices.chromatograms[i].id, element_offset(output, text)});
        output.write(text);
    }
    text.clear();
    append_run_end(text, chromatogram_count != 0);
    output.write(text);

    const std::uint64_t index_offset = output.offset();
    text.clear();
    append_index(text, writer.index(), chromatogram_index, index_offset);
    output.write(text);
    const std::string checksum = output.digest();
    output.write(checksum);
    output.write(index_tail());
    if (output.flush()) return std::unexpected(output_error(output));

    ConvertStats stats = writer.stats;
    stats.chromatograms = chromatogram_count;
    stats.bytes = output.offset();
    return stats;
}

}  // namespace mzml
