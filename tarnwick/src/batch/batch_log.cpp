#include "tarnwick/batch/batch_log.hpp"

#include <array>

#include "tarnwick/batch/csv.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::batch {
namespace {

namespace xml = raw::xml;

// A recorded value: trimmed, and absent when nothing is left (or, in the CSV form, "-").
std::optional<std::string> value(std::string_view text, bool dash_is_empty) {
    text = xml::trim(text);
    if (text.empty() || (dash_is_empty && text == "-")) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> element_value(const pugi::xml_node& parent, std::string_view name) {
    const pugi::xml_node node = xml::child(parent, name);
    if (!node) return std::nullopt;
    const auto text = xml::text(node);
    return text ? value(*text, false) : std::nullopt;
}

// The CSV columns, by their header names, in the order of LogRow's fields.
constexpr std::array<std::string_view, 6> kColumns = {"File Name",  "Sample Name", "Sample Type",
                                                      "Vial#",      "Acq. Date-Time", "Acquisition Result"};

}  // namespace

Result<std::vector<LogRow>> parse_batch_log_xml(std::string_view text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, text); !parsed) return parse_error(std::move(parsed.error()));
    const pugi::xml_node root = doc.document_element();
    if (xml::local_name(root) != "BatchLogDataSet")
        return parse_error(cat("the root element is ", tarnwick::quoted(xml::local_name(root)), ", not BatchLogDataSet"));
    std::vector<LogRow> rows;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element || xml::local_name(node) != "BatchLogInfo") continue;
        rows.push_back(LogRow{cat("entry ", rows.size() + 1), element_value(node, "DataFileName"),
                              element_value(node, "SampleName"), element_value(node, "SampleType"),
                              std::nullopt, element_value(node, "AcqDateTime"), element_value(node, "AcqResult")});
    }
    return rows;
}

Result<std::vector<LogRow>> parse_batch_log_csv(std::string_view text) {
    auto records = csv::parse(text);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto blank = [](const csv::Record& r) { return r.fields.size() == 1 && r.fields[0].empty(); };
    auto it = records->begin();
    while (it != records->end() && blank(*it)) ++it;
    if (it == records->end()) return parse_error("there is no header line");
    const csv::Record& header = *it++;

    std::array<std::optional<std::size_t>, kColumns.size()> column;
    for (std::size_t i = 0; i < header.fields.size(); ++i)
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (!column[c] && xml::trim(header.fields[i]) == kColumns[c]) column[c] = i;
    if (!column[0]) return parse_error(cat("line ", header.line, ": the header has no ", tarnwick::quoted(kColumns[0]), " column"));

    std::vector<LogRow> rows;
    for (; it != records->end(); ++it) {
        if (blank(*it)) continue;
        if (it->fields.size() != header.fields.size())
            return parse_error(cat("line ", it->line, " has ", it->fields.size(), " fields where the header has ",
                                   header.fields.size()));
        const auto field = [&](std::size_t c) {
            return column[c] ? value(it->fields[*column[c]], true) : std::nullopt;
        };
        rows.push_back(LogRow{cat("line ", it->line), field(0), field(1), field(2), field(3), field(4), field(5)});
    }
    return rows;
}

std::optional<std::string> run_folder_name(std::string_view data_file) {
    while (!data_file.empty() && (data_file.back() == '\\' || data_file.back() == '/')) data_file.remove_suffix(1);
    if (const std::size_t cut = data_file.find_last_of("\\/"); cut != std::string_view::npos)
        data_file.remove_prefix(cut + 1);
    if (data_file.empty() || data_file == "." || data_file == ".." ||
        data_file.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(data_file);
}

}  // namespace tarnwick::batch
