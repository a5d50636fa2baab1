/*
 * Reads two optional XML files from AcqData, Contents.xml and Worklist.xml, through one shared
 * template. read_decoded loads the text, applies the given decoder and turns a failure into an
 * empty optional, so a bad file costs its own part of AcquisitionInfo and not the other.
 */
#include "tarnwick/devices/acquisition.hpp"

#include <cerrno>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::devices {
namespace {

void warn(const Reader& reader, std::string_view file, std::string_view problem, std::string_view consequence) {
    TARNWICK_LOG(log::Level::Warn, log::kReaderTarget,
                 cat(reader.source_file_name(), ": ", file, ": ", problem, "; ", consequence));
}

// Reads AcqData/<name> and decodes it; nothing (silently) when the file is absent, nothing with
// one warning when it cannot be read or decoded.
template <class Decode>
auto read_decoded(const Reader& reader, std::string_view name, std::string_view consequence, Decode decode)
    -> std::optional<typename decltype(decode(std::string_view()))::value_type> {
    auto text = raw::read_text_file(reader.root() / "AcqData" / std::string(name));
    if (!text) {
        // Only an I/O error with code ENOENT counts as absent; a file that exists but cannot be
        // opened, say for lack of permission, still warns.
        if (text.error().kind() != Error::Kind::Io || text.error().io_code() != ENOENT)
            warn(reader, name, text.error().display(), consequence);
        return std::nullopt;
    }
    // The decoder sees a view of text, which is destroyed on return, so what it produces must own
    // its strings.
    auto decoded = decode(*text);
    if (!decoded) {
        warn(reader, name, decoded.error().display(), consequence);
        return std::nullopt;
    }
    return std::move(*decoded);
}

}  // namespace

std::optional<raw::metadata::Contents> read_contents(const Reader& reader) {
    return read_decoded(reader, "Contents.xml", "the acquisition's facts are left out",
                        [](std::string_view text) { return raw::metadata::decode_contents(text); });
}

AcquisitionInfo read_acquisition_info(const Reader& reader) {
    AcquisitionInfo info;
    info.contents = read_contents(reader);
    info.worklist = read_decoded(reader, "Worklist.xml", "the worklist is left out",
                                 [](std::string_view text) { return raw::folder_xml::decode_worklist(text); });
    return info;
}

}  // namespace tarnwick::devices
