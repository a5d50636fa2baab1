#include "mzml/convert.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "mzml/devices.hpp"

namespace mzml {
namespace {

// One spectrum's finished <spectrum> element and what the index and the statistics need of it.
struct Job {
    fenbrook_core::SpectrumSequence::Item item;  // the record, its arrays released once encoded
    std::string id;
    std::size_t points = 0;
    std::string text;
};

// Texts already written go back into use, so that each buffer is allocated once, not per spectrum.
class SpareTexts {
public:
    std::string take() {
        std::lock_guard lock(mutex_);
        if (texts_.empty()) return {};
        std::string text = std::move(texts_.back());
        texts_.pop_back();
        return text;
    }
    void give(std::string text) {
        text.clear();
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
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
    bool spectrum(const Job& job) {
        index_.push_back(IndexEntry{job.id, element_offset(output_, job.text)});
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

}  // namespace

std::expected<ConvertStats, ConvertError> write_mzml(const fenbrook_core::SpectrumSource& source,
                                                     const RunDescription& description,
                                                     const ConvertOptions& options, Output& output,
                                                     Progress* progress) {
    const fenbrook_core::RunMetadata metadata = source.run_metadata();
    const DocumentIds ids = DocumentIds::from(metadata, description);
    // Sources that offer a pass are read on the worker threads, others through their sequence;
    // centroids always come from a pass (with no threads, the calling thread works it).
    std::unique_ptr<fenbrook_core::SpectrumPass> pass;
    if (options.centroid) {
        auto opened = source.open_centroid_pass(*options.centroid);
        if (!opened) return std::unexpected(source_error(opened.error()));
        pass = std::move(*opened);
    } else if (options.threads > 0) {
        pass = source.open_pass();
    }
    auto spectra = pass ? nullptr : source.iter_spectra();
    const std::size_t total = pass ? pass->size() : spectra->remaining();
    // The id of a spectrum's processing when it is not the spectrum list's default.
    const auto processing_ref = [&](const fenbrook_core::SpectrumRecord& record) -> std::string_view {
        if (ids.spectrum_processing.empty() || !description.processing_of) return {};
        const std::size_t k = description.processing_of(record);
        return k == 0 || k >= ids.spectrum_processing.size() ? std::string_view() : ids.spectrum_processing[k];
    };
    // A job's index entry, point count and <spectrum> element, from its record.
    const auto encode = [&](Job& job, const fenbrook_core::SpectrumRecord& record, std::size_t position,
                            ArrayEncoder& with) {
        job.points = record.mz.size();
        job.id = spectrum_id(record, position);
        append_spectrum(job.text, record, position, with, processing_ref(record));
    };

    static const DeviceContent kNoDevices;
    const DeviceContent& devices = description.devices ? *description.devices : kNoDevices;
    std::string text;
    append_header(text, metadata, description, ids, total + devices.spectra.size());
    output.write(text);

    Writer writer(output, total, progress);
    ArrayEncoder encoder(options.compression, options.levels);
    if (!pass) {
        Job job;
        while (auto item = spectra->next()) {
            if (!*item) return std::unexpected(source_error(item->error()));
            job.text.clear();
            encode(job, **item, writer.stats.spectra, encoder);
            if (!writer.spectrum(job)) return std::unexpected(output_error(output));
        }
    } else {
        // Each worker reads, decodes and encodes whole spectra; this thread reports them in order
        // (so failures and their log records come as one thread gives them) and writes them.
        std::vector<ArrayEncoder> encoders;
        for (unsigned i = 0; i < std::max(options.threads, 1u); ++i)
            encoders.emplace_back(options.compression, options.levels);
        SpareTexts spare;
        fenbrook_core::OrderedPool<Job> pool(
            pass->size(), fenbrook_core::ParallelSpectra::plan(options.threads),
            [&](std::size_t position, unsigned worker) {
                Job job{pass->assemble(position), {}, 0, spare.take()};
                if (!job.item) return job;
                fenbrook_core::SpectrumRecord& record = *job.item;
                encode(job, record, position, encoders[worker]);
                record.mz = {};
                record.intensity = {};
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
    // The modules' spectra after the MS spectra, indexed with them.
    for (std::size_t i = 0; i < devices.spectra.size(); ++i) {
        text.clear();
        append_absorption_spectrum(text, devices.spectra[i], total + i, encoder);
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
