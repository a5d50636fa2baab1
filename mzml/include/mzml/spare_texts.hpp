// Texts already written go back into use, so that each buffer of a streaming writer is allocated
// (and its pages faulted in) once, not per element it writes. Shared between the threads that
// fill texts and the one that writes them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mzml {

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

}  // namespace mzml
