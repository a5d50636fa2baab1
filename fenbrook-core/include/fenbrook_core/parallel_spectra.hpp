// The spectra of a pass, assembled on worker threads and handed out in order: what every
// whole-run path (a full read, a conversion, a selection of scans) iterates over.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/source.hpp"

namespace fenbrook_core {

class ParallelSpectra final : public SpectrumSequence {
public:
    // The spectra at `positions` (in that order), or every spectrum of the pass. With `threads`
    // below 2 there are no workers: each spectrum is assembled by the consumer, when asked for.
    ParallelSpectra(const SpectrumPass& pass, unsigned threads);
    ParallelSpectra(const SpectrumPass& pass, std::vector<std::size_t> positions, unsigned threads);

    // The next item, reported by the pass; waits for it if need be.
    std::optional<Item> next() override;
    std::size_t remaining() const noexcept override;

    // Whether next() would return without waiting or assembling; wait() does the waiting (or the
    // assembling) so that a host can do it without its own locks, and next() then only reports.
    bool ready();
    void wait();
    // After wait(), which takes the next item out of the pass: whether it is a failure (whose
    // report may log).
    bool next_failed() const noexcept { return pending_ && !pending_->has_value(); }

    unsigned threads() const noexcept { return pool_.threads(); }

    // How passes over spectra cut their work: the pool's plan for `workers` worker threads, and
    // the weight of the spectrum at a position (its points and a fixed cost of its own). Other
    // whole-run passes (a conversion, sums over windows) use them too.
    static PoolPlan plan(unsigned workers);
    // The workers of a pass asked to use `threads` threads: none below two, where the consumer
    // alone is as fast and keeps the single-threaded order of work.
    static unsigned workers_for(unsigned threads) noexcept { return threads >= 2 ? threads : 0; }
    static std::uint64_t weight(const SpectrumPass& pass, std::size_t position) noexcept;

private:
    std::size_t position(std::size_t k) const noexcept { return positions_ ? (*positions_)[k] : k; }

    const SpectrumPass& pass_;
    std::optional<std::vector<std::size_t>> positions_;
    OrderedPool<Item> pool_;
    std::optional<Item> pending_;  // assembled, not yet reported
    std::size_t handed_out_ = 0;
};

}  // namespace fenbrook_core
