// The trim's line engine: block-wise counting and copying under the text rules of the file's kind.
//
// Counting keeps, per block, the line ends before the block, so that finding where line n starts
// re-reads one block instead of the whole file. A Unix copy writes every block as it stands. A DOS
// copy writes every region whose line ends already read CR LF as it stands; only a lone CR gets its
// LF. A CR that closes a block is written at once and its follower judged at the start of the next
// block, so CR LF split by a block boundary never gets a second LF.
#include "trim/line_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/file_space.h"
#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/system/worker_threads.h"
#include "trim/byte_sink.h"
#include "trim/line_engine_for_tests.h"
#include "trim/line_scan.h"
#include "trim/parallel_count.h"

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
// Measured on tmpfs: from 256 KiB on a block costs no more system-call time than 1 MiB, and it
// stays in the second-level cache between the read and the scan.
constexpr size_t kDefaultBlock = 256 * 1024;
// Past this many checkpoints every other one is dropped: memory stays bounded for any file size.
constexpr size_t kMaxCheckpoints = 16384;
// The bytes kept of the furthest read, to tell later whether the file still holds them.
constexpr size_t kWitnessBytes = 4096;

// Below this size a count is over before worker threads would have started.
constexpr int64_t kParallelFrom = 4 * 1024 * 1024;
// Four threads count a page-cached file in a third of the time one thread takes to read it; more
// shorten the count a little further but not the trim around it (freeing the old file and copying
// the kept part take longer), for more CPU time.
constexpr int kMaxCountThreads = 4;
// What a worker takes at a time: small enough that the counter shown, which follows the first range
// not yet done, moves at an even pace.
constexpr size_t kDefaultRange = 1024 * 1024;

size_t gBlockForTests = 0;
size_t gCheckpointsForTests = 0;
std::function<void()> gBlockReadHook;
int gThreadsForTests = 0;
size_t gRangeForTests = 0;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0010;

// Buffers on page boundaries: the kernel's copy to and from user memory runs at less than half
// speed into a buffer that is not aligned to a cache line.
struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeAligned>;

AlignedBuffer MakeAligned(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) RuntimeStop(203, kSiteBufferAlloc);
    return AlignedBuffer(static_cast<char*>(p));
}

size_t BlockSize() {
    return gBlockForTests ? gBlockForTests : kDefaultBlock;
}

// ---- What a file holds -------------------------------------------------------------------------
//
// A file is judged from two windows: the first kWindow bytes of the file and the last kWindow bytes
// of its text, the part a trim keeps (of a DOS text, both end at its first character 26). It is not
// text when it starts (after any NUL bytes) with the magic number of a format that is not text,
// with an OpenPGP packet or with a UTF-16 or UTF-32 byte order mark; when in a window three LFs in
// four stand where UTF-16 or UTF-32 puts them (at an even offset of the file with a NUL right after
// it, or at an odd one with a NUL right before it); when more than a quarter of the bytes judged in
// a window are NUL; when more than one in kControlShare of its bytes that are not NUL are control
// bytes that text never holds; or when both windows hold nothing but NUL bytes. A NUL run that
// starts a window (what copytruncate leaves in front of a log) and a run of kLongNulRun or more
// anywhere (a hole, or blocks a crash left unwritten) are not judged, and neither is a window with
// fewer than kMinJudged bytes left: a log with a few stray NUL bytes stays text, as does any byte
// above 127 (Latin-1, code page 437, UTF-8, corrupt bytes).
//
// The control bytes are the C0 codes but NUL (judged by its own rule), TAB, LF, VT, FF, CR, BS,
// BEL, SO, SI and ESC, which terminal captures and coloured logs hold. Random, compressed and
// encrypted data has about 8 % of them, logs and terminal captures none; the most frequent of them
// is left out of the count, so that a text that separates its fields with one (FIX messages with
// SOH, Hive's ^A) is still text.

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kLongNulRun = 1024;
constexpr size_t kMinJudged = 64;
constexpr uint64_t kControlShare = 100;

// What must follow a magic number for it to count.
enum class Then : uint8_t {
    Anything,
    DigitOneToNine, // bzip2's block size
    HexDigits,      // the cpio header's first field, in hexadecimal
    OctalDigits,    // the same in octal
};

struct Magic {
    size_t at; // where it stands, from the first byte that is not NUL
    std::string_view bytes;
    Then then = Then::Anything;
    bool atFileStart = false; // counted from the file's first byte instead, NUL or not
};

