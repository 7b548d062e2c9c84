// The start-up of the system services, module by module.
#include "platform/process/system_services.h"

#include "platform/process/batch_reports.h"
#include "platform/process/memory_budget.h"
#include "platform/process/program_exit.h"
#include "platform/system/clock.h"
#include "platform/system/dos_errors.h"

void StartSystemServices() {
    StartClock();
    StartMemoryBudget();
    // No error pending, no cause noted.
    IoResult();
    ForgetFailureCauses();
    StartProgramExit();
    StartBatchReports();
}
