#pragma once

class CZQScan;

// Prints one line per device kept by the scanner's last search.
void list_device(CZQScan* pScan);
