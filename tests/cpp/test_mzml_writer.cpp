// The streaming mzML writer over an in-memory source: the index points at the '<' of every
// element, the checksum covers the file up to <fileChecksum>, outside texts cannot break the
// document, encoder threads change no byte, the compression levels reach every array, centroids
// come from the source's centroid pass with the processing the description gives, and failures
// stop it with the right kind. Also the file that appears under its final name only when complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <zlib.h>

#include "fenbrook_core/source.hpp"
#include "mzml/convert.hpp"
#include "mzml/output.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

namespace fs = std::filesystem;
using fenbrook_core::ChromatogramRecord;
using fenbrook_core::CvTerm;
using fenbrook_core::RunMetadata;
using fenbrook_core::SpectrumRecord;

template <class T>
class VectorSequence final : public fenbrook_core::Sequence<T> {
public:
    using Item = typename fenbrook_core::Sequence<T>::Item;
    explicit VectorSequence(std::vector<Item> items) : items_(std::move(items)) {}
    std::optional<Item> next() override {
        if (position_ >= items_.size()) return std::nullopt;
        return items_[position_++];
    }
    std::size_t remaining() const noexcept override { return items_.size() - position_; }

private:
    std::vector<Item> items_;
    std::size_t position_ = 0;
};

class MemorySource final : public fenbrook_core::SpectrumSource {
public:
    std::vector<fenbrook_core::SpectrumSequence::Item> spectra;
    std::vector<fenbrook_core::ChromatogramSequence::Item> chromatograms;
    RunMetadata metadata = RunMetadata::create(
        "run.d", {"MS:1001509", "Agilent MassHunter format"},
        {"MS:1001508", "Agilent MassHunter nativeID format"}, {"MS:1000490", "Agilent instrument model"},
        "tarnwick", "1.0.0");

    std::unique_ptr<fenbrook_core::SpectrumSequence> iter_spectra() const override {
        return std::make_unique<VectorSequence<SpectrumRecord>>(spectra);
    }
    RunMetadata run_metadata() const override { return metadata; }
    std::unique_ptr<fenbrook_core::ChromatogramSequence> iter_chromatograms() const override {
        return std::make_unique<VectorSequence<ChromatogramRecord>>(chromatograms);
    }
    // A pass, so that the writer's worker threads take part.
    std::unique_ptr<fenbrook_core::SpectrumPass> open_pass() const override;
    // With centroids, a pass over them for every method; without, the interface's refusal.
    std::optional<std::vector<fenbrook_core::SpectrumSequence::Item>> centroids;
    std::expected<std::unique_ptr<fenbrook_core::SpectrumPass>, fenbrook_core::Error> open_centroid_pass(
        fenbrook_core::Centroiding centroiding) const override;
};

class MemoryPass final : public fenbrook_core::SpectrumPass {
public:
    explicit MemoryPass(const std::vector<Item>& spectra) : spectra_(spectra) {}
    std::size_t size() const noexcept override { return spectra_.size(); }
    std::uint64_t weight(std::size_t) const noexcept override { return 1; }
    Item assemble(std::size_t position) const override { return spectra_[position]; }
    Item report(Item assembled) const override { return assembled; }

private:
    const std::vector<Item>& spectra_;
};

std::unique_ptr<fenbrook_core::SpectrumPass> MemorySource::open_pass() const {
    return std::make_unique<MemoryPass>(spectra);
}

std::expected<std::unique_ptr<fenbrook_core::SpectrumPass>, fenbrook_core::Error> MemorySource::open_centroid_pass(
    fenbrook_core::Centroiding centroiding) const {
    if (!centroids) return SpectrumSource::open_centroid_pass(centroiding);
    return std::make_unique<MemoryPass>(*centroids);
}

