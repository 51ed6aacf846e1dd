/*
 * Works out and prints how far a transfer has come, as a percentage rounded down.
 */
#include "commands/Progress.h"

#include <cstdio>

long long write_progress_percent(ULONGLONG written, ULONGLONG total, bool firstLine)
{
    if (total == 0)
        return 100;
    // Below 1024 bytes total / 1024 is 0 and could not divide; 512 of 1000 gives 51.
    if ((firstLine && written <= 1023) || total / 1024 == 0)
        return static_cast<long long>(written * 100 / total);
    return static_cast<long long>((written / 1024) * 100 / (total / 1024));
}

void print_write_progress(ULONGLONG written, ULONGLONG total, bool& firstLine)
{
    std::printf("Write LBA from file (%lld%%)\r\n", write_progress_percent(written, total, firstLine));
    firstLine = false;
}
