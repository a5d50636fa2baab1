#include "mzml/document.hpp"

#include <algorithm>
#include <set>

#include "mzml/cv.hpp"
#include "mzml/devices.hpp"
#include "mzml/xml.hpp"
#include "text.hpp"

namespace mzml {
namespace {

using fenbrook_core::Activation;
using fenbrook_core::Analyzer;
using fenbrook_core::CvTerm;
using detail::Text;

constexpr std::string_view kNamespaces =
    R"( xmlns="http://psi.hupo.org/ms/mzml" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")";


// The run's id: the source name without a ".d" ending.
std::string run_stem(std::string_view name) {
    if (name.size() > 2 && name[name.size() - 2] == '.' &&
        (name.back() == 'd' || name.back() == 'D'))
        name.remove_suffix(2);
    return std::string(name);
}

// Gives each identifier once: a repeated one gets "_2", "_3", … appended.
class IdSet {
public:
    std::string take(std::string id) {
        std::string candidate = id;
        for (int n = 2; used_.contains(candidate); ++n) candidate = id + "_" + std::to_string(n);
        used_.insert(candidate);
        return candidate;
    }

private:
    std::set<std::string> used_;
};

// The compression term of an array: numpress (alone or followed by zlib), zlib, or none.
const cv::Term& compression_term(Numpress numpress, Compression compression) {
    const bool zlib = compression == Compression::Zlib;
    switch (numpress) {
        case Numpress::Linear: return zlib ? cv::kNumpressLinearZlib : cv::kNumpressLinear;
        case Numpress::Pic: return zlib ? cv::kNumpressPicZlib : cv::kNumpressPic;
        case Numpress::Slof: return zlib ? cv::kNumpressSlofZlib : cv::kNumpressSlof;
        case Numpress::None: break;
    }
    return zlib ? cv::kZlibCompression : cv::kNoCompression;
}

// `type` is the values' own type; numpress decodes to 64-bit floats.
void append_array(Text& text, std::string& out, int depth, const PackedArray& packed, const cv::Term& type,
                  const cv::Term& kind, const cv::Term& unit) {
    const std::span<const std::uint8_t> bytes = packed.bytes;
    text.indent(depth).raw("<binaryDataArray encodedLength=\"").num(std::uint64_t{base64_length(bytes.size())});
    text.raw("\">\n");
    text.cv(depth + 1, packed.numpress == Numpress::None ? type : cv::kFloat64);
    text.cv(depth + 1, compression_term(packed.numpress, packed.compression));
    text.cv(depth + 1, kind.accession, kind.name, nullptr, &unit);
    text.indent(depth + 1).raw("<binary>");
    append_base64(out, bytes);
    text.raw("</binary>\n").indent(depth).raw("</binaryDataArray>\n");
}

void append_precursor(Text& text, const fenbrook_core::Precursor& p) {
    text.indent(5).raw("<precursorList count=\"1\">\n").indent(6).raw("<precursor>\n");
    if (p.target_mz || p.isolation_width) {
        text.indent(7).raw("<isolationWindow>\n");
        if (p.target_mz) text.cv(8, cv::kIsolationTarget, *p.target_mz, &cv::kUnitMz);
        if (p.isolation_width) {
            text.cv(8, cv::kIsolationLowerOffset, *p.isolation_width / 2, &cv::kUnitMz);
            text.cv(8, cv::kIsolationUpperOffset, *p.isolation_width / 2, &cv::kUnitMz);
        }
        text.indent(7).raw("</isolationWindow>\n");
    }
    // Readers look for the precursor's m/z on the selected ion; without a measured one, the
    // isolation target is that m/z.
    const std::optional<double> selected = p.selected_mz ? p.selected_mz : p.target_mz;
    if (selected) {
        text.indent(7).raw("<selectedIonList count=\"1\">\n").indent(8).raw("<selectedIon>\n");
        text.cv(9, cv::kSelectedIonMz, *selected, &cv::kUnitMz);
        if (p.charge) text.cv(9, cv::kChargeState, std::to_string(*p.charge));
        if (p.intensity) text.cv(9, cv::kPeakIntensity, *p.intensity, &cv::kUnitDetectorCounts);
        text.indent(8).raw("</selectedIon>\n").indent(7).raw("</selectedIonList>\n");
    }
    text.indent(7).raw("<activation>\n");
    text.cv(8, p.activation ? activation_term(*p.activation) : cv::kDissociationMethod);
    if (p.collision_energy) {
        if (p.ce_is_nce)
            text.cv(8, cv::kNormalizedCollisionEnergy, *p.collision_energy, &cv::kUnitPercent);
        else
            text.cv(8, cv::kCollisionEnergy, *p.collision_energy, &cv::kUnitElectronvolt);
    }
    text.indent(7).raw("</activation>\n");
    text.indent(6).raw("</precursor>\n").indent(5).raw("</precursorList>\n");
}

}  // namespace

const cv::Term& analyzer_term(Analyzer analyzer) {
    switch (analyzer) {
        case Analyzer::Itms: return cv::kIonTrap;
        case Analyzer::Tqms:
        case Analyzer::Sqms: return cv::kQuadrupole;
        case Analyzer::Tofms: return cv::kTimeOfFlight;
        case Analyzer::Ftms: return cv::kFticr;
        case Analyzer::Sector: return cv::kMagneticSector;
    }
    return cv::kMassAnalyzerType;
}

const cv::Term& activation_term(Activation activation) {
    switch (activation) {
        case Activation::Hcd: return cv::kBeamTypeCid;
        case Activation::Cid: return cv::kCid;
        case Activation::Etd: return cv::kEtd;
        case Activation::Ecd: return cv::kEcd;
        case Activation::Irmpd: return cv::kIrmpd;
        case Activation::Mpid:
        case Activation::Pd: return cv::kPhotodissociation;
        case Activation::Pqd: return cv::kPqd;
        case Activation::Uvpd: return cv::kUvpd;
        case Activation::Sid: return cv::kSid;
        case Activation::Ethcd: return cv::kEthcd;
    }
    return cv::kDissociationMethod;
}

CvTerm spectrum_type(std::uint32_t ms_level) {
    const cv::Term& term = ms_level >= 2 ? cv::kMsnSpectrum : cv::kMs1Spectrum;
    return CvTerm{std::string(term.accession), std::string(term.name)};
}

DocumentIds DocumentIds::from(const fenbrook_core::RunMetadata& metadata,
                              const RunDescription& description) {
    IdSet ids;
    DocumentIds out;
    out.software = ids.take(xml::ncname(metadata.software_name, "software"));
    out.instrument_configuration = ids.take("IC1");
    out.data_processing = ids.take("conversion");
    for (const SourceFile& file : description.source_files)
        out.source_files.push_back(ids.take(xml::ncname(file.name, "source_file")));
    for (const Software& software : description.software)
        out.other_software.push_back(ids.take(xml::ncname(software.name, "software")));
    for (const SpectrumProcessing& processing : description.spectrum_processing)
        out.spectrum_processing.push_back(ids.take(xml::ncname(processing.name, "processing")));
    out.run = ids.take(xml::ncname(run_stem(metadata.source_file_name), "run"));
    return out;
}

void append_header(std::string& out, const fenbrook_core::RunMetadata& m, const RunDescription& d,
                   const DocumentIds& ids, std::size_t spectrum_count) {
    Text t(out);
    t.raw("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<indexedmzML").raw(kNamespaces);
    t.raw(" xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml "
          "http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd\">\n");
    t.indent(1).raw("<mzML").raw(kNamespaces);
    t.raw(" xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml "
          "http://psidev.info/files/ms/mzML/xsd/mzML1.1.0.xsd\" id=\"");
    t.raw(ids.run).raw("\" version=\"1.1.0\">\n");

    t.indent(2).raw("<cvList count=\"2\">\n");
    t.indent(3).raw("<cv id=\"MS\" fullName=\"Proteomics Standards Initiative Mass Spectrometry "
                    "Ontology\" URI=\"https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo\"/>\n");
    t.indent(3).raw("<cv id=\"UO\" fullName=\"Unit Ontology\" URI=\"https://raw.githubusercontent.com/"
                    "bio-ontology-research-group/unit-ontology/master/unit.obo\"/>\n");
    t.indent(2).raw("</cvList>\n");

    t.indent(2).raw("<fileDescription>\n").indent(3).raw("<fileContent>\n");
    for (const CvTerm& term : d.file_content) t.cv(4, term);
    t.indent(3).raw("</fileContent>\n");
    if (!d.source_files.empty()) {
        t.indent(3).raw("<sourceFileList count=\"").num(std::uint64_t{d.source_files.size()}).raw("\">\n");
        for (std::size_t i = 0; i < d.source_files.size(); ++i) {
            const SourceFile& f = d.source_files[i];
            t.indent(4).raw("<sourceFile id=\"").raw(ids.source_files[i]).raw("\" name=\"").esc(f.name);
            t.raw("\" location=\"").esc(f.location).raw("\">\n");
            t.cv(5, m.native_id_format);
            t.cv(5, m.source_file_format);
            if (f.sha1) t.cv(5, cv::kSha1, *f.sha1);
            t.indent(4).raw("</sourceFile>\n");
        }
        t.indent(3).raw("</sourceFileList>\n");
    }
    t.indent(2).raw("</fileDescription>\n");
    if (d.devices && d.devices->sample_name) append_sample_list(out, *d.devices->sample_name);

    t.indent(2).raw("<softwareList count=\"").num(std::uint64_t{1 + d.software.size()}).raw("\">\n");
    t.indent(3).raw("<software id=\"").raw(ids.software).raw("\" version=\"").esc(m.software_version).raw("\">\n");
    t.cv(4, cv::kCustomSoftware, m.software_name);
    t.indent(3).raw("</software>\n");
    for (std::size_t i = 0; i < d.software.size(); ++i) {
        t.indent(3).raw("<software id=\"").raw(ids.other_software[i]).raw("\" version=\"").esc(d.software[i].version);
        t.raw("\">\n");
        t.cv(4, d.software[i].term);
        t.indent(3).raw("</software>\n");
    }
    t.indent(2).raw("</softwareList>\n");

    t.indent(2).raw("<instrumentConfigurationList count=\"1\">\n");
    t.indent(3).raw("<instrumentConfiguration id=\"").raw(ids.instrument_configuration).raw("\">\n");
    if (d.instrument.empty())
        t.cv(4, m.instrument);
    for (const CvParam& param : d.instrument) t.cv(4, param);
    for (const UserParam& note : d.instrument_notes) t.user(4, note.name, note.value);
    if (m.instrument_serial_number) t.cv(4, cv::kInstrumentSerialNumber, *m.instrument_serial_number);
    const std::vector<Analyzer>& analyzers = d.analyzers.empty() ? m.analyzers : d.analyzers;
    const std::size_t components = 2 + std::max<std::size_t>(analyzers.size(), 1);
    t.indent(4).raw("<componentList count=\"").num(std::uint64_t{components}).raw("\">\n");
    // Neither the ion source nor the detector is recorded: their generic terms say "unknown".
    t.indent(5).raw("<source order=\"1\">\n");
    t.cv(6, cv::kIonizationType);
    t.indent(5).raw("</source>\n");
    std::uint64_t order = 2;
    for (const Analyzer analyzer : analyzers) {
        t.indent(5).raw("<analyzer order=\"").num(order++).raw("\">\n");
        t.cv(6, analyzer_term(analyzer));
        t.indent(5).raw("</analyzer>\n");
    }
    if (analyzers.empty()) {
        t.indent(5).raw("<analyzer order=\"").num(order++).raw("\">\n");
        t.cv(6, cv::kMassAnalyzerType);
        t.indent(5).raw("</analyzer>\n");
    }
    t.indent(5).raw("<detector order=\"").num(order).raw("\">\n");
    t.cv(6, cv::kDetectorType);
    t.indent(5).raw("</detector>\n");
    t.indent(4).raw("</componentList>\n");
    t.indent(3).raw("</instrumentConfiguration>\n").indent(2).raw("</instrumentConfigurationList>\n");

    // The conversion alone (the chromatograms'), then each way of processing the spectra: its
    // steps before the conversion, the conversion, its steps after it.
    std::uint64_t method_order = 0;
    const auto method = [&](const std::string& software, const auto& write) {
        t.indent(4).raw("<processingMethod order=\"").num(method_order++).raw("\" softwareRef=\"").raw(software).raw("\">\n");
        write();
        t.indent(4).raw("</processingMethod>\n");
    };
    const auto conversion = [&] {
        method(ids.software, [&] {
            t.cv(5, cv::kConversionToMzml);
            for (const UserParam& note : d.processing_notes) t.user(5, note.name, note.value);
        });
    };
    const auto step = [&](const ProcessingStep& s) {
        method(s.software ? ids.other_software[*s.software] : ids.software, [&] {
            for (const CvParam& param : s.terms) t.cv(5, param);
            for (const UserParam& note : s.notes) t.user(5, note.name, note.value);
        });
    };
    t.indent(2).raw("<dataProcessingList count=\"").num(std::uint64_t{1 + d.spectrum_processing.size()}).raw("\">\n");
    t.indent(3).raw("<dataProcessing id=\"").raw(ids.data_processing).raw("\">\n");
    conversion();
    t.indent(3).raw("</dataProcessing>\n");
    for (std::size_t i = 0; i < d.spectrum_processing.size(); ++i) {
        const SpectrumProcessing& p = d.spectrum_processing[i];
        method_order = 0;
        t.indent(3).raw("<dataProcessing id=\"").raw(ids.spectrum_processing[i]).raw("\">\n");
        for (const ProcessingStep& s : p.before) step(s);
        conversion();
        for (const ProcessingStep& s : p.after) step(s);
        t.indent(3).raw("</dataProcessing>\n");
    }
    t.indent(2).raw("</dataProcessingList>\n");

    t.indent(2).raw("<run id=\"").raw(ids.run).raw("\" defaultInstrumentConfigurationRef=\"");
    t.raw(ids.instrument_configuration).raw("\"");
    // The schema types the start as xs:dateTime; a vendor text of another form is left out.
    if (m.start_timestamp && xml::is_date_time(*m.start_timestamp))
        t.raw(" startTimeStamp=\"").esc(*m.start_timestamp).raw("\"");
    if (d.devices && d.devices->sample_name) t.raw(" sampleRef=\"").raw(kSampleId).raw("\"");
    t.raw(">\n");
    for (const CvParam& param : d.run_attributes) t.cv(3, param);
    for (const auto& [key, value] : m.extra) t.user(3, key, value);
    t.indent(3).raw("<spectrumList count=\"").num(std::uint64_t{spectrum_count});
    t.raw("\" defaultDataProcessingRef=\"").raw(ids.spectra_processing()).raw("\">\n");
}

std::string spectrum_id(const fenbrook_core::SpectrumRecord& record, std::size_t position) {
    if (!record.native_id.empty()) return record.native_id;
    return "index=" + std::to_string(position);
}

void append_spectrum(std::string& out, const fenbrook_core::SpectrumRecord& r, std::size_t position,
                     ArrayEncoder& encoder, std::string_view data_processing) {
    using fenbrook_core::SpectrumRecord;
    Text t(out);
    t.indent(4).raw("<spectrum index=\"").num(std::uint64_t{position}).raw("\" id=\"");
    t.esc(spectrum_id(r, position)).raw("\" defaultArrayLength=\"").num(std::uint64_t{r.mz.size()});
    if (!data_processing.empty()) t.raw("\" dataProcessingRef=\"").raw(data_processing);
    t.raw("\">\n");
    t.cv(5, cv::kMsLevel, std::to_string(r.ms_level));
    t.cv(5, spectrum_type(r.ms_level));
    if (r.polarity)
        t.cv(5, *r.polarity == fenbrook_core::Polarity::Positive ? cv::kPositiveScan : cv::kNegativeScan);
    if (r.scan_mode)
        t.cv(5, *r.scan_mode == fenbrook_core::ScanMode::Profile ? cv::kProfileSpectrum : cv::kCentroidSpectrum);
    t.cv(5, cv::kTotalIonCurrent, SpectrumRecord::effective_tic(r));
    if (const auto base = SpectrumRecord::effective_base_peak(r)) {
        t.cv(5, cv::kBasePeakMz, base->first, &cv::kUnitMz);
        t.cv(5, cv::kBasePeakIntensity, base->second, &cv::kUnitDetectorCounts);
    }
    if (!r.mz.empty()) {
        const auto [low, high] = std::minmax_element(r.mz.begin(), r.mz.end());
        t.cv(5, cv::kLowestObservedMz, *low, &cv::kUnitMz);
        t.cv(5, cv::kHighestObservedMz, *high, &cv::kUnitMz);
    }
    for (const auto& [key, value] : r.extra) t.user(5, key, value);

    t.indent(5).raw("<scanList count=\"1\">\n");
    t.cv(6, cv::kNoCombination);
    t.indent(6).raw("<scan>\n");
    t.cv(7, cv::kScanStartTime, r.retention_time_sec, &cv::kUnitSecond);
    if (r.filter) t.cv(7, cv::kFilterString, *r.filter);
    if (r.ion_injection_time_ms) t.cv(7, cv::kIonInjectionTime, *r.ion_injection_time_ms, &cv::kUnitMillisecond);
    if (r.low_mz && r.high_mz) {
        t.indent(7).raw("<scanWindowList count=\"1\">\n").indent(8).raw("<scanWindow>\n");
        t.cv(9, cv::kScanWindowLowerLimit, *r.low_mz, &cv::kUnitMz);
        t.cv(9, cv::kScanWindowUpperLimit, *r.high_mz, &cv::kUnitMz);
        t.indent(8).raw("</scanWindow>\n").indent(7).raw("</scanWindowList>\n");
    }
    t.indent(6).raw("</scan>\n").indent(5).raw("</scanList>\n");
    if (r.precursor) append_precursor(t, *r.precursor);

    t.indent(5).raw("<binaryDataArrayList count=\"2\">\n");
    append_array(t, out, 6, encoder.pack_mz(r.mz), cv::kFloat64, cv::kMzArray, cv::kUnitMz);
    append_array(t, out, 6, encoder.pack_intensity(r.intensity), cv::kFloat32, cv::kIntensityArray,
                 cv::kUnitDetectorCounts);
    t.indent(5).raw("</binaryDataArrayList>\n").indent(4).raw("</spectrum>\n");
}

void append_between(std::string& out, const DocumentIds& ids, std::size_t chromatogram_count) {
    Text t(out);
    t.indent(3).raw("</spectrumList>\n");
    if (chromatogram_count == 0) return;
    t.indent(3).raw("<chromatogramList count=\"").num(std::uint64_t{chromatogram_count});
    t.raw("\" defaultDataProcessingRef=\"").raw(ids.data_processing).raw("\">\n");
}

void append_chromatogram(std::string& out, const fenbrook_core::ChromatogramRecord& r,
                         std::size_t position, ArrayEncoder& encoder) {
    Text t(out);
    t.indent(4).raw("<chromatogram index=\"").num(std::uint64_t{position}).raw("\" id=\"").esc(r.id);
    t.raw("\" defaultArrayLength=\"").num(std::uint64_t{r.time_sec.size()}).raw("\">\n");
    if (r.chromatogram_type) t.cv(5, *r.chromatogram_type);
    if (r.precursor_mz) {
        // The record says nothing of an activation (a selected-ion trace has none): the element
        // the schema requires stays empty, where a dissociation term would claim one and has no
        // mapping rule in a chromatogram's precursor.
        t.indent(5).raw("<precursor>\n").indent(6).raw("<isolationWindow>\n");
        t.cv(7, cv::kIsolationTarget, *r.precursor_mz, &cv::kUnitMz);
        t.indent(6).raw("</isolationWindow>\n").indent(6).raw("<activation/>\n");
        t.indent(5).raw("</precursor>\n");
    }
    if (r.product_mz) {
        t.indent(5).raw("<product>\n").indent(6).raw("<isolationWindow>\n");
        t.cv(7, cv::kIsolationTarget, *r.product_mz, &cv::kUnitMz);
        t.indent(6).raw("</isolationWindow>\n").indent(5).raw("</product>\n");
    }
    t.indent(5).raw("<binaryDataArrayList count=\"2\">\n");
    const auto exact = [&](const std::vector<float>& values) {
        return PackedArray{encoder.pack(std::span<const float>(values), encoder.levels().intensity), Numpress::None,
                           encoder.compression()};
    };
    // An ICP-MS channel's trace is in counts per second; every other in detector counts.
    const cv::Term unit = r.intensity_unit ? cv::Term{r.intensity_unit->accession, r.intensity_unit->name}
                                           : cv::kUnitDetectorCounts;
    append_array(t, out, 6, exact(r.time_sec), cv::kFloat32, cv::kTimeArray, cv::kUnitSecond);
    append_array(t, out, 6, exact(r.intensity), cv::kFloat32, cv::kIntensityArray, unit);
    t.indent(5).raw("</binaryDataArrayList>\n").indent(4).raw("</chromatogram>\n");
}

void append_run_end(std::string& out, bool had_chromatograms) {
    // Ends with the indentation of <indexList>, so that the next byte written is its '<'.
    Text t(out);
    if (had_chromatograms) t.indent(3).raw("</chromatogramList>\n");
    t.indent(2).raw("</run>\n").indent(1).raw("</mzML>\n").indent(1);
}

void append_index(std::string& out, const std::vector<IndexEntry>& spectra,
                  const std::vector<IndexEntry>& chromatograms, std::uint64_t index_list_offset) {
    Text t(out);
    const auto index = [&](std::string_view name, const std::vector<IndexEntry>& entries) {
        t.indent(2).raw("<index name=\"").raw(name).raw("\">\n");
        for (const IndexEntry& e : entries)
            t.indent(3).raw("<offset idRef=\"").esc(e.id).raw("\">").num(e.offset).raw("</offset>\n");
        t.indent(2).raw("</index>\n");
    };
    // The schema wants an offset in every index: an empty list has none, unless both are empty
    // (the index list must hold one).
    const bool spectrum_index = !spectra.empty() || chromatograms.empty();
    t.raw("<indexList count=\"").num(std::uint64_t{(spectrum_index ? 1u : 0u) + (chromatograms.empty() ? 0u : 1u)}).raw("\">\n");
    if (spectrum_index) index("spectrum", spectra);
    if (!chromatograms.empty()) index("chromatogram", chromatograms);
    t.indent(1).raw("</indexList>\n");
    t.indent(1).raw("<indexListOffset>").num(index_list_offset).raw("</indexListOffset>\n");
    t.indent(1).raw("<fileChecksum>");
}

std::string_view index_tail() { return "</fileChecksum>\n</indexedmzML>\n"; }

}  // namespace mzml
