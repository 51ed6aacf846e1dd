#include "common/Number.h"

#include <cstdlib>

bool parse_number(const char* text, UINT& value)
{
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 0);
    if (!end || *end != '\0')
        return false;
    value = static_cast<UINT>(parsed & 0xFFFFFFFFUL);
    return true;
}
