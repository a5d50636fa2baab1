// tarnwick.to_parquet, tarnwick.to_mzpeak and tarnwick.convert_many: Python code in the private package _tarnwick,
// shipped beside the extension. The functions here only import it at their first call and hand
// their arguments over, so that importing tarnwick imports neither that package nor pyarrow nor
// dask.
#include "classes.hpp"
#include "pyref.hpp"

namespace tarnwick_py {
namespace {

// module.function(*args, **kwargs)
PyObject* delegate(const char* module, const char* function, PyObject* args, PyObject* kwargs) {
    // For a dotted name this call returns the submodule itself, not the top package, so the
    // function can be looked up on it directly. Once loaded, the module comes from sys.modules,
    // which keeps later calls cheap.
    PyRef imported(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    PyRef callable(PyObject_GetAttrString(imported.get(), function));
    if (!callable) return nullptr;
    // kwargs is NULL when the caller gave no keywords, which PyObject_Call accepts. Its result, or
    // NULL with the exception set, goes back unchanged.
    return PyObject_Call(callable.get(), args, kwargs);
}

// The arguments are not looked at here: a wrong or missing one is reported by the Python function,
// after the import.
PyObject* to_parquet_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return delegate("_tarnwick.parquet", "to_parquet", args, kwargs);
}

PyObject* to_mzpeak_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return delegate("_tarnwick.mzpeak", "to_mzpeak", args, kwargs);
}

PyObject* convert_many_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return delegate("_tarnwick.many", "convert_many", args, kwargs);
}

PyObject* report_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return delegate("_tarnwick.report", "report", args, kwargs);
}

}  // namespace

// The function takes three arguments but PyCFunction is declared with two, so the pointer is cast
// by way of void (*)(). METH_KEYWORDS makes the interpreter call it with all three, so flags and
// function must change together.
PyMethodDef report_method = {
    "report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(report_function)),
    METH_VARARGS | METH_KEYWORDS,
    "report(inputs, output, *, mz=(), ppm=10.0, threads=None, title=None)\n--\n\n"
    "Write the quality-control report of runs, batches or folders of runs as one HTML file that opens "
    "offline."};

// The text before the "--" line is what Python shows as the signature. Its defaults are only
// documentation: nothing here applies them, so they must be kept equal to those of the Python
// function.
PyMethodDef to_parquet_method = {
    "to_parquet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_parquet_function)),
    METH_VARARGS | METH_KEYWORDS,
    "to_parquet(path_or_run, destination, *, layout='spectra', threads=None, compression='zstd', "
    "compression_level=None, centroid=None, ms_level=None, rt=None, polarity=None, zero_samples=None)\n--\n\n"
    "Write one run as a Parquet file, streamed and written atomically (needs pyarrow: "
    "pip install 'tarnwick[parquet]')."};

PyMethodDef to_mzpeak_method = {
    "to_mzpeak", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_mzpeak_function)),
    METH_VARARGS | METH_KEYWORDS,
    "to_mzpeak(path_or_run, destination, *, threads=None, centroid=None, strip_zero_runs=False, "
    "unpacked=False, compression='zstd', compression_level=None, ms_level=None, rt=None, polarity=None, "
    "zero_samples=None)\n--\n\n"
    "Write one run as an mzPeak archive (HUPO-PSI, draft 0.9), streamed and written atomically (needs "
    "pyarrow: pip install 'tarnwick[parquet]')."};

// These entries stand outside the unnamed namespace, so other source files can refer to them,
// while the functions they point to stay private to this one.
PyMethodDef convert_many_method = {
    "convert_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert_many_function)),
    METH_VARARGS | METH_KEYWORDS,
    "convert_many(folders, destination, *, to='mzml', client=None, threads=None, layout='spectra', "
    "compression='zstd', compression_level=None, centroid=None, ms_level=None, rt=None, polarity=None, "
    "zero_samples=None, numpress=None, unpacked=False, strip_zero_runs=False)\n--\n\n"
    "Convert many folders on a Dask cluster, one task per folder (needs dask and distributed: "
    "pip install 'tarnwick[dask]')."};

}  // namespace tarnwick_py
