#include "tarnwick/raw/msts_xaddition.hpp"

#include <algorithm>

#include "msts_segments.hpp"

namespace tarnwick::raw::msts_xaddition {
namespace {

using msts::child_text;
using msts::SegmentReader;

// One <MSTS_XAddition_IndexedMasses>: where names it in messages.
Result<IndexedMass> indexed_mass(const SegmentReader& reader, const pugi::xml_node& node, const std::string& where) {
    const auto index_text = child_text(node, "Index");
    if (!index_text) return reader.fail(cat(where, " has no <Index>"));
    const auto index = xml::whole_number(*index_text, 0, kMaxIndex);
    if (!index)
        return reader.fail(cat(where, ": Index ", tarnwick::quoted(*index_text), " is not a whole number from 0 to ", kMaxIndex));
    IndexedMass mass;
    mass.index = static_cast<std::uint32_t>(*index);

    const auto product_text = child_text(node, "ProductIonMZ");
    if (!product_text) return reader.fail(cat(where, " has no <ProductIonMZ>"));
    const auto product = xml::decimal(*product_text);
    if (!product || *product <= 0.0)
        return reader.fail(cat(where, ": ProductIonMZ ", tarnwick::quoted(*product_text), " is not a positive number"));
    mass.product_mz = *product;

    // A single-quadrupole acquisition has no precursor to speak of: a missing or zero value is none.
    if (const auto precursor_text = child_text(node, "PrecursorIonMZ")) {
        const auto precursor = xml::decimal(*precursor_text);
        if (!precursor || *precursor < 0.0)
            return reader.fail(
                cat(where, ": PrecursorIonMZ ", tarnwick::quoted(*precursor_text), " is not a positive number or 0"));
        if (*precursor > 0.0) mass.precursor_mz = *precursor;
    }
    return mass;
}

}  // namespace

Result<std::vector<Segment>> parse(std::string_view text) {
    SegmentReader reader("MSTS_XAddition.xml");
    pugi::xml_document doc;
    auto root = reader.root(doc, text, "ArrayOfMSTS_XAddition");
    if (!root) return std::unexpected(std::move(root.error()));

    std::vector<Segment> segments;
    auto walked = msts::for_each_child(*root, "MSTS_XAddition", [&](const pugi::xml_node& node, std::size_t) -> Result<void> {
        auto id = reader.segment_id(node);
        if (!id) return std::unexpected(std::move(id.error()));
        Segment segment;
        segment.time_segment_id = *id;
        segment.scan_type = std::string(child_text(node, "ScanType").value_or(""));
        auto entries = msts::for_each_child(
            xml::child(node, "IndexedMasses"), "MSTS_XAddition_IndexedMasses",
            [&](const pugi::xml_node& entry, std::size_t number) -> Result<void> {
                auto mass = indexed_mass(reader, entry, SegmentReader::place(*id, entry.name(), number));
                if (!mass) return std::unexpected(std::move(mass.error()));
                segment.masses.push_back(*mass);
                return {};
            });
        if (!entries) return entries;
        std::sort(segment.masses.begin(), segment.masses.end(),
                         [](const IndexedMass& a, const IndexedMass& b) { return a.index < b.index; });
        const auto twice = std::adjacent_find(segment.masses.begin(), segment.masses.end(),
                                              [](const IndexedMass& a, const IndexedMass& b) { return a.index == b.index; });
        if (twice != segment.masses.end())
            return reader.fail(cat(SegmentReader::segment_name(*id), " lists Index ", twice->index, " twice"));
        segments.push_back(std::move(segment));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (segments.empty()) return reader.fail("there is no <MSTS_XAddition> element");
    return segments;
}

}  // namespace tarnwick::raw::msts_xaddition
