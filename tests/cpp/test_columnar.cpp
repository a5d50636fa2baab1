// Arrow export below the binding layer: the schema and array structs and their release rules,
// the batch builders of both layouts (values, nulls, bounds, shared buffers) and the stream over
// a pass (order whatever the threads, a failure ending it, a closed source, early release), then
// a stream over a real lazy run against its own records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "columnar/run_stream.hpp"
#include "columnar/stream.hpp"
#include "fenbrook_core/error.hpp"
#include "tarnwick/run/run.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

using columnar::BatchBuilder;
using columnar::BatchLimits;
using columnar::Layout;
using columnar::OwnedArray;
using fenbrook_core::SpectrumRecord;

// ---- Reading structs back --------------------------------------------------------------------

template <class T>
T value_at(const ArrowArray& a, std::size_t i, int buffer = 1) {
    T v;
    std::memcpy(&v, static_cast<const T*>(a.buffers[buffer]) + a.offset + static_cast<std::int64_t>(i), sizeof v);
    return v;
}

bool valid(const ArrowArray& a, std::size_t i) {
    if (!a.buffers[0]) return true;
    const std::size_t bit = static_cast<std::size_t>(a.offset) + i;
    return (static_cast<const std::uint8_t*>(a.buffers[0])[bit / 8] >> (bit % 8)) & 1;
}

std::optional<double> optional_double(const ArrowArray& a, std::size_t i) {
    return valid(a, i) ? std::optional<double>(value_at<double>(a, i)) : std::nullopt;
}

std::optional<std::string> text_at(const ArrowArray& a, std::size_t i) {
    if (!valid(a, i)) return std::nullopt;
    const auto begin = value_at<std::int32_t>(a, i), end = value_at<std::int32_t>(a, i + 1);
    return std::string(static_cast<const char*>(a.buffers[2]) + begin, static_cast<std::size_t>(end - begin));
}

