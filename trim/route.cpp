// The route table and its fallback rule: what the run knows in, the route and why out.
#include "trim/route.h"

namespace {

// A trim in place, sent there for why: refused where nothing would move or the line ends do not
// fit, else the collapse or the move once the file is open for writing.
RoutePlan InPlace(const RouteFacts& f, Why why) {
    if (f.inPlace == InPlaceFit::NothingToMove) return {Route::Refused, Why::NothingToMove};
    if (f.inPlace == InPlaceFit::NoRoomForLineEnds) return {Route::Refused, Why::NoRoomForLineEnds};
    switch (f.collapseOpened) {
    case Collapse::NotLooked:
        return {Route::InPlace, why};
    case Collapse::Possible:
        return {Route::Collapse, why};
    case Collapse::Impossible:
        break;
    }
    return {Route::Move, why};
}

} // namespace

RoutePlan PlanRoute(const RouteFacts& f) {
    // Whichever way the file would go, a writer that may not append refuses it.
    switch (f.writers) {
    case Writers::NotLooked:
        return {Route::Undecided, Why::NotLookedYet};
    case Writers::Unknown:
        return {Route::Refused, Why::WritersUnknown};
    case Writers::NotAppending:
        return {Route::Refused, Why::NotAppending};
    case Writers::HeldForGood:
        return InPlace(f, Why::HeldForGood);
    case Writers::Appending:
        break;
    }
    // What a new file would lose sends the trim in place.
    if (!f.directoryWritable) return InPlace(f, Why::DirectoryNotWritable);
    if (!f.newFileCanKeep) return InPlace(f, Why::NewFileCannotKeep);
    switch (f.room) {
    case RoomBeside::NotLooked:
        return {Route::Undecided, Why::NotLookedYet};
    case RoomBeside::WholeFile:
        return {Route::NewFile, Why::RoomForWholeFile};
    case RoomBeside::NotForWholeFile:
        return {Route::Undecided, Why::RoomAfterTheCount};
    case RoomBeside::KeptPart:
        return {Route::NewFile, Why::RoomForKeptPart};
    case RoomBeside::None:
        break;
    }
    // A nearly full disk is when a log most needs trimming: in place where no line a writer
    // appends can be lost, else not at all.
    if (f.collapseCounted == Collapse::Possible) return InPlace(f, Why::FrontCollapses);
    return {Route::Refused, Why::NoRoom};
}

RoutePlan RouteAfter(Route tried, RouteStop stop, const RouteFacts& f) {
    switch (stop) {
    case RouteStop::HolderCame:
        // The new file would leave the holder writing into the old one; in place it writes on.
        if (f.inPlace == InPlaceFit::Fits) return InPlace(f, Why::HolderCame);
        return {tried, Why::HolderCame};
    case RouteStop::CollapseRefused:
        return {Route::Move, Why::CollapseRefused};
    case RouteStop::NoExchange:
        return {Route::Rename, Why::NoExchange};
    }
    return {tried, Why::NotLookedYet};
}
