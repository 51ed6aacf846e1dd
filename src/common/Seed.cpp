/*
 * Mixes clock and process id into 64 bits and seeds rand() with them.
 */
#include "common/Seed.h"

#include <cstdlib>
#include <ctime>

#include <unistd.h>

void seed_rand_from_clock()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned long long mix = static_cast<unsigned long long>(ts.tv_sec) * 1000000007ULL +
                                   static_cast<unsigned long long>(ts.tv_nsec) +
                                   (static_cast<unsigned long long>(getpid()) << 32);
    // Folding brings the process id, added in the upper half, into the seed.
    std::srand(static_cast<unsigned>(mix ^ (mix >> 32)));
}
