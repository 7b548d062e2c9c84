// Times podafila against the tools a Unix user would reach for, side by side, on large generated
// logs in a RAM-backed directory: DOS text files (~100-byte CR LF lines, bare CR LF lines) and Unix
// text files (~100-byte LF lines, bare LF lines). For each: the counting scan against dd and wc -l,
// keeping 1000 lines against wc -l + tail + mv, keeping half against tail + mv, then the same with
// the count on 1, 2, 4 and 8 threads, wall and CPU time. Then a file of one huge line, the same
// runs on a terminal (tmux), the peak memory of every podafila run, and the cost of the final flush
// on a disk-backed directory. Where a target is missed, the floor under the figure is measured and
// shown.
//
// Then a log held open by a writer trimmed to half in place (by collapse on the ext4 directory
// given, by the move on /dev/shm), against tail + mv and tail | sponge, with the writer's longest
// stall beside the times.
//
// Last, what a run costs beside what the machine holds: a held log among 2,000 other processes,
// wildcards over 1,000 held logs and over 10,000 files of one directory, one file in a directory
// of 50,000, and the count of a sparse file of 1 TB, each with the descriptors of other processes
// the run read in /proc, per file.
//
//   trim_bench [--size-mb N] [--reps N] [--dir D] [--disk-dir D] [--ext4-dir D] [--bin PATH]
//              [--no-tmux] [--no-disk] [--no-threads] [--live-only] [--census-only]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int64_t sizeMb = 1024;
    int reps = 1;
    std::string dir;
    std::string ext4Dir; // where the log under a held writer is trimmed by collapse; "" for none
    std::string diskDir = "/var/tmp";
    std::string bin = PODAFILA_BIN;
    std::string fixedThreadsBin = FIXED_THREADS_BIN;
    bool tmux = true;
    bool disk = true;
    bool threads = true;
    bool liveOnly = false;   // only the log under a held writer
    bool censusOnly = false; // only the runs beside what the machine holds
};

// The targets. Those of the count on several threads, and the older ones of a count on one.
constexpr double kScanVsDd = 0.5, kScanVsWc = 0.4, kKeep1000 = 0.6, kKeepHalf = 0.62;
// Keeping half in place, against tail piped into sponge (the usual rewrite of a file in place).
constexpr double kInPlaceHalf = 0.6;
// Keeping half of a log under a held writer on ext4 (the collapse): against tail + mv, and against
// its floor (the program's own count plus the kernel's collapse of the same length).
constexpr double kLiveVsMv = 0.3, kLiveVsFloor = 1.15;
constexpr double kOneScanVsDd = 1.15, kOneScanVsWc = 1.0, kOneKeep1000 = 0.9, kOneKeepHalf = 0.6;
// What a run costs beside what the machine holds: a held log among 2,000 other processes against
// the same trim on a quiet machine, a wildcard over 1,000 held logs against the same unheld, a
// wildcard over 10,000 files of one directory against a shell loop of tail + mv, one file in a
// directory of 50,000 against one in a small directory, and the count of a sparse file of 1 TB
// (seconds).
constexpr double kBusyMachine = 2.0, kHeldWildcard = 2.0, kBigWildcard = 0.5, kBigDirectory = 1.2;
constexpr double kSparseCount = 0.1;
constexpr int kThreadCounts[] = {1, 2, 4, 8};

struct Run {
    double seconds = 0;
    double cpu = 0; // user + system, the children it waited for included
    long maxRssKiB = 0;
    int code = -1;
};

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs argv with stdin from /dev/null and stdout to outPath; wall time, CPU time and peak memory
// from wait4.
Run Spawn(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = Now() - start;
    r.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    r.maxRssKiB = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Run Shell(const std::string& command) {
    return Spawn({"/bin/sh", "-c", command});
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return false;
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    close(out);
    return ok;
}

// ~100-byte log lines ending in eol, lengths varying from 70 to 130.
int64_t MakeLog(const std::string& path, int64_t size, const char* eol) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::vector<char> big(1 << 20);
    std::setvbuf(f, big.data(), _IOFBF, big.size());
    int64_t written = 0, lines = 0;
    char line[256];
    while (written < size) {
        int pad = static_cast<int>((lines * 7919) % 61);
        int n = std::snprintf(line, sizeof line,
                              "2026-12-22 10:%02d:%02d host app[%05d]: request %010lld served in "
                              "%3d ms %.*s%s",
                              static_cast<int>(lines / 60 % 60), static_cast<int>(lines % 60),
                              static_cast<int>(lines % 99991), static_cast<long long>(lines),
                              static_cast<int>(lines % 997), pad,
                              "-------------------------------------------------------------------",
                              eol);
        std::fwrite(line, 1, static_cast<size_t>(n), f);
        written += n;
        ++lines;
    }
    std::fclose(f);
    return lines;
}

// Lines that are nothing but their end.
int64_t MakeBare(const std::string& path, int64_t size, const std::string& eol) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::string chunk;
    while (chunk.size() < (1 << 20))
        chunk += eol;
    int64_t lines = 0;
    for (int64_t written = 0; written < size; written += static_cast<int64_t>(chunk.size())) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        lines += static_cast<int64_t>(chunk.size() / eol.size());
    }
    std::fclose(f);
    return lines;
}

// A first short line, then one line of the whole size.
int64_t MakeOneLine(const std::string& path, int64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::fputs("first\r\n", f);
    std::string chunk(1 << 20, 'x');
    for (int64_t written = 0; written < size; written += static_cast<int64_t>(chunk.size()))
        std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputs("\r\n", f);
    std::fclose(f);
    return 2;
}

