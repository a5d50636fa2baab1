#include "tarnwick/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnwick::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// The sink is swapped under a mutex and called through a shared copy, so a sink may be
// replaced while another thread is writing.
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;

}  // namespace

void set_sink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(next);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() noexcept { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level) noexcept {
    return level != Level::Off &&
           static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, const std::string& message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(Record{level, target, message});
}

}  // namespace tarnwick::log
