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

inline std::vector<SpectrumItem> all_items(const fenbrook_core::SpectrumSource& source) {
    std::vector<SpectrumItem> items;
    auto sequence = source.iter_spectra();
    while (auto item = sequence->next()) {
        if (*item)
            items.push_back({std::move(**item), ""});
        else
            items.push_back({std::nullopt, item->error().display()});
    }
    return items;
}

}  // namespace tarnwick_fixture
