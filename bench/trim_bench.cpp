// Times podafila against the tools a Unix user would reach for, side by side, on large generated
// CR LF logs in a RAM-backed directory: the counting scan against dd and wc -l, keeping 1000 lines
// and keeping half against tail and mv, a file of bare CR LF lines and a file of one huge line, the
// same runs on a terminal (tmux), the peak memory of every podafila run, and the cost of the final
// flush on a disk-backed directory.
//
//   trim_bench [--size-mb N] [--reps N] [--dir D] [--disk-dir D] [--bin PATH] [--no-tmux]
//              [--no-disk]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    int64_t sizeMb = 1024;
    int reps = 3;
    std::string dir;
    std::string diskDir = "/var/tmp";
    std::string bin = PODAFILA_BIN;
    bool tmux = true;
    bool disk = true;
};

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
    int code = -1;
};

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs argv with stdin from /dev/null and stdout to outPath; wall time and peak memory from wait4.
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

// ~100-byte log lines ending in CR LF, lengths varying from 70 to 130.
int64_t MakeLog(const std::string& path, int64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::vector<char> big(1 << 20);
    std::setvbuf(f, big.data(), _IOFBF, big.size());
    int64_t written = 0, lines = 0;
    char line[256];
    while (written < size) {
        int pad = static_cast<int>((lines * 7919) % 61);
        int n =
            std::snprintf(line, sizeof line,
                          "2026-12-22 10:%02d:%02d host app[%05d]: request %010lld served in "
                          "%3d ms %.*s\r\n",
                          static_cast<int>(lines / 60 % 60), static_cast<int>(lines % 60),
                          static_cast<int>(lines % 99991), static_cast<long long>(lines),
                          static_cast<int>(lines % 997), pad,
                          "-------------------------------------------------------------------");
        std::fwrite(line, 1, static_cast<size_t>(n), f);
        written += n;
        ++lines;
    }
    std::fclose(f);
    return lines;
}

