// How the result of a trim takes the target's place, chosen in one table from what the run knows
// about the file, and the one rule for what follows when a route's own step finds what stops it.
// Nothing here looks at the file: the stages learn the facts, the table decides.
#pragma once

#include <cstdint>

// What the run knows when it chooses. Each fact is NotLooked until the stage that learns it has
// run; the table decides as soon as the facts it needs are in, and says Undecided before.
enum class Writers : uint8_t {
    NotLooked,
    Unknown,      // the census could not look at every process in time
    NotAppending, // one of them writes without O_APPEND
    HeldForGood,  // all of them append, and some hold the file for good, as a daemon holds its log
    Appending,    // all of them append, and none holds the file for good
};
// The room beside the target for a new file, by the blocks it takes.
enum class RoomBeside : uint8_t {
    NotLooked,
    WholeFile,       // the whole file would fit
    NotForWholeFile, // the whole file would not: the count tells what the kept part takes
    KeptPart,        // the header and the kept part fit
    None,            // not even they fit
};
// Whether the trim fits in place: the dropped part must leave room for the header, and for the
// line ends a DOS text gains.
enum class InPlaceFit : uint8_t {
    NotLooked,
    SomethingToMove,   // the dropped bytes exceed the header's; the line ends not looked at yet
    Fits,              // and the line ends the copy adds fit too
    NothingToMove,     // the dropped bytes do not exceed the header's
    NoRoomForLineEnds, // the line ends the copy adds take more than the dropped part leaves
};
// Whether the kernel can collapse the file's front: a Unix text, a file system and inode that
// collapse, whole blocks in front of the header's room and a dropped last line that ends there.
enum class Collapse : uint8_t { NotLooked, Possible, Impossible };

struct RouteFacts {
    Writers writers = Writers::NotLooked;
    bool directoryWritable = true; // this run may create files in the target's directory
    bool newFileCanKeep = true;    // a new file could keep its owner, group, one name, attributes
    RoomBeside room = RoomBeside::NotLooked;
    InPlaceFit inPlace = InPlaceFit::NotLooked;
    // Looked at twice: once counted, where there is no room beside for the kept part, and once the
    // file is open for writing in place, where it decides between the collapse and the move.
    Collapse collapseCounted = Collapse::NotLooked;
    Collapse collapseOpened = Collapse::NotLooked;
};

enum class Route : uint8_t {
    Undecided, // a fact the choice needs is not looked at yet
    Refused,   // no trim: the why says which box (or, for NothingToMove, a quiet refusal)
    NewFile,   // a new file beside the target, swapped in under its name
    InPlace,   // the target itself, the collapse or the move chosen once it is open for writing
    Collapse,  // in place: the header written over the last dropped bytes, the blocks in front of
               // it collapsed away (no line a writer appends is lost)
    Move,      // in place: the kept lines moved to the start, the file cut at their end
    Rename,    // the new file put under the name by a plain rename, where there is no exchange
};

enum class Why : uint8_t {
    NotLookedYet,
    WritersUnknown,       // refused: a writer might write without O_APPEND
    NotAppending,         // refused: its lines would be lost or leave NUL bytes either way
    HeldForGood,          // in place: the writers would go on writing into the old file
    DirectoryNotWritable, // in place: this run may not create the new file
    NewFileCannotKeep,    // in place: a new file would lose its owner, group, name or attributes
    RoomForWholeFile,     // a new file
    RoomAfterTheCount,    // undecided: the kept part's blocks decide
    RoomForKeptPart,      // a new file: the kept part fits beside the target
    FrontCollapses,       // in place: no room beside, and the front can be collapsed
    NoRoom,               // refused: no room beside, and a move would risk what writers append
    NothingToMove,        // refused quietly: a rewrite in place would drop nothing but the header's
    NoRoomForLineEnds,    // refused: the line ends a DOS text gains do not fit in place
    HolderCame,           // in place: a writer came to hold the file for good before the exchange
    CollapseRefused,      // the move: the kernel refused the collapse at its first slice
    NoExchange,           // a plain rename: the file system has no exchange
};

struct RoutePlan {
    Route route = Route::Undecided;
    Why why = Why::NotLookedYet;
    bool operator==(const RoutePlan&) const = default;
};

// The table, its rows in order:
//   the writers not looked at yet                           Undecided
//   a writer that cannot be looked at in time               Refused       WritersUnknown
//   a writer without O_APPEND                               Refused       NotAppending
//   writers that hold the file for good                     in place      HeldForGood
//   a directory this run may not create files in            in place      DirectoryNotWritable
//   a new file that could not keep what the target has      in place      NewFileCannotKeep
//   room beside for the whole file                          NewFile       RoomForWholeFile
//   not for the whole file, the count not done              Undecided     RoomAfterTheCount
//   room beside for the header and the kept part            NewFile       RoomForKeptPart
//   no room beside, the front collapses (as counted)        in place      FrontCollapses
//   no room beside otherwise                                Refused       NoRoom
// and for a trim in place, whatever sent it there:
//   nothing but the header's bytes to drop                  Refused       NothingToMove
//   no room for the line ends a DOS text gains              Refused       NoRoomForLineEnds
//   the file open for writing not looked at yet             InPlace
//   the collapse planned on the file open for writing       Collapse
//   otherwise (a DOS text, a kernel that will not collapse) Move
RoutePlan PlanRoute(const RouteFacts& facts);

// What a route's own step found that stops it.
enum class RouteStop : uint8_t {
    HolderCame,      // the new file: a writer came to hold the file for good before the exchange
    CollapseRefused, // the collapse: the kernel refused it at its first slice (the file as it was)
    NoExchange,      // the new file: the file system cannot exchange it with the target
};

// The one fallback rule, for a step of route tried that stop ended:
//   a holder came, the trim fits in place (facts.inPlace)   in place      HolderCame
//   a holder came, it does not fit in place                 NewFile: the swap goes on, and the
//                                                           follow tells a writer still in the
//                                                           old file
//   the collapse refused                                    Move          CollapseRefused
//   no exchange                                             Rename        NoExchange
RoutePlan RouteAfter(Route tried, RouteStop stop, const RouteFacts& facts);
