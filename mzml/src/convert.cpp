#include "mzml/convert.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace mzml {
namespace {

// One spectrum on its way through the encoder threads.
struct Job {
    std::size_t position = 0;
    std::size_t points = 0;
    fenbrook_core::SpectrumRecord record;  // its arrays are released once encoded
    std::string text;  // the finished <spectrum> element
};

// Encodes jobs on worker threads and hands them back in the order they were submitted. Each
// worker owns its ArrayEncoder; the record's arrays are released as soon as they are encoded.
class EncoderPool {
public:
    EncoderPool(unsigned threads, Compression compression) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this, compression](std::stop_token stop) { work(stop, compression); });
    }
    ~EncoderPool() {
        for (auto& worker : workers_) worker.request_stop();
        work_ready_.notify_all();
        // The jthreads join here, after each finishes the job in its hands.
    }

    std::size_t in_flight() const noexcept { return submitted_ - taken_; }

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            pending_.emplace_back(submitted_, std::move(job));
        }
        ++submitted_;
        work_ready_.notify_one();
    }

    // The oldest job, once encoded. An exception thrown while encoding it is thrown here.
    Job take() {
        std::unique_lock lock(mutex_);
        job_done_.wait(lock, [&] { return done_.contains(taken_); });
        auto node = done_.extract(taken_++);
        if (node.mapped().failure) std::rethrow_exception(node.mapped().failure);
        return std::move(node.mapped().job);
    }

private:
    struct Done {
        Job job;
        std::exception_ptr failure;
    };

    void work(std::stop_token stop, Compression compression) {
        ArrayEncoder encoder(compression);
        for (;;) {
            std::pair<std::size_t, Job> item;
            {
                std::unique_lock lock(mutex_);
                if (!work_ready_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
                item = std::move(pending_.front());
                pending_.pop_front();
            }
            Done done{std::move(item.second), nullptr};
            try {
                append_spectrum(done.job.text, done.job.record, done.job.position, encoder);
                done.job.record.mz = {};
                done.job.record.intensity = {};
            } catch (...) {
                done.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                done_.emplace(item.first, std::move(done));
            }
            job_done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any work_ready_;
    std::condition_variable job_done_;
    std::deque<std::pair<std::size_t, Job>> pending_;
    std::map<std::size_t, Done> done_;
    std::size_t submitted_ = 0;  // touched by the submitting thread only
    std::size_t taken_ = 0;      // likewise
    std::vector<std::jthread> workers_;  // last: joined before the members they use go
};

// Spectra of at most this many points are encoded on the reading thread when no other is in
// flight (see write_mzml).
constexpr std::size_t kInlinePoints = 64;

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
        index_.push_back(IndexEntry{spectrum_id(job.record, job.position), element_offset(output_, job.text)});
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
    auto spectra = source.iter_spectra();
    const std::size_t total = spectra->remaining();

    std::string text;
    append_header(text, metadata, description, ids, total);
    output.write(text);

    Writer writer(output, total, progress);
    ArrayEncoder encoder(options.compression);
    if (options.encoder_threads == 0) {
        Job job;
        while (auto item = spectra->next()) {
            if (!*item) return std::unexpected(source_error(item->error()));
            job.position = writer.stats.spectra;
            job.record = std::move(**item);
            job.points = job.record.mz.size();
            job.text.clear();
            append_spectrum(job.text, job.record, job.position, encoder);
            if (!writer.spectrum(job)) return std::unexpected(output_error(output));
        }
    } else {
        // Twice as many jobs as threads keeps every thread busy while the oldest is written.
        const std::size_t capacity = 2 * std::size_t{options.encoder_threads};
        EncoderPool pool(options.encoder_threads, options.compression);
        // Written texts go back into use, so that each buffer is allocated once, not per spectrum.
        std::vector<std::string> spare;
        const auto write_oldest = [&] {
            Job job = pool.take();
            const bool ok = writer.spectrum(job);
            job.text.clear();
            spare.push_back(std::move(job.text));
            return ok;
        };
        std::size_t submitted = 0;
        Job here;
        while (auto item = spectra->next()) {
            if (!*item) return std::unexpected(source_error(item->error()));
            // A spectrum of a few points costs less to encode here than the wake-ups of handing
            // it to a worker and back, which would dominate runs of many short scans (ICP-MS
            // channels, SIM); with nothing in flight, nothing can be overtaken.
            if (pool.in_flight() == 0 && (*item)->mz.size() <= kInlinePoints) {
                here.position = submitted++;
                here.record = std::move(**item);
                here.points = here.record.mz.size();
                here.text.clear();
                append_spectrum(here.text, here.record, here.position, encoder);
                if (!writer.spectrum(here)) return std::unexpected(output_error(output));
                continue;
            }
            if (pool.in_flight() >= capacity && !write_oldest()) return std::unexpected(output_error(output));
            Job job{submitted++, (*item)->mz.size(), std::move(**item), {}};
            if (!spare.empty()) {
                job.text = std::move(spare.back());
                spare.pop_back();
            }
            pool.submit(std::move(job));
        }
        while (pool.in_flight() > 0)
            if (!write_oldest()) return std::unexpected(output_error(output));
    }
    spectra.reset();

    std::vector<fenbrook_core::ChromatogramRecord> chromatograms;
    auto sequence = source.iter_chromatograms();
    while (auto item = sequence->next()) {
        if (!*item) return std::unexpected(source_error(item->error()));
        chromatograms.push_back(std::move(**item));
    }

    text.clear();
    append_between(text, ids, chromatograms.size());
    output.write(text);
    std::vector<IndexEntry> chromatogram_index;
    for (std::size_t i = 0; i < chromatograms.size(); ++i) {
        text.clear();
        append_chromatogram(text, chromatograms[i], i, encoder);
        chromatogram_index.push_back(IndexEntry{chromatograms[i].id, element_offset(output, text)});
        output.write(text);
    }
    text.clear();
    append_run_end(text, !chromatograms.empty());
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
    stats.chromatograms = chromatograms.size();
    stats.bytes = output.offset();
    return stats;
}

}  // namespace mzml
