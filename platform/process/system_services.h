// The system services as one start-up step: batch reports, program exit and the runtime stop, the
// DOS error numbers, the clock and the memory budget, each in a module of its own. The console
// starts on its own, right after them (StartConsole), since it reads the screen they sit below.
#pragma once

// Start-up of the services: every module above brought to its starting state, the clock first.
// The signals are caught before, by StartSignals.
void StartSystemServices();
