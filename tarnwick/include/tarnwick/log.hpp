// A process-wide logging facade: records with a level, a target and a message.
//
// The threshold starts at Off and the library never raises it; a host that wants the records
// installs a sink and sets the threshold. TARNWICK_LOG evaluates its message expression only
// when the level is enabled, so disabled records cost one relaxed atomic load.
#pragma once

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

// Replaces the sink (an empty function removes it). Thread-safe.
void set_sink(Sink sink);
// Records at or below this level are enabled; Off disables all.
void set_max_level(Level level);
Level max_level() noexcept;
bool enabled(Level level) noexcept;
void write(Level level, std::string_view target, const std::string& message);

inline constexpr std::string_view kReaderTarget = "tarnwick::reader";
inline constexpr std::string_view kMetadataTarget = "tarnwick::raw::metadata";

}  // namespace tarnwick::log

#define TARNWICK_LOG(level, target, ...)                                   \
    do {                                                                   \
        if (::tarnwick::log::enabled(level))                               \
            ::tarnwick::log::write((level), (target), (__VA_ARGS__));      \
    } while (0)
