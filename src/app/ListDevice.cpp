/*
 * Turns the scanner's stored results into tab-separated console lines; it starts no search itself,
 * so the caller runs one first.
 */
#include "app/ListDevice.h"

#include <cstdio>

#include "common/Printable.h"
#include "scan/ZQScan.h"

// A serial is one field of the line: its control characters go out as \xHH (printable_text).
void list_device(CZQScan* pScan)
{
    const int count = pScan->DEVICE_COUNTS;
    for (int pos = 0; pos < count; ++pos) {
        STRUCT_ZQDEVICE_DESC dev {};
        // A failed lookup leaves a gap in the numbering: with three devices and position 1
        // failing, DevNo 1 and 3 are printed.
        if (!pScan->GetDevice(dev, pos))
            continue;
        // Kept for any type other than the two tested below.
        const char* mode = "Msc";
        if (dev.emUsbType == ZQUSB_MASKROM)
            mode = "Maskrom";
        else if (dev.emUsbType == ZQUSB_LOADER)
            mode = "Loader";
        if (dev.szSerial[0] != '\0')
            std::printf("DevNo=%d\tVid=0x%x,Pid=0x%x,LocationID=%x\tMode=%s\tSerialNo=%s\r\n", pos + 1, dev.usVid,
                        dev.usPid, dev.uiLocationID, mode, printable_text(dev.szSerial).c_str());
        else
            std::printf("DevNo=%d\tVid=0x%x,Pid=0x%x,LocationID=%x\tMode=%s\r\n", pos + 1, dev.usVid, dev.usPid,
                        dev.uiLocationID, mode);
    }
}
