#include "fenbrook_core/ordered_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <csignal>

namespace fenbrook_core {

std::thread start_worker_thread(std::function<void()> body) {
    // The new thread inherits the creator's signal mask: block, create, restore. The synchronous
    // signals stay open, so that a fault in a worker is still the worker's.
    sigset_t blocked;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, sig);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(body));
}

unsigned available_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace fenbrook_core
