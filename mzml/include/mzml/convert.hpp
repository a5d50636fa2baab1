// Streaming conversion of one SpectrumSource to indexed mzML.
//
// One spectrum in, its bytes out: a worker thread has the source assemble a spectrum, then
// compresses and base64-encodes its arrays into the text of its <spectrum> element, and the
// calling thread appends the elements in order, noting each one's offset for the index. At most a
// few spectra are in flight at once, so memory does not grow with the run; what does grow is one
// index entry per spectrum. The chromatograms are taken from the source once the spectra are
// written. The document does not depend on the number of threads, to the byte. Centroid spectra
// come from the source's centroid pass (SpectrumSource::open_centroid_pass), whose spectra the
// writer writes as it writes any: the description says how they were made. Filtered spectra come
// through a FilteredPass over the source's pass; the description then gains the filters' steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fenbrook_core/filters.hpp"
#include "fenbrook_core/source.hpp"
#include "mzml/document.hpp"
#include "mzml/encode.hpp"
#include "mzml/output.hpp"

namespace mzml {

struct ConvertOptions {
    Compression compression = Compression::Zlib;
    CompressionLevels levels;  // with Compression::Zlib
    // Threads that assemble and encode spectra while the calling thread writes them (sources
    // that offer a pass); 0 does everything on the calling thread, one spectrum after another.
    unsigned threads = 0;
    // The spectra as centroids made this way, from the source's centroid pass; a source that
    // cannot give them fails the conversion before anything is written. The chromatograms are
    // those the source gives with such centroids (SpectrumSource::iter_chromatograms).
    std::optional<fenbrook_core::Centroiding> centroid;
    // The spectra the document holds and what is done to their peaks (after centroiding); the
    // spectra's processing says so. The chromatograms stay the source's.
    fenbrook_core::SpectrumFilters filters;
    // Numpress for the spectra's arrays, before zlib when that is on.
    NumpressChoice numpress;
};

struct ConvertStats {
    std::size_t spectra = 0;
    std::size_t chromatograms = 0;
    std::uint64_t points = 0;  // peaks of all spectra
    std::uint64_t bytes = 0;   // size of the document
};

// Told after each spectrum is written; called on the calling thread.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void spectra_written(std::size_t done, std::size_t total) = 0;
};

// Why a conversion stopped: the source failed (a spectrum or chromatogram could not be read) or
// the output could not be written.
struct ConvertError {
    enum class Kind { Source, Output };
    Kind kind;
    std::string message;  // Source: the error's display text; Output: the system's message
};

// Writes the whole document to `output` and flushes it. The first failed spectrum or chromatogram
// stops the conversion; what was written by then is incomplete.
std::expected<ConvertStats, ConvertError> write_mzml(const fenbrook_core::SpectrumSource& source,
                                                     const RunDescription& description,
                                                     const ConvertOptions& options, Output& output,
                                                     Progress* progress = nullptr);

}  // namespace mzml
