#include "tarnwick_fixture/icp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tarnwick_fixture/rng.hpp"

namespace tarnwick_fixture {
namespace {

constexpr std::string_view kIcpBom = "\xEF\xBB\xBF";
constexpr std::size_t kProfileHeader = 68;
constexpr std::size_t kXSpecificHeader = 72;
constexpr std::size_t kIonRecord = 12;

// Shortest text that reads back as the same double.
std::string number(double v) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// As the instrument writes a time it keeps as a float32: widened to double, 15 significant digits.
std::string widened_float(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", static_cast<double>(static_cast<float>(v)));
    return text;
}

std::string segment_attribute(const IcpSegment& s) {
    return s.id ? " TimeSegmentID=\"" + std::to_string(*s.id) + "\"" : std::string();
}

// MSTS.xml with the scans of each segment.
std::string msts_with_ids(const std::vector<std::pair<std::int32_t, std::uint64_t>>& counts) {
    std::string out = std::string(kIcpBom) + "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TimeSegments>\n    <Version>3</Version>\n";
    for (const auto& [id, count] : counts)
        out += "    <TimeSegment TimeSegmentID=\"" + std::to_string(id) + "\">\n        <NumOfScans>" +
               std::to_string(count) + "</NumOfScans>\n    </TimeSegment>\n";
    return out + "</TimeSegments>\n";
}

}  // namespace

std::string msts_xaddition_xml(const std::vector<IcpSegment>& segments) {
    std::string out = std::string(kIcpBom) +
                      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ArrayOfMSTS_XAddition "
                      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    for (const IcpSegment& s : segments) {
        out += "  <MSTS_XAddition" + segment_attribute(s) + ">\n    <ScanType>" + s.scan_type +
               "</ScanType>\n    <IonGuideMode>QFIonGuideMode</IonGuideMode>\n    <IndexedMasses>\n";
        for (const IcpMass& m : s.masses) {
            out += "      <MSTS_XAddition_IndexedMasses>\n        <Index>" + std::to_string(m.index) + "</Index>\n";
            if (m.precursor_mz) out += "        <PrecursorIonMZ>" + number(*m.precursor_mz) + "</PrecursorIonMZ>\n";
            out += "        <ProductIonMZ>" + number(m.product_mz) + "</ProductIonMZ>\n      </MSTS_XAddition_IndexedMasses>\n";
        }
        out += "    </IndexedMasses>\n  </MSTS_XAddition>\n";
    }
    return out + "</ArrayOfMSTS_XAddition>\n";
}

std::string msts_xspecific_xml(const std::vector<IcpSegment>& segments) {
    std::string out = std::string(kIcpBom) +
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- ion records written for a test -->\n"
                      "<IonRecords xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:noNamespaceSchemaLocation=\"MSTS_XSpecific.xsd\">\n  <Version>1</Version>\n";
    for (const IcpSegment& s : segments) {
        out += "  <IonRecord" + segment_attribute(s) + ">\n    <ExpandXValue>1</ExpandXValue>\n";
        for (const IcpName& n : s.names) {
            out += "    <Masses>\n      <Mass>" + number(n.channel) + "</Mass>\n      <Name>" + n.element + "</Name>\n";
            if (n.accumulation_time_text)
                out += "      <AccumulationTime>" + *n.accumulation_time_text + "</AccumulationTime>\n";
            else if (n.accumulation_time_s)
                out += "      <AccumulationTime>" + widened_float(*n.accumulation_time_s) + "</AccumulationTime>\n";
            out += "    </Masses>\n";
        }
        out += "  </IonRecord>\n";
    }
    return out + "</IonRecords>\n";
}

XsdSpec icp_xsd() {
    XsdSpec s;
    s.prefix = {{"ScanID", "int"},         {"ScanMethodID", "int"},   {"TimeSegmentID", "int"},
                {"ScanTime", "double"},    {"MSLevel", "int"},        {"ScanType", "int"},
                {"TIC", "double"},         {"BasePeakMZ", "double"},  {"BasePeakValue", "double"},
                {"Status", "int"},         {"IonMode", "int"},        {"IonPolarity", "int"},
                {"SamplingPeriod", "double"}, {"CalibrationID", "int", true}, {"CollisionEnergy", "double", true}};
    s.block = {{"SpectrumFormatID", "int"}, {"SpectrumOffset", "long"}, {"ByteCount", "int"},
               {"PointCount", "int"},       {"MinX", "double"},       {"MaxX", "double"},
               {"MinY", "double"},          {"MaxY", "double"},       {"UncompressedByteCount", "int", true}};
    s.suffix = {{"XSpecificParamType", "XSpecificParamType"}};
    s.types["XSpecificParamType"] = {{"Offset", "long"}, {"ByteCount", "int"}};
    return s;
}

std::vector<FormatSpec> icp_formats() {
    return {FormatSpec{1, 2, 0, 2,
                       {AxisSpec{5, 5, 1.0, 2}, AxisSpec{8, 6, 1.0, 2}, AxisSpec{41, 6, 1.0, 2}, AxisSpec{40, 6, 1.0, 2}}}};
}

std::string msscan_xspecific_xsd() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<xs:schema targetNamespace=\"http://tempuri.org/XMLSchema.xsd\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"http://tempuri.org/XMLSchema.xsd\" "
           "elementFormDefault=\"qualified\" version=\"1.0\">\n"
           "  <xs:element name=\"MSScanXSpecificBin\">\n    <xs:complexType>\n      <xs:sequence>\n"
           "        <xs:element name=\"IonRecord\" type=\"IonRecordType\" minOccurs=\"0\" maxOccurs=\"unbounded\" />\n"
           "      </xs:sequence>\n    </xs:complexType>\n  </xs:element>\n"
           "  <xs:complexType name=\"IonRecordType\">\n    <xs:sequence>\n"
           "      <xs:element name=\"XValue\" type=\"xs:double\" />\n"
           "      <xs:element name=\"IonDetectorMode\" type=\"xs:int\" minOccurs=\"0\" />\n"
           "    </xs:sequence>\n  </xs:complexType>\n</xs:schema>\n";
}