// The floor of any count: the file read into memory with pread, block by block in ranges taken in
// order, on threads threads, with nothing done to the bytes and no program started.
double ReadFloor(const std::string& path, int threads) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat st {};
    fstat(fd, &st);
    const int64_t size = st.st_size, range = 1 << 20, block = 256 << 10;
    std::atomic<int64_t> next{0};
    double start = Now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            void* p = nullptr;
            if (posix_memalign(&p, 4096, static_cast<size_t>(block)) != 0) return;
            for (int64_t r; (r = next.fetch_add(1)) * range < size;)
                for (int64_t off = r * range; off < std::min(size, (r + 1) * range); off += block)
                    if (pread(fd, p, static_cast<size_t>(block), off) <= 0) break;
            std::free(p);
        });
    for (std::thread& t : pool)
        t.join();
    double seconds = Now() - start;
    close(fd);
    return seconds;
}

long gPeakKiB = 0;

// Processes of their own, each holding descriptors open until the object goes: perProcess of
// /dev/null, or, with files given, every one of them (O_APPEND) in one process.
class Holders {
public:
    Holders(int processes, int perProcess, const std::vector<std::string>& files = {}) {
        for (int i = 0; i < processes; ++i) {
            int ready[2];
            if (pipe(ready) != 0) break;
            const pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                struct rlimit lim {};
                getrlimit(RLIMIT_NOFILE, &lim);
                lim.rlim_cur = lim.rlim_max;
                setrlimit(RLIMIT_NOFILE, &lim);
                for (int k = 0; k < perProcess; ++k)
                    if (open("/dev/null", O_RDONLY) < 0) _exit(1);
                for (const std::string& f : files)
                    if (open(f.c_str(), O_WRONLY | O_APPEND) < 0) _exit(1);
                if (write(ready[1], "r", 1) != 1) _exit(1);
                for (;;)
                    pause();
            }
            close(ready[1]);
            char byte = 0;
            if (pid > 0) {
                pids_.push_back(pid);
                if (read(ready[0], &byte, 1) != 1) std::fprintf(stderr, "a holder failed\n");
            }
            close(ready[0]);
        }
    }
    ~Holders() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    size_t Count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The descriptors of other processes a run of argv reads in /proc: one stat for each it looks at
// in a full look, one fdinfo read for each holder it reads again. Counted from one more run under
// strace (not timed); -1 without strace.
long ProcReads(const std::vector<std::string>& argv, const std::string& traceDir) {
    if (Shell("command -v strace >/dev/null").code != 0) return -1;
    const std::string trace = traceDir + "/proc.trace";
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-y", "-e", "trace=statx,openat",
                                       "-o",     trace};
    traced.insert(traced.end(), argv.begin(), argv.end());
    Spawn(traced);
    FILE* f = std::fopen(trace.c_str(), "re");
    if (!f) return -1;
    long reads = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const std::string l = line;
        if (l.find("statx(") != std::string::npos && l.find("</proc/") != std::string::npos &&
            l.find("/fd>") != std::string::npos)
            ++reads;
        else if (l.find("openat(") != std::string::npos && l.find("/fdinfo/") != std::string::npos)
            ++reads;
    }
    std::fclose(f);
    unlink(trace.c_str());
    return reads;
}

