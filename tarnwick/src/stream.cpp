#include "tarnwick/stream.hpp"

#include <cxxabi.h>

#include <csignal>
#include <system_error>

#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::stream {

namespace {

constexpr std::size_t kThreadStackSize = std::size_t{2} << 20;

using Body = ThreadBody;

extern "C" void* thread_entry(void* arg) {
    std::unique_ptr<Body> body(static_cast<Body*>(arg));
    try {
        (*body)();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind to the end
#endif
    } catch (...) {
        // Nothing can be reported from here; releasing the body drops its sending end, and the
        // consumer learns of the breakdown from the closed channel.
    }
    return nullptr;
}

std::string spawn_failure(int code) {
    return cat("failed to spawn thread: ", std::generic_category().message(code));
}

// Every signal except the synchronous ones, which must still reach their handlers (a fault in
// the producer is the producer's).
sigset_t asynchronous_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&set, sig);
    return set;
}

}  // namespace

ThreadHandle::~ThreadHandle() {
    if (owned_) pthread_detach(thread_);
}

void ThreadHandle::join() {
    if (!owned_) return;
    owned_ = false;
    pthread_join(thread_, nullptr);
}

std::expected<ThreadHandle, std::string> spawn_thread(Body body) {
    auto boxed = std::make_unique<Body>(std::move(body));

    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(spawn_failure(rc));
    int rc = pthread_attr_setstacksize(&attr, kThreadStackSize);
    if (rc == 0) {
        // The new thread inherits the creator's signal mask: block, create, restore.
        sigset_t blocked = asynchronous_signals();
        sigset_t previous;
        rc = pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        if (rc == 0) {
            pthread_t thread;
            rc = pthread_create(&thread, &attr, thread_entry, boxed.get());
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (rc == 0) {
                pthread_attr_destroy(&attr);
                boxed.release();  // the thread owns it now
                return ThreadHandle(thread);
            }
        }
    }
    pthread_attr_destroy(&attr);
    return std::unexpected(spawn_failure(rc));
}

void produce(fenbrook_core::SpectrumSequence& items, StreamSender& tx) {
    while (auto item = items.next()) {
        if (!item->has_value()) {
            (void)tx.send(StreamMsg::failure(item->error().display()));
            return;
        }
        if (!tx.send(StreamMsg::record(std::move(**item)))) return;
    }
    (void)tx.send(StreamMsg::done());
}

void run_producer(std::string path, StreamSender tx) {
    // The consumer learns of each record in order with the spectra; nothing reaches the
    // process-wide sink from this thread.
    log::ThreadSink forward([&tx](const log::Record& r) { (void)tx.send(StreamMsg::log(r)); });
    auto reader = Reader::open(path);
    if (!reader) {
        (void)tx.send(StreamMsg::failure(reader.error().display()));
        return;
    }
    auto items = reader->iter_spectra();
    produce(*items, tx);
    // Declaration order releases the sequence, then the reader, then (as a parameter) the
    // sending end, which closes the channel.
}

std::expected<ThreadHandle, std::string> start_producer(std::string path, StreamSender tx) {
    return spawn_thread([path = std::move(path), tx = std::move(tx)]() mutable {
        run_producer(std::move(path), std::move(tx));
    });
}

}  // namespace tarnwick::stream
