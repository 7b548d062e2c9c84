// The memory budget the picker charges its listing to, and the end of the program when an
// allocation fails.
#pragma once

#include <cstdint>

// Start-up: the whole default budget, and a failed allocation made a runtime error 203.
void StartMemoryBudget();

// The memory budget: MaxAvail reports what remains; Reserve takes from it (runtime error 203 when
// it cannot), Release gives back. Tests lower the budget to reach the out-of-memory paths.
int64_t MaxAvail();
void Reserve(int64_t bytes);
void Release(int64_t bytes);
void SetMemoryBudget(int64_t bytes);
constexpr int64_t kDefaultMemoryBudget = 64LL * 1024 * 1024;