// The values of list row i (a list of T).
template <class T>
std::vector<T> list_at(const ArrowArray& list, std::size_t i) {
    const auto begin = value_at<std::int32_t>(list, i), end = value_at<std::int32_t>(list, i + 1);
    const ArrowArray& items = *list.children[0];
    std::vector<T> out;
    for (auto k = begin; k < end; ++k) out.push_back(value_at<T>(items, static_cast<std::size_t>(k)));
    return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// ---- Records ---------------------------------------------------------------------------------

// A record whose values tell where they came from; every few records leave optional fields out.
SpectrumRecord record(std::size_t index, std::size_t points) {
    SpectrumRecord r;
    r.index = index;
    r.scan_number = static_cast<std::uint32_t>(100 + index);
    r.retention_time_sec = 0.1 * static_cast<double>(index) + 1e-13;
    r.ms_level = index % 3 == 1 ? 2 : 1;
    if (index % 4 != 3) r.polarity = index % 2 ? fenbrook_core::Polarity::Negative : fenbrook_core::Polarity::Positive;
    if (index % 5 != 4) r.scan_mode = fenbrook_core::ScanMode::Profile;
    if (index % 2 == 0) r.reported_total_ion_current = 1e6 + static_cast<double>(index);
    if (index % 3 == 0) r.reported_base_peak_mz = 500.125 + static_cast<double>(index);
    if (index % 3 == 0) r.reported_base_peak_intensity = -0.0;  // the sign bit survives
    if (r.ms_level == 2) {
        r.precursor.emplace();
        r.precursor->target_mz = 400.0 + 1.0 / 3.0 + static_cast<double>(index);
    }
    for (std::size_t k = 0; k < points; ++k) {
        r.mz.push_back(100.0 + static_cast<double>(index) + static_cast<double>(k) / 7.0);
        r.intensity.push_back(static_cast<float>(k % 11) + 0.5f);
    }
    return r;
}

std::vector<OwnedArray> build(Layout layout, const std::vector<SpectrumRecord>& records, BatchLimits limits) {
    BatchBuilder builder(layout, "run-name", limits);
    std::vector<OwnedArray> done;
    for (const SpectrumRecord& r : records) builder.add(std::make_shared<const SpectrumRecord>(r), done);
    builder.flush(done);
    return done;
}

// The records a spectra-layout batch holds, read back from its columns.
std::vector<SpectrumRecord> records_of(const ArrowArray& batch, const std::string& run = "run-name") {
    EXPECT_EQ(batch.n_children, 14);
    EXPECT_EQ(batch.null_count, 0);
    std::vector<SpectrumRecord> out;
    const auto column = [&](int c) -> const ArrowArray& { return *batch.children[c]; };
    for (std::size_t i = 0; i < static_cast<std::size_t>(batch.length); ++i) {
        SpectrumRecord r;
        r.index = static_cast<std::size_t>(value_at<std::int64_t>(column(0), i));
        r.scan_number = value_at<std::uint32_t>(column(1), i);
        r.retention_time_sec = value_at<double>(column(2), i);
        r.ms_level = value_at<std::uint32_t>(column(3), i);
        if (auto p = text_at(column(4), i))
            r.polarity = *p == "negative" ? fenbrook_core::Polarity::Negative : fenbrook_core::Polarity::Positive;
        if (auto m = text_at(column(5), i)) {
            EXPECT_EQ(*m, "profile");
            r.scan_mode = fenbrook_core::ScanMode::Profile;
        }
        r.reported_total_ion_current = optional_double(column(6), i);
        r.reported_base_peak_mz = optional_double(column(7), i);
        r.reported_base_peak_intensity = optional_double(column(8), i);
        if (auto p = optional_double(column(9), i)) {
            r.precursor.emplace();
            r.precursor->target_mz = p;
        }
        EXPECT_EQ(text_at(column(11), i), run);
        r.mz = list_at<double>(column(12), i);
        r.intensity = list_at<float>(column(13), i);
        EXPECT_EQ(value_at<std::uint64_t>(column(10), i), r.mz.size());
        out.push_back(std::move(r));
    }
    return out;
}

// Compared bit for bit, -0.0 apart from +0.0 and NaN equal to itself.
void expect_same(const SpectrumRecord& got, const SpectrumRecord& want) {
    const auto bits = [](const std::optional<double>& v) {
        std::uint64_t b = 0;
        if (v) std::memcpy(&b, &*v, sizeof b);
        return std::pair{v.has_value(), b};
    };
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.scan_number, want.scan_number);
    EXPECT_EQ(bits(got.retention_time_sec), bits(want.retention_time_sec));
    EXPECT_EQ(got.ms_level, want.ms_level);
    EXPECT_EQ(got.polarity, want.polarity);
    EXPECT_EQ(got.scan_mode, want.scan_mode);
    EXPECT_EQ(bits(got.reported_total_ion_current), bits(want.reported_total_ion_current));
    EXPECT_EQ(bits(got.reported_base_peak_mz), bits(want.reported_base_peak_mz));
    EXPECT_EQ(bits(got.reported_base_peak_intensity), bits(want.reported_base_peak_intensity));
    EXPECT_EQ(bits(got.precursor ? got.precursor->target_mz : std::nullopt),
              bits(want.precursor ? want.precursor->target_mz : std::nullopt));
    EXPECT_TRUE(same_bits(got.mz, want.mz));
    EXPECT_TRUE(same_bits(got.intensity, want.intensity));
}

// ---- Schemas ---------------------------------------------------------------------------------

