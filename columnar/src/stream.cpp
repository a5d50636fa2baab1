#include "columnar/stream.hpp"

#include <cerrno>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "tarnwick/log.hpp"

namespace columnar {
namespace {

using fenbrook_core::ParallelSpectra;
using fenbrook_core::SpectrumPass;

// What a worker made of one unit: its batches, then the failure that cut it short, if any.
struct Outcome {
    std::vector<OwnedArray> batches;
    std::optional<SpectrumPass::Item> failure;  // as assemble() gave it, not yet reported
};

class Stream {
public:
    Stream(StreamSource source, StreamOptions options)
        : source_(std::move(source)), options_(options) {
        plan_units();
    }

    int schema(ArrowSchema* out) {
        return guarded([&] {
            export_schema(options_.custom ? options_.custom->fields : fields(options_.layout), source_.metadata, out);
            return 0;
        });
    }

    int next(ArrowArray* out) {
        return guarded([&] {
            // A failure reported here is logged nowhere: this thread may belong to anyone.
            const tarnwick::log::ThreadSink quiet{tarnwick::log::Sink{}};
            for (;;) {
                if (!ready_.empty()) {
                    ready_.front().move_to(out);
                    ready_.pop_front();
                    return 0;
                }
                if (failure_) {
                    auto reported = source_.pass->report(std::move(*failure_));
                    failure_.reset();
                    return fail(EIO, reported ? "spectrum failed without an error" : reported.error().display());
                }
                if (finished_) {
                    out->release = nullptr;
                    return 0;
                }
                if (!pool_ && !is_closed()) start();
                // Checked after the wait: a read that failed because the files were closed is never
                // reported as a damaged spectrum.
                std::optional<Outcome> outcome = pool_ && !is_closed() ? pool_->next() : std::nullopt;
                if (is_closed()) return fail(EBADF, kClosedMessage);
                if (!outcome) {
                    finished_ = true;
                    pool_.reset();  // the workers end with the last unit
                    let_go();
                    continue;
                }
                for (OwnedArray& batch : outcome->batches) ready_.push_back(std::move(batch));
                failure_ = std::move(outcome->failure);
            }
        });
    }

    const char* last_error() const noexcept { return error_.empty() ? nullptr : error_.c_str(); }

private:
    // Units as the batches would close by the scan index's point counts; the builder closes the
    // batches themselves by the points decoded.
    void plan_units() {
        const BatchLimits& limits = options_.limits;
        const std::size_t n = source_.positions.size();
        unit_starts_.push_back(0);
        std::size_t rows = 0;
        std::uint64_t points = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t w = source_.pass->weight(source_.positions[k]);
            if (rows > 0 && (rows >= limits.rows || points + w > limits.points)) {
                unit_starts_.push_back(k);
                rows = 0;
                points = 0;
            }
            ++rows;
            points += w;
        }
        if (n > 0) unit_starts_.push_back(n);
    }

    std::size_t units() const noexcept { return unit_starts_.size() - 1; }

    void start() {
        fenbrook_core::PoolPlan plan = ParallelSpectra::plan(ParallelSpectra::workers_for(source_.threads));
        plan.chunk_items = 1;  // a unit is already about a batch of work
        pool_.emplace(
            units(), plan, [this](std::size_t unit, unsigned) { return build(unit); },
            [this](std::size_t unit) {
                std::uint64_t weight = 0;
                for (std::size_t k = unit_starts_[unit]; k < unit_starts_[unit + 1]; ++k)
                    weight += ParallelSpectra::weight(*source_.pass, source_.positions[k]);
                return weight;
            });
    }

    // On a worker thread: the unit's spectra assembled and laid out in batches.
    Outcome build(std::size_t unit) const {
        Outcome outcome;
        std::unique_ptr<Batcher> builder =
            options_.custom ? options_.custom->make()
                            : std::make_unique<BatchBuilder>(options_.layout, source_.run_name, options_.limits,
                                                             source_.arrays);
        for (std::size_t k = unit_starts_[unit]; k < unit_starts_[unit + 1]; ++k) {
            SpectrumPass::Item item = source_.pass->assemble(source_.positions[k]);
            if (!item) {
                outcome.failure = std::move(item);
                break;
            }
            builder->add(fenbrook_core::share_record(std::move(*item), source_.arrays), outcome.batches);
        }
        builder->flush(outcome.batches);
        return outcome;
    }

    bool is_closed() const { return source_.closed && source_.closed(); }

    int fail(int code, std::string message) {
        error_ = std::move(message);
        errored_ = code;
        pool_.reset();
        ready_.clear();
        failure_.reset();
        let_go();
        return code;
    }

    // Nothing reads the pass any more.
    void let_go() {
        if (auto done = std::exchange(source_.done, nullptr)) done();
    }

    // Runs a callback's body; no exception leaves it. Once the stream has failed, every later
    // call fails the same way.
    template <class Body>
    int guarded(Body&& body) noexcept {
        if (errored_) return errored_;
        try {
            return body();
        } catch (const std::bad_alloc&) {
            return fail(ENOMEM, "out of memory");
        } catch (const std::length_error& e) {
            return fail(EOVERFLOW, e.what());
        } catch (const std::exception& e) {
            return fail(EIO, e.what());
        } catch (...) {
            return fail(EIO, "unknown failure");
        }
    }

    StreamSource source_;
    StreamOptions options_;
    std::vector<std::size_t> unit_starts_;  // unit u is positions [starts[u], starts[u+1])
    std::optional<fenbrook_core::OrderedPool<Outcome>> pool_;
    std::deque<OwnedArray> ready_;
    std::optional<SpectrumPass::Item> failure_;
    bool finished_ = false;
    int errored_ = 0;
    std::string error_;
};

Stream* stream_of(ArrowArrayStream* stream) { return static_cast<Stream*>(stream->private_data); }

extern "C" int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) { return stream_of(stream)->schema(out); }

extern "C" int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) { return stream_of(stream)->next(out); }

extern "C" const char* stream_get_last_error(ArrowArrayStream* stream) { return stream_of(stream)->last_error(); }

extern "C" void stream_release(ArrowArrayStream* stream) {
    delete stream_of(stream);
    stream->release = nullptr;
}

}  // namespace

void export_stream(StreamSource source, StreamOptions options, ArrowArrayStream* out) {
    auto stream = std::make_unique<Stream>(std::move(source), options);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = stream_release;
    out->private_data = stream.release();
}

}  // namespace columnar
