// The producer/consumer channel, the producer loop and the producer thread over real folders.
#include "tarnwick/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/logcapture.hpp"

namespace {

using namespace std::chrono_literals;
using fenbrook_core::SpectrumRecord;
using tarnwick::stream::bounded_channel;
using tarnwick::stream::StreamMsg;

// How long a blocked call is given to (wrongly) finish before we call it blocked.
constexpr auto kSettle = 50ms;

// Linux lists one directory per live thread here, so the count includes the calling thread. Tests
// therefore compare it with a baseline taken earlier rather than with a fixed number.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls until the process is back to `expected` threads; threads end asynchronously.
bool threads_return_to(std::size_t expected) {
    // The sleep is the loop's step expression, so the first check runs at once and a process that
    // has already settled returns without waiting.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
        if (thread_count() == expected) return true;
    // The last sleep can run past the deadline, so one more look catches a thread that ended
    // during it.
    return thread_count() == expected;
}

// ---- channel ---------------------------------------------------------------------------------

TEST(Channel, DeliversInOrderThenReportsTheClosedChannel) {
    auto [tx, rx] = bounded_channel<int>();
    // Moving the sender into the closure gives the thread sole ownership, so the channel closes
    // when the thread is finished with it. The ASSERT inside leaves only the lambda, not the test.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send(i));
    });
    for (int i = 0; i < 500; ++i) {
        auto got = rx.recv();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, i);
    }
    producer.join();
    // After the join the sender is destroyed and all 500 values are consumed, so a receive has to
    // fail rather than block. The moved-from `tx` still in scope must not keep the channel open.
    EXPECT_FALSE(rx.recv());
    EXPECT_FALSE(rx.recv());  // stays closed
}

TEST(Channel, HoldsOneMessageSoASecondSendWaitsForAReceive) {
    auto [tx, rx] = bounded_channel<int>();
    // This runs on the test's own thread before any receive, so a channel without a buffer slot
    // would hang here.
    ASSERT_TRUE(tx.send(1));  // fits without a receiver waiting
    // Atomic because the test thread reads it while the producer may be writing it.
    std::atomic<bool> second_sent = false;
    std::thread producer([&, tx = std::move(tx)]() mutable {
        ASSERT_TRUE(tx.send(2));
        second_sent = true;
    });
    std::this_thread::sleep_for(kSettle);
    // A slow machine cannot make this fail: a producer that has not been scheduled yet also leaves
    // the flag false. Only a send that returned too early sets it.
    EXPECT_FALSE(second_sent);
    // Taking 1 frees the only slot, which lets the waiting send of 2 complete. Without this
    // receive the join below would never return.
    EXPECT_EQ(rx.recv().value(), 1);
    producer.join();
    EXPECT_TRUE(second_sent);
    EXPECT_EQ(rx.recv().value(), 2);
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
    auto [tx, rx] = bounded_channel<StreamMsg>();
    { auto gone = std::move(rx); }
    SpectrumRecord record;
    record.native_id = "scanId=7";
    // A failed send returns the message itself as its error, so the caller gets the undelivered
    // record back and can inspect or reuse it.
    auto result = tx.send(StreamMsg::record(record));
    ASSERT_FALSE(result);
    auto* back = std::get_if<StreamMsg::Record>(&result.error().value);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->record->native_id, "scanId=7");
}

TEST(Channel, ASenderWaitingOnAFullChannelFailsWhenTheReceiverGoes) {
    auto [tx, rx] = bounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    // Three outcomes stay distinguishable: 0 means the send never returned, -1 means it wrongly
    // succeeded, and 2 is the undelivered value.
    std::atomic<int> handed_back = 0;
    std::thread producer([&, tx = std::move(tx)]() mutable {
        auto result = tx.send(2);
        handed_back = result ? -1 : result.error();
    });
    // Gives the producer time to block on the full slot, so that dropping the receiver has to wake
    // it. If the thread were late, the send would still fail, only without having waited.
    std::this_thread::sleep_for(kSettle);
    { auto gone = std::move(rx); }
    producer.join();
    EXPECT_EQ(handed_back, 2);
}

TEST(Channel, MessagesSentBeforeTheSenderWentAreStillReceived) {
    auto [tx, rx] = bounded_channel<int>();
    ASSERT_TRUE(tx.send(42));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().value(), 42);
    EXPECT_FALSE(rx.recv());
}

TEST(Channel, AReceiverWaitingOnAnEmptyChannelFailsWhenTheSenderGoes) {
    auto [tx, rx] = bounded_channel<int>();
    // The closure owns the sender and drops it after the pause, so the receive below normally
    // starts while the channel is still open and must be woken by the close.
    std::thread closer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(kSettle);
        auto gone = std::move(tx);
    });
    EXPECT_FALSE(rx.recv());
    closer.join();
}