SpectrumRecord example_spectrum(std::size_t i) {
    SpectrumRecord r;
    r.index = i;
    r.scan_number = static_cast<std::uint32_t>(100 + i);
    r.native_id = "scanId=" + std::to_string(100 + i);
    r.ms_level = i % 3 == 2 ? 2 : 1;
    r.polarity = fenbrook_core::Polarity::Positive;
    r.scan_mode = fenbrook_core::ScanMode::Profile;
    r.retention_time_sec = 1.5 * static_cast<double>(i);
    const std::size_t n = i % 4 == 3 ? 0 : 200 + 37 * i;  // some spectra without peaks
    for (std::size_t k = 0; k < n; ++k) {
        r.mz.push_back(100.0 + 0.25 * static_cast<double>(k) + 1e-7 * static_cast<double>(i));
        r.intensity.push_back(static_cast<float>((k * 7919 + i) % 1000));
    }
    if (r.ms_level == 2) {
        r.precursor.emplace();
        r.precursor->target_mz = 445.12;
        r.precursor->collision_energy = 20.0;
    }
    return r;
}

MemorySource example_source(std::size_t spectra) {
    MemorySource source;
    for (std::size_t i = 0; i < spectra; ++i) source.spectra.emplace_back(example_spectrum(i));
    ChromatogramRecord tic;
    tic.id = "TIC";
    tic.chromatogram_type = CvTerm{"MS:1000235", "total ion current chromatogram"};
    tic.time_sec = {0.0f, 1.5f};
    tic.intensity = {10.0f, 20.0f};
    source.chromatograms.emplace_back(tic);
    return source;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Written {
    std::expected<mzml::ConvertStats, mzml::ConvertError> result;
    std::string bytes;
};

Written convert(const fenbrook_core::SpectrumSource& source, unsigned threads, mzml::Progress* progress = nullptr,
                mzml::CompressionLevels levels = {}, const mzml::RunDescription& description = {},
                std::optional<fenbrook_core::Centroiding> centroid = std::nullopt) {
    tarnwick_fixture::TempDir dir("tarnwick-mzml-writer");
    const fs::path target = dir.path() / "out.mzML";
    auto file = mzml::AtomicFile::create(target);
    EXPECT_TRUE(file);
    mzml::Output output(file->fd(), target);
    mzml::ConvertOptions options;
    options.threads = threads;
    options.levels = levels;
    options.centroid = centroid;
    Written w{mzml::write_mzml(source, description, options, output, progress), {}};
    if (w.result && file->commit()) w.bytes = read_file(target);
    return w;
}

class Counting final : public mzml::Progress {
public:
    void spectra_written(std::size_t done, std::size_t total) override { calls.emplace_back(done, total); }
    std::vector<std::pair<std::size_t, std::size_t>> calls;
};

TEST(MzmlDocument, IndexPointsAtEachElementAndTheChecksumCoversTheFileToItsTag) {
    const MemorySource source = example_source(9);
    for (const unsigned threads : {0u, 3u}) {
        const Written w = convert(source, threads);
        ASSERT_TRUE(w.result) << w.result.error().message;
        const std::string& doc = w.bytes;
        EXPECT_EQ(w.result->bytes, doc.size());
        EXPECT_EQ(w.result->spectra, 9u);
        EXPECT_EQ(w.result->chromatograms, 1u);

        pugi::xml_document parsed;
        ASSERT_TRUE(parsed.load_buffer(doc.data(), doc.size())) << "not well-formed";
        const pugi::xml_node root = parsed.child("indexedmzML");
        const auto list_offset = std::stoull(root.child_value("indexListOffset"));
        EXPECT_EQ(doc.compare(list_offset, 11, "<indexList "), 0);
        std::size_t entries = 0;
        for (const pugi::xml_node index : root.child("indexList").children("index")) {
            const std::string element = std::string("<") + index.attribute("name").value() + " ";
            for (const pugi::xml_node offset : index.children("offset")) {
                const std::size_t at = std::stoull(offset.child_value());
                EXPECT_EQ(doc.compare(at, element.size(), element), 0) << offset.attribute("idRef").value();
                const std::string id = std::string(" id=\"") + offset.attribute("idRef").value() + "\"";
                EXPECT_LT(doc.find(id, at), doc.find('>', at));
                ++entries;
            }
        }
        EXPECT_EQ(entries, 10u);

        const std::string tag = "<fileChecksum>";
        const std::size_t end = doc.find(tag) + tag.size();
        mzml::Sha1 sha1;
        sha1.update(std::string_view(doc).substr(0, end));
        EXPECT_EQ(doc.substr(end), sha1.hex_digest() + "</fileChecksum>\n</indexedmzML>\n");
    }
}

TEST(MzmlDocument, EncoderThreadsChangeNoByte) {
    const MemorySource source = example_source(23);
    const Written inline_ = convert(source, 0);
    ASSERT_TRUE(inline_.result);
    for (const unsigned threads : {1u, 2u, 5u}) {
        Counting progress;
        const Written w = convert(source, threads, &progress);
        ASSERT_TRUE(w.result);
        EXPECT_EQ(w.bytes, inline_.bytes) << threads;
        ASSERT_EQ(progress.calls.size(), 23u);
        EXPECT_EQ(progress.calls.back(), std::make_pair(std::size_t{23}, std::size_t{23}));
    }
}

// The bytes of a base64 text (no line breaks, padded).
std::vector<std::uint8_t> from_base64(std::string_view text) {
    const auto value = [](char c) -> std::uint32_t {
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
        return c == '+' ? 62u : 63u;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) group = group << 6 | (text[i + k] == '=' ? 0u : value(text[i + k]));
        const std::size_t bytes = 3 - (text[i + 3] == '=') - (text[i + 2] == '=');
        for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

// Each binary array of a document: its array term, the FLEVEL of its zlib stream's header (0 for
// level 1, 1 for 2 to 5, 2 for 6, 3 above) and its inflated bytes.
struct PackedArray {
    std::string term;
    int flevel;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const PackedArray&, const PackedArray&) = default;
};

std::vector<PackedArray> packed_arrays(const std::string& doc) {
    pugi::xml_document parsed;
    EXPECT_TRUE(parsed.load_buffer(doc.data(), doc.size()));
    std::vector<PackedArray> arrays;
    for (const pugi::xpath_node node : parsed.select_nodes("//binaryDataArray")) {
        const pugi::xml_node array = node.node();
        PackedArray a;
        for (const pugi::xml_node cv : array.children("cvParam")) {
            const std::string accession = cv.attribute("accession").value();
            if (accession == "MS:1000514" || accession == "MS:1000515" || accession == "MS:1000595") a.term = accession;
        }
        const std::vector<std::uint8_t> stream = from_base64(array.child_value("binary"));
        const std::size_t length = std::stoull(array.attribute("encodedLength").value());
        EXPECT_EQ(length, std::string_view(array.child_value("binary")).size());
        if (stream.size() < 2) {
            ADD_FAILURE() << "no zlib stream";
            continue;
        }
        a.flevel = stream[1] >> 6;
        a.bytes.resize(64 * stream.size() + 64);
        uLongf size = a.bytes.size();
        EXPECT_EQ(uncompress(a.bytes.data(), &size, stream.data(), stream.size()), Z_OK);
        a.bytes.resize(size);
        arrays.push_back(std::move(a));
    }
    return arrays;
}

TEST(MzmlDocument, CompressionLevelsReachEveryArrayAndChangeNoValue) {
    const MemorySource source = example_source(5);
    const Written by_default = convert(source, 0);
    ASSERT_TRUE(by_default.result);
    const std::vector<PackedArray> reference = packed_arrays(by_default.bytes);
    ASSERT_EQ(reference.size(), 2u * (5 + 1));
    const std::string mz = "MS:1000514";
    for (const PackedArray& a : reference) EXPECT_EQ(a.flevel, a.term == mz ? 1 : 0) << a.term;

    struct Case {
        mzml::CompressionLevels levels;
        int mz_flevel, other_flevel;
    };
    for (const Case& c : {Case{mzml::CompressionLevels::uniform(12), 3, 3}, Case{mzml::CompressionLevels::uniform(1), 0, 0},
                          Case{{6, 9}, 2, 3}}) {
        for (const unsigned threads : {0u, 2u}) {
            SCOPED_TRACE(std::to_string(c.levels.mz) + "/" + std::to_string(c.levels.intensity) + " on " +
                         std::to_string(threads) + " threads");
            const Written w = convert(source, threads, nullptr, c.levels);
            ASSERT_TRUE(w.result);
            std::vector<PackedArray> arrays = packed_arrays(w.bytes);
            ASSERT_EQ(arrays.size(), reference.size());
            for (std::size_t k = 0; k < arrays.size(); ++k) {
                EXPECT_EQ(arrays[k].flevel, arrays[k].term == mz ? c.mz_flevel : c.other_flevel) << arrays[k].term;
                arrays[k].flevel = reference[k].flevel;
            }
            EXPECT_EQ(arrays, reference);
        }
    }
}

TEST(MzmlDocument, ShortSpectraBetweenLongOnesKeepTheirPlaceOnAnyNumberOfThreads) {
    // Runs of short spectra travel to the threads in chunks, between spectra that travel alone.
    MemorySource source = example_source(0);
    for (std::size_t i = 0; i < 40; ++i) {
        SpectrumRecord r = example_spectrum(i % 5 == 4 ? i : 3);
        r.index = i;
        r.native_id = "scanId=" + std::to_string(i);
        if (i % 5 != 4) {
            r.mz.resize(1 + i % 3);
            r.intensity.resize(r.mz.size());
        }
        source.spectra.emplace_back(std::move(r));
    }
    const Written inline_ = convert(source, 0);
    ASSERT_TRUE(inline_.result);
    for (const unsigned threads : {1u, 3u}) {
        const Written w = convert(source, threads);
        ASSERT_TRUE(w.result);
        EXPECT_EQ(w.bytes, inline_.bytes) << threads;
        EXPECT_EQ(w.result->spectra, 40u);
    }
}

TEST(MzmlDocument, OutsideTextsAreEscapedAndReadBackUnchanged) {
    MemorySource source = example_source(2);
    const std::string name = "r&d <\"run\">\x01.d";
    source.metadata.source_file_name = name;
    source.metadata.start_timestamp = "2021-01-01T00:00:00\"/><evil a=\"";
    source.metadata.extra = {{"tarnwick.device_name", "Q<TOF> & \"co\"\n"}};
    auto& first = *source.spectra[0];
    first.native_id = "scanId=<1>&\"";
    first.extra = {{"tarnwick.x", "a\tb"}};
    const Written w = convert(source, 0);
    ASSERT_TRUE(w.result);
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_buffer(w.bytes.data(), w.bytes.size()));
    const pugi::xml_node run = parsed.child("indexedmzML").child("mzML").child("run");
    EXPECT_STREQ(run.attribute("id").value(), "r_d___run___");
    EXPECT_FALSE(run.attribute("startTimeStamp"));
    EXPECT_STREQ(run.child("userParam").attribute("value").value(), "Q<TOF> & \"co\"\n");
    const pugi::xml_node spectrum = run.child("spectrumList").child("spectrum");
    EXPECT_STREQ(spectrum.attribute("id").value(), "scanId=<1>&\"");
    EXPECT_STREQ(spectrum.child("userParam").attribute("value").value(), "a\tb");
    const pugi::xml_node offset = parsed.child("indexedmzML").child("indexList").child("index").child("offset");
    EXPECT_STREQ(offset.attribute("idRef").value(), "scanId=<1>&\"");
}

