// The existence test of names and patterns.
#include "trim/file_checks.h"

#include "platform/system_services.h"

namespace {
// Read-only, hidden, system, volume label, directory and archive: every kind of entry.
constexpr uint8_t kEveryAttribute = 63;
} // namespace

void StartFileChecks() {}

bool FileExists(const std::string& name, int* error) {
    SearchRec rec;
    const int rc = FindFirst(name, kEveryAttribute, rec);
    if (error) *error = rc;
    return rc == 0;
}