using namespace std::string_view_literals;
constexpr Magic kFormats[] = {
    // Compressed.
    {0, "\x1F\x8B"sv},                    // gzip
    {0, "\x1F\x9D"sv},                    // compress
    {0, "BZh"sv, Then::DigitOneToNine},   // bzip2
    {0, "\xFD\x37\x7A\x58\x5A\x00"sv},    // xz
    {0, "\x28\xB5\x2F\xFD"sv},            // zstd
    {0, "\x04\x22\x4D\x18"sv},            // lz4
    {0, "\x02\x21\x4C\x18"sv},            // lz4, its older frame
    {0, "LZIP\x01"sv},                    // lzip
    {0, "\x89LZO\x00\x0D\x0A\x1A\x0A"sv}, // lzop
    // Archives and packages.
    {0, "PK\x03\x04"sv},                // zip and what is built on it (jar, docx, ...)
    {0, "PK\x05\x06"sv},                // an empty zip
    {0, "7z\xBC\xAF\x27\x1C"sv},        // 7-Zip
    {0, "Rar!\x1A\x07"sv},              // rar
    {257, "ustar"sv},                   // tar
    {0, "!<arch>\x0A"sv},               // ar: Debian packages, static libraries
    {0, "070701"sv, Then::HexDigits},   // cpio (initramfs, RPM payloads)
    {0, "070702"sv, Then::HexDigits},   // cpio with checksums
    {0, "070707"sv, Then::OctalDigits}, // cpio, the portable form
    {0, "\xED\xAB\xEE\xDB"sv},          // RPM
    {0, "MSCF\x00\x00\x00\x00"sv},      // Microsoft cabinet
    // Executables and code.
    {0, "\x7F\x45\x4C\x46"sv}, // ELF: executables, libraries, core files
    {0, "\xCA\xFE\xBA\xBE"sv}, // Java class, Mach-O universal binary
    {0, "\x00\x61\x73\x6D\x01\x00\x00\x00"sv, Then::Anything, true}, // WebAssembly
    {0, "\xCF\xFA\xED\xFE"sv},                                       // Mach-O, 64-bit
    {0, "\xCE\xFA\xED\xFE"sv},                                       // Mach-O, 32-bit
    // Databases and journals.
    {0, "SQLite format 3\x00"sv},              // SQLite
    {0, "\x37\x7F\x06\x82"sv},                 // SQLite write-ahead log
    {0, "\x37\x7F\x06\x83"sv},                 //
    {0, "\xD9\xD5\x05\xF9\x20\xA1\x63\xD7"sv}, // SQLite rollback journal
    {0, "\xFE\x62\x69\x6E"sv},                 // MySQL and MariaDB binary log
    {0, "LPKSHHRH"sv},                         // systemd journal
    // Images, documents, sound and video.
    {0, "\xFF\xD8\xFF"sv},                     // JPEG
    {0, "\x89PNG\x0D\x0A\x1A\x0A"sv},          // PNG
    {0, "GIF87a"sv},                           // GIF
    {0, "GIF89a"sv},                           //
    {0, "II\x2A\x00"sv},                       // TIFF
    {0, "MM\x00\x2A"sv},                       //
    {0, "%PDF-"sv},                            // PDF
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}, // OLE2: older Office documents, MSI
    {0, "OggS\x00"sv},                         // Ogg
    {0, "fLaC"sv},                             // FLAC
    {0, "ID3\x03"sv},                          // MP3 with its tag
    {0, "ID3\x04"sv},                          //
    {0, "\x1A\x45\xDF\xA3"sv},                 // Matroska, WebM
    {4, "ftyp"sv, Then::Anything, true},       // MP4, QuickTime, HEIF: behind a size
    // Encrypted data.
    {0, "Salted__"sv},     // openssl enc
    {0, "LUKS\xBA\xBE"sv}, // LUKS
    // Captures and message catalogs.
    {0, "\xD4\xC3\xB2\xA1"sv}, // pcap (tcpdump), little-endian
    {0, "\xA1\xB2\xC3\xD4"sv}, // pcap, big-endian
    {0, "\x4D\x3C\xB2\xA1"sv}, // pcap with nanoseconds
    {0, "\xDE\x12\x04\x95"sv}, // gettext .mo
    {0, "\x95\x04\x12\xDE"sv}, //
};
// The byte order marks of UTF-16; UTF-32's begin with them or with the NUL bytes skipped before.
constexpr std::string_view kWideMarks[] = {"\xFF\xFE"sv, "\xFE\xFF"sv};