TEST(MzmlDocument, TheFirstFailedSpectrumStopsTheConversion) {
    MemorySource source = example_source(6);
    source.spectra[4] = std::unexpected(fenbrook_core::Error::conformance("scan 4 is broken"));
    for (const unsigned threads : {0u, 2u}) {
        Counting progress;
        const Written w = convert(source, threads, &progress);
        ASSERT_FALSE(w.result);
        EXPECT_EQ(w.result.error().kind, mzml::ConvertError::Kind::Source);
        EXPECT_EQ(w.result.error().message, "conformance violation: scan 4 is broken");
        EXPECT_LE(progress.calls.size(), 4u);
    }
    source = example_source(2);
    source.chromatograms[0] = std::unexpected(fenbrook_core::Error::conformance("no chromatogram"));
    const Written w = convert(source, 0);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().message, "conformance violation: no chromatogram");
}

TEST(MzmlDocument, AFolderGivesTheSameBytesAndLogRecordsOnAnyNumberOfThreads) {
    tarnwick_fixture::TempDir tmp("tarnwick-mzml-folder");
    const fs::path dir = tmp.path() / "run.d";
    tarnwick_fixture::RealisticOptions options;
    options.scans = 7;
    options.points = 2500;
    tarnwick_fixture::write_realistic_folder(dir, options);
    auto reader = tarnwick::Reader::open(dir);
    ASSERT_TRUE(reader);
    const Written reference = convert(*reader, 0);
    ASSERT_TRUE(reference.result);
    for (const unsigned threads : {1u, 3u}) EXPECT_EQ(convert(*reader, threads).bytes, reference.bytes) << threads;

    // Cut inside scan 3's block: the conversion stops there, with one message and one set of log
    // records whatever the threads did with the scans after it.
    const auto first = [&](const std::string& key) {
        auto items = reader->iter_spectra();
        for (int i = 0; i < 3; ++i) items->next();
        return std::stoull((*items->next())->extra.at(key));
    };
    fs::resize_file(dir / "AcqData" / "MSProfile.bin", first("tarnwick.profile.offset") + 1);
    std::optional<tarnwick_fixture::Logs> logs;
    for (const unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        auto fresh = tarnwick::Reader::open(dir);
        ASSERT_TRUE(fresh);
        tarnwick_fixture::LogCapture capture(tarnwick::log::Level::Trace);
        const Written w = convert(*fresh, threads);
        ASSERT_FALSE(w.result);
        EXPECT_TRUE(w.result.error().message.starts_with("vendor parser error: scanId=")) << w.result.error().message;
        const auto taken = capture.take();
        EXPECT_EQ(taken.size(), 1u);
        if (!logs) logs = taken;
        EXPECT_EQ(taken, *logs);
    }
}

