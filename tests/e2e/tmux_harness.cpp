// The tmux harness: every tmux call is a direct exec (no shell in between, so key names and texts
// need no quoting), on a socket of its own so that tests never meet each other's servers.
#include "tests/e2e/tmux_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// Runs a program either as a plain child process whose output is read through pipes, or inside a
// tmux pane where a test types keys and reads the screen back. Both ways go through Spawn and
// Collect, so a tmux call is itself a short-lived child with a deadline. A session counts its
// runs, and that number ties a typed command to its files in the control directory: run1.sh, pid1
// and rc1 for the first run. Waiting means polling the screen or one of those files until it fits
// or time runs out. The program path has to be set before a run starts, and a run has to start
// before its exit code or pid is asked for.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Pause between two looks at the pane or at a control file. A look at the pane starts a tmux
// process, so the real interval is longer.
constexpr int kPollMs = 20;

// Never destroyed: the removal at exit runs after static destructors may have run.
std::mutex& TempMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// MakeTempDir adds to this list and RemoveTempDirs empties it, both with TempMutex held.
std::vector<std::string>& TempDirs() {
    static std::vector<std::string>* dirs = new std::vector<std::string>;
    return *dirs;
}

// Removal is best effort: errors land in ec and are dropped, so a directory that cannot be deleted
// stays behind silently.
void RemoveTree(const std::string& dir) {
    std::error_code ec;
    // Tests make directories and files unreadable or read-only; give them back first.
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a directory only when it is incremented, so a mode given back here
        // still opens the directory in time. Links are left out because chmod follows them and
        // would change a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir, ec);
}

void RemoveTempDirs() {
    // Unset, empty or starting with 0 means delete; a value such as 1 keeps the directories for
    // inspection.
    if (const char* keep = std::getenv("PODAFILA_KEEP_TEMP"); keep && *keep && *keep != '0') return;
    std::lock_guard<std::mutex> lock(TempMutex());
    for (const std::string& dir : TempDirs())
        RemoveTree(dir);
    TempDirs().clear();
}

// A function-local static is built on first use, so the path can be set or read from another
// file's static initialisation. It is empty until SetProgramPath is called.
std::string& ProgramPathStore() {
    static std::string path;
    return path;
}

// The environment for tmux itself: UTF-8 so that capture-pane gives the glyphs, and no TMUX so that
// a test run from inside tmux does not talk to the user's server.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // rfind with position 0 is a starts-with test. The equals sign limits TMUX= to that one
        // variable, so TMUX_TMPDIR passes through, while LC_ has none and catches the whole family
        // of locale variables.
        if (entry.rfind("TMUX=", 0) == 0 || entry.rfind("TMUX_PANE=", 0) == 0 ||
            entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    // Added after the loop has dropped the inherited values, so the child finds a single entry for
    // each name.
    env.push_back("LANG=C.UTF-8");
    env.push_back("LC_ALL=C.UTF-8");
    return env;
}

// A pid of -1 means nothing was started and the descriptors are unset. Otherwise outFd and errFd
// are the read ends of the pipes, and Collect takes over closing them and reaping the child.
struct Spawned {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
};

// Starts argv[0] (looked up in PATH) with stdin from /dev/null and stdout/stderr into pipes.
Spawned Spawn(const std::vector<std::string>& args, const std::string& dir,
              const std::vector<std::string>& env) {
    Spawned s;
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0) return s;
    // The first pipe is already open at this point, so both its ends are closed before giving up.
    if (::pipe(errPipe) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return s;
    }
    // The pointers refer to the strings in args and env, which outlive the fork. Building both
    // arrays beforehand keeps memory allocation out of the child, where another thread's lock
    // could be held for good.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Drops the first copies of the pipe ends and other inherited descriptors. A background
        // descendant still holding a write end would keep Collect from seeing end of file.
        for (int fd = 3; fd < 256; ++fd)
            ::close(fd);
        // A directory that cannot be entered shows as exit code 126 and a program that cannot be
        // executed as 127, as in a shell. With exit instead of _exit the child would run the
        // atexit handlers it inherited, and RemoveTempDirs would delete directories the parent
        // still uses.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
        // A fresh session: no controlling terminal, as under cron.
        ::setsid();
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has just closed its write ends; had it kept them, its own reads would never reach
    // end of file. Without a child the read ends go too, and pid stays -1.
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return s;
    }
    s.pid = pid;
    s.outFd = outPipe[0];
    s.errFd = errPipe[0];
    return s;
}

// Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects both pipes until the child ends or the time runs out.
BatchResult Collect(Spawned s, int timeoutMs) {
    BatchResult r;
    if (s.pid < 0) return r;
    // One deadline covers both the reading and the wait for the exit. The steady clock is not
    // moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    char buf[4096];
    // Both pipes are served together. Reading one to its end first could hang, with the child
    // blocked on writing to the other once that is full.
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The count is cut to whole milliseconds, so a remainder below 1 ms already counts as run
        // out.
        if (left <= 0) {
            r.timedOut = true;
            ::kill(s.pid, SIGKILL);
            break;
        }
        // poll skips an entry with a negative descriptor and clears its revents. A pipe that has
        // ended would otherwise report POLLHUP at once on each pass and turn the loop into a busy
        // one.
        pollfd fds[2] = {{outOpen ? s.outFd : -1, POLLIN, 0}, {errOpen ? s.errFd : -1, POLLIN, 0}};
        // A signal can interrupt the call; the next pass works out the time left afresh, so
        // retries do not extend the deadline.
        if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive while data is still in the pipe, so the side is closed only when
            // read returns no more bytes, not on the hang-up itself.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    ::close(s.outFd);
    ::close(s.errFd);
    int status = 0;
    // SIGKILL cannot be caught, so the blocking wait that reaps the child comes to an end. Output
    // read before the timeout stays in the result.
    if (r.timedOut) {
        ::waitpid(s.pid, &status, 0);
        r.exitCode = -1;
        return r;
    }
    // The pipes may close before the process ends (it closed them itself): wait for it in time too.
    while (true) {
        // WNOHANG returns 0 while the child still runs, which leads on to the deadline check and a
        // short sleep.
        const pid_t done = ::waitpid(s.pid, &status, WNOHANG);
        if (done == s.pid) {
            r.exitCode = ExitCodeOf(status);
            return r;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, &status, 0);
            r.timedOut = true;
            r.exitCode = -1;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Nothing is special between single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text becomes '',
// which the shell still takes as one word.
std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Splits at any run of blanks: "Down Enter" gives two words, and an empty or blank text gives
// none.
std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

std::string TrimLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A file that holds one whole number followed by a line end (written by the pane's shell).
bool ReadNumberFile(const std::string& path, int& value) {
    std::ifstream in(path);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The closing line end marks the number as complete: "12" alone is refused, "12" with a
    // newline gives 12.
    if (text.empty() || text.back() != '\n') return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // strtol leaves end at the start when it finds no digits, which tells a text without a number
    // from a real 0.
    if (end == text.c_str()) return false;
    value = static_cast<int>(v);
    return true;
}

// Lines count from 1. A number below 1 or past the last line gives an empty string, the same as an
// empty line.
std::string NthLine(const std::string& text, int n) {
    std::istringstream in(text);
    std::string line;
    for (int i = 1; std::getline(in, line); ++i)
        if (i == n) return line;
    return "";
}

} // namespace

void SetProgramPath(const std::string& path) {
    ProgramPathStore() = path;
}
const std::string& ProgramPath() {
    return ProgramPathStore();
}

bool TmuxAvailable() {
    // Tried once and remembered for the whole process. If tmux is not in PATH the child exits with
    // 127 and the answer is false.
    static const bool available = [] {
        Spawned s = Spawn({"tmux", "-V"}, "", ChildEnvironment());
        const BatchResult r = Collect(s, 5000);
        return r.exitCode == 0 && r.out.rfind("tmux", 0) == 0;
    }();
    return available;
}

std::string MakeTempDir() {
    static std::once_flag registered;
    // Registered on the first call only, so one handler clears the whole list at exit however many
    // directories are made.
    std::call_once(registered, [] { std::atexit(RemoveTempDirs); });
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/podafila-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer with
    // a terminating null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return "";
    std::string dir = buf.data();
    // The program reports the directory the system gives it: keep tests comparing like with like.
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir, ec);
    if (!ec) dir = canonical.string();
    std::lock_guard<std::mutex> lock(TempMutex());
    TempDirs().push_back(dir);
    return dir;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the state is read makes a late write error, such as a full disk, come back
    // as false.
    return static_cast<bool>(out.flush());
}

// A file that cannot be opened and an empty file both give an empty string. Binary mode keeps
// carriage returns as they are.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

BatchResult RunWithoutTerminal(const std::string& workDir, const std::vector<std::string>& args,
                               int timeoutMs, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv{ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = ChildEnvironment();
    // As under cron: no terminal type at all.
    std::erase_if(env, [](const std::string& e) { return e.rfind("TERM=", 0) == 0; });
    for (const std::string& extra : extraEnv) {
        // The name is cut just behind the equals sign, so entries must have the form NAME=value.
        // An inherited value is removed before the new one is added, and because TERM was dropped
        // earlier, a test can put it back this way.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    return Collect(Spawn(argv, workDir, env), timeoutMs);
}

TmuxSession::TmuxSession(const std::string& workDir, const std::string& term) : workDir_(workDir) {
    static std::atomic<int> counter{0};
    // The process id separates test processes running side by side, the counter separates sessions
    // within one of them: the first socket of process 4711 is podafila-test-4711-0.
    socket_ = "podafila-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The session carries the socket's name. Window 0 and pane 0 are tmux's default numbering,
    // which holds because /dev/null is given as its configuration.
    target_ = socket_ + ":0.0";
    // Scripts, pids and exit codes live apart from the work directory, so they do not turn up in
    // the file lists the program shows there.
    controlDir_ = MakeTempDir();
    // The pane's shell: nothing from the user's profile, a bare prompt, UTF-8 and the chosen TERM.
    // In a sanitized build the sanitizer would catch crash signals itself and exit with 1 before
    // the program's own handler restores the terminal and re-raises; the tests look at the program
    // as a shell sees it, so the sanitizer leaves those signals alone (other builds ignore this).
    const std::string shell = "exec env -u TMUX -u TMUX_PANE TERM=" + ShellQuote(term) +
                              " LANG=C.UTF-8 LC_ALL=C.UTF-8 PS1='$ ' ENV=/dev/null"
                              " ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:"
                              "handle_sigfpe=0:handle_sigill=0 /bin/sh";
    log_ += "start: tmux -L " + socket_ + " new-session 80x25 in " + workDir + "\n";
    // Given as separate words, the command is executed as it stands: tmux would otherwise hand one
    // word to the user's login shell, which may be nologin or anything else.
    const int rc = Tmux({"-f", "/dev/null", "new-session", "-d", "-s", socket_, "-x", "80", "-y",
                         "25", "-c", workDir, "/bin/sh", "-c", shell});
    // When this stays false the waiting calls give up after one look, and the destructor has no
    // server to kill.
    started_ = rc == 0;
    if (!started_) {
        log_ += "tmux new-session failed with " + std::to_string(rc) + "\n";
        return;
    }
    // The pane stays 80x25 whatever client attaches (a person watching with tmux -L attach).
    Tmux({"set-option", "-t", socket_, "window-size", "manual"});
    Tmux({"resize-window", "-t", socket_, "-x", "80", "-y", "25"});
    Tmux({"set-option", "-t", socket_, "status", "off"});
    std::string path;
    if (Tmux({"display-message", "-p", "#{socket_path}"}, &path) == 0)
        socketPath_ = TrimLineEnd(path);
    // Wait for the shell's prompt so that the first keys reach a ready shell.
    WaitFor("$", 5000);
}

TmuxSession::~TmuxSession() {
    if (!started_) return;
    Tmux({"kill-server"});
    // tmux leaves the socket file behind when its server is killed.
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

// Returns tmux's exit code, or -1 when the call took longer than ten seconds. The output is handed
// over even when the call failed, so callers check the code first.
int TmuxSession::Tmux(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{"tmux", "-u", "-L", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    const BatchResult r = Collect(Spawn(argv, "", ChildEnvironment()), 10000);
    if (output) *output = r.out;
    return r.exitCode;
}

void TmuxSession::TypeScript(const std::string& scriptBody) {
    // Counted up before anything is written, so the files of the newest run carry the current
    // number and WaitExit and ProgramPid look for exactly those.
    ++runNumber_;
    const std::string n = std::to_string(runNumber_);
    const std::string script = controlDir_ + "/run" + n + ".sh";
    const std::string rcFile = controlDir_ + "/rc" + n;
    // Clearing the pane first keeps the typed line out of the way of WaitFor; the exit code is
    // written under a temporary name and renamed so that WaitExit never reads half a file.
    WriteFileBytes(script, "printf '\\033[H\\033[2J'\n" + scriptBody);
    const std::string line = "sh " + ShellQuote(script) + "; echo $? > " +
                             ShellQuote(rcFile + ".w") + " && mv " + ShellQuote(rcFile + ".w") +
                             " " + ShellQuote(rcFile);
    // With -l the text is typed as it stands, and the word Enter would be spelled out too; the key
    // therefore needs a call of its own.
    Tmux({"send-keys", "-t", target_, "-l", line});
    Tmux({"send-keys", "-t", target_, "Enter"});
}

void TmuxSession::Run(const std::string& commandLine) {
    log_ += "run: podafila " + commandLine + "\n";
    // TypeScript has not counted this run yet, hence the + 1. The script writes its own process id
    // and then replaces itself by exec, which keeps the id, so the file ends up naming the
    // program.
    const std::string pidFile = controlDir_ + "/pid" + std::to_string(runNumber_ + 1);
    TypeScript("echo $$ > " + ShellQuote(pidFile + ".w") + " && mv " + ShellQuote(pidFile + ".w") +
               " " + ShellQuote(pidFile) + "\nexec " + ShellQuote(ProgramPath()) + " " +
               commandLine + "\n");
}

// The line runs inside the script's shell, with PODAFILA set as a shell variable it can expand.
// The pid file names that shell, not the program, unless the line itself uses exec.
void TmuxSession::RunShell(const std::string& shellLine) {
    log_ += "shell: " + shellLine + "\n";
    const std::string pidFile = controlDir_ + "/pid" + std::to_string(runNumber_ + 1);
    TypeScript("echo $$ > " + ShellQuote(pidFile + ".w") + " && mv " + ShellQuote(pidFile + ".w") +
               " " + ShellQuote(pidFile) + "\nPODAFILA=" + ShellQuote(ProgramPath()) + "\n" +
               shellLine + "\n");
}

// Returns when tmux has been told the size; the program redraws later, so callers wait for the new
// picture.
void TmuxSession::Resize(int cols, int rows) {
    log_ += "resize: " + std::to_string(cols) + "x" + std::to_string(rows) + "\n";
    Tmux({"resize-window", "-t", socket_, "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

bool TmuxSession::WaitUntil(const std::function<bool(const std::string&)>& ready, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // The look comes before the deadline check, so even a timeout of 0 examines the screen
        // once.
        if (ready(Screen())) return true;
        if (!started_ || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Rows are separated by line ends in the capture, so a text that wraps onto the next row is not
// found.
bool TmuxSession::WaitFor(const std::string& utf8Text, int timeoutMs) {
    return WaitUntil(
        [&](const std::string& screen) { return screen.find(utf8Text) != std::string::npos; },
        timeoutMs);
}

bool TmuxSession::WaitForGone(const std::string& utf8Text, int timeoutMs) {
    return WaitUntil(
        [&](const std::string& screen) { return screen.find(utf8Text) == std::string::npos; },
        timeoutMs);
}

::testing::AssertionResult TmuxSession::Shows(const std::string& utf8Text, int timeoutMs) {
    if (WaitFor(utf8Text, timeoutMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the pane did not show \"" << utf8Text << "\" within " << timeoutMs << " ms\n"
           << Diagnostics();
}

::testing::AssertionResult TmuxSession::ExitsWith(int expectedCode, int timeoutMs) {
    const int code = WaitExit(timeoutMs);
    if (code == expectedCode) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    // Shell exit codes are not negative, which leaves -1 free to mean that no code appeared in
    // time.
    if (code < 0)
        failure << "the program did not end within " << timeoutMs << " ms";
    else
        failure << "the program ended with exit code " << code;
    return failure << " (expected " << expectedCode << ")\n" << Diagnostics();
}

std::string TmuxSession::Screen() {
    std::string out;
    if (Tmux({"capture-pane", "-p", "-t", target_}, &out) != 0) return "";
    return out;
}

std::string TmuxSession::ScreenWithColors() {
    std::string out;
    // -N keeps trailing blanks, which matter when they carry a background colour.
    if (Tmux({"capture-pane", "-p", "-e", "-N", "-t", target_}, &out) != 0) return "";
    return out;
}

// DOS counts blue as 1 and red as 4, ANSI the other way round, so the table swaps those two bits;
// bit 3, brightness, is kept. Blue 1 becomes 4, and bright yellow 14 becomes 3 + 8 = 11.
int AnsiFromDos(int dosColor) {
    static const int kMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return kMap[dosColor & 7] + (dosColor & 8);
}

namespace {
// The pen holds the attributes in force and is changed in place, so what one row leaves switched
// on is still on when the caller passes the same pen for the next.
std::vector<PaneCell> ParseRowWithPen(const std::string& row, int width, PaneCell& pen) {
    std::vector<PaneCell> cells;
    size_t i = 0;
    while (i < row.size()) {
        const unsigned char c = static_cast<unsigned char>(row[i]);
        if (c == 0x1B && i + 1 < row.size() && row[i + 1] == '[') {
            size_t j = i + 2;
            // A control sequence ends at its first byte from 0x40 to 0x7E. Only those ending in m
            // change the pen; others are skipped without making a cell, and one cut off by the
            // row's end stops the parsing.
            while (j < row.size() && !(row[j] >= 0x40 && row[j] <= 0x7E))
                ++j;
            if (j >= row.size()) break;
            if (row[j] == 'm') {
                std::vector<int> params;
                std::string num;
                // The loop includes the final m so that it closes the last number: 1;31m gives 1
                // and 31. An empty number counts as 0, so a bare m is a full reset.
                for (size_t k = i + 2; k <= j; ++k) {
                    if (row[k] == ';' || row[k] == ':' || k == j) {
                        params.push_back(num.empty() ? 0 : std::atoi(num.c_str()));
                        num.clear();
                    } else {
                        num += row[k];
                    }
                }
                for (size_t k = 0; k < params.size(); ++k) {
                    const int p = params[k];
                    if (p == 0) {
                        pen = PaneCell{};
                    } else if (p == 1) {
                        pen.bold = true;
                    } else if (p == 5 || p == 6) {
                        pen.blink = true;
                    } else if (p == 7) {
                        pen.reverse = true;
                    } else if (p == 22) {
                        pen.bold = false;
                    } else if (p == 25) {
                        pen.blink = false;
                    } else if (p == 27) {
                        pen.reverse = false;
                    } else if (p >= 30 && p <= 37) {
                        pen.fg = p - 30;
                    } else if (p == 39) {
                        pen.fg = -1;
                    } else if (p >= 40 && p <= 47) {
                        pen.bg = p - 40;
                    } else if (p == 49) {
                        pen.bg = -1;
                    } else if (p >= 90 && p <= 97) {
                        // Bright colours land on 8 to 15, the scale AnsiFromDos uses: code 91
                        // becomes 9.
                        pen.fg = p - 90 + 8;
                    } else if (p >= 100 && p <= 107) {
                        pen.bg = p - 100 + 8;
                    } else if ((p == 38 || p == 48) && k + 2 < params.size() &&
                               params[k + 1] == 5) {
                        // 256-colour form: the first 16 are the ANSI colours; others are kept as
                        // is.
                        (p == 38 ? pen.fg : pen.bg) = params[k + 2];
                        // Steps over the arguments just used. In 38;5;1 the 5 would otherwise
                        // switch on blinking and the 1 bold.
                        k += 2;
                    } else if ((p == 38 || p == 48) && k + 4 < params.size() &&
                               params[k + 1] == 2) {
                        (p == 38 ? pen.fg : pen.bg) = 1000; // true colour: not a text-mode colour
                        k += 4;
                    }
                }
            }
            i = j + 1;
            continue;
        }
        // One UTF-8 character.
        size_t len = 1;
        // The lead byte tells the length: a full block starts with E2 and takes three bytes. Each
        // character makes one cell, so the index matches the column only for characters one column
        // wide.
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        PaneCell cell = pen;
        cell.glyph = row.substr(i, len);
        cells.push_back(cell);
        i += len;
    }
    // Cells past what tmux emits were never written: they show in the terminal's defaults.
    while (static_cast<int>(cells.size()) < width) {
        PaneCell cell;
        cell.glyph = " ";
        cells.push_back(cell);
    }
    // The width is a minimum: short rows are filled up, longer ones are returned whole.
    return cells;
}
} // namespace

// Starts from default attributes, so colours set in an earlier row of the same capture are unknown
// here.
std::vector<PaneCell> ParseColoredRow(const std::string& row, int width) {
    PaneCell pen;
    return ParseRowWithPen(row, width, pen);
}

std::vector<std::vector<PaneCell>> ParseColoredScreen(const std::string& capture, int width) {
    std::vector<std::vector<PaneCell>> rows;
    // One pen serves the whole capture: a colour set in row 3 and not reset still applies at the
    // start of row 4.
    PaneCell pen;
    std::istringstream in(capture);
    std::string line;
    while (std::getline(in, line))
        rows.push_back(ParseRowWithPen(line, width, pen));
    return rows;
}

std::vector<PaneCell> TmuxSession::Cells(int row) {
    // The whole screen is parsed even for one row, since its colours may have been set further up.
    // A row number outside the capture gives a blank row.
    const std::vector<std::vector<PaneCell>> rows = ParseColoredScreen(ScreenWithColors());
    if (row < 1 || row > static_cast<int>(rows.size())) return ParseColoredRow("");
    return rows[row - 1];
}

std::string TmuxSession::Row(int row) {
    return NthLine(Screen(), row);
}

std::string TmuxSession::RowWithColors(int row) {
    return NthLine(ScreenWithColors(), row);
}

void TmuxSession::SendKeys(const std::string& tmuxKeyNames) {
    log_ += "keys: " + tmuxKeyNames + "\n";
    std::vector<std::string> args{"send-keys", "-t", target_};
    // Each word is looked up by tmux as a key name, so "Down Enter" presses two keys; a word it
    // does not know is typed letter by letter.
    for (const std::string& w : SplitWords(tmuxKeyNames))
        args.push_back(w);
    Tmux(args);
}

// No key names are looked up here: "Space" types five letters.
void TmuxSession::SendLiteral(const std::string& text) {
    log_ += "literal: " + text + "\n";
    Tmux({"send-keys", "-t", target_, "-l", text});
}

void TmuxSession::SendHex(const std::string& hexBytes) {
    log_ += "hex: " + hexBytes + "\n";
    // All bytes go in one call, so a mouse report or other escape sequence is not spread over
    // several tmux processes.
    std::vector<std::string> args{"send-keys", "-t", target_, "-H"};
    for (const std::string& w : SplitWords(hexBytes))
        args.push_back(w);
    Tmux(args);
}

int TmuxSession::WaitExit(int timeoutMs) {
    const std::string rcFile = controlDir_ + "/rc" + std::to_string(runNumber_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int code = 0;
        // The file stays after it is read, so asking again gives the same code until the next run
        // starts.
        if (ReadNumberFile(rcFile, code)) return code;
        // Without a session or a run no file can appear, so there is no point in waiting for the
        // deadline.
        if (!started_ || runNumber_ == 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

std::string TmuxSession::Display(const std::string& format) {
    std::string out;
    if (Tmux({"display-message", "-p", "-t", target_, format}, &out) != 0) return "";
    return TrimLineEnd(out);
}

int TmuxSession::ProgramPid() {
    const std::string pidFile = controlDir_ + "/pid" + std::to_string(runNumber_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    while (true) {
        int pid = 0;
        // The id is written before the script executes the program, so for a moment it may still
        // belong to the shell.
        if (ReadNumberFile(pidFile, pid) && pid > 0) return pid;
        if (!started_ || runNumber_ == 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

std::string TmuxSession::Diagnostics() {
    // Captures the pane afresh, so the text can show a slightly later state than the one that
    // failed the check. The log added below lists commands, keys and resizes in the order they
    // were sent.
    std::string text =
        "---- pane (" + Display("#{pane_width}x#{pane_height}") + ") ----\n" + Screen();
    text += "---- pane state: " +
            Display("alternate_on=#{alternate_on} cursor_flag=#{cursor_flag} "
                    "mouse_any_flag=#{mouse_any_flag} pane_dead=#{pane_dead}") +
            "\n";
    text += "---- sent to the session ----\n" + log_;
    return text;
}