bool StartsWith(std::string_view bytes, size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// The n bytes at from[at] are all digits of the base: 8, 10 (1-9 only) or 16.
bool DigitsAt(std::string_view from, size_t at, size_t n, int base) {
    if (from.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i) {
        const char c = from[i];
        const bool ok = base == 8    ? c >= '0' && c <= '7'
                        : base == 10 ? c >= '1' && c <= '9'
                                     : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return false;
    }
    return true;
}

bool FollowedAsItMust(const Magic& m, std::string_view from) {
    const size_t after = m.at + m.bytes.size();
    switch (m.then) {
    case Then::Anything:
        return true;
    case Then::DigitOneToNine:
        return DigitsAt(from, after, 1, 10);
    case Then::HexDigits:
        return DigitsAt(from, after, 8, 16);
    case Then::OctalDigits:
        return DigitsAt(from, after, 6, 8);
    }
    return false;
}

// An OpenPGP packet (a key, a signature, an encrypted or compressed message, as gpg writes them
// without armour): its tag byte, its length, then the version byte its kind starts with. No text
// starts so: the version is a control byte.
bool StartsWithOpenPgpPacket(std::string_view from) {
    if (from.size() < 3) return false;
    const auto b = [&](size_t i) { return static_cast<uint8_t>(from[i]); };
    if ((b(0) & 0x80) == 0) return false;
    int tag = 0;
    size_t body = 0;
    if (b(0) & 0x40) { // the newer form: six bits of tag, the length's form in its first byte
        tag = b(0) & 0x3F;
        const uint8_t first = b(1);
        body = first < 192 ? 2 : first < 224 ? 3 : first == 255 ? 6 : 2;
    } else { // the older form: four bits of tag, two of the length's size
        tag = (b(0) >> 2) & 0x0F;
        const size_t sizes[] = {1, 2, 4, 0};
        body = 1 + sizes[b(0) & 3];
    }
    if (from.size() <= body) return false;
    const uint8_t v = b(body);
    switch (tag) {
    case 1: // a session key encrypted to a public key
    case 4: // a one-pass signature
        return v == 3 || v == 6;
    case 2:  // a signature
    case 5:  // a secret key
    case 6:  // a public key
    case 7:  // a secret subkey
    case 14: // a public subkey
        return v >= 3 && v <= 6;
    case 3: // a session key encrypted with a passphrase
        return v >= 4 && v <= 6;
    case 8: // compressed data: its algorithm
        return v <= 3;
    case 18: // encrypted, integrity-protected data
        return v == 1 || v == 2;
    case 20: // encrypted data with its AEAD
        return v == 1;
    default:
        return false;
    }
}

TextVerdict JudgeStart(std::string_view head) {
    const size_t first = head.find_first_not_of('\0');
    if (first == std::string_view::npos) return TextVerdict::Text;
    const std::string_view from = head.substr(first);
    for (std::string_view mark : kWideMarks)
        if (StartsWith(from, 0, mark)) return TextVerdict::WideText;
    for (const Magic& m : kFormats) {
        const std::string_view bytes = m.atFileStart ? head : from;
        if (StartsWith(bytes, m.at, m.bytes) && FollowedAsItMust(m, bytes))
            return TextVerdict::KnownFormat;
    }
    if (StartsWithOpenPgpPacket(from)) return TextVerdict::KnownFormat;
    return TextVerdict::Text;
}

// A control byte that no text holds (see above).
constexpr bool IsStrayControl(uint8_t c) {
    if (c == 0 || c >= 0x20) return false;
    switch (c) {
    case 7:  // BEL
    case 8:  // BS
    case 9:  // TAB
    case 10: // LF
    case 11: // VT
    case 12: // FF
    case 13: // CR
    case 14: // SO
    case 15: // SI
    case 27: // ESC
        return false;
    default:
        return true;
    }
}

// More than one in kControlShare of the bytes of w that are not NUL are stray control bytes, the
// most frequent of them left out.
bool HoldsControlBytes(std::string_view w, uint64_t nuls) {
    const uint64_t judged = w.size() - nuls;
    if (judged < kMinJudged) return false;
    uint64_t counts[32] = {};
    for (char c : w)
        if (static_cast<uint8_t>(c) < 32) ++counts[static_cast<uint8_t>(c)];
    uint64_t stray = 0, most = 0;
    for (uint8_t c = 0; c < 32; ++c) {
        if (!IsStrayControl(c)) continue;
        stray += counts[c];
        most = std::max(most, counts[c]);
    }
    return (stray - most) * kControlShare > judged;
}

// One window w, which starts at offset off of the file.
TextVerdict JudgeWindow(std::string_view w, int64_t off) {
    const uint64_t nuls = CountByte(w.data(), w.size(), '\0');
    if (HoldsControlBytes(w, nuls)) return TextVerdict::Binary;
    if (nuls == 0) return TextVerdict::Text;
    // The LFs where wide text puts them: a NUL right after one at an even offset (little-endian),
    // right before one at an odd offset (big-endian).
    size_t lfs = 0, little = 0, big = 0;
    for (size_t i = w.find('\n'); i != std::string_view::npos; i = w.find('\n', i + 1)) {
        ++lfs;
        const bool even = (off + static_cast<int64_t>(i)) % 2 == 0;
        if (even && i + 1 < w.size() && w[i + 1] == '\0') ++little;
        if (!even && i > 0 && w[i - 1] == '\0') ++big;
    }
    if (lfs >= 2 && (little * 4 >= lfs * 3 || big * 4 >= lfs * 3)) return TextVerdict::WideText;
    // The NUL bytes judged: not those of a run that starts the window or of a long run.
    size_t judged = w.size();
    uint64_t judgedNuls = nuls;
    for (size_t i = w.find('\0'); i != std::string_view::npos;) {
        const size_t end = std::min(w.find_first_not_of('\0', i), w.size());
        if (i == 0 || end - i >= kLongNulRun) {
            judged -= end - i;
            judgedNuls -= end - i;
        }
        i = w.find('\0', end);
    }
    if (judged >= kMinJudged && judgedNuls * 4 > judged) return TextVerdict::Binary;
    return TextVerdict::Text;
}

bool AllNul(std::string_view w) {
    return !w.empty() && w.find_first_not_of('\0') == std::string_view::npos;
}

// Where a block starts, and the line ends before it.
struct Checkpoint {
    int64_t offset;
    int64_t endsBefore;
};

// Worker threads for the count of a file of size bytes: none (0) for a small file or a single CPU.
// forced is the test seam's choice (0: none).
int CountThreadsFor(int64_t size, int forced) {
    if (forced > 0) return forced > 1 ? forced : 0;
    if (size < kParallelFrom) return 0;
    const int threads = std::min(UsableCpus(), kMaxCountThreads);
    return threads > 1 ? threads : 0;
}

} // namespace

void SetLineBlockSizeForTests(size_t bytes) {
    gBlockForTests = bytes;
}

void SetCheckpointLimitForTests(size_t checkpoints) {
    gCheckpointsForTests = checkpoints;
}

void SetBlockReadHookForTests(std::function<void()> hook) {
    gBlockReadHook = std::move(hook);
}

void SetParallelCountForTests(int threads, size_t rangeBytes) {
    gThreadsForTests = threads;
    gRangeForTests = rangeBytes;
}

struct LineReader::State {
    int fd = -1;
    AlignedBuffer buf;
    size_t block = 0;

    // The kind, once the first LF (or the end of the file) has told it.
    bool kindKnown = false;
    TextKind kind = TextKind::Unix;

    // Counting. Until the kind is known both counts run: ends, tailOpen and prevCr follow the DOS
    // rules (up to dosEnd, the first character 26, once met), lfEnds and lfOpen the Unix ones.
    int64_t scanPos = 0; // where the next block starts (a DOS text: where its text has got to)
    int64_t ends = 0;    // line ends counted: CRs of a DOS text, LFs of a Unix one
    bool tailOpen = false;
    bool prevCr = false;
    int64_t dosEnd = -1;
    int64_t lfEnds = 0;
    bool lfOpen = false;
    bool sawCr = false;     // a CR before the first LF
    bool rawPrevCr = false; // the last byte of the block before is a CR, whatever a 26 said
    bool countDone = false;
    bool endedAtCtrlZ = false;
    int64_t textEnd = 0;
    int64_t blockIndex = 0;
    int64_t stride = 1;
    size_t maxCheckpoints = kMaxCheckpoints;
    std::vector<Checkpoint> checkpoints;
    // The blocks after the first, tallied by worker threads; tried once.
    std::unique_ptr<ParallelCount> parallel;
    bool parallelTried = false;
    int forcedThreads = 0;
    size_t range = 0;

    // Seeking: the line end sought (the k-th), where the next block starts, the line ends before
    // it, and the lines passed over so far.
    bool seeking = false;
    int64_t seekEnd = 0;
    int64_t seekOff = 0;
    int64_t seekBefore = 0;
    int64_t passed = 0;

    // The last stretch of data found in the file, [dataFrom, dataTo): reads inside it ask the file
    // system nothing more, so that a file without holes asks once or twice a pass.
    int64_t dataFrom = 0;
    int64_t dataTo = 0;