// A writer that holds the file open with O_APPEND and appends a line every 100 us, timing every
// write: Stop returns the longest one. With on false it only holds the file.
class HeldWriter {
public:
    HeldWriter(const std::string& path, bool on) {
        fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (on && fd_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    ~HeldWriter() { Stop(); }
    double Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return longest_;
    }

private:
    void Run() {
        char line[96];
        for (long n = 0; !stop_; ++n) {
            const int len = std::snprintf(
                line, sizeof line, "2026-12-22 11:00:00 host app[00001]: live line %ld\n", n);
            const double start = Now();
            if (write(fd_, line, static_cast<size_t>(len)) != len) break;
            longest_ = std::max(longest_, Now() - start);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    double longest_ = 0;
    std::thread thread_;
};

void Print(const std::string& label, const Run& r, bool podafila = false) {
    if (podafila) gPeakKiB = std::max(gPeakKiB, r.maxRssKiB);
    std::printf("  %-44s %8.3f s  cpu %7.3f s", label.c_str(), r.seconds, r.cpu);
    if (podafila) std::printf("  peak %5.1f MiB", r.maxRssKiB / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
}

void Note(const std::string& label, double seconds) {
    std::printf("  %-44s %8.3f s\n", label.c_str(), seconds);
}

// Within target: at most it (below), or under it.
bool Met(double value, double target, bool below) {
    return below ? value <= target : value < target;
}

std::string Verdict(double value, double target, bool below) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2f: %s", below ? "<=" : "<", target,
                  Met(value, target, below) ? "met" : "NOT met");
    return text;
}

void Ratio(const std::string& label, double value, double target, bool below = true) {
    std::printf("  %-44s %8.3f x   (target %s)\n", label.c_str(), value,
                Verdict(value, target, below).c_str());
}

// A run's time with the descriptors of other processes it read in /proc, per file.
void CensusLine(const std::string& label, double seconds, long procReads, int files) {
    std::printf("  %-44s %8.3f s  /proc descriptors read per file: ", label.c_str(), seconds);
    if (procReads < 0)
        std::printf("(no strace)\n");
    else
        std::printf("%.1f\n", static_cast<double>(procReads) / files);
    std::fflush(stdout);
}

class Bench {
public:
    explicit Bench(Options o) : o_(std::move(o)) {}

    // Best of the repetitions, each on a fresh copy of master at work when it changes the file.
    Run Best(const std::string& master, const std::vector<std::string>& argv, bool freshCopy) {
        Run best;
        best.seconds = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            if (freshCopy && !CopyFile(master, work_)) std::fprintf(stderr, "copy failed\n");
            Run r = Spawn(argv);
            if (r.seconds < best.seconds) {
                best.seconds = r.seconds;
                best.cpu = r.cpu;
            }
            best.maxRssKiB = std::max(best.maxRssKiB, r.maxRssKiB);
            best.code = r.code;
        }
        return best;
    }

    // The program, or with threads > 0 the same program with the count's threads fixed.
    Run Podafila(const std::string& master, int64_t keep, int threads = 0) {
        std::vector<std::string> argv;
        if (threads > 0)
            argv = {o_.fixedThreadsBin, std::to_string(threads)};
        else
            argv = {o_.bin};
        // A trim works on a fresh copy; a refusal leaves the file alone and reads the master.
        const bool trim = keep < kRefuse;
        argv.push_back("/A=" + (trim ? work_ : master));
        argv.push_back("/L=" + std::to_string(keep));
        Run r = Best(master, argv, trim);
        if (r.code != 0) std::printf("  podafila exit code %d\n", r.code);
        return r;
    }

    std::string TailCommand(int64_t keep, bool withWc) const {
        return (withWc ? "wc -l " + work_ + " >/dev/null && " : std::string()) + "tail -n " +
               std::to_string(keep) + " " + work_ + " > " + tmp_ + " && mv " + tmp_ + " " + work_;
    }

    // podafila in an 80x25 tmux pane, timed from the start of the session to the program's end.
    double InTmux(const std::string& master, int64_t keep) {
        double best = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            CopyFile(master, work_);
            Shell("tmux -L pfbench kill-server");
            std::string inner = o_.bin + " /A=" + work_ + " /L=" + std::to_string(keep) +
                                "; tmux -L pfbench wait-for -S pfdone";
            double start = Now();
            Spawn({"tmux", "-L", "pfbench", "-f", "/dev/null", "new-session", "-d", "-x", "80",
                   "-y", "25", inner});
            Spawn({"tmux", "-L", "pfbench", "wait-for", "pfdone"});
            best = std::min(best, Now() - start);
            Shell("tmux -L pfbench kill-server");
        }
        return best;
    }

    bool HaveTmux() { return o_.tmux && Shell("command -v tmux >/dev/null").code == 0; }

    // What freeing the old file's pages costs: every replacement of the file pays it once the old
    // file has gone (mv at its rename, podafila when it lets go of the old file).
    double FreeCost(const std::string& master) {
        CopyFile(master, work_);
        return Spawn({"rm", "-f", work_}).seconds;
    }

    // The whole comparison for one file.
    void FileCase(const std::string& title, const std::string& master, int64_t lines) {
        std::printf("== %s: %lld lines ==\n", title.c_str(), static_cast<long long>(lines));
        Run scan = Podafila(master, kRefuse);
        Run dd = Best(master, {"dd", "if=" + master, "bs=1M", "of=/dev/null"}, false);
        Run wc = Best(master, {"wc", "-l", master}, false);
        std::printf(" counting scan (the run ends in the refusal)\n");
        Print("podafila", scan, true);
        Print("dd bs=1M of=/dev/null", dd);
        Print("wc -l", wc);
        Ratio("podafila / dd", scan.seconds / dd.seconds, kScanVsDd);
        Ratio("podafila / wc -l", scan.seconds / wc.seconds, kScanVsWc);
        const double floor = ReadFloor(master, 8);
        if (!Met(scan.seconds / dd.seconds, kScanVsDd, true) ||
            !Met(scan.seconds / wc.seconds, kScanVsWc, true)) {
            Note("floor: pread of the file on 8 threads", floor);
            std::printf("  %-44s %8.3f x dd, %.3f x wc -l (reading is the floor: memory "
                        "bandwidth)\n",
                        "floor ratios", floor / dd.seconds, floor / wc.seconds);
        }

        Run k1000 = Podafila(master, 1000);
        Run t1000 = Best(master, {"/bin/sh", "-c", TailCommand(1000, true)}, true);
        std::printf(" keep 1000 lines\n");
        Print("podafila", k1000, true);
        Print("wc -l + tail -n 1000 + mv", t1000);
        Ratio("podafila / (wc -l + tail + mv)", k1000.seconds / t1000.seconds, kKeep1000);
        const double freeing = FreeCost(master);
        // A trim reads a fresh copy, whose pages read slower than the settled file's: its floor
        // counts a fresh copy too.
        CopyFile(master, work_);
        const double freshScan =
            Spawn({o_.bin, "/A=" + work_, "/L=" + std::to_string(kRefuse)}).seconds;
        if (!Met(k1000.seconds / t1000.seconds, kKeep1000, true)) {
            Note("floor: scan of a fresh copy + freeing the old", freshScan + freeing);
            std::printf("  %-44s %8.3f x   (scan %.3f s; the old file's pages are freed in the "
                        "run, as mv frees them in its own: %.3f s)\n",
                        "floor ratio", (freshScan + freeing) / t1000.seconds, freshScan, freeing);
        }

        const int64_t half = lines / 2;
        Run kHalf = Podafila(master, half);
        Run tHalf = Best(master, {"/bin/sh", "-c", TailCommand(half, false)}, true);
        std::printf(" keep half the lines\n");
        Print("podafila", kHalf, true);
        Print("tail -n N + mv", tHalf);
        Ratio("podafila / (tail + mv)", kHalf.seconds / tHalf.seconds, kKeepHalf);
        if (!Met(kHalf.seconds / tHalf.seconds, kKeepHalf, true)) {
            // The kept half read and written once, as the copy must.
            CopyFile(master, work_);
            const double copy = Spawn({"dd", "if=" + master, "of=" + tmp_, "bs=1M",
                                       "skip=" + std::to_string(o_.sizeMb / 2), "conv=fsync"})
                                    .seconds;
            unlink(tmp_.c_str());
            Note("floor: scan + copy of the half + freeing", freshScan + copy + freeing);
            std::printf("  %-44s %8.3f x   (scan %.3f s, copy %.3f s by dd, freeing %.3f s)\n",
                        "floor ratio", (freshScan + copy + freeing) / tHalf.seconds, freshScan,
                        copy, freeing);
        }
        if (o_.threads) ThreadTable(master, lines, dd, wc, t1000, tHalf);
        std::printf("\n");
    }

