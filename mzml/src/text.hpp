// The text builder that every part of the document is written with (document.cpp, devices.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "mzml/cv.hpp"
#include "mzml/document.hpp"
#include "mzml/xml.hpp"

namespace mzml::detail {

using fenbrook_core::CvTerm;

// Builds one part of the document; every outside text goes through xml::append_escaped.
class Text {
public:
    // Keeps a reference to `out` and appends to it, so the string must outlive the builder.
    explicit Text(std::string& out) : out_(out) {}

    // Appends without escaping, so it is for markup and for text known to hold no special
    // characters.
    Text& raw(std::string_view text) {
        out_ += text;
        return *this;
    }
    Text& esc(std::string_view text) {
        xml::append_escaped(out_, text);
        return *this;
    }
    // An argument of type int converts equally well to either overload of num and will not
    // compile; cast it first.
    Text& num(double value) {
        xml::append_number(out_, value);
        return *this;
    }
    Text& num(std::uint64_t value) {
        xml::append_number(out_, value);
        return *this;
    }
    // Two spaces a level, so depth 3 gives six. A negative depth would become a huge count in the
    // cast.
    Text& indent(int depth) {
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        return *this;
    }

    // <cvParam cvRef=… accession=… name=…[ value=…][ unit…]/>
    void cv(int depth, std::string_view accession, std::string_view name,
            const std::string* value = nullptr, const cv::Term* unit = nullptr) {
        indent(depth).raw("<cvParam cvRef=\"").esc(prefix(accession)).raw("\" accession=\"");
        esc(accession).raw("\" name=\"").esc(name).raw("\"");
        // A null pointer leaves the attribute out, while a pointer to an empty string writes
        // value="".
        if (value) raw(" value=\"").esc(*value).raw("\"");
        if (unit) {
            raw(" unitCvRef=\"").raw(prefix(unit->accession)).raw("\" unitAccession=\"");
            raw(unit->accession).raw("\" unitName=\"").raw(unit->name).raw("\"");
        }
        raw("/>\n");
    }
    void cv(int depth, const cv::Term& term) { cv(depth, term.accession, term.name); }
    void cv(int depth, const CvTerm& term) { cv(depth, term.accession, term.name); }
    void cv(int depth, const CvParam& param) {
        // An empty value counts as none here, unlike in the overloads below, which pass a pointer
        // in any case.
        cv(depth, param.term.accession, param.term.name, param.value.empty() ? nullptr : &param.value);
    }
    void cv(int depth, const cv::Term& term, std::string_view value, const cv::Term* unit = nullptr) {
        // The main overload takes a pointer to a std::string, so the view is copied into a local
        // that lives through the call.
        const std::string text(value);
        cv(depth, term.accession, term.name, &text, unit);
    }
    void cv(int depth, const cv::Term& term, double value, const cv::Term* unit = nullptr) {
        std::string text;
        xml::append_number(text, value);
        cv(depth, term.accession, term.name, &text, unit);
    }
    void user(int depth, std::string_view name, std::string_view value) {
        indent(depth).raw("<userParam name=\"").esc(name).raw("\" value=\"").esc(value).raw("\"/>\n");
    }

private:
    // The vocabulary is what stands before the colon: "UO:0000218" gives "UO". With no colon, find
    // returns npos and min cuts it to the size, so the whole text is returned.
    static std::string_view prefix(std::string_view accession) {
        return accession.substr(0, std::min(accession.find(':'), accession.size()));
    }

    std::string& out_;
};

}  // namespace mzml::detail
