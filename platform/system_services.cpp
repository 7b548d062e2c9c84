// The start-up of the console and system services, module by module.

#include "platform/batch_reports.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos_errors.h"
#include "platform/memory_budget.h"
#include "platform/program_exit.h"

void StartSystemServices() {
    StartClock();
    StartConsole();
    StartMemoryBudget();
    // No error pending, no cause noted.
    IoResult();
    ForgetFailureCauses();
    StartProgramExit();
    StartBatchReports();
}
