// The memory budget, and a failed allocation as runtime error 203.
#include "platform/process/memory_budget.h"

#include <algorithm>
#include <new>

#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"

namespace {

// Site of the stop when an allocation fails (printed as 0000:0203).
constexpr uint32_t kOutOfMemorySite = 0x00000203;

int64_t gBudget = kDefaultMemoryBudget;
int64_t gAvailable = kDefaultMemoryBudget;

void OnAllocationFailure() {
    RuntimeStop(kOutOfMemory, kOutOfMemorySite);
}

} // namespace

void StartMemoryBudget() {
    std::set_new_handler(OnAllocationFailure);
    gBudget = gAvailable = kDefaultMemoryBudget;
}

int64_t MaxAvail() {
    return gAvailable;
}

void Reserve(int64_t bytes) {
    if (bytes <= 0) return;
    if (bytes > gAvailable) RuntimeStop(kOutOfMemory, kOutOfMemorySite);
    gAvailable -= bytes;
}

void Release(int64_t bytes) {
    if (bytes <= 0) return;
    gAvailable = std::min(gBudget, gAvailable + bytes);
}

void SetMemoryBudget(int64_t bytes) {
    gBudget = gAvailable = bytes < 0 ? 0 : bytes;
}
