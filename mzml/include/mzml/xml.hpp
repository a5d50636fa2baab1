// Pieces of XML text: escaping, numbers, identifiers, timestamps and file URIs.
//
// Every text that comes from outside (folder names, device texts, native ids) goes through
// append_escaped, so that no input can break the document: markup characters become entity
// references, line breaks and tabs become character references (so attribute values keep them),
// and what XML 1.0 cannot carry at all (ill-formed UTF-8, other control characters, U+FFFE,
// U+FFFF) becomes U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mzml::xml {

void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

// The shortest decimal text that reads back to the same double; NaN, INF and -INF as XML Schema
// writes them.
void append_number(std::string& out, double value);
void append_number(std::string& out, std::uint64_t value);

// An identifier usable as xs:ID: ASCII letters, digits, '.', '-' and '_' are kept, anything else
// becomes '_', and a leading character that may not start a name gets a '_' before it. An empty
// text gives `fallback`.
std::string ncname(std::string_view text, std::string_view fallback);

// Whether the text is an xs:dateTime: [-]YYYY-MM-DDThh:mm:ss[.fraction][Z|(+|-)hh:mm].
bool is_date_time(std::string_view text);

// "file://" followed by the absolute path, with every byte outside the unreserved characters
// and '/' percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace mzml::xml
