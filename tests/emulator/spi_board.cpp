// Placeholder until the SPI board model lands: any [spi NAME] group makes zqemu fail with this error.
#include "spi_board.h"

namespace zqemu {

gboolean spi_board_add(UMockdevTestbed*, GKeyFile*, const char*, TranscriptSink, GError** error)
{
    g_set_error_literal(error, g_quark_from_static_string("zqemu-spi"), 1, "SPI boards are not built yet");
    return FALSE;
}

}  // namespace zqemu
