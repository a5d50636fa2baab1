// Fixture writer for folders whose MSScan.xsd describes the records: the schema text, an
// MSScan.bin header with a spectrum-format table, records laid out by the schema, and blocks of
// the uncompressed formats (one array per axis, back to back).
//
//   header   0 u32 257   76 u32 blocks per record   80 u32 formats   88 u32 end of the table
//            92 formats: u32 id, kind, compression, w3, axis count; per axis u32 number, u32 unit,
//               f64 scale, u32 data type, u32 w5
//   record   the schema's members packed in document order, little-endian; a complex-typed
//            member inlined as "Member.Child"; the block repeated, then the suffix
//
// The layout is computed here on its own, not by the reader's schema parser, so that the two
// check each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace tarnwick_fixture {

struct XsdMember {
    std::string name;
    std::string type;  // a built-in local name ("int", "double", "short", ...) or a type of XsdSpec::types
    bool commented = false;  // written inside an XML comment: takes no bytes
};

struct XsdSpec {
    std::vector<XsdMember> prefix;  // record members before the block
    std::vector<XsdMember> block;   // the members of SpectrumParamsType
    std::vector<XsdMember> suffix;  // record members after the block
    std::map<std::string, std::vector<XsdMember>> types;  // further complex types, by name
    bool mstns = false;             // refer to the schema's own types as mstns:Name (bare otherwise)
    std::string block_max_occurs = "unbounded";
    std::string record_extra;       // raw XML appended inside the record type's xs:sequence
};

std::string msscan_xsd(const XsdSpec& spec);

// The record of the LC/TOF instruments (128-byte prefix, 64-byte block with UncompressedByteCount).
XsdSpec tof_xsd();
// The GC/MS single-quadrupole record (132-byte prefix, 52-byte block: MinY/MaxY before MinX/MaxX,
// no CalibrationID, no UncompressedByteCount).
XsdSpec quadrupole_xsd();

// Field values by name ("ScanID", "DataDependentScanParamType.DDScanID"); fields not named are 0.
using FieldValues = std::map<std::string, double>;

struct AxisSpec {
    std::uint32_t unit = 5;       // 7 flight time, 5 m/z
    std::uint32_t data_type = 6;  // 3 int32, 5 float32, 6 float64
    double scale = 1.0;
    std::uint32_t w5 = 2;
};

struct FormatSpec {
    std::uint32_t id = 1;
    std::uint32_t kind = 3;  // 2 MSProfile.bin, 3 MSPeak.bin
    std::uint32_t compression = 0;
    std::uint32_t w3 = 8;
    std::vector<AxisSpec> axes;
};

// The LC/TOF pair: 1 run-length (or LZF) profile in MSProfile.bin, 2 flight-time centroids.
std::vector<FormatSpec> tof_formats(std::uint32_t profile_compression = 4096);

// Where one field lies in a record of the layout with one block, for writers that
// fill many records directly rather than through a FieldValues map each.
struct FieldSlot {
    std::size_t offset = 0;
    std::size_t width = 0;
    bool is_float = false;
    bool is_signed = false;
};
FieldSlot field_slot(const XsdSpec& spec, const std::string& name);
std::size_t record_size(const XsdSpec& spec, std::size_t blocks);
// Stores a value in a field of the record that starts at `record`, as schema_record_bytes does.
void put_field(Bytes& out, std::size_t record, const FieldSlot& slot, double value);

Bytes msscan_schema_header(std::uint32_t blocks_per_record, const std::vector<FormatSpec>& formats);
Bytes schema_record_bytes(const XsdSpec& spec, const FieldValues& record, const std::vector<FieldValues>& blocks);
// An uncompressed block: each axis's values (all of one length) in its data type, axis after axis.
Bytes axis_arrays_bytes(const std::vector<AxisSpec>& axes, const std::vector<std::vector<double>>& values);

// The axis header of a sampled X: point i at x0 + i·dx.
struct SampledAxisSpec {
    double x0 = 0.0;
    double dx = 0.0;
};

// A block of any format, stored as its table entry says: with `sampled`, the 16-byte axis header
// (f64 x0, f64 dx) and then the arrays of the other axes (`values` holds one per axis after X);
// without it, every axis as an explicit array. Then compressed by the format: 512 LZF of all
// that, 4096 the run-length form of the intensities values[0] (whole numbers >= 0) behind the
// axis header (sampled only).
struct FormatBlock {
    Bytes bytes;
    std::uint32_t point_count = 0;
    std::uint32_t uncompressed_byte_count = 0;  // the size before compression (16 + 4n for run-length)
};
FormatBlock format_block(const FormatSpec& format, const std::optional<SampledAxisSpec>& sampled,
                         const std::vector<std::vector<double>>& values);

struct SchemaBlock {
    FieldValues values;         // SpectrumFormatID, PointCount, ...
    std::optional<Bytes> data;  // appended to the data file of its format's kind; sets SpectrumOffset
                                // and ByteCount unless the values name them
};

struct SchemaScan {
    FieldValues values;
    std::vector<SchemaBlock> blocks;
};

struct SchemaFolderSpec {
    XsdSpec xsd;
    std::optional<std::string> xsd_text;  // written instead of msscan_xsd(xsd)
    std::vector<FormatSpec> formats;
    std::optional<std::uint32_t> blocks_per_record;  // header word; default: the first scan's blocks
    std::vector<SchemaScan> scans;
    Bytes msscan_tail;                  // appended to MSScan.bin after the records
    std::size_t data_file_header = 68;  // zero bytes before the first block of each data file
    FolderSpec files;                   // the other files of AcqData; its scans and MSScan.bin are not used
};

void write_schema_folder(const std::filesystem::path& dir, const SchemaFolderSpec& spec);

// MSTS.xml with one TimeSegment per count.
std::string msts_xml(const std::vector<std::uint64_t>& scans_per_segment);

}  // namespace tarnwick_fixture
