// The fixed code locations of the trim's runtime stops, one per failing step, so that a "Runtime
// error NNN at SSSS:OOOO." tells which step failed.
#pragma once

#include <cstdint>

#include "platform/files/replacement_file.h"

// Resolving, counting and deciding.
constexpr uint32_t kSiteRoomSize = 0x0001'0124;    // opening the target for reading and writing
constexpr uint32_t kSiteCountRead = 0x0001'0210;   // reading while counting
constexpr uint32_t kSiteSizeLimit = 0x0001'0600;   // finding the newest lines within the size
constexpr uint32_t kSiteRoomBefore = 0x0001'0610;  // the room in place, before the summary
constexpr uint32_t kSiteRoomInPlace = 0x0001'0614; // the room in place, before the rewrite
constexpr uint32_t kSiteKeptStart = 0x0001'0620;  // where the kept part starts, for the room beside
constexpr uint32_t kSiteKeptBlocks = 0x0001'0624; // the blocks the kept part takes
constexpr uint32_t kSiteFileBlocks = 0x0001'0628; // the size and blocks of the whole file
constexpr uint32_t kSiteDryRunSize = 0x0001'0630; // the size a trim would leave (a dry run)
constexpr uint32_t kSitePlanCollapse = 0x0001'0640; // reading the file to plan its collapse
// Both routes.
constexpr uint32_t kSiteHeader = 0x0001'0302; // writing the three header lines
constexpr uint32_t kSiteSkip = 0x0001'0366;   // passing over the lines to drop
constexpr uint32_t kSiteCopy = 0x0001'03D4;   // reading and writing the kept lines
// Through a new file.
constexpr uint32_t kSiteFinish = 0x0001'0412;           // carrying appended lines, ending the last
constexpr uint32_t kSiteCarryFlush = 0x0001'0414;       // writing them out before the exchange
constexpr uint32_t kSiteGrowthRoom = 0x0001'0418;       // the room for what writers appended
constexpr uint32_t kSiteCheck = 0x0001'0480;            // reading the target again before the swap
constexpr uint32_t kSiteCheckAfter = 0x0001'0484;       // reading it again after the exchange
constexpr uint32_t kSiteCommitFlush = 0x0001'04A6;      // flushing the new file
constexpr uint32_t kSiteCommitOwner = 0x0001'04B8;      // giving it the target's owner
constexpr uint32_t kSiteCommitMode = 0x0001'04CA;       // giving it the target's mode
constexpr uint32_t kSiteCommitRename = 0x0001'04DC;     // putting it in the target's place
constexpr uint32_t kSiteCommitDirFlush = 0x0001'04EE;   // flushing the directory
constexpr uint32_t kSiteCommitAttributes = 0x0001'0500; // giving it the target's attributes
// In place.
constexpr uint32_t kSiteInPlaceOpen = 0x0001'0520;   // opening the target for writing in place
constexpr uint32_t kSiteInPlaceMove = 0x0001'0540;   // moving the kept lines, or collapsing
constexpr uint32_t kSiteInPlaceCut = 0x0001'0560;    // cutting it at its new end
constexpr uint32_t kSiteInPlaceFlush = 0x0001'0580;  // flushing it to disk once trimmed
constexpr uint32_t kSiteEarlyFlush = 0x0001'0590;    // flushing it before the collapse
constexpr uint32_t kSiteInPlaceRights = 0x0001'05A0; // dropping the rights a rewrite drops
constexpr uint32_t kSiteCheckInPlace = 0x0001'0650;  // reading the target again before rewriting
constexpr uint32_t kSiteCollapseLook = 0x0001'0654;  // reading it again around the collapse
constexpr uint32_t kSitePutBack = 0x0001'0658;       // putting back what the header went over
constexpr uint32_t kSiteUnderHeader = 0x0001'065C;   // reading what the header goes over
constexpr uint32_t kSiteRefusedSlice = 0x0001'0660;  // its size after a slice the kernel refused
constexpr uint32_t kSiteMoveLook = 0x0001'0670;      // reading it again between the move's writes
constexpr uint32_t kSiteAfterCut = 0x0001'0674;      // reading the move's last bytes after the cut
constexpr uint32_t kSiteSizeBeforeCut = 0x0001'0678; // its size right before the cut

// The code location of the step of the replacement that failed.
inline uint32_t CommitSite(CommitStep step) {
    switch (step) {
    case CommitStep::Flush:
    case CommitStep::Sync:
        return kSiteCommitFlush;
    case CommitStep::Owner:
        return kSiteCommitOwner;
    case CommitStep::Mode:
        return kSiteCommitMode;
    case CommitStep::Attributes:
        return kSiteCommitAttributes;
    case CommitStep::Link:
    case CommitStep::Rename:
        return kSiteCommitRename;
    case CommitStep::DirectoryFlush:
        return kSiteCommitDirFlush;
    case CommitStep::None:
        break;
    }
    return kSiteCommitRename;
}