TEST(MzmlOutput, TheFileAndTheDigestAreThoseOfWritingAndHashingInTurn) {
    // Writes of every size around the buffer's (1 MiB), the digest taken in the middle of them.
    const std::size_t sizes[] = {0, 1, 4000, 1u << 20, (1u << 20) - 3, 5, (3u << 20) + 11, 700, 1u << 19, 2};
    tarnwick_fixture::TempDir dir("tarnwick-mzml-output");
    const fs::path target = dir.path() / "out.bin";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string all;
    std::string digest;
    mzml::Sha1 plain;
    {
        mzml::Output output(fd, target);
        std::uint32_t state = 12345;
        for (std::size_t k = 0; k < std::size(sizes); ++k) {
            std::string bytes(sizes[k], '\0');
            for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
            output.write(bytes);
            all += bytes;
            EXPECT_EQ(output.offset(), all.size());
            if (k == 6) {
                plain.update(all);
                digest = output.digest();
            }
        }
        EXPECT_FALSE(output.flush());
    }
    ::close(fd);
    EXPECT_EQ(digest, plain.hex_digest());
    EXPECT_EQ(read_file(target), all);
}

TEST(MzmlDocument, AnOutputThatCannotBeWrittenIsReported) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    mzml::Output output(fd, "/dev/null");
    const auto result = mzml::write_mzml(example_source(3), mzml::RunDescription{}, {}, output);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, mzml::ConvertError::Kind::Output);
    EXPECT_EQ(result.error().message, "Bad file descriptor");
}

