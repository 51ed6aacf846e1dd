// Process entry and command dispatcher.
#pragma once

#include "common/Types.h"

class CZQScan;

// Start-up, one command, exit status (0 success, 255 failure).
int zq_main(int argc, char** argv);
bool handle_command(int argc, char** argv, CZQScan* pScan);
void usage();
// Reads the words of SAT into the self-test's size in KiB, pass count and speed (defaults filled in);
// prints the matching message and returns false for a bad word or too many words.
bool parse_sat_arguments(int nArgs, char** args, UINT& size, UINT& count, UINT& speed);
