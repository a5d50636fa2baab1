/*
 * Turns spec structs into the bytes or XML text of device data files, returned in memory with
 * nothing written to disk. The two paired binary formats build the data file first, remember where
 * each signal or spectrum starts, then write a descriptor file that points at those offsets.
 * Optional spec fields replace the computed counts, offsets and sizes, so a caller can make a
 * descriptor that disagrees with its data. The XML builders pass text values through one escaping
 * helper, while the worklist's element names go in as given.
 */
#include "tarnwick_fixture/devices.hpp"


namespace tarnwick_fixture {
namespace {

constexpr std::size_t kHeaderSize = 68;

Bytes header(std::uint16_t kind) {
    ByteWriter w;
    // The kind takes the first two bytes and zeros fill the rest, so whatever is appended next
    // starts at byte 68.
    w.put(kind).zeros(kHeaderSize - 2);
    return w.take();
}

void put_text(ByteWriter& w, const std::string& text) {
    // The length prefix is a single byte, so the text must not exceed 255 bytes.
    w.put(static_cast<std::uint8_t>(text.size()));
    w.put_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// role, unit code, [unit text], scale 1.0, storage type 6 (f64)
void put_axis(ByteWriter& w, std::uint32_t role, const UnitSpec& unit) {
    w.put(role).put(unit.code);
    // Text follows only for code 0, which makes an axis vary in length; nothing after it sits at a
    // fixed position.
    if (unit.code == 0) put_text(w, unit.text);
    w.put(1.0).put(std::uint32_t{6});
}

std::string escaped(const std::string& text) {
    std::string out;
    // Each input character is handled once, so the ampersand of an inserted entity is not escaped
    // again. Apostrophes pass through, which is fine because attribute values here stand in double
    // quotes.
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

}  // namespace

SignalFiles signal_files(const SignalFilesSpec& spec) {
    ByteWriter cg;
    cg.put_bytes(header(spec.cg_kind));
    std::vector<std::uint64_t> offsets;
    for (const SignalSpec& s : spec.signals) {
        // Taken before the signal is appended, so it is the position of first_min, counted from
        // the start of the file. The first signal is at 68, right after the header.
        offsets.push_back(cg.bytes().size());
        cg.put(s.first_min).put(s.step_min);
        for (double v : s.values) cg.put(v);
    }
    ByteWriter cd;
    cd.put_bytes(header(spec.cd_kind));
    cd.put(spec.version).put(std::uint32_t{3});
    // An override changes only the stored number; the loop below still writes one entry for each
    // signal in the spec.
    cd.put(spec.signal_count.value_or(static_cast<std::uint32_t>(spec.signals.size())));
    for (std::size_t i = 0; i < spec.signals.size(); ++i) {
        const SignalSpec& s = spec.signals[i];
        put_text(cd, s.letter);
        // The name is stored with a leading space that counts towards its length, leaving 254
        // bytes for the name itself.
        put_text(cd, " " + s.name);
        cd.put(std::uint32_t{2}).put(s.offset.value_or(offsets[i]));
        cd.put(s.point_count.value_or(static_cast<std::uint32_t>(s.values.size())));
        cd.put(std::uint32_t{1}).put(std::uint32_t{2});
        put_axis(cd, 1, UnitSpec{2, ""});
        cd.put(std::uint32_t{3});
        put_axis(cd, 2, s.unit);
        cd.put(std::uint32_t{2});
    }
    cd.zeros(spec.cd_trailing);
    return {cd.take(), cg.take()};
}

DadFiles dad_files(const DadFilesSpec& spec) {
    ByteWriter sp;
    sp.put_bytes(header(spec.sp_kind));
    std::vector<std::uint64_t> offsets;
    for (const DadSpectrumSpec& s : spec.spectra) {
        offsets.push_back(sp.bytes().size());
        // sp_first_nm changes the start wavelength in the spectrum file alone; the record written
        // later keeps first_nm, so the two can be made to differ.
        sp.put(s.sp_first_nm.value_or(s.first_nm)).put(s.step_nm);
        for (double v : s.values) sp.put(v);
    }
    ByteWriter head;
    head.put_bytes(header(spec.sd_kind));
    head.put(spec.version).put(std::uint32_t{2});
    const std::size_t offset_at = head.bytes().size();
    // Placeholder for the position of the records. It can't be known yet because the unit text in
    // the axes below has no fixed length.
    head.put(std::uint32_t{0});
    head.put(spec.record_count.value_or(static_cast<std::uint32_t>(spec.spectra.size())));
    head.put(250.0).put(800.0);
    head.put(std::uint32_t{1}).put(std::uint32_t{1}).put(std::uint32_t{1}).put(std::uint32_t{2});
    put_axis(head, 1, UnitSpec{4, ""});
    head.put(std::uint32_t{3});
    put_axis(head, 2, spec.unit);
    head.put(std::uint32_t{2});
    Bytes sd = head.take();
    // The head is complete and the records are not yet appended, so its size is exactly where the
    // first record will land. Appending the records earlier would make this default point past
    // them.
    poke(sd, offset_at, spec.record_offset.value_or(static_cast<std::uint32_t>(sd.size())));
    ByteWriter records;
    for (std::size_t i = 0; i < spec.spectra.size(); ++i) {
        const DadSpectrumSpec& s = spec.spectra[i];
        // An overridden count also moves the last wavelength stored below, not just the count
        // field.
        const auto m = s.wavelength_count.value_or(static_cast<std::uint32_t>(s.values.size()));
        double mean = 0;
        for (double v : s.values) mean += v;
        // An empty spectrum keeps a mean of 0 instead of dividing zero by zero.
        if (!s.values.empty()) mean /= static_cast<double>(s.values.size());
        records.put(static_cast<std::uint32_t>(i + 1)).put(s.time_min).put(mean).put(s.step_nm);
        records.put(std::uint32_t{1}).put(s.offset.value_or(offsets[i]));
        // The size covers the two leading values, 16 bytes, plus 8 per sample: three samples give
        // 40.
        records.put(s.byte_count.value_or(static_cast<std::uint32_t>(16 + 8 * s.values.size()))).put(m);
        // The last wavelength is first_nm plus one step fewer than the count: 200 nm, step 2 and 3
        // wavelengths end at 204. A count of 0 repeats first_nm.
        records.put(s.first_nm).put(s.first_nm + s.step_nm * (m ? m - 1 : 0));
        records.put(s.values.empty() ? 0.0 : s.values.front()).put(s.values.empty() ? 0.0 : s.values.back());
    }
    sd.insert(sd.end(), records.bytes().begin(), records.bytes().end());
    return {std::move(sd), sp.take()};
}

std::string actual_definitions_xml(const std::vector<ActualDefinitionSpec>& definitions) {
    std::string out = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ActualsDef>\n  <Version>1</Version>\n"
                      "  <Actuals Type=\"0\">\n";
    for (const auto& d : definitions) {
        out += "    <Actual ActualID=\"" + escaped(d.id) + "\">\n";
        out += "      <DisplayName>" + escaped(d.name) + "</DisplayName>\n";
        out += "      <DataType>" + escaped(d.data_type) + "</DataType>\n";
        out += "      <Unit>" + escaped(d.unit) + "</Unit>\n";
        out += "      <Category>Source</Category>\n    </Actual>\n";
    }
    out += "  </Actuals>\n</ActualsDef>\n";
    return out;
}

Bytes periodic_actuals(const std::vector<ActualRecordSpec>& records, std::uint32_t version, std::size_t trailing,
                       std::uint16_t kind) {
    ByteWriter w;
    w.put_bytes(header(kind));
    w.put(version);
    for (const auto& r : records) w.put(r.id).put(r.time_min).put(r.bits);
    // No record count is stored, so a reader has to work it out from the file size. The trailing
    // zeros can leave a tail that isn't a whole record.
    w.zeros(trailing);
    return w.take();
}

std::string sample_info_xml(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "<SampleInfo>\n  <Version>1.0</Version>\n";
    for (const auto& [name, value] : fields) {
        out += "  <Field>\n    <Name>" + escaped(name) + "</Name>\n    <DisplayName>" + escaped(name) +
               "</DisplayName>\n    <Value>" + escaped(value) + "</Value>\n    <DataType>8</DataType>\n"
               "    <Units />\n    <FieldType>SYSTEM</FieldType>\n  </Field>\n";
    }
    out += "</SampleInfo>\n";
    return out;
}

std::string worklist_xml(const WorklistSpec& spec) {
    // Only the text is escaped, so the name must already be a valid element name.
    const auto leaf = [](std::string_view indent, const std::string& name, const std::string& text) {
        return std::string(indent) + "<" + name + ">" + escaped(text) + "</" + name + ">\n";
    };
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Worklist Manager Information-->\n";
    out += "<WorklistManager>\n  <Version>" + escaped(spec.version) + "</Version>\n  <WorklistInfo>\n";
    out += "    <LockedRunMode>0</LockedRunMode>\n    <Params>\n";
    for (const auto& [path, text] : spec.parameters) {
        std::vector<std::string> steps;
        // Splits the path at slashes. A path without one yields a single step, so steps is never
        // empty and back() below is valid.
        for (std::size_t from = 0;;) {
            const std::size_t slash = path.find('/', from);
            steps.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        std::string indent = "      ";
        // All steps but the last open as parents, two spaces deeper each time. A/B/C opens A and
        // B, then writes C as the leaf. Parents aren't shared between parameters: A/B and A/C
        // produce two separate A elements.
        for (std::size_t i = 0; i + 1 < steps.size(); ++i, indent += "  ") out += indent + "<" + steps[i] + ">\n";
        out += leaf(indent, steps.back(), text);
        // Closes the parents innermost first. The indent shrinks before each line so that a
        // closing tag lines up with its opening one.
        for (std::size_t i = steps.size() - 1; i-- > 0;) {
            indent.resize(indent.size() - 2);
            out += indent + "</" + steps[i] + ">\n";
        }
    }
    out += "    </Params>\n    <AttributeInformation>\n";
    for (const Fields& attribute : spec.attributes) {
        out += "      <Attributes>\n";
        for (const auto& [name, text] : attribute) out += leaf("        ", name, text);
        out += "      </Attributes>\n";
    }
    out += "    </AttributeInformation>\n    <JobDataList>\n      <Label>Worklist</Label>\n";
    for (const Fields& row : spec.rows) {
        out += "      <JobData>\n";
        // Two passes over the row put JobType and RunStatus directly under the job and everything
        // else inside SampleInfo, wherever they stand in the row. Within each group the row's
        // order is kept.
        for (const auto& [name, text] : row)
            if (name == "JobType" || name == "RunStatus") out += leaf("        ", name, text);
        out += "        <SampleInfo>\n";
        for (const auto& [name, text] : row)
            if (name != "JobType" && name != "RunStatus") out += leaf("          ", name, text);
        out += "        </SampleInfo>\n      </JobData>\n";
    }
    out += "    </JobDataList>\n  </WorklistInfo>\n</WorklistManager>\n";
    return out;
}

}  // namespace tarnwick_fixture