    // Keeping half in place: a descriptor held open with O_APPEND makes the program rewrite the
    // file itself, as it does for a log held open by its writers.
    void InPlaceCase(const std::string& title, const std::string& master, int64_t lines) {
        std::printf("== %s: keep half the lines in place ==\n", title.c_str());
        if (Shell("command -v sponge >/dev/null").code != 0) {
            std::printf("  sponge is missing (Debian's moreutils): the comparison is skipped\n");
            return;
        }
        const std::string keep = std::to_string(lines / 2);
        Run best;
        best.seconds = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            CopyFile(master, work_);
            const int held = open(work_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            Run r = Spawn({o_.bin, "/A=" + work_, "/L=" + keep});
            close(held);
            if (r.seconds < best.seconds) best = r;
        }
        // sponge keeps what it takes in beside the other files, in the same memory-backed place.
        Run sponge =
            Best(master,
                 {"/bin/sh", "-c",
                  "TMPDIR=" + dir_ + " tail -n " + keep + " " + work_ + " | sponge " + work_},
                 true);
        Print("podafila in place", best, true);
        Print("tail -n N | sponge", sponge);
        Ratio("podafila / (tail | sponge)", best.seconds / sponge.seconds, kInPlaceHalf);
    }

    // The same runs with the count on a fixed number of threads. The one-thread row is held to the
    // older targets of a count on one thread.
    void ThreadTable(const std::string& master, int64_t lines, const Run& dd, const Run& wc,
                     const Run& t1000, const Run& tHalf) {
        std::printf(" by threads of the count (the program with the count's threads fixed):\n");
        std::printf("  %-9s %-30s %-23s %-23s\n", "", "counting scan", "keep 1000", "keep half");
        std::printf("  %-9s %7s %7s %6s %6s  %7s %7s %6s  %7s %7s %6s  %s\n", "threads", "wall",
                    "cpu", "/dd", "/wc", "wall", "cpu", "ratio", "wall", "cpu", "ratio", "peak");
        for (int n : kThreadCounts) {
            Run s = Podafila(master, kRefuse, n);
            Run k = Podafila(master, 1000, n);
            Run h = Podafila(master, lines / 2, n);
            gPeakKiB = std::max({gPeakKiB, s.maxRssKiB, k.maxRssKiB, h.maxRssKiB});
            const double sd = s.seconds / dd.seconds, sw = s.seconds / wc.seconds;
            const double kr = k.seconds / t1000.seconds, hr = h.seconds / tHalf.seconds;
            const bool one = n == 1;
            auto mark = [](bool met) { return met ? ' ' : '!'; };
            std::printf("  %-9d %7.3f %7.3f %5.2f%c %5.2f%c  %7.3f %7.3f %5.2f%c  %7.3f %7.3f "
                        "%5.2f%c  %.1f MiB\n",
                        n, s.seconds, s.cpu, sd,
                        mark(Met(sd, one ? kOneScanVsDd : kScanVsDd, true)), sw,
                        mark(Met(sw, one ? kOneScanVsWc : kScanVsWc, one ? false : true)),
                        k.seconds, k.cpu, kr, mark(Met(kr, one ? kOneKeep1000 : kKeep1000, true)),
                        h.seconds, h.cpu, hr, mark(Met(hr, one ? kOneKeepHalf : kKeepHalf, true)),
                        std::max({s.maxRssKiB, k.maxRssKiB, h.maxRssKiB}) / 1024.0);
        }
        std::printf("  ('!' marks a target missed: one thread against <= %.2f dd, < %.2f wc -l, "
                    "<= %.2f and <= %.2f;\n   more threads against <= %.2f dd, <= %.2f wc -l, "
                    "<= %.2f and <= %.2f)\n",
                    kOneScanVsDd, kOneScanVsWc, kOneKeep1000, kOneKeepHalf, kScanVsDd, kScanVsWc,
                    kKeep1000, kKeepHalf);
        std::printf("  %-44s", "floor: pread of the file on 1/2/4/8 threads");
        for (int n : kThreadCounts)
            std::printf(" %.3f", ReadFloor(master, n));
        std::printf(" s\n");
    }

