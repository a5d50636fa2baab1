// Every item of one pass over a reader's spectra, comparable as a whole: the record, or the
// error's display text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fenbrook_core/source.hpp"

namespace tarnwick_fixture {

struct SpectrumItem {
    std::optional<fenbrook_core::SpectrumRecord> record;
    std::string error;
    friend bool operator==(const SpectrumItem&, const SpectrumItem&) = default;
};

inline SpectrumItem item_of(fenbrook_core::SpectrumSequence::Item item) {
    if (item) return {std::move(*item), ""};
    return {std::nullopt, item.error().display()};
}

inline std::vector<SpectrumItem> items_of(fenbrook_core::SpectrumSequence& sequence) {
    std::vector<SpectrumItem> items;
    while (auto item = sequence.next()) items.push_back(item_of(std::move(*item)));
    return items;
}

inline std::vector<SpectrumItem> all_items(const fenbrook_core::SpectrumSource& source) {
    return items_of(*source.iter_spectra());
}

}  // namespace tarnwick_fixture
