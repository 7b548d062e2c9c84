// The test seams of the writers' census: the look at the processes given less time, or watched.
#pragma once

#include <functional>

// Looks at the processes from now on end once budgetMs have passed (0: the program's
// own budget) and call perProcess before each process they look at, on whichever thread looks at
// it (an empty function: none).
void SetFullLookForTests(int budgetMs, std::function<void()> perProcess);
// The looks over every process this process has taken so far.
int FullLooksForTests();
