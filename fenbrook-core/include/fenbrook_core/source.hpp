// The interface through which a reader offers its records.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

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

class SpectrumSource {
public:
    virtual ~SpectrumSource() = default;
    // One item per spectrum in run order; the sequence borrows the source.
    virtual std::unique_ptr<SpectrumSequence> iter_spectra() const = 0;
    virtual RunMetadata run_metadata() const = 0;
    virtual std::unique_ptr<ChromatogramSequence> iter_chromatograms() const = 0;
};

}  // namespace fenbrook_core