TEST(Schema, ExportsEveryFieldWithItsFormatNullabilityAndTheMetadata) {
    ArrowSchema schema;
    const std::string metadata = columnar::encode_metadata({{"tarnwick", "{\"run\":\"x\"}"}, {"k", ""}});
    columnar::export_schema(columnar::fields(Layout::Spectra), metadata, &schema);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 14);
    const std::pair<const char*, const char*> expected[] = {
        {"index", "l"}, {"scan_number", "I"}, {"retention_time_sec", "g"}, {"ms_level", "I"},
        {"polarity", "u"}, {"scan_mode", "u"}, {"reported_total_ion_current", "g"},
        {"reported_base_peak_mz", "g"}, {"reported_base_peak_intensity", "g"}, {"precursor_mz", "g"},
        {"point_count", "L"}, {"run", "u"}, {"mz", "+l"}, {"intensity", "+l"}};
    for (int i = 0; i < 14; ++i) {
        EXPECT_STREQ(schema.children[i]->name, expected[i].first);
        EXPECT_STREQ(schema.children[i]->format, expected[i].second);
        EXPECT_EQ(schema.children[i]->flags == ARROW_FLAG_NULLABLE, i >= 4 && i <= 9) << i;
    }
    EXPECT_STREQ(schema.children[12]->children[0]->format, "g");
    EXPECT_STREQ(schema.children[13]->children[0]->format, "f");
    // int32 count, then length-prefixed key and value of each entry.
    std::int32_t n = 0, key_length = 0;
    std::memcpy(&n, schema.metadata, 4);
    std::memcpy(&key_length, schema.metadata + 4, 4);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(schema.metadata + 8, 8), "tarnwick");
    EXPECT_EQ(metadata.size(), 4 + (4 + 8 + 4 + 11) + (4 + 1 + 4 + 0));

    // A consumer may move a child out and keep it after releasing the parent.
    ArrowSchema moved = *schema.children[12];
    schema.children[12]->release = nullptr;
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_STREQ(moved.name, "mz");
    EXPECT_STREQ(moved.children[0]->name, "item");
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

// ---- Batches ---------------------------------------------------------------------------------

TEST(SpectraBatches, HoldTheRecordsValuesBitForBitWithNullsForAbsentOnes) {
    std::vector<SpectrumRecord> records;
    for (std::size_t i = 0; i < 13; ++i) records.push_back(record(i, i % 4 == 2 ? 0 : 3 + i));
    const auto batches = build(Layout::Spectra, records, {});
    ASSERT_EQ(batches.size(), 1u);
    const auto got = records_of(batches[0].get());
    ASSERT_EQ(got.size(), records.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(got[i], records[i]);
    }
    const ArrowArray& batch = batches[0].get();
    EXPECT_EQ(batch.children[4]->null_count, 3);   // polarity: 3, 7, 11
    EXPECT_EQ(batch.children[9]->null_count, 9);   // precursor_mz: every MS1 scan
    EXPECT_EQ(batch.children[0]->buffers[0], nullptr);  // no bitmap without nulls
}

