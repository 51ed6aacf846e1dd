/*
 * Classifies a word once in read_number; parse_number accepts only its Number result, and
 * number_too_large singles out the words refused for size alone.
 */
#include "common/Number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

enum class Reading { Number, NotNumber, TooLarge };

Reading read_number(const char* text, UINT& value)
{
    // strtoull skips leading blanks itself, so the sign has to be looked for behind them.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    // Tested before the range, so an oversized number with trailing characters counts as
    // NotNumber.
    if (!end || *end != '\0')
        return Reading::NotNumber;
    if (errno == ERANGE)
        return Reading::TooLarge;
    // strtoull gives -N as 2^64 - N: N itself must fit 32 bits, and -N then means 2^32 - N.
    const unsigned long long magnitude = negative ? 0ULL - parsed : parsed;
    if (magnitude > 0xFFFFFFFFULL)
        return Reading::TooLarge;
    // "-1" has magnitude 1 and becomes 0xFFFFFFFF.
    value = negative ? static_cast<UINT>(0U - static_cast<UINT>(magnitude)) : static_cast<UINT>(magnitude);
    return Reading::Number;
}

}  // namespace

bool parse_number(const char* text, UINT& value)
{
    return read_number(text, value) == Reading::Number;
}

bool number_too_large(const char* text)
{
    UINT ignored = 0;
    return read_number(text, ignored) == Reading::TooLarge;
}
