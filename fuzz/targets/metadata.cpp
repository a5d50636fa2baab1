// Devices.xml and Contents.xml, with warnings enabled so that their messages are built too.
// Whatever the text: a device has a trimmed, non-empty name and model; an acquisition time is
// trimmed and non-empty.
// Input: the text, parsed as both files.
// libFuzzer: -max_len=8192
// Brief run: 3 seconds
#include <cstdint>
#include <string>

#include "harness.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/metadata.hpp"

namespace {

bool trimmed(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return !s.empty() && !blank(s.front()) && !blank(s.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logging = [] {
        tarnwick::log::set_sink([](const tarnwick::log::Record& r) {
            FUZZ_CHECK(!r.message.empty(), "empty log message");
        });
        tarnwick::log::set_max_level(tarnwick::log::Level::Trace);
        return true;
    }();
    (void)logging;
    const std::string text(reinterpret_cast<const char*>(data), size);
    namespace md = tarnwick::raw::metadata;
    std::size_t largest = 0;
    {
        fuzz::AllocationWatch watch;
        if (auto device = md::devices_from_text("Devices.xml", text))
            FUZZ_CHECK(trimmed(device->name) && trimmed(device->model), "device ", device->name, " / ",
                       device->model);
        if (auto time = md::acquired_time_from_text("Contents.xml", text))
            FUZZ_CHECK(trimmed(*time), "acquisition time ", *time);
        largest = watch.largest_allocation();
    }
    FUZZ_CHECK(largest <= std::max<std::size_t>(8 * size, fuzz::kSmallAllocation), "allocated ", largest);
    return 0;
}