    // A log held open by its writer (O_APPEND, a line every 100 us, each write timed) trimmed to
    // half in place, against the usual rewrites, in dir: on ext4 the kernel collapses the log's
    // front, on tmpfs the kept half is moved. Every run starts from a fresh copy flushed to disk
    // (the copy and the flush are not timed), as a log mostly is.
    void LiveCase(const std::string& title, const std::string& base) {
        std::string tmpl = base + "/pf-bench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (!mkdtemp(t.data())) {
            std::printf("== %s: cannot make a directory in %s ==\n\n", title.c_str(), base.c_str());
            return;
        }
        const std::string dir = t.data(), master = dir + "/live.master", work = dir + "/work.log",
                          tmp = dir + "/work.tmp";
        const int64_t lines = MakeLog(master, o_.sizeMb * 1024 * 1024, "\n");
        const std::string half = std::to_string(lines / 2);
        std::printf("== %s (%s): keep half of a Unix log in place under a held writer ==\n",
                    title.c_str(), dir.c_str());
        struct Timed {
            double seconds = 1e30, stall = 0;
        };
        auto timed = [&](const std::vector<std::string>& argv, bool writer) {
            Timed best;
            for (int i = 0; i < o_.reps; ++i) {
                CopyFile(master, work);
                Shell("sync");
                HeldWriter w(work, writer);
                Run r = Spawn(argv);
                const double stall = w.Stop();
                if (r.code != 0) std::printf("  exit code %d: %s\n", r.code, argv[0].c_str());
                best.seconds = std::min(best.seconds, r.seconds);
                best.stall = std::max(best.stall, stall);
            }
            return best;
        };
        const Timed pf = timed({o_.bin, "/A=" + work, "/L=" + half}, true);
        const Timed mv =
            timed({"/bin/sh", "-c",
                   "tail -n " + half + " " + work + " > " + tmp + " && mv " + tmp + " " + work},
                  true);
        const bool sponge = Shell("command -v sponge >/dev/null").code == 0;
        const Timed sp =
            sponge
                ? timed({"/bin/sh", "-c",
                         "TMPDIR=" + dir + " tail -n " + half + " " + work + " | sponge " + work},
                        true)
                : Timed{};
        // The floor: the program's own count (the refusal run) plus the kernel's collapse of the
        // same length, each on a fresh copy.
        CopyFile(master, work);
        Shell("sync");
        const double count = Spawn({o_.bin, "/A=" + work, "/L=" + std::to_string(kRefuse)}).seconds;
        struct stat st {};
        stat(master.c_str(), &st);
        const int64_t cut = st.st_size / 2 / 4096 * 4096;
        const Run collapse =
            Spawn({"fallocate", "--collapse-range", "-o", "0", "-l", std::to_string(cut), work});
        const bool collapses = collapse.code == 0;
        auto line = [](const char* label, const Timed& r) {
            std::printf("  %-44s %8.3f s  writer's longest stall %.3f s\n", label, r.seconds,
                        r.stall);
        };
        line("podafila in place", pf);
        line("tail -n N + mv", mv);
        if (sponge)
            line("tail -n N | sponge", sp);
        else
            std::printf("  sponge is missing (Debian's moreutils): its row is skipped\n");
        if (collapses) {
            Note("floor: count (refusal run) + fallocate --collapse-range",
                 count + collapse.seconds);
            Ratio("podafila / (tail + mv)", pf.seconds / mv.seconds, kLiveVsMv);
            Ratio("podafila / floor", pf.seconds / (count + collapse.seconds), kLiveVsFloor);
        } else {
            std::printf("  (no collapse here: the kept half is moved; no targets)\n");
            std::printf("  %-44s %8.3f x\n", "podafila / (tail + mv)", pf.seconds / mv.seconds);
        }
        if (sponge)
            std::printf("  %-44s %8.3f x\n", "podafila / (tail | sponge)", pf.seconds / sp.seconds);

        // The census: a held writer must cost a small file's trim nothing that a trim without
        // one does not pay (the route differs: in place against through a new file).
        const std::string small = dir + "/small.master";
        const int64_t smallLines = MakeLog(small, 64LL << 20, "\n");
        const std::string smallHalf = std::to_string(smallLines / 2);
        Timed held, free;
        for (int i = 0; i < std::max(3, o_.reps); ++i) {
            for (bool writer : {true, false}) {
                CopyFile(small, work);
                Shell("sync");
                const int fd = writer ? open(work.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
                Run r = Spawn({o_.bin, "/A=" + work, "/L=" + smallHalf});
                if (fd >= 0) close(fd);
                Timed& into = writer ? held : free;
                into.seconds = std::min(into.seconds, r.seconds);
            }
        }
        Note("64 MiB, keep half, a writer holding it", held.seconds);
        Note("64 MiB, keep half, no writer", free.seconds);
        std::printf("\n");
        for (const std::string& f : {master, small, work, tmp})
            unlink(f.c_str());
        rmdir(dir.c_str());
    }

    // The time of the best of runs of argv, each after prepare (not timed).
    double BestOf(int runs, const std::function<void()>& prepare,
                  const std::vector<std::string>& argv) {
        double best = 1e30;
        for (int i = 0; i < runs; ++i) {
            prepare();
            Run r = Spawn(argv);
            if (r.code != 0) std::printf("  exit code %d: %s\n", r.code, argv[0].c_str());
            best = std::min(best, r.seconds);
        }
        return best;
    }

    std::string FreshDir(const std::string& base, const char* tag) {
        std::string tmpl = base + "/" + tag + "-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        return mkdtemp(t.data()) ? std::string(t.data()) : std::string();
    }

