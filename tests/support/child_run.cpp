// The child-process runner of the program.
#include "tests/support/child_run.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/test_files.h"

extern char** environ;

namespace fs = std::filesystem;

bool StraceWorks() {
    static const int works = [] {
        return std::system(
                   "strace -f -o /dev/null -e inject=read:delay_exit=1 true >/dev/null 2>&1") == 0
                   ? 1
                   : 0;
    }();
    return works == 1;
}

namespace {

// What the child writes and how it ends when a step fails before the program runs, prepared before
// the fork: the test may have threads of its own, so the child makes only system calls.
struct ChildStep {
    int code;
    std::string what; // "child run: cannot ... : "
};

ChildStep StepFailure(int code, const std::string& what) {
    return {code, std::string(kChildRunSays) + what + ": "};
}

void WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Ends the child after a failed step: the step's line with the system's reason on standard error
// (the run's error file once it is open).
[[noreturn]] void FailStep(const ChildStep& step, int error) {
    WriteAll(2, step.what.data(), step.what.size());
    const char* reason = strerrordesc_np(error);
    if (reason == nullptr) reason = "unknown error";
    WriteAll(2, reason, std::strlen(reason));
    char number[32];
    char* at = number + sizeof number;
    *--at = '\n';
    *--at = ')';
    for (unsigned value = static_cast<unsigned>(error);;) {
        *--at = static_cast<char>('0' + value % 10);
        if ((value /= 10) == 0) break;
    }
    constexpr char kErrno[] = " (errno ";
    for (size_t i = sizeof kErrno - 1; i > 0; --i)
        *--at = kErrno[i - 1];
    WriteAll(2, at, static_cast<size_t>(number + sizeof number - at));
    _exit(step.code);
}

} // namespace

