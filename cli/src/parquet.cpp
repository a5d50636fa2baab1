#include "tarnwick_cli/parquet.hpp"

#include <array>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tarnwick/text.hpp"

extern char** environ;

namespace tarnwick_cli {
namespace {

namespace fs = std::filesystem;

// The writer's process while it runs, for the signal handler.
volatile std::sig_atomic_t g_child = 0;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void forward_signal(int signal) {
    g_signal = signal;
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
}

// Forwards SIGINT, SIGTERM and SIGHUP to the writer while it lives; afterwards the previous
// handlers are back and a signal that came is raised again here.
class SignalForwarding {
public:
    SignalForwarding() {
        g_signal = 0;
        g_child = 0;
        struct sigaction action {};
        action.sa_handler = forward_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~SignalForwarding() {
        g_child = 0;
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        if (g_signal) {
            ::signal(g_signal, SIG_DFL);
            ::raise(g_signal);
        }
    }
    // From now on signals go to the child; one that came before it started goes to it now.
    void forward_to(pid_t child) {
        g_child = child;
        if (g_signal) ::kill(child, g_signal);
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> previous_{};
};

// Lines of the writer's standard output, as they come.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) return tarnwick::cat("signal ", WTERMSIG(status));
    return tarnwick::cat("exit status ", WEXITSTATUS(status));
}

}  // namespace

std::string writer_needs(std::string_view format) {
    return tarnwick::cat("converting to ", format == "mzpeak" ? "mzPeak" : "Parquet",
                         " needs the Python that tarnwick is installed in, beside the command, with pyarrow "
                         "(pip install 'tarnwick[parquet]')");
}

std::expected<fs::path, Failure> python_beside_command() { return python_beside_command(writer_needs("parquet")); }

std::expected<fs::path, Failure> python_beside_command(std::string_view needs) {
    const std::string kNeedsPython(needs);  // what the failure says is needed, and for what
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Failure{kTool, kNeedsPython + ": cannot find the command's own file"});
    for (const char* name : {"python3", "python"}) {
        const fs::path candidate = self.parent_path() / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::unexpected(
        Failure{kTool, kNeedsPython + ": no " + shown(self.parent_path() / "python3")});
}

std::expected<int, std::string> run_python_helper(const fs::path& python, std::vector<std::string> args,
                                                  const std::function<void(const nlohmann::json&)>& on_message) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot start it: ") + std::strerror(errno));
    int status = 0;
    {
        SignalForwarding forwarding;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        pid_t child = 0;
        const int spawned = ::posix_spawn(&child, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (spawned != 0) {
            ::close(pipe_fds[0]);
            return std::unexpected("cannot run " + shown(python) + ": " + std::strerror(spawned));
        }
        forwarding.forward_to(child);
        LineReader lines(pipe_fds[0]);
        std::string line;
        while (lines.next(line)) {
            const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
            if (!message.is_discarded() && message.is_object()) on_message(message);
        }
        ::close(pipe_fds[0]);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }  // a signal forwarded to the helper is raised again here
    return status;
}

std::string helper_exit_text(int status) { return exit_text(status); }

std::expected<ParquetStats, Failure> write_with_python(const fs::path& python, const fs::path& folder,
                                                       const fs::path& destination, const PythonWriter& writer,
                                                       ProgressBar* progress) {
    const std::string kNeedsPython = writer_needs(writer.format);
    std::vector<std::string> args = {python.native(), "-I", "-m", "_tarnwick.command", folder.native(),
                                     destination.native(), "--threads", tarnwick::cat(writer.threads),
                                     "--to", writer.format};
    if (!writer.compress) args.emplace_back("--no-compress");
    if (writer.centroid) {
        args.emplace_back("--centroid");
        args.emplace_back(fenbrook_core::to_text(*writer.centroid));
    }
    if (writer.unpacked) args.emplace_back("--unpacked");
    if (writer.strip_zero_runs) args.emplace_back("--strip-zero-runs");
    // The filters in their canonical texts, which the module's keywords take as they are.
    const auto option = [&](const char* name, std::string value) {
        args.emplace_back(name);
        args.push_back(std::move(value));
    };
    if (writer.filters.ms_levels) option("--ms-level", writer.filters.ms_levels->text());
    if (writer.filters.retention_time) option("--rt", writer.filters.retention_time->text());
    if (writer.filters.polarity) option("--polarity", std::string(fenbrook_core::polarity_sign(*writer.filters.polarity)));
    if (writer.filters.zero_samples) option("--zero-samples", std::string(fenbrook_core::to_text(*writer.filters.zero_samples)));
    if (progress) args.emplace_back("--progress");
    std::optional<nlohmann::json> result;
    const auto run = run_python_helper(python, std::move(args), [&](const nlohmann::json& message) {
        if (message.contains("progress") && progress) {
            const auto& p = message["progress"];
            if (p.is_array() && p.size() == 2 && p[0].is_number_unsigned() && p[1].is_number_unsigned())
                progress->spectra_written(p[0].get<std::size_t>(), p[1].get<std::size_t>());
        } else if (message.contains("warning") && message["warning"].is_string()) {
            // What the writer's reads warn of (a damaged module file), as the command's own.
            if (!writer.quiet) {
                if (progress) progress->clear();
                std::fprintf(stderr, "tarnwick: warning: %s\n", printable(message["warning"].get<std::string>()).c_str());
            }
        } else if (message.contains("ok") || message.contains("failed")) {
            result = message;
        }
    });
    if (!run) return std::unexpected(Failure{kTool, kNeedsPython + ": " + run.error()});
    const int status = *run;

    const auto text = [](const nlohmann::json& object, const char* key) {
        return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
    };
    if (!result || !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        if (progress) progress->clear();
        return std::unexpected(Failure{kTool, kNeedsPython + ": the writer " + shown(python) +
                                                  " ended without a result (" + exit_text(status) + ")"});
    }
    if (result->contains("failed")) {
        if (progress) progress->clear();
        const nlohmann::json& failed = (*result)["failed"];
        const std::string kind = text(failed, "kind"), message = text(failed, "message");
        if (kind == "scan") return std::unexpected(Failure{kScan, "cannot convert " + shown(folder) + ": " + message});
        if (kind == "output") return std::unexpected(Failure{kOutput, "cannot write " + shown(destination) + ": " + message});
        if (kind == "input") return std::unexpected(Failure{kInput, "cannot open " + shown(folder) + ": " + message});
        return std::unexpected(Failure{kTool, message});
    }
    const nlohmann::json& ok = (*result)["ok"];
    ParquetStats stats;
    const auto count = [&](const char* key) {
        return ok.contains(key) && ok[key].is_number_unsigned() ? ok[key].get<std::uint64_t>() : 0;
    };
    stats.spectra = count("scans");
    stats.points = count("points");
    stats.bytes = count("bytes");
    return stats;
}

}  // namespace tarnwick_cli
