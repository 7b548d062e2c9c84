// The test seams of the line engine: small blocks, few checkpoints, a look after every block read
// and a count spread over a given number of threads.
#pragma once

#include <cstddef>
#include <functional>

// The read block of readers attached from now on (0 goes back to the default), so that
// small files show what happens at block boundaries.
void SetLineBlockSizeForTests(size_t bytes);
// Readers attached from now on keep at most this many block checkpoints (0 goes back to
// the default), so that a seek on a small file reads several blocks.
void SetCheckpointLimitForTests(size_t checkpoints);
// Called after every block a reader reads on the calling thread (an empty function:
// none).
void SetBlockReadHookForTests(std::function<void()> hook);
// Readers attached from now on count with threads worker threads (1: on the calling
// thread alone; 0 goes back to the choice by file size and CPUs), whatever the file's size, each
// taking rangeBytes at a time (rounded up to whole blocks; 0: the default).
void SetParallelCountForTests(int threads, size_t rangeBytes);
