// The fixed code locations of the trim's runtime stops, one per failing step, so that a "Runtime
// error NNN at SSSS:OOOO." tells which step failed.
#pragma once

#include <cstdint>

#include "platform/files/replacement_file.h"

// Fixed code locations of the input/output steps that end the program through RuntimeStop, one per
// failing step, so that a "Runtime error NNN at SSSS:OOOO." tells which step failed.
constexpr uint32_t kSiteRoomSize = 0x0001'0124;       // opening the target for reading and writing
constexpr uint32_t kSiteCountRead = 0x0001'0210;      // reading while counting
constexpr uint32_t kSiteHeader = 0x0001'0302;         // writing the three header lines
constexpr uint32_t kSiteSkip = 0x0001'0366;           // passing over the lines to drop
constexpr uint32_t kSiteCopy = 0x0001'03D4;           // reading and writing the kept lines
constexpr uint32_t kSiteFinish = 0x0001'0412;         // carrying appended lines, ending the last
constexpr uint32_t kSiteCheck = 0x0001'0480;          // reading the target again before the swap
constexpr uint32_t kSiteCommitFlush = 0x0001'04A6;    // flushing the new file
constexpr uint32_t kSiteCommitOwner = 0x0001'04B8;    // giving it the target's owner
constexpr uint32_t kSiteCommitMode = 0x0001'04CA;     // giving it the target's mode
constexpr uint32_t kSiteCommitRename = 0x0001'04DC;   // putting it in the target's place
constexpr uint32_t kSiteCommitDirFlush = 0x0001'04EE; // flushing the directory
constexpr uint32_t kSiteCommitAttributes = 0x0001'0500; // giving it the target's attributes
constexpr uint32_t kSiteInPlaceOpen = 0x0001'0520;      // opening the target for writing in place
constexpr uint32_t kSiteInPlaceMove = 0x0001'0540;      // moving the kept lines toward its start
constexpr uint32_t kSiteInPlaceCut = 0x0001'0560;       // cutting it at its new end
constexpr uint32_t kSiteInPlaceFlush = 0x0001'0580;     // flushing it to disk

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