ChildRun::ChildRun(const fs::path& dir, const std::vector<std::string>& args, RunOptions options) {
    char pattern[] = "/tmp/podafila-out-XXXXXX";
    outDir_ = mkdtemp(pattern);
    std::vector<std::string> injections;
    if (options.slow) injections.push_back("read,pread64,write,pwrite64:delay_exit=50000");
    for (size_t at = 0; at < options.inject.size();) {
        size_t space = options.inject.find(' ', at);
        if (space == std::string::npos) space = options.inject.size();
        if (space > at) injections.push_back(options.inject.substr(at, space - at));
        at = space + 1;
    }
    const bool traced = !injections.empty();
    const bool switchUser = options.uid != 0 && geteuid() == 0;
    gid_t gid = options.uid;
    if (switchUser)
        if (const passwd* user = getpwuid(options.uid)) gid = user->pw_gid;

    // Opened now, with the test's own rights: the other user of a switched run may not be able to
    // reach the build tree by its path. A few free descriptors under a low limit must stay free,
    // so the descriptor then sits above that limit.
    constexpr rlim_t kFewFilesLimit = 64;
    const std::string binary = options.program.empty() ? PODAFILA_BIN : options.program;
    int program = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
    const int openError = errno;
    if (program >= 0 && options.freeFiles > 0 && program < static_cast<int>(kFewFilesLimit)) {
        const int high = fcntl(program, F_DUPFD_CLOEXEC, static_cast<int>(kFewFilesLimit));
        close(program);
        program = high;
    }

    std::vector<std::string> argv;
    if (traced) {
        argv = {"strace", "-f", "-o", "/dev/null"};
        for (size_t at = 0; at < options.injectOn.size();) {
            size_t space = options.injectOn.find(' ', at);
            if (space == std::string::npos) space = options.injectOn.size();
            if (space > at)
                argv.insert(argv.end(), {"-P", options.injectOn.substr(at, space - at)});
            at = space + 1;
        }
        for (const std::string& i : injections) {
            argv.push_back("-e");
            argv.push_back("inject=" + i);
        }
        // strace starts the program by a path; after a switch of user that path is the descriptor
        // this child hands down to it.
        argv.push_back(switchUser ? "/proc/self/fd/" + std::to_string(program) : binary);
    } else {
        argv.push_back(binary);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    if (traced) {
        // The leak checker of a sanitized build cannot run under a tracer.
        std::string asan = "ASAN_OPTIONS=detect_leaks=0";
        for (std::string& e : env)
            if (e.rfind("ASAN_OPTIONS=", 0) == 0) asan = e + ":detect_leaks=0";
        std::erase_if(env, [](const std::string& e) { return e.rfind("ASAN_OPTIONS=", 0) == 0; });
        env.push_back(asan);
    }
    std::vector<char*> rawArgv;
    for (std::string& a : argv)
        rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (std::string& e : env)
        rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    const std::string out =
        options.stdoutTo.empty() ? (outDir_ / "out").string() : options.stdoutTo;
    const std::string err = (outDir_ / "err").string();
    const ChildStep setUp = StepFailure(kChildCannotSetUp, "cannot open the outputs of the run");
    const ChildStep enter = StepFailure(kChildCannotEnterDirectory, "cannot enter " + dir.string());
    const ChildStep become =
        StepFailure(kChildCannotSwitchUser, "cannot become user " + std::to_string(options.uid) +
                                                " group " + std::to_string(gid));
    const std::string as = switchUser ? " as user " + std::to_string(options.uid) : "";
    const ChildStep openProgram = StepFailure(kChildCannotExecute, "cannot open " + binary);
    const ChildStep execute = StepFailure(
        kChildCannotExecute, "cannot execute " + (traced ? std::string("strace") : binary) + as);

    pid_ = fork();
    if (pid_ == 0) {
        // The error file first, so that every later step can say why it failed.
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (e < 0) _exit(setUp.code);
        dup2(e, 2);
        const int in = open("/dev/null", O_RDONLY);
        const int o =
            open(out.c_str(), O_WRONLY | O_CREAT | (options.stdoutTo.empty() ? O_TRUNC : 0), 0666);
        if (in < 0 || o < 0) FailStep(setUp, errno);
        dup2(in, 0);
        dup2(o, 1);
        if (chdir(dir.c_str()) != 0) FailStep(enter, errno);
        setsid(); // no controlling terminal
        // A signal that ends with a core must not leave one in the directory under test.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (options.hangUpIgnored) signal(SIGHUP, SIG_IGN);
        if (options.fileSizeLimit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (program < 0) FailStep(openProgram, openError);
        if (options.freeFiles > 0) {
            // Every descriptor below a small limit taken but a few: the loader opens its libraries
            // one at a time, and the program then runs out.
            rlimit limit{kFewFilesLimit, kFewFilesLimit};
            setrlimit(RLIMIT_NOFILE, &limit);
            while (dup(0) >= 0) {
            }
            for (int fd = static_cast<int>(kFewFilesLimit) - 1, left = options.freeFiles; left > 0;
                 --fd)
                if (close(fd) == 0) --left;
        }
        if (switchUser) {
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(options.uid, options.uid, options.uid) != 0)
                FailStep(become, errno);
        }
        if (traced) {
            if (switchUser) fcntl(program, F_SETFD, 0); // strace and its child keep it
            execvpe(rawArgv[0], rawArgv.data(), rawEnv.data());
        } else {
            fexecve(program, rawArgv.data(), rawEnv.data());
        }
        FailStep(execute, errno);
    }
    if (program >= 0) close(program);
}

ChildRun::~ChildRun() {
    if (pid_ > 0 && code_ == kRunning) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(outDir_, ignored);
}

int ChildRun::Wait(int timeoutMs) {
    if (code_ != kRunning) return code_;
    if (pid_ < 0) {
        ADD_FAILURE() << kChildRunSays << "cannot fork: " << std::strerror(errno);
        return code_ = -1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            return code_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    switch (code_) {
    case kChildCannotEnterDirectory:
    case kChildCannotSwitchUser:
    case kChildCannotSetUp:
    case kChildCannotExecute:
        // The loader ends with 127 too when a library is missing: only the runner's own line
        // marks a run that never started.
        if (const std::string err = Err(); err.rfind(kChildRunSays, 0) == 0 || err.empty())
            ADD_FAILURE() << "the program never ran (exit " << code_ << "): " << err;
        break;
    default:
        break;
    }
    return code_;
}

pid_t ChildRun::ProgramPid() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
    pid_t child = 0;
    if (children >> child) return child;
    return pid_;
}

std::string ChildRun::Out() const {
    return ReadBytes(outDir_ / "out");
}

std::string ChildRun::Err() const {
    return ReadBytes(outDir_ / "err");
}

namespace {

// Waits until one of the program's descriptors satisfies found.
template <class Found> bool WaitForDescriptor(const ChildRun& run, int timeoutMs, Found found) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::error_code ignored;
        const std::string pid = std::to_string(run.ProgramPid());
        for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", ignored))
            if (found(fd.path(), pid)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

bool WaitForNewFile(const ChildRun& run, const fs::path& dir, uintmax_t minSize, int timeoutMs) {
    const std::string unnamed = dir.string() + "/#";
    const std::string named = dir.string() + "/.PODAFILA.";
    return WaitForDescriptor(run, timeoutMs, [&](const fs::path& fd, const std::string&) {
        std::error_code error;
        const std::string to = fs::read_symlink(fd, error).string();
        if (error || (to.rfind(unnamed, 0) != 0 && to.rfind(named, 0) != 0)) return false;
        const uintmax_t size = fs::file_size(fd, error);
        return !error && size >= minSize;
    });
}

bool WaitForWriteOpen(const ChildRun& run, const fs::path& path, int timeoutMs) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return false;
    return WaitForDescriptor(run, timeoutMs, [&](const fs::path& fd, const std::string& pid) {
        struct stat st;
        if (stat(fd.c_str(), &st) != 0 || st.st_ino != want.st_ino || st.st_dev != want.st_dev)
            return false;
        std::ifstream info("/proc/" + pid + "/fdinfo/" + fd.filename().string());
        std::string key;
        long flags = 0;
        while (info >> key)
            if (key == "flags:" && (info >> std::oct >> flags)) break;
        return (flags & O_ACCMODE) != O_RDONLY;
    });
}

bool WaitForCall(const ChildRun& run, long nr, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto since = Clock::time_point::max();
    for (;;) {
        const std::string now = ReadBytes("/proc/" + std::to_string(run.ProgramPid()) + "/syscall");
        // A task held outside a call, or in one whose number the tracer took away, shows -1.
        if (!now.empty() && (now[0] != '-' || nr == kInjectedFailure) &&
            std::atol(now.c_str()) == nr) {
            if (since == Clock::time_point::max()) since = Clock::now();
            if (Clock::now() - since >= std::chrono::milliseconds(50)) return true;
        } else {
            since = Clock::time_point::max();
        }
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}
