// The picker's listing: patterns split into prefix and mask, the prefix texts, and real directories
// read into the chain.
#include "picker/directory_listing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "picker/entry_layout.h"
#include "picker/pick_file.h"
#include "picker/picker_settings.h"
#include "picker/picker_state.h"
#include "platform/files/dos_files.h"
#include "platform/process/memory_budget.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp whose files hold one line unless a test says otherwise.
class ListingDir : public TempDir {
public:
    ListingDir() : TempDir({.tag = "podafila-listing", .fileText = "x\r\n"}) {}
};

// The picker's state and settings are globals, and the tests here change them without putting them
// back. Each test therefore depends on SetUp for its starting values.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestPlatform();
        StartPicker();
        // The listing is released before Picker is replaced, so that the release still meets the
        // state that belongs to it.
        FreeListing();
        Picker = PickerState{};
        Picker.StartDir = "/work";
    }
    void TearDown() override { FreeListing(); }

    // Lists pattern as the picker's first listing does and returns the names in position order.
    std::vector<std::string> List(const std::string& pattern) {
        // Releasing first lets a test list several times, but entries obtained from an earlier
        // listing must not be used afterwards. The order of the rest matters too: SplitPattern
        // fills DirPrefix and Mask, ComputeWindow places the window, and ShowListing reads the
        // directory and draws into that window.
        FreeListing();
        SplitPattern(pattern);
        ComputeWindow();
        ShowListing();
        std::vector<std::string> names;
        // Positions run from 1 to Count, so a listing that found nothing gives an empty vector.
        for (int k = 1; k <= Picker.Count; ++k)
            names.push_back(EntryName(k));
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(Listing, SplitsPatternsIntoPrefixAndMask) {
    struct Case {
        const char* pattern;
        const char* startDir;
        const char* prefix;
        const char* mask;
    };
    const std::vector<Case> cases = {
        {"*.LOG", "/work", "/work/", "*.LOG"},           // a bare mask searches the start directory
        {"*.LOG", "/", "/", "*.LOG"},                    // at the root no second "/"
        {"/var/log/", "/work", "/var/log/", "*.*"},      // a directory alone lists everything
        {"/", "/work", "/", "*.*"},                      // the root itself
        {"logs/APP*.LOG", "/work", "logs/", "APP*.LOG"}, // a relative prefix stays relative
        {"../*.log", "/work", "../", "*.log"},
        // the mask keeps its whole length
        {"/var/log/nginx-access-*.log", "/work", "/var/log/", "nginx-access-*.log"},
        // ":" is an ordinary character: no drive letters here
        {"C:*.LOG", "/work", "/work/", "C:*.LOG"},
        {"a:b/*.LOG", "/work", "a:b/", "*.LOG"},
    };
    // Only StartDir is set anew for each case, so SplitPattern has to write both the prefix and
    // the mask every time; a value left from the case before would fail the next one.
    for (const Case& c : cases) {
        Picker.StartDir = c.startDir;
        SplitPattern(c.pattern);
        EXPECT_EQ(Picker.DirPrefix, c.prefix) << c.pattern << " from " << c.startDir;
        EXPECT_EQ(Picker.Mask, c.mask) << c.pattern << " from " << c.startDir;
    }
}

TEST(PrefixTexts, AddDropClimbAndDescend) {
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // SubDir builds on Picker.DirPrefix, and the calls run while the table below is being built,
    // so the prefix must be set first. There is no fixture here, hence the reset at the end.
    Picker.DirPrefix = "/var/log/";
    const std::vector<Case> cases = {
        {"add", AddBackslash("/var/log"), "/var/log/"},
        {"add kept", AddBackslash("/var/log/"), "/var/log/"},
        {"add to empty", AddBackslash(""), "/"},
        {"drop", DropBackslash("/var/log/"), "/var/log"},
        {"drop none", DropBackslash("/var/log"), "/var/log"},
        {"drop keeps the root", DropBackslash("/"), "/"},
        {"parent", ParentDir("/var/log/old/"), "/var/log/"},
        {"parent of a top directory", ParentDir("/var/"), "/"},
        {"parent of the root", ParentDir("/"), "/"},
        {"relative parent", ParentDir("logs/"), ""},
        {"deep relative parent", ParentDir("logs/old/"), "logs/"},
        // prefixes with nothing to drop climb further instead of staying where they are
        {"parent of the current directory", ParentDir(""), "../"},
        {"parent of ../", ParentDir("../"), "../../"},
        {"parent of ../../", ParentDir("../../"), "../../../"},
        {"parent of ./", ParentDir("./"), "../"},
        {"subdirectory", SubDir("nginx"), "/var/log/nginx/"},
        {"last index", std::to_string(LastIndexOf('/', "/a/b")), "3"},
        {"no index", std::to_string(LastIndexOf('/', "ab")), "0"},
        {"index at the end", std::to_string(LastIndexOf('/', "ab/")), "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    Picker = PickerState{};
}

TEST_F(Listing, ListsSubdirectoriesFirstThenMatchingFilesWithTheirRealNames) {
    ListingDir d;
    d.File("app.log", "one\r\ntwo\r\n");
    d.File("old.app.log");
    d.File("README");
    d.File("x.y");
    d.File(".hidden.log");
    d.File("notes.txt");
    d.Dir("sub");
    d.Dir(".git");
    // Asserted because without a pipe in the directory its absence from the listing would prove
    // nothing.
    ASSERT_EQ(mkfifo((d.Path() + "/pipe.log").c_str(), 0600), 0);
    fs::create_directory_symlink(d.Path() + "/sub", d.Path() + "/linked");

    // hidden entries, the pipe and "." are left out; the link lists as the directory it names
    EXPECT_EQ(List(d.Path() + "/*.*"), (Names{"..", "linked", "sub", "app.log", "notes.txt",
                                              "old.app.log", "README", "x.y"}));
    // The mask applies to files and ignores case, while directories are listed whatever it says.
    EXPECT_EQ(List(d.Path() + "/*.LOG"), (Names{"..", "linked", "sub", "app.log", "old.app.log"}));

    // Positions refer to the latest listing, here the one for *.LOG: 1 is "..", 2 linked, 3 sub, 4
    // app.log and 5 old.app.log. The size of 10 is two lines of three letters, each with CR LF.
    const PickerEntry* app = EntryAt(4);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Name, "app");
    EXPECT_EQ(app->Ext, "log");
    EXPECT_EQ(app->Size, 10);
    EXPECT_EQ(app->Attributes, kAttrArchive);
    EXPECT_EQ(app->Position, 4);
    // The name is split at its first dot, so the extension may hold further dots. ".." below is
    // kept whole.
    EXPECT_EQ(EntryAt(5)->Name, "old");
    EXPECT_EQ(EntryAt(5)->Ext, "app.log");
    EXPECT_TRUE(IsDirectory(EntryAt(2)->Attributes));
    EXPECT_EQ(EntryAt(1)->Name, "..");

    // This releases the records of the listing before, so app is not to be used from here on.
    List(d.Path() + "/*.*");
    EXPECT_EQ(EntryAt(7)->Name, "README");
    EXPECT_EQ(EntryAt(7)->Ext, "");
    EXPECT_EQ(EntryAt(8)->Name, "x");
    EXPECT_EQ(EntryAt(8)->Ext, "y");
}

TEST_F(Listing, KeepsOnlyDotDotInADirectoryWithNothingMatching) {
    ListingDir d;
    d.File("notes.txt");
    EXPECT_EQ(List(d.Path() + "/*.LOG"), Names{".."});
    // RowText takes the row first and then the first and last column, whereas AttrAt takes the
    // column before the row. The frame stands in column 13, so the entry begins at 14 with one
    // blank before its name.
    EXPECT_EQ(RowText(13, 14, 27), " ..           ");
}

TEST_F(Listing, ListsNoDotDotAtTheRoot) {
    const Names names = List("/*.no-such-extension-here");
    EXPECT_FALSE(names.empty()) << "the root's subdirectories";
    for (const std::string& n : names)
        EXPECT_NE(n, "..");
    EXPECT_EQ(Picker.DirPrefix, "/");
    EXPECT_EQ(RowText(12, 15, 40), "/*.no-such-extension-here─");
}

TEST_F(Listing, ShowsNoFilesWhenTheDirectoryIsMissing) {
    EXPECT_TRUE(List("/tmp/podafila-no-such-dir/*.LOG").empty());
    // The blank after the dots counts: "Reading files" fills the same 13 cells during a search,
    // and "No files ..." is one character shorter, so the last letter has to be overwritten.
    EXPECT_EQ(RowText(13, 15, 27), "No files ... ");
    EXPECT_EQ(AttrAt(15, 13), 0x0F);
}

TEST_F(Listing, CountsFromTheLastEntryWithTheReverseOrder) {
    ListingDir d;
    d.File("a.log");
    d.File("b.log");
    d.Dir("sub");
    PickerSettings.ListOrder = 0;
    EXPECT_EQ(List(d.Path() + "/*.log"), (Names{"b.log", "a.log", "sub", ".."}));
    // b.log is shown first but was the fourth entry in the normal order "..", sub, a.log, b.log.
    EXPECT_EQ(EntryAt(1)->Position, 4) << "positions keep the order found";
}

TEST_F(Listing, ListsOnlyFilesWithoutTheDirectoryPass) {
    ListingDir d;
    d.File("a.log");
    d.Dir("sub");
    // The settings add up over the three listings. ListDirectories stays 0 throughout, so it is
    // PickDirectories alone that brings the directories back.
    PickerSettings.ListDirectories = 0;
    EXPECT_EQ(List(d.Path() + "/*.log"), Names{"a.log"});
    PickerSettings.PickDirectories = 1; // turns the directory pass back on
    EXPECT_EQ(List(d.Path() + "/*.log"), (Names{"..", "sub", "a.log"}));
    PickerSettings.SearchAttr = kAttrDirectory; // directories alone
    EXPECT_EQ(List(d.Path() + "/*.log"), (Names{"..", "sub"}));
}

TEST_F(Listing, HoldsThirtyTwoBytesAnEntryAndStopsWhenTheBudgetRunsShort) {
    ListingDir d;
    for (int i = 0; i < 10; ++i)
        d.File("f" + std::to_string(i) + ".log");
    const int64_t before = MaxAvail();
    EXPECT_EQ(List(d.Path() + "/*.log").size(), 11u);
    // Ten files and ".." make 11 records, or 352 bytes. Anything else the listing used must have
    // been given back by the time it returns.
    EXPECT_EQ(MaxAvail(), before - 11 * 32);
    EXPECT_FALSE(OutOfMemory);
    FreeListing();
    EXPECT_EQ(MaxAvail(), before);

    // 64 for the pass, then room for four records in all
    SetMemoryBudget(4 * 32 + 16);
    const Names partial = List(d.Path() + "/*.log");
    EXPECT_TRUE(OutOfMemory);
    EXPECT_EQ(partial.size(), 4u);
    EXPECT_EQ(partial.front(), "..");
    FreeListing();
    EXPECT_EQ(MaxAvail(), 4 * 32 + 16);

    SetMemoryBudget(63); // not even a pass
    EXPECT_TRUE(List(d.Path() + "/*.log").empty());
    EXPECT_TRUE(OutOfMemory);
}

TEST_F(Listing, ShowsBlinkingReadingFilesWhileSearching) {
    Picker.DirPrefix = "/tmp/podafila-no-such-dir/";
    Picker.Detailed = true;
    ComputeWindow();
    // The pass is run on its own because a whole listing of this directory would go on to replace
    // the message with "No files ...". The expected 0x8F is the 0x0F of that text plus bit 7,
    // which makes it blink.
    SearchPass("*.*", kAttrDirectory);
    EXPECT_EQ(RowText(13, 15, 27), "Reading files");
    EXPECT_EQ(AttrAt(15, 13), 0x8F);
    EXPECT_EQ(Picker.Count, 0);
}

} // namespace
