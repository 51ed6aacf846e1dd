// emulator/spi_board.h
#pragma once
#include <glib.h>
#include <umockdev.h>
#include <functional>
#include <string>
namespace zqemu {
using TranscriptSink = std::function<void(const std::string& jsonObjectLine)>;  // one JSON object, no newline
// Adds one spidev node described by the scenario group and attaches its ioctl handler.
gboolean spi_board_add(UMockdevTestbed* testbed, GKeyFile* scenario, const char* group,
                       TranscriptSink transcript, GError** error);
}
