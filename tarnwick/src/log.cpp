#include "tarnwick/log.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

template <std::size_t... I>
constexpr std::array<std::atomic<int>, sizeof...(I)> all_at_trace(std::index_sequence<I...>) {
    return {((void)I, static_cast<int>(Level::Trace))...};
}

// One ceiling per entry of kTargets, in the same order.
std::array<std::atomic<int>, kTargets.size()> g_target_levels =
    all_at_trace(std::make_index_sequence<kTargets.size()>());

std::atomic<int>* target_level(std::string_view target) noexcept {
    for (std::size_t i = 0; i < kTargets.size(); ++i)
        if (kTargets[i] == target) return &g_target_levels[i];
    return nullptr;
}

// The sink is swapped under a mutex and called through a shared copy, so a sink may be
// replaced while another thread is writing.
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;

// The calling thread's own sink, if a ThreadSink is alive on it.
thread_local const Sink* t_sink = nullptr;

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

void set_target_max_level(std::string_view target, Level level) {
    if (auto* ceiling = target_level(target))
        ceiling->store(static_cast<int>(level), std::memory_order_relaxed);
}

Level target_max_level(std::string_view target) noexcept {
    const auto* ceiling = target_level(target);
    return ceiling ? static_cast<Level>(ceiling->load(std::memory_order_relaxed)) : Level::Trace;
}

bool enabled(Level level, std::string_view target) noexcept {
    // The threshold first: while it is Off this is the only load.
    return enabled(level) && static_cast<int>(level) <= static_cast<int>(target_max_level(target));
}

void write(Level level, std::string_view target, const std::string& message) {
    if (t_sink) {
        if (*t_sink) (*t_sink)(Record{level, target, message});
        return;
    }
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(Record{level, target, message});
}

ThreadSink::ThreadSink(Sink sink) : sink_(std::move(sink)), previous_(t_sink) { t_sink = &sink_; }

ThreadSink::~ThreadSink() { t_sink = previous_; }

}  // namespace tarnwick::log
