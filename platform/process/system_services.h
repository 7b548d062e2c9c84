// The console and system services as one start-up step: the console (platform/console), batch
// reports, program exit and the runtime stop, the DOS error numbers, the clock and the memory
// budget, each in a module of its own.
#pragma once

// Start-up of the services: every module above brought to its starting state, the clock first.
// The signals are caught before, by StartSignals.
void StartSystemServices();
