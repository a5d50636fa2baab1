// Devices.xml, Contents.xml and Worklist.xml, with warnings enabled so that their messages are
// built too. Whatever the text: a device has a trimmed, non-empty name and model; an acquisition
// time is trimmed and non-empty, and the same whether read at open or with the facts; the facts'
// names are those of their codes, their fields' names unique, the duration finite; the worklist's
// keys are non-empty, its parameters' paths of non-empty steps, its values trimmed.
// Input: the text, parsed as each file.
// libFuzzer: -max_len=8192
// Brief run: 3 seconds
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "harness.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/folder_xml.hpp"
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
        const auto time = md::acquired_time_from_text("Contents.xml", text);
        if (time) FUZZ_CHECK(trimmed(*time), "acquisition time ", *time);
        if (auto contents = md::decode_contents(text)) {
            std::set<std::string> names;
            for (const auto& [name, value] : contents->fields) {
                FUZZ_CHECK(!name.empty() && names.insert(name).second, "field name ", name);
                if (value && !value->empty()) FUZZ_CHECK(trimmed(*value), "field ", name, ": ", *value);
            }
            const md::AcquisitionFacts f = md::acquisition_facts(*contents);
            FUZZ_CHECK(f.acquired_time == time, "acquisition time differs from the open's");
            FUZZ_CHECK(f.status_code == md::acquisition_status(*contents), "status");
            FUZZ_CHECK(f.status == (f.status_code ? md::status_name(*f.status_code) : std::nullopt), "status name");
            FUZZ_CHECK(f.separation_technique ==
                           (f.separation_technique_code ? md::separation_name(*f.separation_technique_code)
                                                        : std::nullopt),
                       "separation name");
            if (f.total_run_duration_sec) FUZZ_CHECK(std::isfinite(*f.total_run_duration_sec), "duration");
        } else {
            FUZZ_CHECK(!time, "an acquisition time from a document that does not parse");
        }
        if (auto worklist = tarnwick::raw::folder_xml::decode_worklist(text)) {
            const auto check = [](const tarnwick::raw::folder_xml::SampleFields& fields, bool paths) {
                for (const auto& [key, value] : fields) {
                    FUZZ_CHECK(!key.empty() && !key.starts_with('/') && !key.ends_with('/') &&
                                   (paths || key.find('/') == std::string::npos) && key.find("//") == std::string::npos,
                               "key ", key);
                    if (!value.empty()) FUZZ_CHECK(trimmed(value), "value of ", key, ": ", value);
                }
            };
            check(worklist->parameters, true);
            for (const auto& a : worklist->attributes) check(a, false);
            for (const auto& r : worklist->rows) check(r, false);
        }
        largest = watch.largest_allocation();
    }
    FUZZ_CHECK(largest <= std::max<std::size_t>(8 * size, fuzz::kSmallAllocation), "allocated ", largest);
    return 0;
}
