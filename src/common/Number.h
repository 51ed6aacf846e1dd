// Numbers on the command line and in recipes: C notation (16, 0x10, 020), 32 bits.
#pragma once

#include "common/Types.h"

// Reads a number in C notation; valid only when the whole word was consumed. A value beyond
// 32 bits keeps its low 32 bits, as the tool has always read it.
bool parse_number(const char* text, UINT& value);