TEST(PoisonMutex, AnExceptionWhileHeldPoisonsEveryLaterLock) {
    tarnwick::stream::PoisonMutex<int> guarded(1);
    {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
    }
    // The temporary guard lives until the end of this statement, so the mutex is free again before
    // the next lock.
    EXPECT_EQ(**guarded.lock(), 2);  // an ordinary release leaves it usable
    try {
        // This guard is destroyed by stack unwinding, and that is what marks the mutex as
        // poisoned, unlike the normal scope exit above.
        auto guard = guarded.lock();
        **guard = 3;
        throw std::runtime_error("fails half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.lock());
    // The second attempt shows that a refused lock does not clear the poison.
    EXPECT_FALSE(guarded.lock());
}

// ---- the producer loop over a scripted sequence ----------------------------------------------

// A sequence of prepared items that counts how far it was read; past the script it repeats
// records forever, standing for an acquisition that never ends.
class ScriptedSequence final : public fenbrook_core::SpectrumSequence {
public:
    explicit ScriptedSequence(std::vector<Item> items, bool endless = false)
        : items_(std::move(items)), endless_(endless) {}
    std::optional<Item> next() override {
        // Counted before the bounds check, so the call that reports the end counts too: three
        // items read to the end give 4.
        std::size_t at = pulled_++;
        if (at < items_.size()) return std::move(items_[at]);
        if (endless_) return Item(record(at));
        return std::nullopt;
    }
    std::size_t remaining() const noexcept override { return items_.size() - pulled_; }
    // A plain counter without synchronization. Read it only after joining the thread that calls
    // next().
    std::size_t pulled() const { return pulled_; }

    static SpectrumRecord record(std::size_t index) {
        SpectrumRecord r;
        r.index = index;
        r.mz = {100.0 + static_cast<double>(index)};
        r.intensity = {1.0f};
        return r;
    }

private:
    std::vector<Item> items_;
    bool endless_;
    std::size_t pulled_ = 0;
};

// What arrives, one text per message: "r{index}", "failure: {text}", "done" or
// "{level} {target}: {message}" for a log record.
std::vector<std::string> drain(tarnwick::stream::StreamReceiver& rx) {
    // Reads until the channel closes, not until "done", so a stray message after the final one
    // would show up in the result. It blocks for as long as a sender is alive.
    std::vector<std::string> got;
    while (auto msg = rx.recv()) {
        if (auto* r = std::get_if<StreamMsg::Record>(&msg->value))
            got.push_back("r" + std::to_string(r->record->index));
        else if (auto* f = std::get_if<StreamMsg::Failure>(&msg->value))
            got.push_back("failure: " + f->message);
        else if (auto* l = std::get_if<StreamMsg::Log>(&msg->value))
            got.push_back(std::string(tarnwick_fixture::level_text(l->level)) + " " + l->target +
                          ": " + l->message);
        else
            got.push_back("done");
    }
    return got;
}

TEST(Produce, SendsRecordsInOrderAndEndsAtTheFirstError) {
    using Item = ScriptedSequence::Item;
    auto rec = [](std::size_t i) { return Item(ScriptedSequence::record(i)); };
    auto err = [](std::string text) {
        return Item(std::unexpected(fenbrook_core::Error::unsupported(std::move(text))));
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<std::string> expected;
        // For "error at 2 of 5" this is 3: two records and the error. The record and the second
        // error behind it must stay unread.
        std::size_t pulled;  // items read from the sequence, the end included
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, {"done"}, 1});
    cases.push_back({"records only", {}, {"r0", "r1", "r2", "done"}, 4});
    for (std::size_t i = 0; i < 3; ++i) cases.back().items.push_back(rec(i));
    cases.push_back({"error first", {}, {"failure: unsupported or unrecognized format: bad"}, 1});
    cases.back().items.push_back(err("bad"));
    cases.push_back({"error at 2 of 5",
                     {},
                     {"r0", "r1", "failure: unsupported or unrecognized format: two"},
                     3});
    for (auto item : {rec(0), rec(1), err("two"), rec(3), err("four")})
        cases.back().items.push_back(std::move(item));

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = bounded_channel<StreamMsg>();
        ScriptedSequence items(std::move(c.items));
        // The sequence is captured by reference, so the join below has to come before it goes out
        // of scope.
        std::thread producer([&, tx = std::move(tx)]() mutable { tarnwick::stream::produce(items, tx); });
        // Draining must precede the join: with one slot, a producer with several messages blocks
        // until someone receives.
        EXPECT_EQ(drain(rx), c.expected);
        producer.join();
        EXPECT_EQ(items.pulled(), c.pulled);  // nothing after an error is read
    }
}