    // Copying.
    int64_t pos = 0;
    bool copyDone = false;
    bool pendingCr = false; // the last byte written is a CR whose follower is not yet seen
    bool lineOpen = false;  // bytes of a line written since the last line end
    int64_t linesCopied = 0;
    // The copy starts at the end of a last line that had no end when counted: what other programs
    // append to it still belongs to that dropped line, up to and with its line end.
    bool skipPartial = false;
    bool dropLf = false;

    // The last bytes of the counted text, read as the count ended, and where they end.
    std::string witness;
    int64_t witnessEnd = 0;
    TextVerdict verdict = TextVerdict::Text;

    char EndByte() const { return kind == TextKind::Dos ? kCr : kLf; }
    bool Dos() const { return kind == TextKind::Dos; }

    // Moves off over a hole to the data that follows it (end when only a hole is left before end)
    // and gives in dataTo where that data ends: a hole is NUL bytes, no line end of either kind.
    // Returns a DOS error number.
    bool InData(int64_t off) const { return off >= dataFrom && off < dataTo; }

    int ToData(int64_t& off, int64_t end) {
        if (InData(off)) return kOk;
        int64_t data = off;
        if (int err = NextDataAt(fd, off, end, data)) return err;
        int64_t to = end;
        if (data < end) {
            if (int err = DataEndAt(fd, data, end, to)) return err;
            if (to <= data) to = end; // cannot tell: the rest is data
        }
        dataFrom = data;
        dataTo = to;
        off = data;
        return kOk;
    }

    // The count over a hole of n bytes at scanPos: NUL bytes are part of a line under both kinds'
    // rules, and no character 26.
    void CountHole(int64_t n) {
        BlockTally t;
        t.offset = scanPos;
        t.got = static_cast<size_t>(n);
        t.text = t.got;
        t.firstLf = t.got;
        t.openAfterLf = true;
        if (!kindKnown) {
            if (dosEnd < 0) ApplyDos(t);
            lfOpen = true;
            rawPrevCr = false;
        } else if (Dos()) {
            ApplyDos(t);
        } else {
            tailOpen = true;
        }
        scanPos += n;
        // The data behind a hole may be large enough for worker threads again.
        parallelTried = false;
    }

    int Read(int64_t off, char* into, size_t want, size_t& got) {
        const int err = ReadFileAt(fd, off, into, want, got);
        if (gBlockReadHook) gBlockReadHook();
        return err;
    }

    // The bytes of [from, end), fewer where the file ends sooner, none after a failed read. The
    // page cache still holds them from the count.
    std::string ReadSpan(int64_t from, int64_t end) const {
        std::string w(static_cast<size_t>(end - from), '\0');
        size_t got = 0;
        if (ReadFileAt(fd, from, w.data(), w.size(), got) != kOk) got = 0;
        w.resize(got);
        return w;
    }

    // Judges the file from its first bytes and from the end of its text, and keeps the bytes just
    // before the counted end, so that a file cut short and grown again since is told from one that
    // only grew (a failed read leaves the size alone to tell).
    void JudgeAndTakeWitness() {
        const int64_t window = static_cast<int64_t>(kWindow);
        // A magic number is looked for in the file's first bytes; of a DOS text, the bytes behind
        // its 26 are not judged otherwise.
        const std::string head = ReadSpan(0, window);
        const std::string_view headText = std::string_view(head).substr(
            0, static_cast<size_t>(std::min<int64_t>(textEnd, static_cast<int64_t>(head.size()))));
        const int64_t tailFrom = std::max<int64_t>(0, textEnd - window);
        const std::string tail =
            tailFrom == 0 ? std::string(headText) : ReadSpan(tailFrom, textEnd);
        verdict = JudgeStart(head);
        if (verdict == TextVerdict::Text) verdict = JudgeWindow(headText, 0);
        if (verdict == TextVerdict::Text && tailFrom > 0) verdict = JudgeWindow(tail, tailFrom);
        if (verdict == TextVerdict::Text && AllNul(headText) && AllNul(tail))
            verdict = TextVerdict::Binary;

        const size_t keep = std::min(tail.size(), kWitnessBytes);
        witness.assign(tail, tail.size() - keep, keep);
        witnessEnd = tailFrom + static_cast<int64_t>(tail.size());
    }

    void Finish(int64_t end, bool atCtrlZ) {
        countDone = true;
        endedAtCtrlZ = atCtrlZ;
        textEnd = end;
        JudgeAndTakeWitness();
    }

    // The file ended before its kind was known: with a CR it is a DOS text file, else (no line
    // end at all) a Unix one.
    void FinishUndecided() {
        Decide(sawCr ? TextKind::Dos : TextKind::Unix);
        if (Dos() && dosEnd >= 0)
            Finish(dosEnd, true);
        else
            Finish(scanPos, false);
    }

    // Keeps the count of the kind's rules. Before the first LF the Unix count has no line end, so
    // no checkpoint has one before it either.
    void Decide(TextKind k) {
        kindKnown = true;
        kind = k;
        if (k == TextKind::Dos) return;
        ends = lfEnds;
        tailOpen = lfOpen;
        for (Checkpoint& cp : checkpoints)
            cp.endsBefore = 0;
    }

    TallyRules Rules() const {
        if (!kindKnown) return TallyRules::Both;
        return Dos() ? TallyRules::Dos : TallyRules::Unix;
    }

    void AddCheckpoint() {
        if (blockIndex % stride == 0) {
            if (checkpoints.size() >= maxCheckpoints) {
                size_t kept = 0;
                for (size_t i = 0; i < checkpoints.size(); i += 2)
                    checkpoints[kept++] = checkpoints[i];
                checkpoints.resize(kept);
                stride *= 2;
            }
            if (blockIndex % stride == 0) checkpoints.push_back({scanPos, ends});
        }
        ++blockIndex;
    }