TEST(SpectraBatches, CloseAtTheirBoundsAndShareALoneSpectrumsArrays) {
    struct Case {
        const char* name;
        std::vector<std::size_t> points;
        BatchLimits limits;
        std::vector<std::size_t> rows;  // of each batch
    };
    const Case cases[] = {
        {"by rows", {1, 1, 1, 1, 1, 1, 1}, {3, 100}, {3, 3, 1}},
        {"by points", {4, 4, 4, 4, 4}, {100, 10}, {2, 2, 1}},
        {"a large spectrum alone", {2, 50, 2, 2}, {100, 10}, {1, 1, 2}},
        {"empty spectra take a row", {0, 0, 0}, {2, 10}, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpectrumRecord> records;
        for (std::size_t i = 0; i < c.points.size(); ++i) records.push_back(record(i, c.points[i]));
        BatchBuilder builder(Layout::Spectra, "run-name", c.limits);
        std::vector<OwnedArray> done;
        std::vector<std::shared_ptr<const SpectrumRecord>> shared;
        for (const auto& r : records) {
            shared.push_back(std::make_shared<const SpectrumRecord>(r));
            builder.add(shared.back(), done);
        }
        builder.flush(done);
        std::vector<std::size_t> rows;
        std::size_t at = 0;
        for (const OwnedArray& batch : done) {
            rows.push_back(static_cast<std::size_t>(batch.get().length));
            const auto got = records_of(batch.get());
            for (const auto& r : got) expect_same(r, records[at++]);
            // A batch of one spectrum points into that record's own arrays.
            const void* mz = batch.get().children[12]->children[0]->buffers[1];
            if (batch.get().length == 1 && !shared[at - 1]->mz.empty()) {
                EXPECT_EQ(mz, shared[at - 1]->mz.data());
            } else if (batch.get().length > 1 && !shared[at - 1]->mz.empty()) {
                EXPECT_NE(mz, shared[at - 1]->mz.data());
            }
        }
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(PointBatches, CutLargeSpectraAcrossBatchesAndSkipEmptyOnes) {
    std::vector<SpectrumRecord> records = {record(0, 3), record(1, 0), record(2, 25), record(3, 4), record(4, 2)};
    const auto batches = build(Layout::Points, records, {100, 10});
    std::vector<std::int64_t> lengths;
    std::vector<std::tuple<std::int64_t, double, std::uint32_t, double, float>> rows;
    for (const OwnedArray& b : batches) {
        const ArrowArray& a = b.get();
        ASSERT_EQ(a.n_children, 6);
        lengths.push_back(a.length);
        for (std::size_t i = 0; i < static_cast<std::size_t>(a.length); ++i) {
            rows.emplace_back(value_at<std::int64_t>(*a.children[0], i), value_at<double>(*a.children[1], i),
                              value_at<std::uint32_t>(*a.children[2], i), value_at<double>(*a.children[3], i),
                              value_at<float>(*a.children[4], i));
            EXPECT_EQ(text_at(*a.children[5], i), "run-name");
        }
    }
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{10, 10, 10, 4}));  // 34 points
    std::vector<std::tuple<std::int64_t, double, std::uint32_t, double, float>> expected;
    for (const auto& r : records)
        for (std::size_t k = 0; k < r.mz.size(); ++k)
            expected.emplace_back(static_cast<std::int64_t>(r.index), r.retention_time_sec, r.ms_level, r.mz[k],
                                  r.intensity[k]);
    EXPECT_EQ(rows, expected);
    // The middle batch is a slice of one record's arrays: an offset into them, no copy.
    EXPECT_EQ(batches[1].get().children[3]->offset, 7);
}

// ---- Streams over a pass ---------------------------------------------------------------------

// Records made on demand, with failures where asked; remembers where report() ran.
class FakePass final : public fenbrook_core::SpectrumPass {
public:
    FakePass(std::size_t n, std::set<std::size_t> failing) : n_(n), failing_(std::move(failing)) {}
    std::size_t size() const noexcept override { return n_; }
    std::uint64_t weight(std::size_t position) const noexcept override { return points(position); }
    Item assemble(std::size_t position) const override {
        ++assembled;
        if (failing_.count(position))
            return Item(std::unexpect, fenbrook_core::Error::conformance("position " + std::to_string(position)));
        return record(position, points(position));
    }
    Item report(Item assembled_item) const override {
        std::lock_guard lock(mutex_);
        reports.push_back(std::this_thread::get_id());
        if (assembled_item) return assembled_item;
        return Item(std::unexpect, fenbrook_core::Error::conformance("reported " + assembled_item.error().display()));
    }
    static std::size_t points(std::size_t position) { return position % 7 == 0 ? 30000 : 40 + position % 13; }

    mutable std::atomic<std::size_t> assembled{0};
    mutable std::vector<std::thread::id> reports;

private:
    std::size_t n_;
    std::set<std::size_t> failing_;
    mutable std::mutex mutex_;
};

struct StreamHolder {
    ArrowArrayStream stream{};
    ~StreamHolder() {
        if (stream.release) stream.release(&stream);
    }
};

columnar::StreamSource source_of(std::shared_ptr<const FakePass> pass, std::vector<std::size_t> positions,
                                 unsigned threads, std::function<bool()> closed = {}) {
    columnar::StreamSource source;
    source.pass = std::move(pass);
    source.positions = std::move(positions);
    source.threads = threads;
    source.run_name = "fake";
    source.closed = std::move(closed);
    return source;
}

// Every index of the stream's batches, until its end or failure (whose code it returns).
int drain(ArrowArrayStream& stream, std::vector<std::size_t>& indexes) {
    for (;;) {
        ArrowArray batch;
        const int code = stream.get_next(&stream, &batch);
        if (code != 0) return code;
        if (!batch.release) return 0;
        EXPECT_LE(batch.length, batch.n_children == 14 ? 1024 : 65536);
        for (std::size_t i = 0; i < static_cast<std::size_t>(batch.length); ++i)
            indexes.push_back(static_cast<std::size_t>(value_at<std::int64_t>(*batch.children[0], i)));
        batch.release(&batch);
    }
}

TEST(Stream, HandsOutTheSelectedSpectraInOrderWhateverTheThreads) {
    std::vector<std::size_t> positions;
    for (std::size_t p = 3; p < 400; p += 2) positions.push_back(p);
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        auto pass = std::make_shared<const FakePass>(400, std::set<std::size_t>{});
        StreamHolder h;
        columnar::export_stream(source_of(pass, positions, threads), {}, &h.stream);
        ArrowSchema schema;
        ASSERT_EQ(h.stream.get_schema(&h.stream, &schema), 0);
        EXPECT_EQ(schema.n_children, 14);
        schema.release(&schema);
        std::vector<std::size_t> indexes;
        EXPECT_EQ(drain(h.stream, indexes), 0);
        EXPECT_EQ(indexes, positions);
        ArrowArray after;
        EXPECT_EQ(h.stream.get_next(&h.stream, &after), 0);  // the end stays the end
        EXPECT_EQ(after.release, nullptr);
        EXPECT_TRUE(pass->reports.empty());  // nothing to report without a failure
    }
}

