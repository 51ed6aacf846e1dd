#include "app/ListDevice.h"

#include <cstdio>
#include <string>

#include "scan/ZQScan.h"

namespace {

// A serial as one field of a line: control characters (a tab, CR, LF) would split the line or
// the field, so they are shown as \xHH.
std::string printable_serial(const char* serial)
{
    std::string text;
    for (const char* p = serial; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

}  // namespace

void list_device(CZQScan* pScan)
{
    const int count = pScan->DEVICE_COUNTS;
    for (int pos = 0; pos < count; ++pos) {
        STRUCT_ZQDEVICE_DESC dev {};
        if (!pScan->GetDevice(dev, pos))
            continue;
        const char* mode = "Msc";
        if (dev.emUsbType == ZQUSB_MASKROM)
            mode = "Maskrom";
        else if (dev.emUsbType == ZQUSB_LOADER)
            mode = "Loader";
        if (dev.szSerial[0] != '\0')
            std::printf("DevNo=%d\tVid=0x%x,Pid=0x%x,LocationID=%x\tMode=%s\tSerialNo=%s\r\n", pos + 1, dev.usVid,
                        dev.usPid, dev.uiLocationID, mode, printable_serial(dev.szSerial).c_str());
        else
            std::printf("DevNo=%d\tVid=0x%x,Pid=0x%x,LocationID=%x\tMode=%s\r\n", pos + 1, dev.usVid, dev.usPid,
                        dev.uiLocationID, mode);
    }
}
