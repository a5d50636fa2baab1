#include "fenbrook_core/parallel_spectra.hpp"

#include <utility>

namespace fenbrook_core {

// A chunk is one heavy spectrum, or consecutive light ones up to about 64 Ki points: hand-overs
// then cost little against the work, and memory in flight stays a few chunks of that size.
constexpr std::uint64_t kChunkPoints = 64 * 1024;
constexpr std::size_t kChunkSpectra = 1024;
// What assembling a spectrum costs besides its points (reading its block, building its record),
// in points.
constexpr std::uint64_t kSpectrumOverhead = 256;

PoolPlan ParallelSpectra::plan(unsigned workers) {
    PoolPlan plan;
    plan.threads = workers;
    plan.chunk_weight = kChunkPoints;
    plan.chunk_items = kChunkSpectra;
    return plan;
}

std::uint64_t ParallelSpectra::weight(const SpectrumPass& pass, std::size_t position) noexcept {
    return pass.weight(position) + kSpectrumOverhead;
}

ParallelSpectra::ParallelSpectra(const SpectrumPass& pass, unsigned threads)
    : pass_(pass),
      pool_(pass.size(), plan(workers_for(threads)),
            [&pass](std::size_t k, unsigned) { return pass.assemble(k); },
            [&pass](std::size_t k) { return weight(pass, k); }) {}

ParallelSpectra::ParallelSpectra(const SpectrumPass& pass, std::vector<std::size_t> positions,
                                 unsigned threads)
    : pass_(pass),
      positions_(std::move(positions)),
      pool_(positions_->size(), plan(workers_for(threads)),
            [this](std::size_t k, unsigned) { return pass_.assemble(position(k)); },
            [this](std::size_t k) { return weight(pass_, position(k)); }) {}

bool ParallelSpectra::ready() { return pending_.has_value() || pool_.ready(); }

void ParallelSpectra::wait() {
    if (!pending_) pending_ = pool_.next();
}

std::optional<ParallelSpectra::Item> ParallelSpectra::next() {
    wait();
    if (!pending_) return std::nullopt;
    Item item = std::move(*pending_);
    pending_.reset();
    ++handed_out_;
    return pass_.report(std::move(item));
}

std::size_t ParallelSpectra::remaining() const noexcept { return pool_.size() - handed_out_; }

}  // namespace fenbrook_core
