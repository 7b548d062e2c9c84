// Changes that other processes make to a file, in their order against this run's own change of it,
// from the kernel's fanotify queue: a process's changes come in the order it made them, and this
// run's own are told apart from everyone else's. It tells whether a writer wrote to the file in the
// instant between a look at its size and the cut that follows.
#pragma once

class WriteWatch {
public:
    WriteWatch() = default;
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Starts watching the changes of fd's file. False where no watch can be had (a kernel without
    // fanotify, a file system without the file handles it needs, no watch left for this user).
    [[nodiscard]] bool Start(int fd);
    // Forgets every change reported so far: what the watch tells is from now on.
    void Mark();
    enum class Before {
        Nothing, // this run's own change was the first since the mark
        Others,  // another process changed the file between the mark and this run's own change
        Unknown, // no watch, a queue that overflowed, or this run's own change not found
    };
    // Right after this run's own change of the file (a cut).
    Before OthersBeforeOwnChange();

private:
    int fd_ = -1;
};
