// Mascot generic format (MGF): the peak lists that search engines, spectral-library tools and
// molecular networking take. One block per spectrum:
//
//   BEGIN IONS
//   TITLE=run.12.12.0 File:"run.d", NativeID:"scanId=12"    run.scan.scan.charge (0: unknown)
//   PEPMASS=450.2 1200                 the precursor's m/z (selected, else the isolation target)
//                                      and its intensity when known; MS1 spectra have none
//   CHARGE=2+                          when known
//   RTINSECONDS=90
//   SCANS=12                           the scan number
//   COLLISION_ENERGY=25.5              in eV, when known
//   MSLEVEL=2
//   150.5 10                           m/z and intensity, one peak a line, as the record holds them
//   END IONS
//
// Every number is the shortest decimal that reads back to the same value (the intensities to the
// same 32-bit float), never in exponent form. The writer streams as the mzML writer does: worker
// threads assemble spectra and format their blocks, the calling thread writes them in order, and
// the text does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fenbrook_core/error.hpp"
#include "fenbrook_core/source.hpp"
#include "mzml/convert.hpp"
#include "mzml/output.hpp"

namespace mgf {

// What the titles name besides the spectrum: the run (its name, without ".d") and its source.
struct Title {
    std::string run;
    std::string source_file;
};

// One spectrum's block, appended to `out`. Control characters and double quotes in the names
// become "_", so that a title stays one line and its quoted parts stay whole.
void append_block(std::string& out, const fenbrook_core::SpectrumRecord& record, const Title& title);

struct WriteStats {
    std::size_t spectra = 0;
    std::uint64_t points = 0;
    std::uint64_t bytes = 0;
};

// Why writing stopped: a spectrum failed (its error as the pass's report() gave it) or the output
// could not be written.
struct WriteError {
    enum class Kind { Source, Output };
    Kind kind;
    std::string message;
    std::optional<fenbrook_core::Error> error;  // Source
};

// Writes every spectrum of the pass to `output` and flushes it, with `threads` worker threads (0:
// everything on the calling thread). The first failed spectrum stops the writing; what was written by then is incomplete.
std::expected<WriteStats, WriteError> write_mgf(const fenbrook_core::SpectrumPass& pass, const Title& title,
                                                unsigned threads, mzml::FileSink& output,
                                                mzml::Progress* progress = nullptr);

}  // namespace mgf
