// The text of an indexed mzML 1.1 document, piece by piece. Each function appends one part; the
// streaming writer (convert.hpp) puts them together, counting offsets as it goes:
//
//   header          <?xml?> <indexedmzML> <mzML> cvList, fileDescription, softwareList,
//                   instrumentConfigurationList, dataProcessingList, <run> <spectrumList>
//   spectrum …      one <spectrum> element per record
//   between         </spectrumList> and, when there are chromatograms, <chromatogramList>
//   chromatogram …  one <chromatogram> element per record
//   index           </run> </mzML> <indexList> … <indexListOffset> <fileChecksum>
//
// Everything a record carries that has a PSI-MS term is written as that term; what the records
// do not carry (source files, the instrument's analyzers, notes on the conversion) comes in the
// RunDescription.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenbrook_core/types.hpp"
#include "mzml/cv.hpp"
#include "mzml/encode.hpp"

namespace mzml {

struct DeviceContent;  // devices.hpp

// A parameter with a value: a CV term (cvParam) or a free name (userParam).
struct CvParam {
    fenbrook_core::CvTerm term;
    std::string value;
};
struct UserParam {
    std::string name;
    std::string value;
};

struct SourceFile {
    std::string name;      // the file name, without its folder
    std::string location;  // URI of the folder that holds it
    std::optional<std::string> sha1;  // 40 hexadecimal digits
};

// Software beside the converting one (the metadata's), such as the acquisition software that
// made the instrument's centroids.
struct Software {
    std::string name;  // the base of its id
    std::string version;
    fenbrook_core::CvTerm term;
};

// One processing method: by one of the description's other software (an index into
// RunDescription::software), or by the converting software.
struct ProcessingStep {
    std::optional<std::size_t> software;
    std::vector<CvParam> terms;
    std::vector<UserParam> notes;
};

// A way spectra were processed besides their conversion to mzML: its steps before the conversion
// (by the instrument's software) and after it, each a processingMethod of one dataProcessing.
struct SpectrumProcessing {
    std::string name;  // the base of its id
    std::vector<ProcessingStep> before;
    std::vector<ProcessingStep> after;
};

// What the document needs besides the run's metadata and records.
struct RunDescription {
    std::vector<SourceFile> source_files;
    // Instrument terms; empty means the metadata's instrument term as the model.
    std::vector<CvParam> instrument;
    std::vector<UserParam> instrument_notes;
    // Mass analyzers in the order the ions meet them; empty means the metadata's list.
    std::vector<fenbrook_core::Analyzer> analyzers;
    // Spectrum types in the file (see spectrum_type).
    std::vector<fenbrook_core::CvTerm> file_content;
    // Notes on how the values were obtained, written with the conversion's processing method.
    std::vector<UserParam> processing_notes;
    std::vector<Software> software;
    // Run attributes (cvParams of <run>), such as the separation before the mass spectrometer.
    std::vector<CvParam> run_attributes;
    // Ways the spectra were processed besides their conversion, each a dataProcessing of its own;
    // the first is the spectrum list's default, the others are named by the spectra that went
    // through them. Empty: the conversion alone, as for the chromatograms.
    std::vector<SpectrumProcessing> spectrum_processing;
    // Which of them a spectrum went through (an index into spectrum_processing; unset: the first).
    // Called on the threads that encode spectra.
    std::function<std::size_t(const fenbrook_core::SpectrumRecord&)> processing_of;
    // What the folder's modules recorded (devices.hpp): absorption spectra after the MS spectra,
    // signal chromatograms after the source's, the sample's name. None: the MS data alone.
    std::shared_ptr<const DeviceContent> devices;
};

// "MSn spectrum" for MS levels 2 and above, "MS1 spectrum" otherwise.
fenbrook_core::CvTerm spectrum_type(std::uint32_t ms_level);

// The terms of an analyzer and of an activation (the generic "mass analyzer type" and
// "dissociation method" for none the vocabulary has).
const cv::Term& analyzer_term(fenbrook_core::Analyzer analyzer);
const cv::Term& activation_term(fenbrook_core::Activation activation);

// Identifiers of the document, made once from the description so that every part agrees.
struct DocumentIds {
    std::string run;
    std::string software;
    std::string instrument_configuration;
    std::string data_processing;  // the conversion alone
    std::vector<std::string> source_files;
    std::vector<std::string> other_software;       // as RunDescription::software
    std::vector<std::string> spectrum_processing;  // as RunDescription::spectrum_processing

    // The dataProcessing of the spectrum list: the first spectrum processing, else the conversion.
    const std::string& spectra_processing() const noexcept {
        return spectrum_processing.empty() ? data_processing : spectrum_processing.front();
    }

    static DocumentIds from(const fenbrook_core::RunMetadata& metadata,
                            const RunDescription& description);
};

void append_header(std::string& out, const fenbrook_core::RunMetadata& metadata,
                   const RunDescription& description, const DocumentIds& ids,
                   std::size_t spectrum_count);
// `position` is the spectrum's index in the list; arrays are encoded with `encoder`. A
// `data_processing` id names the spectrum's own processing, when it is not the list's default.
void append_spectrum(std::string& out, const fenbrook_core::SpectrumRecord& record,
                     std::size_t position, ArrayEncoder& encoder, std::string_view data_processing = {});
void append_between(std::string& out, const DocumentIds& ids, std::size_t chromatogram_count);
void append_chromatogram(std::string& out, const fenbrook_core::ChromatogramRecord& record,
                         std::size_t position, ArrayEncoder& encoder);
// The end of the run and of <mzML>, when chromatograms were written.
void append_run_end(std::string& out, bool had_chromatograms);

// The id under which a spectrum is written and indexed: its native id, or "index=N" when it has
// none (the id must have the form key=value).
std::string spectrum_id(const fenbrook_core::SpectrumRecord& record, std::size_t position);

struct IndexEntry {
    std::string id;
    std::uint64_t offset;
};
// <indexList> up to and including the <fileChecksum> opening tag; the caller writes the digest
// of everything up to here, then index_tail().
void append_index(std::string& out, const std::vector<IndexEntry>& spectra,
                  const std::vector<IndexEntry>& chromatograms, std::uint64_t index_list_offset);
std::string_view index_tail();

}  // namespace mzml
