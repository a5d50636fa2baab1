// A library preloaded into the command under test (LD_PRELOAD) that raises a signal at the one
// moment a race needs, with no timing: right after a file or folder whose name begins with
// $TARNWICK_SIGNAL_ON_CREATE has been created (by mkstemp and its kin, by open with O_CREAT |
// O_EXCL, or by mkdir), or right before one whose name begins with $TARNWICK_SIGNAL_ON_REMOVE is
// unlinked; on the thread that does it, at the events of the process that $TARNWICK_SIGNAL_AT
// counts (a list such as "2,3": the second and third such event; default 1) only. The signal is
// SIGTERM, or $TARNWICK_SIGNAL_NUMBER. So a temporary output meets its signal between its creation
// and whatever is to remove it, between the two steps of its removal, or during its removal.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_seen{0};

void event(const char* variable, const char* path) {
    const char* prefix = std::getenv(variable);
    if (!prefix || !*prefix || !path) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strncmp(slash ? slash + 1 : path, prefix, std::strlen(prefix)) != 0) return;
    const int seen = g_seen.fetch_add(1) + 1;
    bool chosen = false;
    const char* at = std::getenv("TARNWICK_SIGNAL_AT");
    for (const char* n = at ? at : "1"; *n && !chosen; n = std::strchr(n, ',') ? std::strchr(n, ',') + 1 : "")
        chosen = std::atoi(n) == seen;
    if (!chosen) return;
    const char* number = std::getenv("TARNWICK_SIGNAL_NUMBER");
    std::raise(number ? std::atoi(number) : SIGTERM);
}

void created(const char* path) { event("TARNWICK_SIGNAL_ON_CREATE", path); }

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int created_fd(int fd, const char* path, int flags) {
    if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) created(path);
    return fd;
}

int created_pattern(int fd, const char* pattern) {
    if (fd >= 0) created(pattern);
    return fd;
}

}  // namespace

// open's mode is there only with O_CREAT or O_TMPFILE.
#define TARNWICK_MODE_ARGUMENT(flags, mode)            \
    mode_t mode = 0;                                   \
    if ((flags) & (O_CREAT | O_TMPFILE)) {             \
        va_list arguments;                             \
        va_start(arguments, flags);                    \
        mode = static_cast<mode_t>(va_arg(arguments, int)); \
        va_end(arguments);                             \
    }

extern "C" {

int mkstemp(char* pattern) { return created_pattern(real<int (*)(char*)>("mkstemp")(pattern), pattern); }
int mkstemp64(char* pattern) { return created_pattern(real<int (*)(char*)>("mkstemp64")(pattern), pattern); }
int mkostemp(char* pattern, int flags) {
    return created_pattern(real<int (*)(char*, int)>("mkostemp")(pattern, flags), pattern);
}
int mkostemp64(char* pattern, int flags) {
    return created_pattern(real<int (*)(char*, int)>("mkostemp64")(pattern, flags), pattern);
}

char* mkdtemp(char* pattern) {
    char* made = real<char* (*)(char*)>("mkdtemp")(pattern);
    if (made) created(made);
    return made;
}

int mkdir(const char* path, mode_t mode) {
    const int done = real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
    if (done == 0) created(path);
    return done;
}

int mkdirat(int dir, const char* path, mode_t mode) {
    const int done = real<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode);
    if (done == 0) created(path);
    return done;
}

int unlink(const char* path) {
    event("TARNWICK_SIGNAL_ON_REMOVE", path);
    return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
    event("TARNWICK_SIGNAL_ON_REMOVE", path);
    return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int open(const char* path, int flags, ...) {
    TARNWICK_MODE_ARGUMENT(flags, mode)
    return created_fd(real<int (*)(const char*, int, ...)>("open")(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
    TARNWICK_MODE_ARGUMENT(flags, mode)
    return created_fd(real<int (*)(const char*, int, ...)>("open64")(path, flags, mode), path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    TARNWICK_MODE_ARGUMENT(flags, mode)
    return created_fd(real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode), path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
    TARNWICK_MODE_ARGUMENT(flags, mode)
    return created_fd(real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode), path, flags);
}

}  // extern "C"