    // What a run costs beside what the machine holds.
    void Census() {
        std::printf("== beside what the machine holds (best of %d or more, /proc reads counted by "
                    "strace) ==\n",
                    std::max(5, o_.reps));
        // A held log: on the ext4 directory where one is given (collapsed), and in RAM (moved).
        if (!o_.ext4Dir.empty()) BusyMachine(o_.ext4Dir);
        BusyMachine(dir_);
        HeldWildcard();
        BigWildcard();
        BigDirectory();
        SparseCount(dir_);
        if (!o_.ext4Dir.empty()) SparseCount(o_.ext4Dir);
        std::printf("\n");
    }

    // A held log of 64 MiB trimmed to half on a quiet machine, and again with 2,000 other
    // processes holding 20 descriptors each.
    void BusyMachine(const std::string& base) {
        const int runs = std::max(10, o_.reps);
        const std::string dir = FreshDir(base, "pf-census");
        if (dir.empty()) return;
        const std::string master = dir + "/held.master", work = dir + "/held.log";
        const int64_t lines = MakeLog(master, 64LL << 20, "\n");
        const std::vector<std::string> trim = {o_.bin, "/A=" + work,
                                               "/L=" + std::to_string(lines / 2)};
        auto heldTrim = [&](const char* label) {
            int fd = -1;
            const double t = BestOf(
                runs,
                [&] {
                    if (fd >= 0) close(fd);
                    CopyFile(master, work);
                    Shell("sync");
                    fd = open(work.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                },
                trim);
            if (fd >= 0) close(fd);
            CopyFile(master, work);
            fd = open(work.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const long reads = ProcReads(trim, dir);
            close(fd);
            CensusLine(label, t, reads, 1);
            return t;
        };
        std::printf(" a held log of 64 MiB, keep half (%s)\n", base.c_str());
        const double quiet = heldTrim("quiet machine");
        double busy = 0;
        {
            Holders others(2000, 20);
            char label[64];
            std::snprintf(label, sizeof label, "%zu other processes x 20 descriptors",
                          others.Count());
            busy = heldTrim(label);
        }
        Ratio("busy / quiet", busy / quiet, kBusyMachine);
        unlink(master.c_str());
        unlink(work.c_str());
        rmdir(dir.c_str());
    }

    // 1,000 logs of 1 MiB, held by one process, against the same unheld.
    void HeldWildcard() {
        const std::string dir = FreshDir(dir_, "pf-held");
        if (dir.empty()) return;
        const std::string master = dir + "/one.master";
        MakeLog(master, 1 << 20, "\n");
        std::vector<std::string> logs;
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/app%04d.log", i);
            logs.push_back(dir + name);
        }
        const std::vector<std::string> trim = {o_.bin, "/A=" + dir + "/app*.log", "/L=1000"};
        auto fresh = [&] {
            for (const std::string& l : logs)
                CopyFile(master, l);
        };
        const int runs = std::max(3, o_.reps);
        std::printf(" a wildcard over 1,000 logs of 1 MiB, keep 1000 (%s)\n", dir_.c_str());
        const double unheld = BestOf(runs, fresh, trim);
        fresh();
        CensusLine("no writer", unheld, ProcReads(trim, dir), 1000);
        std::unique_ptr<Holders> holder;
        const double held = BestOf(
            runs,
            [&] {
                holder.reset();
                fresh();
                holder = std::make_unique<Holders>(1, 0, logs);
            },
            trim);
        holder.reset();
        fresh();
        holder = std::make_unique<Holders>(1, 0, logs);
        CensusLine("every one held by a process", held, ProcReads(trim, dir), 1000);
        holder.reset();
        Ratio("held / unheld", held / unheld, kHeldWildcard);
        for (const std::string& l : logs)
            unlink(l.c_str());
        unlink(master.c_str());
        rmdir(dir.c_str());
    }

    // 10,000 files of 10 KiB in one directory, against a shell loop of tail + mv.
    void BigWildcard() {
        const std::string dir = FreshDir(dir_, "pf-many");
        if (dir.empty()) return;
        const std::string master = dir + "/one.master";
        MakeLog(master, 10 << 10, "\n");
        std::vector<std::string> logs;
        for (int i = 0; i < 10000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/f%05d.log", i);
            logs.push_back(dir + name);
        }
        auto fresh = [&] {
            for (const std::string& l : logs)
                CopyFile(master, l);
        };
        const std::vector<std::string> trim = {o_.bin, "/A=" + dir + "/f*.log", "/L=50"};
        const std::vector<std::string> loop = {
            "/bin/sh", "-c",
            "for f in " + dir +
                "/f*.log; do tail -n 50 \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"; "
                "done"};
        const int runs = std::max(2, o_.reps);
        std::printf(" a wildcard over 10,000 files of 10 KiB in one directory, keep 50 (%s)\n",
                    dir_.c_str());
        const double pf = BestOf(runs, fresh, trim);
        fresh();
        CensusLine("podafila", pf, ProcReads(trim, dir), 10000);
        const double sh = BestOf(runs, fresh, loop);
        Note("shell loop of tail -n 50 + mv", sh);
        Ratio("podafila / loop", pf / sh, kBigWildcard);
        for (const std::string& l : logs)
            unlink(l.c_str());
        unlink(master.c_str());
        rmdir(dir.c_str());
    }

    // One log of 10 KiB in a directory of 50,000 files, against the same in a small directory.
    void BigDirectory() {
        const std::string small = FreshDir(dir_, "pf-small"), big = FreshDir(dir_, "pf-big");
        if (small.empty() || big.empty()) return;
        const std::string master = small + "/one.master";
        MakeLog(master, 10 << 10, "\n");
        for (int i = 0; i < 50000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/other%05d.log", i);
            const int fd = open((big + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
        const int runs = std::max(20, o_.reps);
        std::printf(" one log of 10 KiB, keep 50 (%s)\n", dir_.c_str());
        double t[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const std::string work = (k == 0 ? small : big) + "/app.log";
            const std::vector<std::string> trim = {o_.bin, "/A=" + work, "/L=50"};
            t[k] = BestOf(
                runs, [&] { CopyFile(master, work); }, trim);
            CopyFile(master, work);
            CensusLine(k == 0 ? "in a directory of 2 files" : "in a directory of 50,001 files",
                       t[k], ProcReads(trim, small), 1);
            unlink(work.c_str());
        }
        Ratio("large directory / small", t[1] / t[0], kBigDirectory);
        for (int i = 0; i < 50000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/other%05d.log", i);
            unlink((big + name).c_str());
        }
        unlink(master.c_str());
        rmdir(small.c_str());
        rmdir(big.c_str());
    }

    // The count of a sparse file of 1 TB with ten lines at either end (the run ends in the
    // refusal).
    void SparseCount(const std::string& base) {
        const std::string dir = FreshDir(base, "pf-sparse");
        if (dir.empty()) return;
        const std::string work = dir + "/sparse.log";
        std::string lines;
        for (int i = 0; i < 10; ++i)
            lines += "2026-12-22 10:00:00 host app[00001]: line " + std::to_string(i) + "\n";
        const int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const off_t tb = 1000LL * 1000 * 1000 * 1000;
        const bool made =
            fd >= 0 &&
            write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
            pwrite(fd, lines.data(), lines.size(), tb) == static_cast<ssize_t>(lines.size());
        if (fd >= 0) close(fd);
        if (made) {
            const std::vector<std::string> count = {o_.bin, "/A=" + work,
                                                    "/L=" + std::to_string(kRefuse)};
            const double t = BestOf(
                std::max(5, o_.reps), [] {}, count);
            std::printf(" a sparse file of 1 TB with ten lines at either end (%s)\n", base.c_str());
            CensusLine("podafila counting scan (refusal)", t, ProcReads(count, dir), 1);
            std::printf("  %-44s %8.3f s   (target %s)\n", "count", t,
                        Verdict(t, kSparseCount, true).c_str());
        }
        unlink(work.c_str());
        rmdir(dir.c_str());
    }

    void Live() {
        if (!o_.ext4Dir.empty())
            LiveCase("ext4", o_.ext4Dir);
        else
            std::printf(
                "== a log under a held writer on ext4: no --ext4-dir given, skipped ==\n\n");
        if (access("/dev/shm", W_OK) == 0) LiveCase("tmpfs", "/dev/shm");
    }

    void Main() {
        std::string base = o_.dir;
        if (base.empty()) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/pf-bench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (!mkdtemp(t.data())) {
            std::perror("mkdtemp");
            return;
        }
        dir_ = t.data();
        work_ = dir_ + "/work.log";
        tmp_ = dir_ + "/work.tmp";
        const int64_t size = o_.sizeMb * 1024 * 1024;
        std::printf("podafila benchmark: %lld MiB files in %s, best of %d, %d CPUs, binary %s\n\n",
                    static_cast<long long>(o_.sizeMb), dir_.c_str(), o_.reps,
                    static_cast<int>(std::thread::hardware_concurrency()), o_.bin.c_str());

        if (o_.liveOnly) {
            Live();
            rmdir(dir_.c_str());
            return;
        }
        if (o_.censusOnly) {
            Census();
            rmdir(dir_.c_str());
            return;
        }
        // Tiny files give the fixed cost of a run on a terminal (pauses, box animations).
        const std::string tinyM = dir_ + "/tiny.master";
        MakeLog(tinyM, 4096, "\r\n");
        bool tmux = HaveTmux();
        double tinyBatchTrim = Podafila(tinyM, 10).seconds;
        double tinyBatchRefuse = Podafila(tinyM, kRefuse).seconds;
        double tinyTmuxTrim = tmux ? InTmux(tinyM, 10) : 0;
        double tinyTmuxRefuse = tmux ? InTmux(tinyM, kRefuse) : 0;
        if (tmux)
            std::printf("fixed cost on a terminal (tiny file): trim %.3f s, refusal %.3f s\n\n",
                        tinyTmuxTrim - tinyBatchTrim, tinyTmuxRefuse - tinyBatchRefuse);
        auto terminal = [&](const std::string& master, int64_t keep, double batch, bool refusal) {
            if (!tmux) return;
            double raw = InTmux(master, keep);
            double fixed =
                refusal ? tinyTmuxRefuse - tinyBatchRefuse : tinyTmuxTrim - tinyBatchTrim;
            Note("podafila in tmux (raw)", raw);
            Note("podafila in tmux minus fixed waits", raw - fixed);
            Ratio("terminal / batch", (raw - fixed) / batch, 1.2);
        };

        // One file at a time, so that the directory holds two copies at most.
        const std::string master = dir_ + "/case.master";
        struct Kind {
            const char* title;
            int64_t (*make)(const std::string&, int64_t);
        };
        const Kind kinds[] = {
            {"DOS text, ~100-byte CR LF lines",
             [](const std::string& p, int64_t n) { return MakeLog(p, n, "\r\n"); }},
            {"DOS text, bare CR LF lines",
             [](const std::string& p, int64_t n) { return MakeBare(p, n, "\r\n"); }},
            {"Unix text, ~100-byte LF lines",
             [](const std::string& p, int64_t n) { return MakeLog(p, n, "\n"); }},
            {"Unix text, bare LF lines",
             [](const std::string& p, int64_t n) { return MakeBare(p, n, "\n"); }},
        };
        // A file's pages are slower to read the first times after they were written (the system
        // moves them between its lists of pages on those reads): every timed run reads a file in
        // the same settled state.
        auto settle = [&](const std::string& path) {
            for (int i = 0; i < 2; ++i)
                Spawn({"dd", "if=" + path, "bs=1M", "of=/dev/null"});
        };
        for (const Kind& k : kinds) {
            int64_t lines = k.make(master, size);
            settle(master);
            FileCase(k.title, master, lines);
            if (&k == &kinds[0] || &k == &kinds[2]) {
                InPlaceCase(k.title, master, lines);
                std::printf("\n");
            }
            if (k.make == kinds[0].make && tmux) {
                std::printf(" on a terminal, ~100-byte CR LF lines\n");
                terminal(master, kRefuse, Podafila(master, kRefuse).seconds, true);
                terminal(master, lines / 2, Podafila(master, lines / 2).seconds, false);
                std::printf("\n");
            }
            if (k.make == kinds[0].make && o_.disk) DiskCase(master, lines);
        }

        std::printf("== one line of %lld MiB ==\n", static_cast<long long>(o_.sizeMb));
        MakeOneLine(master, size);
        settle(master);
        Run p = Podafila(master, kRefuse);
        Run dd = Best(master, {"dd", "if=" + master, "bs=1M", "of=/dev/null"}, false);
        Run wc = Best(master, {"wc", "-l", master}, false);
        Print("podafila counting scan (refusal)", p, true);
        Print("dd bs=1M of=/dev/null", dd);
        Print("wc -l", wc);
        Ratio("podafila / dd", p.seconds / dd.seconds, kScanVsDd);
        Ratio("podafila / wc -l", p.seconds / wc.seconds, kScanVsWc);
        Run keep = Podafila(master, 1);
        Run tail = Best(master, {"/bin/sh", "-c", TailCommand(1, false)}, true);
        Print("podafila keep the huge line", keep, true);
        Print("tail -n 1 + mv", tail);
        std::printf("  %-44s %8.3f x\n\n", "podafila / (tail + mv)", keep.seconds / tail.seconds);

        Live();
        Census();

        std::printf("peak memory of podafila over all runs: %.1f MiB (target < 16 MiB: %s)\n",
                    gPeakKiB / 1024.0, gPeakKiB < 16 * 1024 ? "met" : "NOT met");

        for (const std::string& f : {master, tinyM, work_, tmp_})
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    // The same keep-half trim on a disk-backed directory: the difference to the RAM-backed run is
    // what flushing the result to disk costs.
    void DiskCase(const std::string& logM, int64_t logLines) {
        std::string tmpl = o_.diskDir + "/pf-bench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (!mkdtemp(t.data())) return;
        std::string disk = t.data();
        std::string master = disk + "/lines.master", work = disk + "/work.log",
                    tmp = disk + "/work.tmp";
        std::printf("== final flush to disk (%s), ~100-byte CR LF lines ==\n", disk.c_str());
        CopyFile(logM, master);
        const int64_t keep = logLines / 2;
        double pd = 1e30, ps = 1e30, td = 1e30, sy = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            CopyFile(master, work);
            Shell("sync");
            pd = std::min(pd, Spawn({o_.bin, "/A=" + work, "/L=" + std::to_string(keep)}).seconds);
            CopyFile(master, work);
            Shell("sync");
            td = std::min(td, Shell("tail -n " + std::to_string(keep) + " " + work + " > " + tmp +
                                    " && mv " + tmp + " " + work)
                                  .seconds);
            sy = std::min(sy, Shell("sync").seconds);
            CopyFile(logM, work_);
            ps = std::min(ps, Spawn({o_.bin, "/A=" + work_, "/L=" + std::to_string(keep)}).seconds);
        }
        Note("podafila keep half on disk (with fsync)", pd);
        Note("podafila keep half on RAM (fsync free)", ps);
        Note("  cost of the flush to disk", pd - ps);
        Note("tail -n + mv on disk (no flush)", td);
        Note("  sync after tail + mv", sy);
        Note("  tail + mv + sync", td + sy);
        unlink(master.c_str());
        unlink(work.c_str());
        unlink(tmp.c_str());
        rmdir(disk.c_str());
        std::printf("\n");
    }

private:
    static constexpr int64_t kRefuse = 2000000000; // above every count: ends in the refusal
    Options o_;
    std::string dir_, work_, tmp_;
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--size-mb")
            o.sizeMb = std::max<int64_t>(2, std::atoll(next().c_str()));
        else if (a == "--reps")
            o.reps = std::max(1, std::atoi(next().c_str()));
        else if (a == "--dir")
            o.dir = next();
        else if (a == "--disk-dir")
            o.diskDir = next();
        else if (a == "--ext4-dir")
            o.ext4Dir = next();
        else if (a == "--bin")
            o.bin = next();
        else if (a == "--no-tmux")
            o.tmux = false;
        else if (a == "--no-disk")
            o.disk = false;
        else if (a == "--no-threads")
            o.threads = false;
        else if (a == "--live-only")
            o.liveOnly = true;
        else if (a == "--census-only")
            o.censusOnly = true;
        else {
            std::fprintf(stderr,
                         "usage: trim_bench [--size-mb N] [--reps N] [--dir D] [--disk-dir D] "
                         "[--ext4-dir D] [--bin PATH] [--no-tmux] [--no-disk] [--no-threads] "
                         "[--live-only] [--census-only]\n");
            return 2;
        }
    }
    Bench(o).Main();
    return 0;
}
