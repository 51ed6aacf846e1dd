// The tool's diagnostic log: one text file per day in the log directory.
#pragma once

#include <pthread.h>

#include "common/Property.h"
#include "common/Types.h"

class CZQLog {
public:
    property<CZQLog, tstring, 1> LogSavePath;
    property<CZQLog, bool, 3> EnableLog;

    CZQLog(tstring logFilePath, tstring logFileName, bool enable);
    ~CZQLog();
    CZQLog(const CZQLog&) = delete;
    CZQLog& operator=(const CZQLog&) = delete;

    tstring GetLogSavePath();
    bool GetEnableLog();
    void SetEnableLog(bool bEnable);

    // Sends the lines to an open descriptor instead of the day's file (one write per line); -1
    // returns to the file.
    void SetLogDescriptor(int fd);

    // Formats one line (at most 1022 characters) and appends it to the day's file.
    void Record(const tchar* lpFmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes dwSize bytes to fileName, replacing its contents.
    bool SaveBuffer(tstring fileName, PBYTE lpBuffer, DWORD dwSize);
    // Hex dump of a buffer, uiLineCount bytes per line.
    void PrintBuffer(tstring& strOutput, PBYTE lpBuffer, DWORD dwSize, UINT uiLineCount);

private:
    bool Write(tstring text);
    // Appends one whole line to the file, or nothing: see ZQLog.cpp.
    static bool AppendLine(const tstring& fileName, const tstring& line);

    tstring m_path;
    tstring m_name;
    bool m_enable;
    bool m_writeUnicodeHeadDone;
    bool m_bLockInitOk;
    pthread_mutex_t m_csMutexLock;
    int m_fd = -1;  // the descriptor of SetLogDescriptor, or -1
};

// Reads ZQFLASHER_LOG_FD: the descriptor it names when that is a decimal number naming an open
// descriptor, else -1.
int LogDescriptorFromEnvironment();

// The process-wide log; null until start-up creates it.
extern CZQLog* g_pLogObject;

// Records a line through g_pLogObject when it exists.
#define ZQ_LOG(...)                              \
    do {                                         \
        if (g_pLogObject)                        \
            g_pLogObject->Record(__VA_ARGS__);   \
    } while (0)