namespace {

// Builds the three binary files scan by scan, so that a run of millions of scans never exists
// as a list in memory.
class IcpWriter {
public:
    IcpWriter() : xsd_(icp_xsd()), size_(record_size(xsd_, 1)), msscan_(msscan_schema_header(1, icp_formats())) {
        const auto slot = [&](const char* name) { return field_slot(xsd_, name); };
        scan_id_ = slot("ScanID"), method_ = slot("ScanMethodID"), segment_ = slot("TimeSegmentID");
        time_ = slot("ScanTime"), level_ = slot("MSLevel"), scan_type_ = slot("ScanType"), tic_ = slot("TIC");
        base_mz_ = slot("BasePeakMZ"), base_value_ = slot("BasePeakValue"), status_ = slot("Status");
        ion_mode_ = slot("IonMode"), sampling_ = slot("SamplingPeriod"), format_ = slot("SpectrumFormatID");
        offset_ = slot("SpectrumOffset"), bytes_ = slot("ByteCount"), points_ = slot("PointCount");
        min_y_ = slot("MinY"), max_y_ = slot("MaxY"), x_offset_ = slot("XSpecificParamType.Offset");
        x_bytes_ = slot("XSpecificParamType.ByteCount");
        poke<std::uint32_t>(profile_, 0, 258);
        poke<std::uint32_t>(xspecific_, 0, 275);
        poke<std::uint32_t>(xspecific_, 68, 1);
    }

    void reserve(std::size_t scans, std::size_t points) {
        msscan_.reserve(msscan_.size() + size_ * scans);
        profile_.reserve(profile_.size() + 28 * points);
        xspecific_.reserve(xspecific_.size() + kIonRecord * points);
    }

    void add(const IcpScan& s) {
        const std::size_t n = s.channels.size();
        if (s.counts.size() != n) throw std::invalid_argument("an ICP-MS scan needs one count per channel");
        double sum = 0.0, top = 0.0, top_channel = 0.0, low = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            sum += s.counts[k];
            if (k == 0 || s.counts[k] > top) {
                top = s.counts[k];
                top_channel = s.channels[k];
            }
            if (k == 0 || s.counts[k] < low) low = s.counts[k];
        }
        const std::size_t r = msscan_.size();
        const double number = static_cast<double>(++scans_);
        msscan_.resize(r + size_, 0);
        put_field(msscan_, r, scan_id_, number);
        put_field(msscan_, r, method_, number);
        put_field(msscan_, r, segment_, s.segment);
        put_field(msscan_, r, time_, s.retention_time_min);
        put_field(msscan_, r, level_, s.ms_level);
        put_field(msscan_, r, scan_type_, 256);
        put_field(msscan_, r, tic_, sum);
        put_field(msscan_, r, base_mz_, top_channel);
        put_field(msscan_, r, base_value_, top);
        put_field(msscan_, r, status_, 2);
        put_field(msscan_, r, ion_mode_, 1024);
        put_field(msscan_, r, sampling_, 0.05);
        put_field(msscan_, r, format_, 1);
        put_field(msscan_, r, offset_, static_cast<double>(profile_.size()));
        put_field(msscan_, r, bytes_, static_cast<double>(28 * n));
        put_field(msscan_, r, points_, static_cast<double>(n));
        put_field(msscan_, r, min_y_, low);
        put_field(msscan_, r, max_y_, top);
        put_field(msscan_, r, x_offset_, static_cast<double>(xspecific_.size()));
        put_field(msscan_, r, x_bytes_, static_cast<double>(kIonRecord * n));

