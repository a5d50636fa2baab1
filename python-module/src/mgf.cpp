// tarnwick.to_mgf: a run's spectra as an MGF file, written by the library's writer (mgf/) on the
// run's threads with the interpreter lock released, through a temporary file renamed once whole.
// A spectrum that fails stops the writing; its failure is reported (and logged) afterwards, on
// this thread with the lock held, as every failure of a run's pass is.
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "arguments.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "filters.hpp"
#include "log_bridge.hpp"
#include "mgf/mgf.hpp"
#include "pyref.hpp"
#include "run_common.hpp"
#include "tarnwick/utf8.hpp"
#include "values.hpp"

namespace tarnwick_py {
namespace {

// The pass with its failures handed on as they were assembled: reporting waits for the lock.
class Unreported final : public fenbrook_core::SpectrumPass {
public:
    explicit Unreported(const fenbrook_core::SpectrumPass& pass) : pass_(pass) {}
    std::size_t size() const noexcept override { return pass_.size(); }
    std::uint64_t weight(std::size_t position) const noexcept override { return pass_.weight(position); }
    Item assemble(std::size_t position) const override { return pass_.assemble(position); }
    // Hands the item back unchanged, errors included, so the writer sees a failure just as
    // assemble() gave it. write_run later passes that failure to the wrapped pass's own report().
    Item report(Item assembled) const override { return assembled; }

private:
    // Borrowed, not owned: the wrapped pass has to outlive this object. In write_run both are
    // locals and the pass is declared first, so it is destroyed last.
    const fenbrook_core::SpectrumPass& pass_;
};

// `destination` itself, or "<name>.mgf" in it when it is a folder or ends with a separator.
std::filesystem::path output_path(const std::string& destination, const std::filesystem::path& folder) {
    // This overload reports trouble through `ec` instead of throwing, so a destination that does
    // not exist counts as no folder and the trailing slash decides. For a run named "a", "out/"
    // gives "out/a.mgf" whether or not "out" exists, while "out/x.mgf" is used as it stands unless
    // it is a folder. The empty() test keeps back() from being called on an empty string.
    std::error_code ec;
    if (std::filesystem::is_directory(destination, ec) || (!destination.empty() && destination.back() == '/'))
        return std::filesystem::path(destination) / (tarnwick::run_name(folder) + ".mgf");
    return destination;
}

// Returns NULL so that a caller can set the exception and leave in one statement. The exception
// gets a single message string, so its errno attribute stays None.
PyObject* os_error(const std::filesystem::path& path, const std::string& message) {
    PyErr_Format(PyExc_OSError, "cannot write '%s': %s", path.c_str(), message.c_str());
    return nullptr;
}

PyObject* result_dict(const std::filesystem::path& output, const mgf::WriteStats& stats, double seconds) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Decoded with the filesystem encoding and its error handler, so on POSIX a name that is not
    // valid UTF-8 still yields a string that os.fsencode turns back into the same bytes.
    PyRef path(PyUnicode_DecodeFSDefault(output.c_str()));
    PyRef scans(PyLong_FromSize_t(stats.spectra)), points(PyLong_FromUnsignedLongLong(stats.points));
    PyRef bytes(PyLong_FromUnsignedLongLong(stats.bytes)), elapsed(PyFloat_FromDouble(seconds));
    if (!path || !scans || !points || !bytes || !elapsed) return nullptr;
    // PyDict_SetItemString takes a reference of its own, so the PyRefs above drop theirs on
    // success and on failure alike.
    if (PyDict_SetItemString(dict.get(), "output", path.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "scans", scans.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "points", points.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "bytes", bytes.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "seconds", elapsed.get()) < 0)
        return nullptr;
    return dict.release();
}

PyObject* write_run(const std::shared_ptr<tarnwick::Run>& run, const std::string& destination,
                    std::optional<tarnwick::CentroidMethod> method, const fenbrook_core::SpectrumFilters& filters) {
    // Tested again after the write, because the run can be closed by another Python thread while
    // the interpreter lock is released.
    if (run->closed()) return closed_run_error();
    const auto start = std::chrono::steady_clock::now();
    const tarnwick::Run::Lease lease = run->lease();  // a growing run keeps its scans until the file is written
    std::vector<std::size_t> positions = select_positions(*run, filters);
    if (!check_centroids_of(*run, method, positions)) return nullptr;
    // The aliasing shared_ptr points at the run's pass but shares ownership of the run: the
    // filtered pass keeps the run alive and never deletes the inner pass by itself. `positions` is
    // moved away here, so the centroid check has to come first.
    const fenbrook_core::FilteredPass pass(
        std::shared_ptr<const fenbrook_core::SpectrumPass>(run, &run->pass(method)), std::move(positions), filters);
    const Unreported unreported(pass);
    const std::filesystem::path output = output_path(destination, run->reader().root());
    const mgf::Title title{tarnwick::utf8::lossy(tarnwick::run_name(run->reader().root())),
                           run->reader().source_file_name()};

    // Created before the writer starts, so a destination that cannot be opened ends the call
    // before write_mgf runs.
    auto file = mzml::AtomicFile::create(output);
    if (!file) return os_error(output, file.error().message);
    // Filled inside the detached block and read once the lock is held again. `written` is set
    // whenever detached() returns, since an exception is rethrown from there; `committed` is set
    // only when the writing succeeded, so it may be dereferenced only after the `!*written` branch
    // has returned.
    std::optional<std::expected<mgf::WriteStats, mgf::WriteError>> written;
    std::optional<std::expected<void, mzml::IoFailure>> committed;
    detached([&] {
        mzml::FileSink sink(file->fd(), output);
        written.emplace(mgf::write_mgf(unreported, title, fenbrook_core::ParallelSpectra::workers_for(run->threads()),
                                       sink));
        // `*written` is the expected itself, so this asks whether the writing succeeded; after a
        // failure commit() is not called.
        if (*written) committed.emplace(file->commit());
    });
    if (run->closed()) return closed_run_error();
    if (!*written) {
        const mgf::WriteError& error = written->error();
        // An output failure becomes an OSError without any logging. What remains is a spectrum's
        // failure, whose own error is carried in `error.error`.
        if (error.kind == mgf::WriteError::Kind::Output) return os_error(output, error.message);
        // Only a failure's report logs: Python's logging configuration is read for it alone.
        LogBridge bridge;
        if (!bridge.ok()) return nullptr;
        // Wraps the stored error as a failed item again and reports it through `pass`, not
        // `unreported`, whose report() would only hand it back.
        auto reported = pass.report(fenbrook_core::SpectrumPass::Item(std::unexpect, *error.error));
        return bridge.finish(core_err(reported.error()));
    }
    if (!*committed) return os_error(output, committed->error().message);
    // Counts from before the scans are selected until after the commit. For a folder's path,
    // opening the run happens before write_run and is not included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result_dict(output, **written, seconds);
}

PyObject* to_mgf_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path_or_run", "destination", "threads", "centroid", "ms_level", "rt",
                                     "polarity", "zero_samples", nullptr};
    // `centroid` starts as NULL rather than None because None is a meaningful value: left out, the
    // method stays Auto; given as None, it goes through parse_centroid_arg.
    PyObject *source = nullptr, *destination = nullptr, *threads_arg = Py_None, *centroid = nullptr;
    PyObject *ms_level = Py_None, *rt = Py_None, *polarity = Py_None, *zero_samples = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOO:to_mgf", const_cast<char**>(keywords), &source,
                                     &destination, &threads_arg, &centroid, &ms_level, &rt, &polarity, &zero_samples))
        return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::optional<tarnwick::CentroidMethod> method = tarnwick::CentroidMethod::Auto;
        if (centroid && !parse_centroid_arg(centroid, method)) return nullptr;
        fenbrook_core::SpectrumFilters filters;
        if (!parse_filters(ms_level, rt, polarity, zero_samples, filters)) return nullptr;
        // Applied after parsing, so a level filter the caller gave wins over the default of level
        // 2 and up.
        if (!filters.ms_levels) filters.ms_levels = fenbrook_core::MsLevels({{2, fenbrook_core::MsLevels::kOpen}});
        std::string output, shown;
        if (!arg_to_path(destination, output, shown)) return nullptr;
        // A null run means `source` is not a Run object, and it is then read as a path below.
        if (std::shared_ptr<tarnwick::Run> run = run_of(source)) {
            if (threads_arg != Py_None) {
                PyErr_SetString(PyExc_TypeError, "threads applies to a folder's path: an open Run decodes on its own threads");
                return nullptr;
            }
            return write_run(run, output, method, filters);
        }
        std::string path, path_shown;
        unsigned threads = 0;
        if (!arg_to_path(source, path, path_shown) || !arg_to_threads(threads_arg, threads)) return nullptr;
        PyRef opened(open_run_at(std::move(path), std::move(path_shown), threads));
        if (!opened) return nullptr;
        std::shared_ptr<tarnwick::Run> run = run_of(opened.get());
        PyObject* result = write_run(run, output, method, filters);
        // Reached after a NULL result as well as after a dict, since this function opened the run
        // itself.
        detached([&] { run->close(); });
        return result;
    });
}

}  // namespace

// METH_KEYWORDS makes the interpreter call the function with three arguments, so it must be cast
// back from the two-argument PyCFunction type; the step through void (*)() keeps compilers from
// warning about the mismatch. The exec step in module.cpp uses ml_name as the attribute name.
PyMethodDef to_mgf_method = {
    "to_mgf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_mgf_function)),
    METH_VARARGS | METH_KEYWORDS,
    "to_mgf(path_or_run, destination, *, threads=None, centroid='auto', ms_level=None, rt=None, polarity=None, "
    "zero_samples=None)\n--\n\n"
    "Write the MS/MS spectra of a run (ms_level=None: levels 2 and up) as an MGF file, as centroids "
    "(centroid=None: as stored), streamed and written atomically."};

}  // namespace tarnwick_py
