// The lesser file-system identity: which one a directory calls for, and that it holds on the main
// thread alone, without root's groups, until a scope gives root's back.
#include "platform/files/file_identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/test_files.h"

namespace {

// Serves as both user and group id below: neither root's nor the owner of a file the tests create.
constexpr uid_t kNobody = 65534;

// Fills in only owner, group and mode; the other fields are zero, so the table needs no real
// files.
struct stat Stat(uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = mode;
    return st;
}

// Opens the file because the kernel checks open() against the calling thread's effective identity,
// while access() would check the real user id.
bool CanRead(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(IdentityFor, LowersOnlyWhereAnotherUserMayWriteTheDirectory) {
    if (!RunningAsRoot()) GTEST_SKIP() << "only root ever takes a lesser identity";
    const passwd* pw = getpwuid(kNobody);
    if (!pw || pw->pw_gid == 0) GTEST_SKIP() << "no user nobody with a group of its own";
    const gid_t nobodysGroup = pw->pw_gid;
    // A user the system has no record of: no primary group to take.
    constexpr uid_t kUnknown = 4000000000u;
    ASSERT_EQ(getpwuid(kUnknown), nullptr);
    struct Case {
        const char* what;
        struct stat dir, entry;
        bool lesser;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {
        {"root's 0755", Stat(0, 0, S_IFDIR | 0755), Stat(kNobody, 0, S_IFREG), false, 0, 0},
        {"another user's, even 0555", Stat(1000, 1001, S_IFDIR | 0555), Stat(0, 0, S_IFREG), true,
         1000, 1001},
        {"root's, group-writable: the entry's owner with the group", Stat(0, 104, S_IFDIR | 0775),
         Stat(1000, 4, S_IFREG), true, 1000, 104},
        // Where the directory's group is root's, never that group: the user's own.
        {"root's, sticky and world-writable", Stat(0, 0, S_IFDIR | 01777),
         Stat(kNobody, 0, S_IFLNK), true, kNobody, nobodysGroup},
        {"another user's, of root's group", Stat(kNobody, 0, S_IFDIR | 0755), Stat(0, 0, S_IFREG),
         true, kNobody, nobodysGroup},
        {"root's, world-writable, a file of a user unknown to the system",
         Stat(0, 0, S_IFDIR | 0777), Stat(kUnknown, 0, S_IFREG), true, kUnknown, 65534},
        {"root's, writable by others, root's entry", Stat(0, 104, S_IFDIR | 0775),
         Stat(0, 0, S_IFREG), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileIdentity got = IdentityFor(c.dir, c.entry);
        EXPECT_EQ(got.lesser, c.lesser);
        if (c.lesser) {
            EXPECT_EQ(got.uid, c.uid);
            EXPECT_EQ(got.gid, c.gid);
        }
    }
}

TEST(FileIdentity, HoldsOnTheMainThreadWithoutRootsGroupsUntilAScopeGivesThemBack) {
    if (!RunningAsRoot()) GTEST_SKIP() << "only root ever takes a lesser identity";
    TempDir dir({.tag = "pf-identity"});
    // The directory must stay searchable by others, or the reads below would fail on the path and
    // prove nothing about the files' modes.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    dir.File("root-only", "secret\n");
    dir.File("root-group", "group\n");
    ASSERT_EQ(chmod(dir.Real("root-only").c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.Real("root-group").c_str(), 0640), 0); // root's group: root's own groups
    // A thread started before the switch keeps root's identity (one started after it inherits
    // the lesser one), and may not take a lesser one itself.
    std::promise<void> switched;
    // Both flags start at the opposite of what is expected, so a thread that did nothing fails the
    // test. They are read only after join(), which makes plain bools enough.
    bool otherReads = false, otherSwitched = true;
    std::thread other([&, go = switched.get_future()]() mutable {
        go.wait();
        otherReads = CanRead(dir.Real("root-only"));
        otherSwitched = UseFileIdentity({true, kNobody, kNobody});
    });
    {
        // Checks use EXPECT from here to the join: a failed ASSERT would return and destroy a
        // joinable thread, which terminates the program.
        IdentityScope nobody({true, kNobody, kNobody});
        EXPECT_TRUE(nobody.Taken());
        EXPECT_TRUE(CurrentFileIdentity().lesser);
        EXPECT_FALSE(CanRead(dir.Real("root-only")));
        EXPECT_FALSE(CanRead(dir.Real("root-group")));
        {
            FullIdentityScope root;
            EXPECT_TRUE(CanRead(dir.Real("root-only")));
            EXPECT_TRUE(CanRead(dir.Real("root-group")));
        }
        EXPECT_FALSE(CanRead(dir.Real("root-only")));
        // Released while the main thread still holds the lesser identity, so the other thread's
        // read shows that the two differ at the same moment.
        switched.set_value();
        other.join();
        EXPECT_TRUE(otherReads);
        EXPECT_FALSE(otherSwitched);
        // The attempt refused in the other thread must not have disturbed this one's identity.
        EXPECT_FALSE(CanRead(dir.Real("root-only")));
    }
    EXPECT_FALSE(CurrentFileIdentity().lesser);
    EXPECT_TRUE(CanRead(dir.Real("root-only")));
    EXPECT_TRUE(CanRead(dir.Real("root-group")));
}

} // namespace