    // The DOS count over the block tallied in t. Returns false when a character 26 in it ends the
    // text.
    bool ApplyDos(const BlockTally& t) {
        if (t.text > 0) {
            if (t.crs > 0) {
                tailOpen = t.openAfterCr;
            } else {
                // The LF of a CR that closed the block before opens no line.
                size_t skip = prevCr && t.firstIsLf ? 1 : 0;
                if (t.text > skip) tailOpen = true;
            }
            prevCr = t.lastIsCr;
            ends += static_cast<int64_t>(t.crs);
        }
        return t.text == t.got;
    }

    // Carries the count over the block tallied in t, which starts at scanPos. Returns false once
    // the text has ended in it (at a DOS character 26, or the end of the file).
    bool Apply(const BlockTally& t) {
        if (!kindKnown) return ApplyUndecided(t);
        if (Dos()) {
            const bool goesOn = ApplyDos(t);
            scanPos += static_cast<int64_t>(t.text);
            if (!goesOn) {
                Finish(scanPos, true);
                return false;
            }
        } else {
            ends += static_cast<int64_t>(t.lfs);
            tailOpen = t.openAfterLf;
            scanPos += static_cast<int64_t>(t.got);
        }
        if (t.got < block) {
            Finish(scanPos, false);
            return false;
        }
        return true;
    }

    // Both counts over a block read before the kind was known; its first LF, if it has one, tells
    // the kind: a DOS text file when a CR is right before it.
    bool ApplyUndecided(const BlockTally& t) {
        if (dosEnd < 0 && !ApplyDos(t)) dosEnd = scanPos + static_cast<int64_t>(t.text);
        lfEnds += static_cast<int64_t>(t.lfs);
        if (t.got > 0) lfOpen = t.openAfterLf;
        sawCr = sawCr || t.anyCr;
        const bool lfHere = t.firstLf < t.got;
        const bool crBeforeLf = t.firstLf > 0 ? t.crBeforeFirstLf : rawPrevCr;
        rawPrevCr = t.endsInCr;
        scanPos += static_cast<int64_t>(t.got);
        if (lfHere) {
            Decide(crBeforeLf ? TextKind::Dos : TextKind::Unix);
            if (Dos() && dosEnd >= 0) {
                Finish(dosEnd, true);
                return false;
            }
        }
        if (t.got < block) {
            if (kindKnown)
                Finish(scanPos, false);
            else
                FinishUndecided();
            return false;
        }
        return true;
    }

    // The lines counted so far. Before the kind is known, the smaller of the two kinds' counts,
    // so that the counter shown never goes back, whichever kind the file turns out to be.
    int64_t Counted() const {
        const int64_t dos = ends + (tailOpen ? 1 : 0);
        if (kindKnown) return dos;
        return std::min(dos, lfEnds + (lfOpen ? 1 : 0));
    }

