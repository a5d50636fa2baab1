// A process-wide logging facade: records with a level, a target and a message.
//
// The threshold starts at Off and the library never raises it; a host that wants the records
// installs a sink and sets the threshold. TARNWICK_LOG evaluates its message expression only
// when the level is enabled, so disabled records cost one relaxed atomic load.
//
// Two finer hooks serve hosts with their own logging systems:
// - each known target has its own ceiling below the threshold, so a host whose configuration
//   differs per target still has nothing formatted that it would drop;
// - a thread may divert the records it writes to a sink of its own (ThreadSink), e.g. to hand
//   them to another thread in order with the rest of its work.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

inline constexpr std::string_view kReaderTarget = "tarnwick::reader";
inline constexpr std::string_view kMetadataTarget = "tarnwick::raw::metadata";
// Every target this library writes under.
inline constexpr std::array<std::string_view, 2> kTargets{kReaderTarget, kMetadataTarget};

// Replaces the process-wide sink (an empty function removes it). Thread-safe.
void set_sink(Sink sink);
// Records at or below this level are enabled; Off disables all.
void set_max_level(Level level);
Level max_level() noexcept;
bool enabled(Level level) noexcept;

// The ceiling of one target of kTargets (others are ignored); every target starts at Trace, so
// only the threshold applies until a host narrows one.
void set_target_max_level(std::string_view target, Level level);
Level target_max_level(std::string_view target) noexcept;
// Within the threshold and within the target's ceiling.
bool enabled(Level level, std::string_view target) noexcept;

// Hands the record to the calling thread's sink if it has one, else to the process-wide sink.
void write(Level level, std::string_view target, const std::string& message);

// While alive, the records written on the thread that made it go to `sink` instead of the
// process-wide sink (an empty function drops them); the threshold and ceilings still decide what
// is written. Scopes nest, each restoring the one before. Make and destroy it on the same thread.
class ThreadSink {
public:
    explicit ThreadSink(Sink sink);
    ~ThreadSink();
    ThreadSink(const ThreadSink&) = delete;
    ThreadSink& operator=(const ThreadSink&) = delete;

private:
    Sink sink_;
    const Sink* previous_;
};

}  // namespace tarnwick::log

#define TARNWICK_LOG(level, target, ...)                                   \
    do {                                                                   \
        if (::tarnwick::log::enabled((level), (target)))                   \
            ::tarnwick::log::write((level), (target), (__VA_ARGS__));      \
    } while (0)
