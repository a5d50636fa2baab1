// UTF-8 decoding shared by every piece that looks at text: the message quoting, the text-file
// reader, folder names and the XML trimming. Well-formed means the Unicode definition: no
// overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

struct Step {
    char32_t code_point;  // the decoded character; the lead byte when not valid
    std::size_t length;   // bytes taken; when not valid, the maximal subpart (at least 1)
    bool valid;
};

// Decodes the sequence that starts at text[i] (i < text.size()). An ill-formed sequence is
// reported with the length of its maximal subpart: the bytes that begin a well-formed sequence
// before it is cut short or broken, or the one byte that can begin none.
constexpr Step decode(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { need = 1; cp = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return {lead, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool in_range = i + k < text.size() && byte(k) >= (k == 1 ? lo : 0x80) &&
                              byte(k) <= (k == 1 ? hi : 0xBF);
        if (!in_range) return {lead, k, false};
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return {cp, need + 1, true};
}

constexpr bool is_valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decode(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

// The text with each maximal ill-formed subpart replaced by U+FFFD.
inline std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decode(text, i);
        if (step.valid)
            out.append(text.substr(i, step.length));
        else
            out += "\xEF\xBF\xBD";
        i += step.length;
    }
    return out;
}

}  // namespace tarnwick::utf8
