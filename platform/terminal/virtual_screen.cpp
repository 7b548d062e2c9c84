/*
 * Owns the single static screen; a reset assigns in place, so references stay valid.
 */
#include "platform/terminal/virtual_screen.h"

int ScreenRows = kMaxScreenRows;

namespace {
VirtualScreen gScreen;
}

VirtualScreen& TheScreen() {
    return gScreen;
}

void ResetVirtualScreen() {
    gScreen = VirtualScreen{};
}
