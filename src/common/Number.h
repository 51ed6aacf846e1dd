// Numbers on the command line and in recipes: C notation (16, 0x10, 020), 32 bits.
#pragma once

#include "common/Types.h"

// Reads a number in C notation; valid only when the whole word was consumed and its value fits
// 32 bits. -N (N up to 0xFFFFFFFF) means 2^32 - N, so "-1" is 0xFFFFFFFF ("left out"). The empty
// word reads as 0.
bool parse_number(const char* text, UINT& value);
// True for a whole number in C notation whose value does not fit 32 bits (refused by parse_number).
bool number_too_large(const char* text);
