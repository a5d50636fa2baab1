// The interface through which a reader offers its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fenbrook_core/error.hpp"
#include "fenbrook_core/types.hpp"

namespace fenbrook_core {

// A sequence produced on demand. Each item is a value or an Error; an error item does not end
// the sequence. `remaining` is exact.
template <class T>
class Sequence {
public:
    using Item = std::expected<T, Error>;
    virtual ~Sequence() = default;
    virtual std::optional<Item> next() = 0;
    virtual std::size_t remaining() const noexcept = 0;
};

using SpectrumSequence = Sequence<SpectrumRecord>;
using ChromatogramSequence = Sequence<ChromatogramRecord>;

// One pass over a source's spectra in any order, for passes that assemble spectra on several
// threads at once (ParallelSpectra). assemble() may run on many threads together and tells
// nothing to anyone: a failure is only carried in the item. report() runs on the consuming
// thread, once per item and in run order, and turns an assembled item into the very item the
// source's iter_spectra() gives at that position, counting and logging a failure as it would.
// A pass may hold the source's files open while it lives; it borrows the source.
// What a pass knows of a spectrum without reading its peaks (the converter's filters select by it).
struct SpectrumKey {
    std::uint32_t ms_level = 0;
    double retention_time_sec = 0.0;
    std::optional<Polarity> polarity;
};

class SpectrumPass {
public:
    using Item = SpectrumSequence::Item;
    virtual ~SpectrumPass() = default;
    virtual std::size_t size() const noexcept = 0;
    // A rough cost of assembling the spectrum at `position` (its points), for sizing the chunks
    // of work handed to threads.
    virtual std::uint64_t weight(std::size_t position) const noexcept = 0;
    virtual Item assemble(std::size_t position) const = 0;
    virtual Item report(Item assembled) const = 0;
    // The MS level, retention time and polarity of the spectrum at `position` as assembly would
    // give them, known without reading its peaks; none when the pass cannot tell so cheaply.
    virtual std::optional<SpectrumKey> key(std::size_t position) const noexcept {
        (void)position;
        return std::nullopt;
    }
};

class SpectrumSource {
public:
    virtual ~SpectrumSource() = default;
    // One item per spectrum in run order; the sequence borrows the source.
    virtual std::unique_ptr<SpectrumSequence> iter_spectra() const = 0;
    virtual RunMetadata run_metadata() const = 0;
    virtual std::unique_ptr<ChromatogramSequence> iter_chromatograms() const = 0;

    // A pass for parallel assembly; none when the source offers only its sequence.
    virtual std::unique_ptr<SpectrumPass> open_pass() const { return nullptr; }
    // A pass whose spectra are centroids made as `centroiding` says, or why the source cannot give
    // them, told before any spectrum is read (a scan without the instrument's centroids for
    // Vendor, a source that offers no centroids at all).
    virtual std::expected<std::unique_ptr<SpectrumPass>, Error> open_centroid_pass(Centroiding centroiding) const {
        return std::unexpected(Error::unsupported(std::string("centroid spectra (") + std::string(to_text(centroiding)) +
                                                  ") are not offered by this source"));
    }
    // The chromatograms, their spectra assembled on `threads` threads where the source can; the
    // items are those of iter_chromatograms().
    virtual std::unique_ptr<ChromatogramSequence> iter_chromatograms(unsigned threads) const {
        (void)threads;
        return iter_chromatograms();
    }
    // The chromatograms that go with centroid spectra made as `centroiding` says: the source's own
    // (iter_chromatograms(threads)) unless it takes them from those spectra where that needs less
    // of what it stores.
    virtual std::unique_ptr<ChromatogramSequence> iter_chromatograms(Centroiding centroiding, unsigned threads) const {
        (void)centroiding;
        return iter_chromatograms(threads);
    }
};

}  // namespace fenbrook_core