    // The newest whole lines whose bytes, line ends as they stand in the file, come to at most
    // bytes: the kept part starts at the first line start at or after textEnd - bytes. The
    // checkpoints give the line ends before the block where that offset lies; that block is read
    // from the nearest one on (further only while a line longer than a block runs on), the same
    // bytes a seek to the first kept line reads, so that the cut costs no pass of its own.
    int LinesWithin(int64_t bytes, int64_t& lines) {
        const int64_t total = Counted();
        lines = total;
        if (bytes >= textEnd) return kOk;
        const int64_t from = textEnd - std::max<int64_t>(bytes, 0);
        // A line end before probe starts its line before from (a DOS CR LF ends two bytes on);
        // the ends from probe on are looked at one by one.
        const int64_t probe = std::max<int64_t>(from - 2, 0);
        auto after =
            std::upper_bound(checkpoints.begin(), checkpoints.end(), probe,
                             [](int64_t off, const Checkpoint& cp) { return off < cp.offset; });
        const Checkpoint cp = after == checkpoints.begin() ? Checkpoint{0, 0} : *std::prev(after);
        const char end = EndByte();
        int64_t endsSoFar = cp.endsBefore;
        char* r = buf.get();
        for (int64_t off = cp.offset; off < textEnd;) {
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), textEnd - off));
            size_t got = 0;
            if (int err = Read(off, r, want, got)) return err;
            if (got == 0) break;
            size_t i = 0;
            if (off < probe) {
                i = static_cast<size_t>(std::min<int64_t>(probe - off, static_cast<int64_t>(got)));
                endsSoFar += static_cast<int64_t>(CountByte(r, i, end));
            }
            while (i < got) {
                const void* hit = std::memchr(r + i, end, got - i);
                if (!hit) break;
                const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - r);
                int64_t start = off + static_cast<int64_t>(at) + 1;
                if (Dos() && start < textEnd) {
                    char next = 0;
                    size_t one = 1;
                    if (at + 1 < got)
                        next = r[at + 1];
                    else if (int err = ReadFileAt(fd, start, &next, 1, one))
                        return err;
                    if (one == 1 && next == kLf) ++start;
                }
                ++endsSoFar;
                if (start >= from) {
                    lines = total - endsSoFar;
                    return kOk;
                }
                i = at + 1;
            }
            off += static_cast<int64_t>(got);
            if (got < want) break;
        }
        // No line starts at or after from: the last line alone is longer than bytes.
        lines = 0;
        return kOk;
    }

    // Hands the whole blocks the file holds now behind scanPos to worker threads, when it is large
    // enough and there are CPUs for them. Each tallies its blocks under the rules of the kind, or
    // under both while the kind is not known yet; what lies behind the last whole block (and
    // whatever is appended meanwhile) is read here afterwards, exactly as a count on one thread
    // ends.
    void StartParallel() {
        parallelTried = true;
        int64_t size = 0;
        if (FileSizeOf(fd, size) != kOk) return; // the reads that follow meet the failure
        // Only the data up to the next hole: the workers read every byte they are given.
        int64_t from = scanPos;
        if (ToData(from, size) != kOk || from != scanPos) return;
        size = dataTo;
        const int threads = CountThreadsFor(dataTo - dataFrom, forcedThreads);
        const int64_t blocks = (size - scanPos) / static_cast<int64_t>(block);
        if (threads == 0 || blocks < 1) return;
        CountPlan plan;
        plan.fd = fd;
        plan.rules = Rules();
        plan.from = scanPos;
        plan.blocks = blocks;
        plan.block = block;
        plan.rangeBlocks = std::max<size_t>(1, (range + block - 1) / block);
        plan.threads = threads;
        parallel = std::make_unique<ParallelCount>(plan);
        if (parallel->Workers() == 0) parallel.reset();
    }

    // A counting step over the tallies the workers have ready (waiting for the first of them).
    // Returns a DOS error number; more tells whether the count goes on.
    int CountParallel(bool& more) {
        // Enough per step that the caller's redraws between steps cost nothing next to the count.
        constexpr int kTalliesPerStep = 64;
        more = true;
        for (int i = 0; i < kTalliesPerStep; ++i) {
            BlockTally t;
            switch (parallel->Next(t, i == 0)) {
            case ParallelCount::Take::Waiting:
                return kOk;
            case ParallelCount::Take::Done:
                parallel.reset();
                return kOk;
            case ParallelCount::Take::Ready:
                break;
            }
            more = false;
            if (t.err != kOk) {
                // As on one thread: the count stops at the failed block, which a later step would
                // read again.
                parallel.reset();
                return t.err;
            }
            if (t.got == 0) {
                parallel.reset();
                if (kindKnown)
                    Finish(scanPos, false);
                else
                    FinishUndecided();
                return kOk;
            }
            AddCheckpoint();
            if (!Apply(t)) {
                parallel.reset();
                return kOk;
            }
            more = true;
        }
        return kOk;
    }

    // Writes region r[0, n) of the text, which starts at offset at of the file, with the kind's
    // line ends. Every piece goes out with the offset of its first byte in the file (kInserted for
    // a LF the copy adds), so that a sink writing into the file itself knows what it may cover.
    int Emit(ByteSink& out, const char* r, size_t n, int64_t at) {
        const char* const start = r;
        auto from = [&](const char* p) { return at + (p - start); };
        if (skipPartial) {
            const char* end = static_cast<const char*>(std::memchr(r, EndByte(), n));
            if (!end) return kOk;
            size_t skip = static_cast<size_t>(end - r) + 1;
            skipPartial = false;
            dropLf = Dos();
            r += skip;
            n -= skip;
        }
        if (dropLf && n > 0) {
            dropLf = false;
            if (r[0] == kLf) {
                ++r;
                --n;
            }
        }
        if (n == 0) return kOk;
        if (!Dos()) {
            if (int err = out.Carry(r, n, from(r))) return err;
            linesCopied += static_cast<int64_t>(CountByte(r, n, kLf));
            lineOpen = r[n - 1] != kLf;
            return kOk;
        }
        bool crBefore = pendingCr;
        if (pendingCr && r[0] != kLf) {
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
        }
        pendingCr = false;
        size_t i = 0;
        while (i < n) {
            uint64_t crsHere = 0;
            size_t lone = i + FindLoneCr(r + i, n - i, crsHere);
            if (lone >= n) {
                if (int err = out.Carry(r + i, n - i, from(r + i))) return err;
                linesCopied += static_cast<int64_t>(crsHere);
                break;
            }
            if (int err = out.Carry(r + i, lone + 1 - i, from(r + i))) return err;
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
            linesCopied += static_cast<int64_t>(crsHere) + 1;
            i = lone + 1;
        }
        char last = r[n - 1];
        if (last == kCr) {
            pendingCr = true;
            lineOpen = false;
        } else if (last == kLf && (n >= 2 ? r[n - 2] == kCr : crBefore)) {
            lineOpen = false;
        } else {
            lineOpen = true;
        }
        return kOk;
    }

    // A hole of n bytes at offset at of a file that grew: part of a line, as its zeros would be.
    int EmitHole(ByteSink& out, int64_t n, int64_t at) {
        // Still the dropped line without an end: the hole belongs to it.
        if (skipPartial || n <= 0) return kOk;
        dropLf = false;
        if (pendingCr) {
            pendingCr = false;
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
        }
        lineOpen = true;
        return out.CarryHole(n, at);
    }

    // Carries the file from pos up to end: its data block by block, its holes as holes.
    int CarryTo(ByteSink& out, int64_t end) {
        int err = kOk;
        while (pos < end) {
            int64_t data = pos;
            if ((err = NextDataAt(fd, pos, end, data))) return err;
            if (data > pos) {
                if ((err = EmitHole(out, data - pos, pos))) return err;
                pos = data;
                continue;
            }
            size_t want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), end - pos));
            size_t got = 0;
            if ((err = Read(pos, buf.get(), want, got))) return err;
            if (got == 0) break;
            size_t take = got;
            if (Dos()) {
                take = FindCtrlZ(buf.get(), got);
                if (take < got) endedAtCtrlZ = true;
            }
            if ((err = Emit(out, buf.get(), take, pos))) return err;
            pos += static_cast<int64_t>(take);
            if (endedAtCtrlZ || got < want) break;
        }
        return kOk;
    }
};

LineReader::LineReader() : s_(std::make_unique<State>()) {}

LineReader::~LineReader() = default;

void LineReader::Attach(int fd) {
    *s_ = State{};
    s_->fd = fd;
    s_->block = BlockSize();
    s_->forcedThreads = gThreadsForTests;
    s_->range = gRangeForTests ? gRangeForTests : kDefaultRange;
    if (gCheckpointsForTests) s_->maxCheckpoints = gCheckpointsForTests;
    // A little slack behind the block lets the kernels read whole vectors near its end.
    s_->buf = MakeAligned(s_->block + 64);
}