TEST(MzmlDocument, CentroidsComeFromTheCentroidPassWithTheProcessingTheDescriptionGives) {
    MemorySource source = example_source(7);
    source.centroids.emplace();
    for (std::size_t i = 0; i < source.spectra.size(); ++i) {
        SpectrumRecord r = example_spectrum(i);
        r.scan_mode = fenbrook_core::ScanMode::Centroid;
        r.mz.resize(r.mz.size() / 10);
        r.intensity.resize(r.mz.size());
        r.extra["made"] = i % 3 == 1 ? "picked" : "vendor";
        source.centroids->emplace_back(std::move(r));
    }
    mzml::RunDescription d;
    d.processing_notes = {{"note", "on the conversion"}};
    d.software = {{"Acquisition", "2.0", CvTerm{"MS:1000678", "MassHunter Data Acquisition"}}};
    const mzml::CvParam picking{CvTerm{"MS:1000035", "peak picking"}, ""};
    d.spectrum_processing = {{"vendor", {{0, {picking}, {}}}, {}}, {"picked", {}, {{std::nullopt, {picking}, {{"by", "me"}}}}}};
    d.processing_of = [](const SpectrumRecord& r) -> std::size_t { return r.extra.at("made") == "picked" ? 1 : 0; };

    const Written one = convert(source, 0, nullptr, {}, d, fenbrook_core::Centroiding::Auto);
    ASSERT_TRUE(one.result) << one.result.error().message;
    for (const unsigned threads : {1u, 3u})
        EXPECT_EQ(convert(source, threads, nullptr, {}, d, fenbrook_core::Centroiding::Auto).bytes, one.bytes);
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_string(one.bytes.c_str()));
    const pugi::xml_node mzml = parsed.child("indexedmzML").child("mzML");
    std::vector<std::string> software;
    for (const pugi::xml_node s : mzml.child("softwareList").children("software"))
        software.push_back(std::string(s.attribute("id").value()) + " " + s.attribute("version").value() + " " +
                           s.child("cvParam").attribute("accession").value());
    EXPECT_EQ(software, (std::vector<std::string>{"tarnwick 1.0.0 MS:1000799", "Acquisition 2.0 MS:1000678"}));
    // Each dataProcessing as "id: software term [notes]; ..." in its methods' order.
    std::vector<std::string> processing;
    for (const pugi::xml_node dp : mzml.child("dataProcessingList").children("dataProcessing")) {
        std::string text = std::string(dp.attribute("id").value()) + ":";
        int order = 0;
        for (const pugi::xml_node m : dp.children("processingMethod")) {
            EXPECT_EQ(m.attribute("order").as_int(), order++);
            text += std::string(" ") + m.attribute("softwareRef").value() + " " + m.child("cvParam").attribute("accession").value();
            for (const pugi::xml_node u : m.children("userParam")) text += std::string(" ") + u.attribute("name").value();
            text += ";";
        }
        processing.push_back(text);
    }
    EXPECT_EQ(processing, (std::vector<std::string>{"conversion: tarnwick MS:1000544 note;",
                                                    "vendor: Acquisition MS:1000035; tarnwick MS:1000544 note;",
                                                    "picked: tarnwick MS:1000544 note; tarnwick MS:1000035 by;"}));
    const pugi::xml_node list = mzml.child("run").child("spectrumList");
    EXPECT_STREQ(list.attribute("defaultDataProcessingRef").value(), "vendor");
    std::size_t i = 0;
    for (const pugi::xml_node spectrum : list.children("spectrum")) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(spectrum.attribute("dataProcessingRef").value(), i % 3 == 1 ? "picked" : "");
        EXPECT_EQ(spectrum.attribute("defaultArrayLength").as_ullong(), (*source.centroids)[i]->mz.size());
        ++i;
    }
    EXPECT_EQ(i, 7u);
    EXPECT_STREQ(mzml.child("run").child("chromatogramList").attribute("defaultDataProcessingRef").value(), "conversion");

    // A source without centroids stops the conversion before anything is written.
    source.centroids.reset();
    const Written refused = convert(source, 2, nullptr, {}, d, fenbrook_core::Centroiding::Vendor);
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().kind, mzml::ConvertError::Kind::Source);
    EXPECT_EQ(refused.result.error().message,
              "unsupported or unrecognized format: centroid spectra (vendor) are not offered by this source");
}

TEST(AtomicFile, AppearsUnderItsNameOnlyWhenCommitted) {
    tarnwick_fixture::TempDir dir("tarnwick-atomic-file");
    const fs::path target = dir.path() / "run.mzML";
    {
        auto file = mzml::AtomicFile::create(target);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->temporary_path().parent_path(), dir.path());
        EXPECT_TRUE(file->temporary_path().filename().native().starts_with(".run.mzML."));
        EXPECT_TRUE(fs::exists(file->temporary_path()));
        ASSERT_EQ(::write(file->fd(), "partial", 7), 7);
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "an uncommitted file is removed";

    const mode_t old_mask = ::umask(027);
    auto file = mzml::AtomicFile::create(target);
    ::umask(old_mask);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "done", 4), 4);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(target), "done");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const auto missing = mzml::AtomicFile::create(dir.path() / "no such folder" / "x.mzML");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
