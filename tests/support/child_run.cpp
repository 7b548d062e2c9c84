// The child-process runner of the program.
#include "tests/support/child_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/test_files.h"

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

ChildRun::ChildRun(const fs::path& dir, const std::vector<std::string>& args, RunOptions options) {
    char pattern[] = "/tmp/podafila-out-XXXXXX";
    outDir_ = mkdtemp(pattern);
    std::vector<std::string> argv;
    std::vector<std::string> injections;
    if (options.slow) injections.push_back("read,pread64,write,pwrite64:delay_exit=50000");
    for (size_t at = 0; at < options.inject.size();) {
        size_t space = options.inject.find(' ', at);
        if (space == std::string::npos) space = options.inject.size();
        if (space > at) injections.push_back(options.inject.substr(at, space - at));
        at = space + 1;
    }
    if (!injections.empty()) {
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
    }
    argv.push_back(PODAFILA_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out =
        options.stdoutTo.empty() ? (outDir_ / "out").string() : options.stdoutTo;
    const std::string err = (outDir_ / "err").string();
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        int in = open("/dev/null", O_RDONLY);
        int o =
            open(out.c_str(), O_WRONLY | O_CREAT | (options.stdoutTo.empty() ? O_TRUNC : 0), 0666);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        setsid(); // no controlling terminal
        // A signal that ends with a core must not leave one in the directory under test.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (options.hangUpIgnored) signal(SIGHUP, SIG_IGN);
        if (!injections.empty()) {
            // The leak checker of a sanitized build cannot run under a tracer.
            std::string asan = "detect_leaks=0";
            if (const char* given = std::getenv("ASAN_OPTIONS")) asan = given + (":" + asan);
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
        }
        if (options.fileSizeLimit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.freeFiles > 0) {
            // Every descriptor below a small limit taken but a few: the loader opens its libraries
            // one at a time, and the program then runs out.
            constexpr rlim_t kLimit = 64;
            rlimit limit{kLimit, kLimit};
            setrlimit(RLIMIT_NOFILE, &limit);
            while (dup(0) >= 0) {
            }
            for (int fd = static_cast<int>(kLimit) - 1, left = options.freeFiles; left > 0; --fd)
                if (close(fd) == 0) --left;
        }
        if (options.uid != 0 && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 ||
                setresgid(options.uid, options.uid, options.uid) != 0 ||
                setresuid(options.uid, options.uid, options.uid) != 0)
                _exit(121);
        }
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        _exit(127);
    }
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
    const std::string named = (dir / "PODAFILA.TMP").string();
    return WaitForDescriptor(run, timeoutMs, [&](const fs::path& fd, const std::string&) {
        std::error_code error;
        const std::string to = fs::read_symlink(fd, error).string();
        if (error || (to.rfind(unnamed, 0) != 0 && to != named)) return false;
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
        if (!now.empty() && now[0] != '-' && std::atol(now.c_str()) == nr) {
            if (since == Clock::time_point::max()) since = Clock::now();
            if (Clock::now() - since >= std::chrono::milliseconds(50)) return true;
        } else {
            since = Clock::time_point::max();
        }
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}