int64_t MakeBare(const std::string& path, int64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::string chunk;
    for (int i = 0; i < (1 << 19); ++i)
        chunk += "\r\n";
    int64_t lines = 0;
    for (int64_t written = 0; written < size; written += static_cast<int64_t>(chunk.size())) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        lines += static_cast<int64_t>(chunk.size() / 2);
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

struct Figure {
    std::string label;
    double seconds;
    long maxRssKiB; // 0 when not measured
};

std::vector<Figure> gFigures;

void Print(const std::string& label, double seconds, long rss = 0) {
    gFigures.push_back({label, seconds, rss});
    if (rss > 0)
        std::printf("  %-46s %8.3f s   peak %6.1f MiB\n", label.c_str(), seconds, rss / 1024.0);
    else
        std::printf("  %-46s %8.3f s\n", label.c_str(), seconds);
    std::fflush(stdout);
}

void Ratio(const std::string& label, double value, double target, bool below) {
    bool met = below ? value <= target : value < target;
    std::printf("  %-46s %8.3f x   (target %s %.2f: %s)\n", label.c_str(), value,
                below ? "<=" : "<", target, met ? "met" : "NOT met");
}

class Bench {
public:
    explicit Bench(Options o) : o_(std::move(o)) {}

    // Best of the repetitions, each on a fresh copy of master at work.
    Run Best(const std::string& master, const std::string& work,
             const std::vector<std::string>& argv, bool freshCopy = true) {
        Run best;
        best.seconds = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            if (freshCopy && !CopyFile(master, work)) std::fprintf(stderr, "copy failed\n");
            Run r = Spawn(argv);
            if (r.seconds < best.seconds) best.seconds = r.seconds;
            best.maxRssKiB = std::max(best.maxRssKiB, r.maxRssKiB);
            best.code = r.code;
        }
        return best;
    }

    Run Podafila(const std::string& master, const std::string& work, int64_t keep) {
        return Best(master, work, {o_.bin, "/A=" + work, "/L=" + std::to_string(keep)});
    }

    // podafila in an 80x25 tmux pane, timed from the start of the session to the program's end.
    double InTmux(const std::string& master, const std::string& work, int64_t keep) {
        double best = 1e30;
        for (int i = 0; i < o_.reps; ++i) {
            CopyFile(master, work);
            Shell("tmux -L pfbench kill-server");
            std::string inner = o_.bin + " /A=" + work + " /L=" + std::to_string(keep) +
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
        const int64_t size = o_.sizeMb * 1024 * 1024;
        std::printf("podafila benchmark: %lld MiB files in %s, best of %d, binary %s\n",
                    static_cast<long long>(o_.sizeMb), dir_.c_str(), o_.reps, o_.bin.c_str());

        const std::string logM = dir_ + "/lines.master", bareM = dir_ + "/bare.master",
                          oneM = dir_ + "/oneline.master";
        const std::string work = dir_ + "/work.log", tmp = dir_ + "/work.tmp";
        int64_t logLines = MakeLog(logM, size);
        int64_t bareLines = MakeBare(bareM, size);
        int64_t oneLines = MakeOneLine(oneM, size);
        std::printf("generated: %lld lines of ~100 bytes, %lld bare CR LF lines, one line of %lld "
                    "MiB\n\n",
                    static_cast<long long>(logLines), static_cast<long long>(bareLines),
                    static_cast<long long>(o_.sizeMb));
        const int64_t refuse = 2000000000; // above every count: ends in the refusal

        // Tiny files give the fixed cost of a run on a terminal (pauses, box animations).
        const std::string tinyM = dir_ + "/tiny.master";
        MakeLog(tinyM, 4096);
        bool tmux = HaveTmux();
        double tinyBatchTrim = Podafila(tinyM, work, 10).seconds;
        double tinyBatchRefuse = Podafila(tinyM, work, refuse).seconds;
        double tinyTmuxTrim = tmux ? InTmux(tinyM, work, 10) : 0;
        double tinyTmuxRefuse = tmux ? InTmux(tinyM, work, refuse) : 0;
        if (tmux)
            std::printf("fixed cost on a terminal (tiny file): trim %.3f s, refusal %.3f s\n\n",
                        tinyTmuxTrim - tinyBatchTrim, tinyTmuxRefuse - tinyBatchRefuse);

        auto terminal = [&](const std::string& master, int64_t keep, double batch, bool refusal) {
            if (!tmux) return;
            double raw = InTmux(master, work, keep);
            double fixed =
                refusal ? tinyTmuxRefuse - tinyBatchRefuse : tinyTmuxTrim - tinyBatchTrim;
            Print("podafila in tmux (raw)", raw);
            Print("podafila in tmux minus fixed waits", raw - fixed);
            Ratio("terminal / batch", (raw - fixed) / batch, 1.2, true);
        };

        auto countCase = [&](const std::string& title, const std::string& master) {
            std::printf("%s\n", title.c_str());
            Run p = Podafila(master, work, refuse);
            Run dd = Best(master, work, {"dd", "if=" + work, "bs=1M", "of=/dev/null"});
            Run wc = Best(master, work, {"wc", "-l", work});
            Print("podafila counting scan (refusal)", p.seconds, p.maxRssKiB);
            Print("dd bs=1M of=/dev/null", dd.seconds);
            Print("wc -l", wc.seconds);
            Ratio("podafila / dd", p.seconds / dd.seconds, 1.15, true);
            Ratio("podafila / wc -l", p.seconds / wc.seconds, 1.0, false);
            terminal(master, refuse, p.seconds, true);
            std::printf("\n");
        };

        auto keepCase = [&](const std::string& title, const std::string& master, int64_t keep,
                            bool withWc, double target) {
            std::printf("%s\n", title.c_str());
            Run p = Podafila(master, work, keep);
            std::string cmd = (withWc ? "wc -l " + work + " >/dev/null && " : std::string()) +
                              "tail -n " + std::to_string(keep) + " " + work + " > " + tmp +
                              " && mv " + tmp + " " + work;
            Run t = Best(master, work, {"/bin/sh", "-c", cmd});
            Print("podafila batch", p.seconds, p.maxRssKiB);
            Print(withWc ? "wc -l + tail -n + mv" : "tail -n + mv", t.seconds);
            Ratio(withWc ? "podafila / (wc -l + tail + mv)" : "podafila / (tail + mv)",
                  p.seconds / t.seconds, target, true);
            if (p.code != 0) std::printf("  podafila exit code %d\n", p.code);
            terminal(master, keep, p.seconds, false);
            std::printf("\n");
        };

        countCase("== counting scan, ~100-byte lines ==", logM);
        keepCase("== keep 1000 lines ==", logM, 1000, true, 0.9);
        keepCase("== keep half the lines ==", logM, logLines / 2, false, 0.6);
        countCase("== counting scan, bare CR LF lines ==", bareM);
        keepCase("== keep half, bare CR LF lines ==", bareM, bareLines / 2, false, 0.6);
        countCase("== counting scan, one huge line ==", oneM);
        keepCase("== keep the huge line ==", oneM, 1, false, 0.6);
        (void)oneLines;

        long peak = 0;
        for (const Figure& f : gFigures)
            peak = std::max(peak, f.maxRssKiB);
        std::printf("peak memory of podafila over all runs: %.1f MiB (target < 16 MiB: %s)\n\n",
                    peak / 1024.0, peak < 16 * 1024 ? "met" : "NOT met");

        if (o_.disk) DiskCase(logM, logLines);

        for (const char* f : {"/lines.master", "/bare.master", "/oneline.master", "/tiny.master",
                              "/work.log", "/work.tmp"})
            unlink((dir_ + f).c_str());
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
        std::printf("== final flush to disk (%s) ==\n", disk.c_str());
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
            CopyFile(logM, dir_ + "/work.log");
            ps = std::min(
                ps,
                Spawn({o_.bin, "/A=" + dir_ + "/work.log", "/L=" + std::to_string(keep)}).seconds);
        }
        Print("podafila keep half on disk (with fsync)", pd);
        Print("podafila keep half on RAM (fsync free)", ps);
        Print("  cost of the flush to disk", pd - ps);
        Print("tail -n + mv on disk (no flush)", td);
        Print("  sync after tail + mv", sy);
        Print("  tail + mv + sync", td + sy);
        unlink(master.c_str());
        unlink(work.c_str());
        unlink(tmp.c_str());
        rmdir(disk.c_str());
        std::printf("\n");
    }

private:
    Options o_;
    std::string dir_;
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--size-mb")
            o.sizeMb = std::max<int64_t>(1, std::atoll(next().c_str()));
        else if (a == "--reps")
            o.reps = std::max(1, std::atoi(next().c_str()));
        else if (a == "--dir")
            o.dir = next();
        else if (a == "--disk-dir")
            o.diskDir = next();
        else if (a == "--bin")
            o.bin = next();
        else if (a == "--no-tmux")
            o.tmux = false;
        else if (a == "--no-disk")
            o.disk = false;
        else {
            std::fprintf(stderr,
                         "usage: trim_bench [--size-mb N] [--reps N] [--dir D] [--disk-dir D] "
                         "[--bin PATH] [--no-tmux] [--no-disk]\n");
            return 2;
        }
    }
    Bench(o).Main();
    return 0;
}
