// A runtime error says why, in a second line on standard error: the real program run without a
// terminal on each kind of file that cannot be trimmed, as the user who meets it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

TEST(RuntimeCauses, EveryRuntimeErrorLineIsFollowedByTheNameAndTheCause) {
    TempDir tmp({.tag = "podafila-causes"});
    const fs::path dir = tmp.Path();
    const bool root = geteuid() == 0;
    // Another user must reach the files under test.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    fs::create_directory(dir / "logs");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    WriteBytes(dir / "root.log", "uno\n");
    ASSERT_EQ(chmod((dir / "root.log").c_str(), 0600), 0);
    WriteBytes(dir / "readonly.log", "uno\n");
    ASSERT_EQ(chmod((dir / "readonly.log").c_str(), 0444), 0);
    if (root) {
        ASSERT_EQ(chown((dir / "readonly.log").c_str(), kNobody, kNobody), 0);
    }
    // A read-only file system, where root may mount one.
    const fs::path frozen = dir / "frozen";
    fs::create_directory(frozen);
    bool mounted = root && mount("tmpfs", frozen.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (mounted) {
        WriteBytes(frozen / "app.log", "uno\ndos\n");
        mounted = mount(nullptr, frozen.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    struct Case {
        const char* what;
        std::string target;
        bool asNobody; // needs root to run as another user
        bool needsMount;
        std::string cause;
    };
    const Case cases[] = {
        {"a directory", (dir / "logs").string(), false, false, "es un directorio"},
        {"a FIFO", (dir / "fifo").string(), false, false, "no es un archivo regular"},
        {"a device", "/dev/null", false, false, "no es un archivo regular"},
        {"a file of /proc", "/proc/cpuinfo", false, false, "es un archivo virtual del núcleo"},
        {"a read-only target", (dir / "readonly.log").string(), true, false, "permiso denegado"},
        {"another user's file", (dir / "root.log").string(), true, false, "permiso denegado"},
        {"a read-only file system", (frozen / "app.log").string(), false, true,
         "sistema de archivos de sólo lectura"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && !root) continue;
        if (c.needsMount && !mounted) continue;
        RunOptions options;
        if (c.asNobody) options.uid = kNobody;
        ChildRun run(dir, {"/A=" + c.target, "/L=1"}, options);
        EXPECT_EQ(run.Wait(), 5);
        EXPECT_EQ(run.Out(), "");
        EXPECT_EQ(run.Err(), "Runtime error 005 at 0001:0124.\r\npodafila: «" + c.target +
                                 "»: " + c.cause + "\n");
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(ReadBytes(dir / "root.log"), "uno\n");
    EXPECT_EQ(ReadBytes(dir / "readonly.log"), "uno\n");
    if (mounted) {
        EXPECT_EQ(ReadBytes(frozen / "app.log"), "uno\ndos\n");
        umount2(frozen.c_str(), MNT_DETACH);
    }
}

} // namespace
