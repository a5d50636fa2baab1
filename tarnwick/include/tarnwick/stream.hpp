// Streaming spectra from a producer thread to one consumer.
//
//   producer thread                      channel (capacity 1)          consumer
//   Reader::open(path) ── records ──▶ [ one StreamMsg ] ──▶ Receiver::recv()
//                         ... then exactly one Done or Failure, or nothing if it broke down
//
// The log records the producer thread writes travel in the same channel, each before the
// spectrum or failure it concerns; the consumer decides where they go.
//
// The producer owns its Reader and the sending end; the consumer owns the receiving end. At most
// one spectrum waits in the channel and one more is held by the producer, so memory stays bounded
// whatever the length of the acquisition. Either side may go away at any time: the other side's
// next send or receive fails instead of blocking forever. Nothing here touches Python.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fenbrook_core/source.hpp"
#include "fenbrook_core/types.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick::stream {

// One message from the producer. A record travels by pointer: it is moved into its message and
// out again, never copied.
struct StreamMsg {
    struct Record {
        std::unique_ptr<fenbrook_core::SpectrumRecord> record;
    };
    struct Failure {
        std::string message;
    };
    struct Done {};
    // A record the producer logged, owned (the facade's record only borrows its texts).
    struct Log {
        log::Level level;
        std::string target;
        std::string message;
    };

    std::variant<Record, Failure, Done, Log> value;

    static StreamMsg record(fenbrook_core::SpectrumRecord record) {
        return {Record{std::make_unique<fenbrook_core::SpectrumRecord>(std::move(record))}};
    }
    static StreamMsg failure(std::string message) { return {Failure{std::move(message)}}; }
    static StreamMsg done() { return {Done{}}; }
    static StreamMsg log(const log::Record& r) {
        return {Log{r.level, std::string(r.target), std::string(r.message)}};
    }
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable not_full;   // the sender waits here
    std::condition_variable not_empty;  // the receiver waits here
    std::optional<T> slot;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

// The receiving end failed: the channel is empty and the sender is gone.
struct Disconnected {};

template <class T>
class Receiver;

// The sending end of a bounded FIFO channel of capacity one. Move-only; destroying it (or the
// thread that owns it) closes the channel for the receiver once the last message is taken.
template <class T>
class Sender {
public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            disconnect();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { disconnect(); }

    // Waits while the channel holds a message, then leaves `message` there. Once the receiver is
    // gone, fails at once and hands the message back.
    std::expected<void, T> send(T message) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->slot || !state_->receiver_alive; });
        if (!state_->receiver_alive) return std::unexpected(std::move(message));
        state_->slot.emplace(std::move(message));
        state_->not_empty.notify_one();
        return {};
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void disconnect() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->not_empty.notify_all();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Destroying it makes every later send fail; a message still waiting in the
// channel is discarded with it.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            disconnect();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { disconnect(); }

    // Waits for the next message. A message sent before the sender went away is still delivered;
    // only an empty channel without a sender fails.
    std::expected<T, Disconnected> recv() {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return state_->slot || !state_->sender_alive; });
        if (!state_->slot) return std::unexpected(Disconnected{});
        T message = std::move(*state_->slot);
        state_->slot.reset();
        state_->not_full.notify_one();
        return message;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void disconnect() noexcept {
        if (!state_) return;
        std::optional<T> dropped;  // released after unlocking, outside the critical section
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped = std::move(state_->slot);
            state_->slot.reset();
            state_->not_full.notify_all();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

using StreamSender = Sender<StreamMsg>;
using StreamReceiver = Receiver<StreamMsg>;

// A value behind a mutex that remembers when a holder left by an exception: every later lock()
// then fails, because the value may have been left half-changed.
template <class T>
class PoisonMutex {
public:
    struct Poisoned {};

    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_ = true;
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    explicit PoisonMutex(T value) : value_(std::move(value)) {}

    std::expected<Guard, Poisoned> lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_) return std::unexpected(Poisoned{});
        return Guard(this, std::move(lock));
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_;
};

// What a thread runs: any callable, moved in, called once (what std::move_only_function<void()>
// holds; libc++ 19 has no std::move_only_function).
class ThreadBody {
public:
    template <class F>
    ThreadBody(F body) : call_(std::make_unique<Call<F>>(std::move(body))) {}  // NOLINT: converts
    void operator()() { (*call_)(); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void operator()() = 0;
    };
    template <class F>
    struct Call final : Callable {
        explicit Call(F body) : body(std::move(body)) {}
        void operator()() override { body(); }
        F body;
    };
    std::unique_ptr<Callable> call_;
};

// A started thread. The consumer never waits for it: destroying the handle detaches the thread,
// which then ends on its own.
class ThreadHandle {
public:
    ThreadHandle(ThreadHandle&& other) noexcept
        : thread_(other.thread_), owned_(std::exchange(other.owned_, false)) {}
    ThreadHandle& operator=(ThreadHandle&&) = delete;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle();

    // Waits for the thread to end (tests and tools only; the iterator never joins).
    void join();

private:
    friend std::expected<ThreadHandle, std::string> spawn_thread(ThreadBody);
    explicit ThreadHandle(pthread_t thread) : thread_(thread), owned_(true) {}

    pthread_t thread_;
    bool owned_;
};

// Starts `body` on a new thread with a 2 MiB stack and no name. Asynchronous signals are blocked
// in it, so that they reach the interpreter's threads and never interrupt the producer's reads.
// An exception escaping `body` ends the thread quietly (whatever it owned is released).
// Failure: "failed to spawn thread: {system error text}".
std::expected<ThreadHandle, std::string> spawn_thread(ThreadBody body);

// The producer's loop over any spectrum sequence: sends each record in order, then Done. At the
// first error item it sends Failure with the error's display text and reads no further. Stops as
// soon as a send fails (the receiver is gone); the message is then discarded.
void produce(fenbrook_core::SpectrumSequence& items, StreamSender& tx);

// The producer thread's body: opens the folder (Failure with the reader error's display text when
// that fails) and runs produce() over its spectra. Every record it logs meanwhile is sent as a Log
// message (waiting for room like any other; dropped once the receiver is gone). Releases the
// sequence, the reader and then the sending end, which closes the channel.
void run_producer(std::string path, StreamSender tx);

// spawn_thread(run_producer(path, tx)).
std::expected<ThreadHandle, std::string> start_producer(std::string path, StreamSender tx);

}  // namespace tarnwick::stream
