// Seeding of the C library generator that command tags, SPI magics and self-test data draw from.
#pragma once

// Seeds rand() from the realtime clock with its nanoseconds and the process id, so that two runs,
// even started in the same second, draw different sequences.
void seed_rand_from_clock();