TEST(Stream, EndsAtTheFirstFailureAfterEverySpectrumBeforeIt) {
    for (const unsigned threads : {1u, 3u}) {
        for (const Layout layout : {Layout::Spectra, Layout::Points}) {
            SCOPED_TRACE(testing::Message() << threads << " " << columnar::layout_name(layout));
            auto pass = std::make_shared<const FakePass>(300, std::set<std::size_t>{150, 151, 290});
            std::vector<std::size_t> positions(300);
            for (std::size_t p = 0; p < 300; ++p) positions[p] = p;
            StreamHolder h;
            columnar::export_stream(source_of(pass, positions, threads), {layout, {}, nullptr}, &h.stream);
            std::vector<std::size_t> indexes;
            EXPECT_EQ(drain(h.stream, indexes), EIO);
            EXPECT_STREQ(h.stream.get_last_error(&h.stream),
                         "conformance violation: reported conformance violation: position 150");
            indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
            std::vector<std::size_t> before(150);
            for (std::size_t p = 0; p < 150; ++p) before[p] = p;
            EXPECT_EQ(indexes, before);
            // Reported once, by the consumer.
            ASSERT_EQ(pass->reports.size(), 1u);
            EXPECT_EQ(pass->reports[0], std::this_thread::get_id());
            ArrowArray again;
            EXPECT_EQ(h.stream.get_next(&h.stream, &again), EIO);
        }
    }
}

