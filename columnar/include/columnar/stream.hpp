// The spectra of a pass as an Arrow C stream of record batches, decoded on worker threads.
//
//   units:    consecutive positions, about one batch each (by the scan index's point counts)
//   workers:  each takes the next unit, assembles its spectra and builds its batches (the copying
//             happens there too, in parallel); a unit stops at its first failing spectrum
//   get_next: hands out the batches in order, waiting for the next unit if need be; at a failed
//             spectrum it reports the failure (on the calling thread, as the pass requires) and
//             ends the stream with EIO and the reader's message
//
// The callbacks may be called from any thread, one at a time, and never call into a host
// language; the log records of a reported failure are dropped on this path. Releasing the stream
// stops the workers after the unit each has in hand and waits for them, so nothing outlives it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "columnar/arrow_c.hpp"
#include "columnar/batch.hpp"
#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/source.hpp"

namespace columnar {

// The message of a stream whose source was closed under it (and of the host's refusal to start
// one): the same text as the Python error.
inline constexpr const char* kClosedMessage = "I/O operation on closed run";

struct StreamSource {
    // Kept alive by the stream (an aliasing pointer can hold its owner, such as a lazy run).
    std::shared_ptr<const fenbrook_core::SpectrumPass> pass;
    std::vector<std::size_t> positions;  // in stream order
    unsigned threads = 1;                // as ParallelSpectra takes them: below 2, no workers
    std::string run_name;                // the run column
    std::string metadata;                // encoded schema metadata (encode_metadata), may be empty
    std::function<bool()> closed;        // whether the pass's files were closed; may be empty
    // Where the spectra's arrays and the batches' copies of them go back once a consumer releases
    // a batch (the run's pool); may be null.
    std::shared_ptr<fenbrook_core::ArrayPool> arrays;
};

// A layout of another writer: its columns, and a new batcher for each unit of work (made on the
// worker that builds the unit).
struct CustomLayout {
    std::vector<Field> fields;
    std::function<std::unique_ptr<Batcher>()> make;
};

struct StreamOptions {
    Layout layout = Layout::Spectra;
    BatchLimits limits;
    std::shared_ptr<const CustomLayout> custom;  // when set, in place of `layout`
};

// Fills `out` with a new stream that owns `source`. The workers start at the first get_next.
// Throws std::bad_alloc before `out` is written.
void export_stream(StreamSource source, StreamOptions options, ArrowArrayStream* out);

}  // namespace columnar