TEST(Produce, StopsReadingOnceTheReceiverIsGone) {
    auto [tx, rx] = bounded_channel<StreamMsg>();
    ScriptedSequence endless({}, /*endless=*/true);
    std::thread producer([&, tx = std::move(tx)]() mutable { tarnwick::stream::produce(endless, tx); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.recv());
    { auto gone = std::move(rx); }
    producer.join();  // would hang if the producer kept going
    // Three delivered, at most one in the channel and one in the failed send.
    EXPECT_LE(endless.pulled(), 5u);
}

TEST(SpawnThread, ABodyThatThrowsReleasesWhatItOwned) {
    auto [tx, rx] = bounded_channel<StreamMsg>();
    // The sender lives in the closure, so only destroying the closure after the throw can close
    // the channel. If spawn_thread kept it alive, the drain below would never return.
    auto handle = tarnwick::stream::spawn_thread([tx = std::move(tx)]() mutable {
        (void)tx.send(StreamMsg::record(ScriptedSequence::record(0)));
        throw std::bad_alloc();
    });
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(drain(rx), std::vector<std::string>{"r0"});  // then a closed channel, no final message
    handle->join();
}

// ---- the producer thread over acquisition folders --------------------------------------------

std::vector<SpectrumRecord> spectra_of(const std::filesystem::path& dir) {
    // Reads the folder directly, without a channel, to give the reference for the streamed
    // records. EXPECT is used because ASSERT needs a function returning void.
    auto reader = tarnwick::Reader::open(dir);
    EXPECT_TRUE(reader) << reader.error().display();
    std::vector<SpectrumRecord> out;
    auto items = reader->iter_spectra();
    while (auto item = items->next()) out.push_back(std::move(item->value()));
    return out;
}

TEST(Producer, StreamsEverySpectrumOfAFolderInScanOrder) {
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "run.d";
    tarnwick_fixture::write_realistic_folder(dir, {.scans = 6, .points = 2000});
    auto expected = spectra_of(dir);
    ASSERT_EQ(expected.size(), 6u);

    auto [tx, rx] = bounded_channel<StreamMsg>();
    auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
    ASSERT_TRUE(handle) << handle.error();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto msg = rx.recv();
        ASSERT_TRUE(msg);
        auto* r = std::get_if<StreamMsg::Record>(&msg->value);
        ASSERT_NE(r, nullptr) << "message " << i;
        EXPECT_EQ(r->record->index, i);
        // Compares the whole record with the direct read, so the passage through the thread and
        // channel must not alter anything.
        EXPECT_TRUE(*r->record == expected[i]) << "record " << i;
    }
    auto last = rx.recv();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<StreamMsg::Done>(last->value));
    EXPECT_FALSE(rx.recv());
    handle->join();
}

// A realistic folder of six scans whose MSProfile.bin is cut at scan k's block, so that scans
// k.. cannot be read; returns the display text of scan k's error.
std::string write_folder_cut_at(const std::filesystem::path& dir, std::size_t k) {
    tarnwick_fixture::write_realistic_folder(dir, {.scans = 6, .points = 2000});
    auto reader = tarnwick::Reader::open(dir);
    EXPECT_TRUE(reader);
    // The offset comes from the index of the intact folder, so the reader has to be opened before
    // the file is cut.
    auto& params = reader->msscan().records.at(k).profile_params;
    EXPECT_TRUE(params);
    // Truncating to the offset keeps the bytes before scan k's block and none of the block itself.
    // With k = 3, scans 0 to 2 still read and scan 3 fails.
    std::filesystem::resize_file(dir / "AcqData" / "MSProfile.bin", params->offset);
    auto items = reader->iter_spectra();
    for (std::size_t i = 0; i < k; ++i) EXPECT_TRUE(items->next().value());
    auto failed = items->next().value();
    EXPECT_FALSE(failed);
    // An unexpected success yields an empty string, which the callers' checks on the error text
    // then reject.
    return failed ? std::string() : failed.error().display();
}

TEST(Producer, AFailedSpectrumEndsTheStreamWithItsText) {
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "cut.d";
    const std::string expected_failure = "failure: " + write_folder_cut_at(dir, 3);
    ASSERT_TRUE(expected_failure.starts_with("failure: vendor parser error: scanId="));

    auto [tx, rx] = bounded_channel<StreamMsg>();
    auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
    ASSERT_TRUE(handle);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"r0", "r1", "r2", expected_failure}));
    handle->join();
}

