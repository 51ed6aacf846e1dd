#include "common/ZQLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>

CZQLog* g_pLogObject = nullptr;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Holds the mutex for a scope when it was initialised.
class OptionalLock {
public:
    OptionalLock(pthread_mutex_t& m, bool enabled) : m_mutex(m), m_enabled(enabled)
    {
        if (m_enabled)
            pthread_mutex_lock(&m_mutex);
    }
    ~OptionalLock()
    {
        if (m_enabled)
            pthread_mutex_unlock(&m_mutex);
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    pthread_mutex_t& m_mutex;
    bool m_enabled;
};

bool directory_opens(const tstring& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

}  // namespace

CZQLog::CZQLog(tstring logFilePath, tstring logFileName, bool enable)
{
    LogSavePath.setContainer(this);
    LogSavePath.getter(&CZQLog::GetLogSavePath);
    EnableLog.setContainer(this);
    EnableLog.getter(&CZQLog::GetEnableLog);
    EnableLog.setter(&CZQLog::SetEnableLog);

    if (!logFilePath.empty() && directory_opens(logFilePath)) {
        if (logFilePath.back() != '/')
            logFilePath += '/';
        m_path = logFilePath;
    }
    m_name = logFileName.empty() ? tstring("Log") : logFileName;
    m_enable = enable;
    m_writeUnicodeHeadDone = true;
    m_bLockInitOk = pthread_mutex_init(&m_csMutexLock, nullptr) == 0;
}

CZQLog::~CZQLog()
{
    if (m_bLockInitOk)
        pthread_mutex_destroy(&m_csMutexLock);
}

tstring CZQLog::GetLogSavePath() { return m_path; }
bool CZQLog::GetEnableLog() { return m_enable; }
void CZQLog::SetEnableLog(bool bEnable) { m_enable = bEnable; }

void CZQLog::SetLogDescriptor(int fd) { m_fd = fd; }

int LogDescriptorFromEnvironment()
{
    const char* text = std::getenv("ZQFLASHER_LOG_FD");
    if (!text || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || fd > INT_MAX)
        return -1;
    return fcntl(static_cast<int>(fd), F_GETFD) == -1 ? -1 : static_cast<int>(fd);
}

void CZQLog::Record(const tchar* lpFmt, ...)
{
    char buffer[1024] = {};
    va_list args;
    va_start(args, lpFmt);
    // 1023 bytes including the terminator: at most 1022 characters are kept.
    std::vsnprintf(buffer, sizeof(buffer) - 1, lpFmt, args);
    va_end(args);
    if (m_enable && (m_fd >= 0 || !m_path.empty()))
        Write(buffer);
}

bool CZQLog::Write(tstring text)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return false;

    char date[32];
    std::snprintf(date, sizeof(date), "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    const tstring fileName = m_path + m_name + date;

    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d \t", local.tm_hour, local.tm_min, local.tm_sec);
    const tstring line = stamp + text + "\r\n";

    OptionalLock lock(m_csMutexLock, m_bLockInitOk);
    if (m_fd >= 0) {
        // One write per line: lines of processes that share the descriptor stay whole.
        ssize_t n;
        do
            n = ::write(m_fd, line.data(), line.size());
        while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(line.size());
    }
    return AppendLine(fileName, line);
}

// Runs started together append to the same day's file. Each line goes out in one write on an
// O_APPEND descriptor while the run holds an exclusive flock on the file, which every run takes;
// a write that stops short (a full disk, a file size limit) is cut back to where the line began,
// still under the lock, so no partial line is left for the next one to be glued to.
bool CZQLog::AppendLine(const tstring& fileName, const tstring& line)
{
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    int locked;
    do
        locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    // Where the line begins, read under the lock. A file system without flock still gets the
    // line, but nothing is cut back there: another run's line may have followed.
    struct stat st {};
    const bool canCut = locked == 0 && fstat(fd, &st) == 0;
    ssize_t n;
    do
        n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    const bool ok = n == static_cast<ssize_t>(line.size());
    if (!ok && n > 0 && canCut)
        (void)!ftruncate(fd, st.st_size);
    ::close(fd);  // releases the lock
    return ok;
}

bool CZQLog::SaveBuffer(tstring fileName, PBYTE lpBuffer, DWORD dwSize)
{
    OptionalLock lock(m_csMutexLock, m_bLockInitOk);
    FilePtr file(std::fopen(fileName.c_str(), "wb+"));
    if (!file)
        return false;
    if (dwSize == 0)
        return true;
    return std::fwrite(lpBuffer, 1, dwSize, file.get()) == dwSize;
}

void CZQLog::PrintBuffer(tstring& strOutput, PBYTE lpBuffer, DWORD dwSize, UINT uiLineCount)
{
    strOutput.clear();
    if (!lpBuffer)
        return;
    char hex[4];
    for (DWORD i = 0; i < dwSize; ++i) {
        std::snprintf(hex, sizeof(hex), "%02X ", lpBuffer[i]);
        strOutput += hex;
        if (uiLineCount != 0 && (i + 1) % uiLineCount == 0)
            strOutput += "\r\n";
    }
}