int LineReader::CountStep(bool& more) {
    more = false;
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.countDone) return kOk;
    // The first block is read here; the workers, where there are any, take the rest.
    if (s.blockIndex > 0 && !s.parallelTried) s.StartParallel();
    if (s.parallel) return s.CountParallel(more);

    // A hole is passed over without a read. The file's size bounds the search: a hole at its end
    // leaves nothing to read behind it.
    int64_t size = 0;
    if (!s.InData(s.scanPos)) {
        if (int err = FileSizeOf(s.fd, size)) return err;
    }
    if (!s.InData(s.scanPos) && s.scanPos < size) {
        int64_t data = s.scanPos;
        if (int err = s.ToData(data, size)) return err;
        if (data > s.scanPos) {
            s.CountHole(data - s.scanPos);
            more = true;
            return kOk;
        }
    }
    size_t got = 0;
    if (int err = s.Read(s.scanPos, s.buf.get(), s.block, got)) return err;
    if (got == 0) {
        if (s.kindKnown)
            s.Finish(s.scanPos, false);
        else
            s.FinishUndecided();
        return kOk;
    }
    s.AddCheckpoint();
    more = s.Apply(TallyBlock(s.Rules(), s.buf.get(), got));
    return kOk;
}

int64_t LineReader::LinesCounted() const {
    return s_->Counted();
}

TextKind LineReader::Kind() const {
    return s_->kind;
}

TextVerdict LineReader::Verdict() const {
    return s_->verdict;
}

int LineReader::LinesWithin(int64_t bytes, int64_t& lines) {
    State& s = *s_;
    lines = 0;
    if (s.fd < 0 || !s.countDone) return kFileNotOpen;
    return s.LinesWithin(bytes, lines);
}

int LineReader::SeekToLine(int64_t n) {
    if (int err = StartSeek(n)) return err;
    for (bool more = true; more;) {
        if (int err = SeekStep(more)) return err;
    }
    return kOk;
}

int LineReader::StartSeek(int64_t n) {
    State& s = *s_;
    if (s.fd < 0 || !s.countDone) return kFileNotOpen;
    s.copyDone = false;
    s.pendingCr = false;
    s.lineOpen = false;
    s.linesCopied = 0;
    s.skipPartial = false;
    s.dropLf = false;
    s.seeking = false;
    s.passed = 0;
    if (n <= 1) {
        s.pos = 0;
        return kOk;
    }
    const int64_t k = n - 1; // line n starts right after the (n-1)-th line end
    if (k > s.ends) {
        // Past the last line end: the end of the text. A last line without an end that is dropped
        // may still grow through what other programs append.
        s.pos = s.textEnd;
        s.skipPartial = s.tailOpen;
        s.passed = std::min(k, s.ends + (s.tailOpen ? 1 : 0));
        return kOk;
    }
    // The last checkpoint with fewer than k line ends before it: the lines before it are passed
    // over at once.
    auto it =
        std::lower_bound(s.checkpoints.begin(), s.checkpoints.end(), k,
                         [](const Checkpoint& cp, int64_t want) { return cp.endsBefore < want; });
    const Checkpoint from = it == s.checkpoints.begin() ? Checkpoint{0, 0} : *std::prev(it);
    s.seeking = true;
    s.seekEnd = k;
    s.seekOff = from.offset;
    s.seekBefore = from.endsBefore;
    s.passed = from.endsBefore;
    return kOk;
}

int LineReader::SeekStep(bool& more) {
    more = false;
    State& s = *s_;
    if (!s.seeking) return kOk;
    // A hole holds no line end: the seek goes on behind it.
    if (s.seekOff < s.textEnd) {
        if (int err = s.ToData(s.seekOff, s.textEnd)) return err;
    }
    if (s.seekOff < s.textEnd) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(s.block), s.textEnd - s.seekOff));
        size_t got = 0;
        char* buf = s.buf.get();
        if (int err = s.Read(s.seekOff, buf, want, got)) return err;
        uint64_t seen = 0;
        const size_t at =
            FindNth(buf, got, s.EndByte(), static_cast<uint64_t>(s.seekEnd - s.seekBefore), seen);
        if (at < got) {
            int64_t start = s.seekOff + static_cast<int64_t>(at) + 1;
            if (s.Dos()) {
                char next = 0;
                if (at + 1 < got) {
                    next = buf[at + 1];
                } else {
                    // The follower lies in the next block, or was appended since the count:
                    // either way a LF there belongs to this line end.
                    size_t one = 0;
                    if (int err = s.Read(start, &next, 1, one)) return err;
                    if (one == 0) next = 0;
                }
                if (next == kLf) ++start;
            }
            s.pos = start;
            s.passed = s.seekEnd;
            s.seeking = false;
            return kOk;
        }
        s.seekBefore += static_cast<int64_t>(seen);
        s.passed = s.seekBefore;
        s.seekOff += static_cast<int64_t>(got);
        if (got == want && s.seekOff < s.textEnd) {
            more = true;
            return kOk;
        }
    }
    // The file is shorter than it was counted: the copy finds nothing more.
    s.pos = s.seekOff;
    s.seeking = false;
    return kOk;
}

int64_t LineReader::LinesPassed() const {
    return s_->passed;
}

int64_t LineReader::CopyStart() const {
    return s_->pos;
}

int LineReader::GrowthOfCopy(int64_t& extra) {
    State& s = *s_;
    extra = 0;
    if (s.fd < 0 || !s.countDone) return kFileNotOpen;
    // A dropped last line without an end has nothing to copy; anything else ends with its line.
    if (s.pos < s.textEnd && s.tailOpen) extra += s.Dos() ? 2 : 1;
    if (!s.Dos() || s.pos >= s.textEnd) return kOk;
    bool crAtEnd = false; // the block before ended in a CR whose follower is the next block's
    for (int64_t off = s.pos; off < s.textEnd;) {
        // A hole is NUL bytes: a CR right before it is a lone one.
        int64_t data = off;
        if (int err = s.ToData(data, s.textEnd)) return err;
        if (data > off) {
            if (crAtEnd) ++extra;
            crAtEnd = false;
            off = data;
            continue;
        }
        size_t want = static_cast<size_t>(
            std::min({static_cast<int64_t>(s.block), s.textEnd - off, s.dataTo - off}));
        size_t got = 0;
        if (int err = ReadFileAt(s.fd, off, s.buf.get(), want, got)) return err;
        if (got == 0) break;
        const char* r = s.buf.get();
        if (crAtEnd && r[0] != kLf) ++extra;
        for (size_t i = 0; i < got;) {
            uint64_t crs = 0;
            size_t lone = i + FindLoneCr(r + i, got - i, crs);
            if (lone >= got) break;
            ++extra;
            i = lone + 1;
        }
        crAtEnd = r[got - 1] == kCr;
        off += static_cast<int64_t>(got);
    }
    // A CR that ends the counted text gains its LF at the end.
    if (crAtEnd) ++extra;
    return kOk;
}