TEST(Producer, RecordsItLogsTravelInOrderBeforeTheFailureTheyExplain) {
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "cut.d";
    // "vendor parser error: scanId={id}: profile block: {inner}"
    const std::string error = write_folder_cut_at(dir, 3);
    const std::size_t scan_at = error.find("scanId="), block_at = error.find(": profile block: ");
    ASSERT_NE(block_at, std::string::npos);
    const std::string scan = error.substr(scan_at, block_at - scan_at);
    // 17 is the length of ": profile block: ", so this keeps only the text after it.
    const std::string inner = error.substr(block_at + 17);

    tarnwick_fixture::LogCapture capture(tarnwick::log::Level::Warn);  // the process-wide sink
    auto [tx, rx] = bounded_channel<StreamMsg>();
    auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
    ASSERT_TRUE(handle);
    const auto got = drain(rx);
    handle->join();
    // Three records, one log message and the failure. The check also guards the fixed positions
    // used below.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"r0", "r1", "r2"}));
    EXPECT_EQ(got[3], "warn tarnwick::reader: cut.d: profile block for " + scan +
                          " failed to decode: " + inner +
                          " (further profile failures in this bundle are logged at debug level)");
    EXPECT_EQ(got[4], "failure: " + error);
    // The capture was installed before the producer started, so a record that bypassed the channel
    // would have landed here.
    EXPECT_TRUE(capture.records().empty());  // nothing went round the stream
}

TEST(Producer, ABlockedLogRecordDoesNotKeepTheProducerOnceTheReceiverIsGone) {
    // Without DefaultMassCal.xml, opening logs a warning and a record per scan.
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "uncalibrated.d";
    tarnwick_fixture::write_realistic_folder(dir, {.scans = 50, .points = 100});
    std::filesystem::remove(dir / "AcqData" / "DefaultMassCal.xml");
    tarnwick_fixture::LogCapture capture(tarnwick::log::Level::Debug);
    const std::size_t before = thread_count();
    {
        auto [tx, rx] = bounded_channel<StreamMsg>();
        auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
        ASSERT_TRUE(handle);
        auto first = rx.recv();
        ASSERT_TRUE(first);
        // Confirms that the producer is still in its logging phase, so the send it blocks on next
        // belongs to a log record, not a spectrum.
        ASSERT_TRUE(std::holds_alternative<StreamMsg::Log>(first->value));
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(thread_count(), before + 1);  // waiting to send the next record
    }
    EXPECT_TRUE(threads_return_to(before));
    EXPECT_TRUE(capture.records().empty());
}

TEST(Producer, AMissingFolderFailsWithTheOpenError) {
    tarnwick_fixture::TempDir tmp;
    auto [tx, rx] = bounded_channel<StreamMsg>();
    auto handle = tarnwick::stream::start_producer((tmp.path() / "absent.d").string(), std::move(tx));
    // Starting succeeds even for an absent folder. The open error arrives as the stream's single
    // message, with no "done" after it.
    ASSERT_TRUE(handle);
    EXPECT_EQ(drain(rx),
              std::vector<std::string>{"failure: parse error: AcqData directory not found"});
    handle->join();
}

TEST(Producer, EndsOnItsOwnWhenTheReceiverIsDroppedMidStream) {
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "long.d";
    // Forty scans are far more than two receives and one slot can absorb, so the producer cannot
    // finish before the receiver is dropped.
    tarnwick_fixture::write_realistic_folder(dir, {.scans = 40, .points = 5000});
    const std::size_t before = thread_count();
    {
        // Declared before the handle, so it is destroyed after it: the thread is detached while
        // the receiver still exists, and a handle that joined on destruction would hang here.
        auto [tx, rx] = bounded_channel<StreamMsg>();
        auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
        ASSERT_TRUE(handle);
        ASSERT_TRUE(rx.recv());
        ASSERT_TRUE(rx.recv());
        EXPECT_EQ(thread_count(), before + 1);  // the producer is waiting in its send
        // Leaving the scope drops the receiver and detaches the thread, neither waits.
    }
    EXPECT_TRUE(threads_return_to(before));
}

TEST(Producer, ManyStreamsDroppedAtRandomPointsLeaveNoThreads) {
    tarnwick_fixture::TempDir tmp;
    auto dir = tmp.path() / "many.d";
    tarnwick_fixture::write_realistic_folder(dir, {.scans = 8, .points = 500});
    const std::size_t before = thread_count();
    for (unsigned i = 0; i < 60; ++i) {
        auto [tx, rx] = bounded_channel<StreamMsg>();
        auto handle = tarnwick::stream::start_producer(dir.string(), std::move(tx));
        ASSERT_TRUE(handle);
        // Steps through every count from 0 to 10: 0, 7, 3, 10, 6 and so on. That covers a drop
        // before the first receive, drops mid-stream, and attempts to read past the end, where the
        // break applies.
        for (unsigned taken = 0; taken < (i * 7) % 11; ++taken)
            if (!rx.recv()) break;
    }
    // Producers from several rounds may still be winding down together, so the baseline is checked
    // once, after the last round.
    EXPECT_TRUE(threads_return_to(before));
}

}  // namespace
