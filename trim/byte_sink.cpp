// A hole written as zeros by a sink that cannot keep it.
#include "trim/byte_sink.h"

#include <algorithm>

#include "platform/system/dos_errors.h"

int ByteSink::CarryHole(int64_t n, int64_t from) {
    static const char kZeros[64 * 1024] = {};
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(n, sizeof kZeros));
        if (int err = Carry(kZeros, take, from)) return err;
        n -= static_cast<int64_t>(take);
        if (from != kInserted) from += static_cast<int64_t>(take);
    }
    return kOk;
}