        const auto append = [](Bytes& out, auto value) {
            const std::size_t at = out.size();
            out.resize(at + sizeof value);
            poke(out, at, value);
        };
        for (double c : s.channels) append(profile_, static_cast<float>(c));
        for (double v : s.counts) append(profile_, v);
        for (double v : s.counts) append(profile_, v);          // pulse counts
        for (double v : s.counts) append(profile_, v * 32.0);   // analog values
        for (double c : s.channels) {
            append(xspecific_, c);
            append(xspecific_, std::int32_t{1});
        }
    }

    void write(const std::filesystem::path& dir, bool schemas = true) const {
        const auto acq = dir / "AcqData";
        write_file(acq / "MSScan.bin", msscan_);
        write_file(acq / "MSProfile.bin", profile_);
        write_file(acq / "MSScan_XSpecific.bin", xspecific_);
        if (!schemas) return;
        write_file(acq / "MSScan.xsd", msscan_xsd(xsd_));
        write_file(acq / "MSScan_XSpecific.xsd", msscan_xspecific_xsd());
    }

private:
    XsdSpec xsd_;
    std::size_t size_;
    Bytes msscan_;
    Bytes profile_ = Bytes(kProfileHeader, 0);
    Bytes xspecific_ = Bytes(kXSpecificHeader, 0);
    std::uint64_t scans_ = 0;
    FieldSlot scan_id_, method_, segment_, time_, level_, scan_type_, tic_, base_mz_, base_value_, status_, ion_mode_,
        sampling_, format_, offset_, bytes_, points_, min_y_, max_y_, x_offset_, x_bytes_;
};

void write_descriptions(const std::filesystem::path& dir, const IcpFolder& folder) {
    if (folder.write_xspecific)
        write_file(dir / "AcqData" / "MSTS_XSpecific.xml",
                   folder.xspecific_text ? *folder.xspecific_text : msts_xspecific_xml(folder.segments));
    if (folder.write_xaddition)
        write_file(dir / "MSTS_XAddition.xml",
                   folder.xaddition_text ? *folder.xaddition_text : msts_xaddition_xml(folder.segments));
}

}  // namespace

void write_icp_folder(const std::filesystem::path& dir, const IcpFolder& folder) {
    IcpWriter writer;
    for (const IcpScan& scan : folder.scans) writer.add(scan);
    writer.write(dir, folder.write_schemas);
    std::vector<std::pair<std::int32_t, std::uint64_t>> counts;
    for (const IcpScan& scan : folder.scans) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == scan.segment; });
        if (it == counts.end()) counts.emplace_back(scan.segment, 1);
        else ++it->second;
    }
    write_file(dir / "AcqData" / "MSTS.xml", msts_with_ids(counts));
    write_descriptions(dir, folder);
}

void write_single_particle_folder(const std::filesystem::path& dir, const SingleParticleOptions& options) {
    // Isotopes a nanoparticle study might follow: silver, gold, titanium, ...
    static const IcpName kIsotopes[] = {{107, "Ag"}, {109, "Ag"}, {197, "Au"}, {48, "Ti"},
                                            {56, "Fe"},  {63, "Cu"},  {66, "Zn"},  {208, "Pb"}};
    const std::uint32_t channels = std::clamp<std::uint32_t>(options.channels, 1, std::size(kIsotopes));
    IcpFolder folder;
    IcpSegment& segment = folder.segments.emplace_back();
    for (std::uint32_t c = 0; c < channels; ++c) {
        segment.masses.push_back(IcpMass{c + 1, kIsotopes[c].channel, kIsotopes[c].channel});
        segment.names.push_back(IcpName{static_cast<double>(c + 1), kIsotopes[c].element, 1e-4});
    }
    Rng rng(options.seed);
    IcpWriter writer;
    writer.reserve(options.scans, std::size_t{options.scans} * channels);
    IcpScan scan;
    for (std::uint32_t i = 0; i < options.scans; ++i) {
        scan.retention_time_min = (static_cast<double>(i) + 1.0) * 1e-4 / 60.0;  // 0.1 ms dwell
        scan.channels.clear();
        scan.counts.clear();
        for (std::uint32_t c = 0; c < channels; ++c) {
            scan.channels.push_back(c + 1);
            // Background of a few counts; one scan in two hundred catches a particle.
            const double background = static_cast<double>(rng.below(4));
            scan.counts.push_back(rng.below(200) != 0 ? background : background + static_cast<double>(rng.between(20, 2000)));
        }
        writer.add(scan);
    }
    writer.write(dir);
    write_file(dir / "AcqData" / "MSTS.xml", msts_with_ids({{1, options.scans}}));
    write_descriptions(dir, folder);
}

}  // namespace tarnwick_fixture
