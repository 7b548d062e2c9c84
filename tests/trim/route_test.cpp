// The route table and its fallback rule, row by row: what the run knows, the route and why.
#include "trim/route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins route and reason into one string, so a row passes only when both match, and the comparison
// needs neither an equality operator nor a printer for RoutePlan. A failure shows two enum
// numbers, to be looked up in the declarations.
std::string Text(const RoutePlan& plan) {
    return std::to_string(static_cast<int>(plan.route)) + "/" +
           std::to_string(static_cast<int>(plan.why));
}

// A file whose writers all append, in a directory this run may write, that a new file could keep.
RouteFacts Plain() {
    // Every fact not set here keeps the default of RouteFacts, so a changed default there shifts
    // the starting point of nearly every row below. The room stays at its default, for which the
    // table expects Undecided.
    RouteFacts f;
    f.writers = Writers::Appending;
    return f;
}

} // namespace

TEST(PlanRoute, ChoosesByTheFirstRowThatTheFactsDecide) {
    struct Case {
        // Printed when the row fails; it is what tells the rows apart, as they share one
        // EXPECT_EQ.
        const char* what;
        RouteFacts facts;
        RoutePlan plan;
    };
    // Each call starts from a fresh Plain(), so a row names only the facts that differ and no
    // change leaks into the next row. The parameter is auto because each lambda passed in has its
    // own type.
    auto with = [](auto change) {
        RouteFacts f = Plain();
        change(f);
        return f;
    };
    const Case cases[] = {
        {"nothing looked at", RouteFacts{}, {Route::Undecided, Why::NotLookedYet}},
        {"writers unknown, whatever the room",
         with([](RouteFacts& f) {
             // Two facts that pull apart test the order: WholeFile alone gives NewFile, so the
             // refusal shows that the writers are judged before the room.
             f.writers = Writers::Unknown;
             f.room = RoomBeside::WholeFile;
         }),
         {Route::Refused, Why::WritersUnknown}},
        {"a writer without O_APPEND, even where the directory sends it in place",
         with([](RouteFacts& f) {
             f.writers = Writers::NotAppending;
             f.directoryWritable = false;
         }),
         {Route::Refused, Why::NotAppending}},
        {"held for good, with room beside",
         with([](RouteFacts& f) {
             f.writers = Writers::HeldForGood;
             f.room = RoomBeside::WholeFile;
         }),
         {Route::InPlace, Why::HeldForGood}},
        {"a directory this run may not write",
         with([](RouteFacts& f) { f.directoryWritable = false; }),
         {Route::InPlace, Why::DirectoryNotWritable}},
        {"a new file that could not keep the target",
         with([](RouteFacts& f) { f.newFileCanKeep = false; }),
         {Route::InPlace, Why::NewFileCannotKeep}},
        {"the room not looked at yet", Plain(), {Route::Undecided, Why::NotLookedYet}},
        {"room for the whole file",
         with([](RouteFacts& f) { f.room = RoomBeside::WholeFile; }),
         {Route::NewFile, Why::RoomForWholeFile}},
        {"not for the whole file, before the count",
         with([](RouteFacts& f) { f.room = RoomBeside::NotForWholeFile; }),
         {Route::Undecided, Why::RoomAfterTheCount}},
        {"room for the kept part",
         with([](RouteFacts& f) { f.room = RoomBeside::KeptPart; }),
         {Route::NewFile, Why::RoomForKeptPart}},
        {"no room, a front that collapses",
         with([](RouteFacts& f) {
             // With no room, only a counted collapse of Possible leads in place. Impossible and
             // the untouched default both end in Refused with NoRoom, as the next two rows expect.
             f.room = RoomBeside::None;
             f.collapseCounted = Collapse::Possible;
         }),
         {Route::InPlace, Why::FrontCollapses}},
        {"no room, a front that does not collapse (a DOS text)",
         with([](RouteFacts& f) {
             f.room = RoomBeside::None;
             f.collapseCounted = Collapse::Impossible;
         }),
         {Route::Refused, Why::NoRoom}},
        {"no room, the front not looked at",
         with([](RouteFacts& f) { f.room = RoomBeside::None; }),
         {Route::Refused, Why::NoRoom}},
        // In place, whatever sent it there.
        {"in place, nothing to move",
         with([](RouteFacts& f) {
             // HeldForGood alone gives InPlace; once the look in place finds nothing to move, both
             // the route and the reason change.
             f.writers = Writers::HeldForGood;
             f.inPlace = InPlaceFit::NothingToMove;
         }),
         {Route::Refused, Why::NothingToMove}},
        {"in place, no room for the line ends",
         with([](RouteFacts& f) {
             f.directoryWritable = false;
             f.inPlace = InPlaceFit::NoRoomForLineEnds;
         }),
         {Route::Refused, Why::NoRoomForLineEnds}},
        {"in place, the file open and its front collapses",
         with([](RouteFacts& f) {
             f.newFileCanKeep = false;
             f.inPlace = InPlaceFit::Fits;
             f.collapseOpened = Collapse::Possible;
         }),
         {Route::Collapse, Why::NewFileCannotKeep}},
        {"in place for want of room, the front no longer collapsing once open",
         with([](RouteFacts& f) {
             // The two collapse facts act at different stages. No room with collapseCounted
             // Possible sends the trim in place for FrontCollapses; then Fits with collapseOpened
             // Impossible turns the route into Move. The reason stays FrontCollapses, because it
             // records what led in place, not how the trim is done there.
             f.room = RoomBeside::None;
             f.collapseCounted = Collapse::Possible;
             f.inPlace = InPlaceFit::Fits;
             f.collapseOpened = Collapse::Impossible;
         }),
         {Route::Move, Why::FrontCollapses}},
        {"in place, something to move, the line ends not looked at",
         with([](RouteFacts& f) {
             f.writers = Writers::HeldForGood;
             // SomethingToMove is weaker than Fits: the plan stays at InPlace and does not yet
             // choose between Collapse and Move.
             f.inPlace = InPlaceFit::SomethingToMove;
         }),
         {Route::InPlace, Why::HeldForGood}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(PlanRoute(c.facts)), Text(c.plan)) << c.what;
}

TEST(RouteAfter, FallsBackByWhatStoppedTheRoute) {
    struct Case {
        const char* what;
        Route tried;
        RouteStop stop;
        // Decides the HolderCame rows: Fits switches to InPlace, while NothingToMove and NotLooked
        // keep NewFile.
        InPlaceFit inPlace;
        RoutePlan plan;
    };
    const Case cases[] = {
        {"a holder came, and the trim fits in place",
         Route::NewFile,
         RouteStop::HolderCame,
         InPlaceFit::Fits,
         {Route::InPlace, Why::HolderCame}},
        {"a holder came, and nothing would move in place",
         Route::NewFile,
         RouteStop::HolderCame,
         InPlaceFit::NothingToMove,
         {Route::NewFile, Why::HolderCame}},
        {"a holder came, the file unreadable to tell",
         Route::NewFile,
         RouteStop::HolderCame,
         InPlaceFit::NotLooked,
         {Route::NewFile, Why::HolderCame}},
        {"the kernel refused the collapse",
         Route::Collapse,
         RouteStop::CollapseRefused,
         InPlaceFit::Fits,
         {Route::Move, Why::CollapseRefused}},
        {"no exchange on this file system",
         Route::NewFile,
         RouteStop::NoExchange,
         InPlaceFit::NotLooked,
         {Route::Rename, Why::NoExchange}},
    };
    for (const Case& c : cases) {
        RouteFacts f = Plain();
        // With this room PlanRoute would choose NewFile, so a different answer comes from the stop
        // and the in-place fit rather than from a lack of room.
        f.room = RoomBeside::WholeFile;
        f.inPlace = c.inPlace;
        EXPECT_EQ(Text(RouteAfter(c.tried, c.stop, f)), Text(c.plan)) << c.what;
    }
}