int LineReader::CopyStep(ByteSink& out, bool& more) {
    more = false;
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.copyDone || s.pos >= s.textEnd) {
        s.copyDone = true;
        return kOk;
    }
    // A hole goes on as a hole (the new file keeps it), and a read stops where one starts.
    int64_t data = s.pos;
    if (int err = s.ToData(data, s.textEnd)) return err;
    if (data > s.pos) {
        if (int err = s.EmitHole(out, data - s.pos, s.pos)) return err;
        s.pos = data;
        if (s.pos >= s.textEnd) {
            s.copyDone = true;
            return kOk;
        }
        more = true;
        return kOk;
    }
    size_t want = static_cast<size_t>(
        std::min({static_cast<int64_t>(s.block), s.textEnd - s.pos, s.dataTo - s.pos}));
    size_t got = 0;
    if (int err = s.Read(s.pos, s.buf.get(), want, got)) return err;
    // The counted part holds no character 26 that ends a DOS text: the count stopped at the first.
    if (int err = s.Emit(out, s.buf.get(), got, s.pos)) return err;
    s.pos += static_cast<int64_t>(got);
    if (got < want || s.pos >= s.textEnd) {
        s.copyDone = true;
        return kOk;
    }
    more = true;
    return kOk;
}

int64_t LineReader::LinesCopied() const {
    return s_->linesCopied;
}

int LineReader::CarryAppended(ByteSink& out) {
    // Up to the size seen now, so that a writer that never stops cannot keep the trim from ending.
    return CarryAppendedUpTo(out, -1);
}

int64_t LineReader::CarriedTo() const {
    return s_->pos;
}

int LineReader::EndLastLine(ByteSink& out) {
    State& s = *s_;
    int foreign = out.ForeignLastByte();
    if (foreign >= 0) {
        // Others wrote behind this reader's last bytes: their last byte tells whether the file now
        // ends a line.
        s.pendingCr = false;
        s.lineOpen = false;
        if (foreign == kLf) return kOk;
        if (s.Dos() && foreign != kCr) return out.Carry("\r\n", 2, ByteSink::kInserted);
        return out.Carry("\n", 1, ByteSink::kInserted);
    }
    if (s.pendingCr) {
        s.pendingCr = false;
        if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
    }
    if (s.lineOpen) {
        s.lineOpen = false;
        ++s.linesCopied;
        return s.Dos() ? out.Carry("\r\n", 2, ByteSink::kInserted)
                       : out.Carry("\n", 1, ByteSink::kInserted);
    }
    return kOk;
}

int LineReader::StillHoldsWhatWasRead(bool& holds) const {
    const State& s = *s_;
    holds = false;
    if (s.fd < 0) return kOk;
    int64_t size = 0;
    if (int err = FileSizeOf(s.fd, size)) return err;
    if (size < s.witnessEnd) return kOk;
    if (s.witness.empty()) {
        holds = true;
        return kOk;
    }
    std::string now(s.witness.size(), '\0');
    size_t got = 0;
    const int64_t from = s.witnessEnd - static_cast<int64_t>(s.witness.size());
    if (int err = ReadFileAt(s.fd, from, now.data(), now.size(), got)) return err;
    holds = got == now.size() && now == s.witness;
    return kOk;
}

int LineReader::CarryAppendedUpTo(ByteSink& out, int64_t end) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    for (bool more = true; more;) {
        if (int err = CopyStep(out, more)) return err;
    }
    if (s.endedAtCtrlZ) return kOk;
    if (end < 0) {
        if (int err = FileSizeOf(s.fd, end)) return err;
    }
    return s.CarryTo(out, end);
}

int64_t LineReader::CountedEnd() const {
    return s_->textEnd;
}

int LineReader::StillHoldsWhatWasReadFrom(int64_t from, bool& holds) const {
    const State& s = *s_;
    holds = false;
    if (s.fd < 0) return kOk;
    int64_t size = 0;
    if (int err = FileSizeOf(s.fd, size)) return err;
    // Shorter than what was counted, or than what has been carried: cut short meanwhile.
    if (size < s.witnessEnd || size < s.pos) return kOk;
    const int64_t witnessFrom = s.witnessEnd - static_cast<int64_t>(s.witness.size());
    const int64_t start = std::max(from, witnessFrom);
    if (start >= s.witnessEnd) {
        holds = true;
        return kOk;
    }
    const size_t skip = static_cast<size_t>(start - witnessFrom);
    std::string now(s.witness.size() - skip, '\0');
    size_t got = 0;
    if (int err = ReadFileAt(s.fd, start, now.data(), now.size(), got)) return err;
    holds = got == now.size() && s.witness.compare(skip, std::string::npos, now) == 0;
    return kOk;
}

LineReader::CopyMark LineReader::MarkCopy() const {
    const State& s = *s_;
    return {s.pos,         s.copyDone,    s.pendingCr, s.lineOpen,
            s.linesCopied, s.skipPartial, s.dropLf,    s.endedAtCtrlZ};
}

void LineReader::ReturnToCopy(const CopyMark& mark) {
    State& s = *s_;
    s.pos = mark.pos;
    s.copyDone = mark.copyDone;
    s.pendingCr = mark.pendingCr;
    s.lineOpen = mark.lineOpen;
    s.linesCopied = mark.linesCopied;
    s.skipPartial = mark.skipPartial;
    s.dropLf = mark.dropLf;
    s.endedAtCtrlZ = mark.endedAtCtrlZ;
}