TEST(Stream, FailsOnceItsSourceIsClosedAndStartsNothingWhenClosedBefore) {
    auto pass = std::make_shared<const FakePass>(200, std::set<std::size_t>{});
    std::vector<std::size_t> positions(200);
    for (std::size_t p = 0; p < 200; ++p) positions[p] = p;
    std::atomic<bool> closed{false};
    StreamHolder h;
    columnar::export_stream(source_of(pass, positions, 2, [&] { return closed.load(); }), {}, &h.stream);
    ArrowArray batch;
    ASSERT_EQ(h.stream.get_next(&h.stream, &batch), 0);
    ASSERT_NE(batch.release, nullptr);
    batch.release(&batch);
    closed = true;
    std::vector<std::size_t> indexes;
    EXPECT_EQ(drain(h.stream, indexes), EBADF);
    EXPECT_STREQ(h.stream.get_last_error(&h.stream), columnar::kClosedMessage);

    auto idle = std::make_shared<const FakePass>(50, std::set<std::size_t>{});
    StreamHolder h2;
    columnar::export_stream(source_of(idle, positions, 2, [] { return true; }), {}, &h2.stream);
    EXPECT_EQ(h2.stream.get_next(&h2.stream, &batch), EBADF);
    EXPECT_EQ(idle->assembled.load(), 0u);
}

TEST(Stream, ReleasedEarlyStopsItsWorkersAndNothingOutlivesIt) {
    auto pass = std::make_shared<const FakePass>(5000, std::set<std::size_t>{});
    std::vector<std::size_t> positions(5000);
    for (std::size_t p = 0; p < 5000; ++p) positions[p] = p;
    std::weak_ptr<const FakePass> watch = pass;
    {
        ArrowArrayStream stream;
        columnar::export_stream(source_of(std::move(pass), positions, 4), {}, &stream);
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        // The batch outlives the stream that made it.
        stream.release(&stream);
        EXPECT_EQ(stream.release, nullptr);
        EXPECT_TRUE(watch.expired());
        EXPECT_GT(batch.length, 0);
        batch.release(&batch);
    }
    auto never = std::make_shared<const FakePass>(10, std::set<std::size_t>{});
    ArrowArrayStream unused;
    columnar::export_stream(source_of(never, {0, 1, 2}, 4), {}, &unused);
    unused.release(&unused);
    EXPECT_EQ(never->assembled.load(), 0u);  // no worker ever started

    StreamHolder empty;
    columnar::export_stream(source_of(never, {}, 4), {}, &empty.stream);
    ArrowArray end;
    EXPECT_EQ(empty.stream.get_next(&empty.stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
}

// ---- A stream over a lazy run ----------------------------------------------------------------

TEST(RunStream, GivesTheRunsOwnRecordsAndDescribesTheRun) {
    tarnwick_fixture::TempDir tmp("tarnwick-columnar");
    const auto folder = tmp.path() / "gen.d";
    tarnwick_fixture::RealisticOptions options;
    options.scans = 9;
    options.points = 30000;
    tarnwick_fixture::write_realistic_folder(folder, options);
    auto opened = tarnwick::Run::open(folder, 2);
    ASSERT_TRUE(opened);
    std::shared_ptr<const tarnwick::Run> run = std::move(*opened);
    EXPECT_EQ(run->name(), "gen");
    const std::vector<std::size_t> positions = {0, 2, 3, 8};
    StreamHolder h;
    columnar::export_stream(columnar::run_source(run, positions, Layout::Spectra), {}, &h.stream);
    std::vector<SpectrumRecord> got;
    for (;;) {
        ArrowArray batch;
        ASSERT_EQ(h.stream.get_next(&h.stream, &batch), 0);
        if (!batch.release) break;
        for (auto& r : records_of(batch, "gen")) got.push_back(std::move(r));
        batch.release(&batch);
    }
    ASSERT_EQ(got.size(), positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        auto want = run->pass().report(run->pass().assemble(positions[k]));
        ASSERT_TRUE(want);
        expect_same(got[k], *want);
    }
    const std::string description = columnar::run_description(*run, Layout::Points);
    EXPECT_EQ(description.rfind("{\"run\":\"gen\",\"layout\":\"points\",\"centroid\":null,\"run_info\":{\"source_file_name\":\"gen.d\"", 0), 0u)
        << description;
}

}  // namespace
