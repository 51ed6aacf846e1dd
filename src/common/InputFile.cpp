#include "common/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

InputFile::InputFile(const char* path)
{
    if (path == nullptr) {
        m_error = EINVAL;
        return;
    }
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one; the kind check
    // below then refuses it.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        m_error = errno;
        ::close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        m_error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return;
    }
    m_regular = S_ISREG(st.st_mode);
    if (m_regular) {
        m_size = static_cast<long long>(st.st_size);
    } else {
        // A block device reports no size in its status; its length is where its end lies.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            m_error = errno;
            ::close(fd);
            return;
        }
        m_size = static_cast<long long>(end);
    }
    // Reads from here on are ordinary blocking reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        m_error = errno;
        ::close(fd);
        return;
    }
    m_stream = ::fdopen(fd, "rb");
    if (m_stream == nullptr) {
        m_error = errno;
        ::close(fd);
    }
}

InputFile::InputFile(InputFile&& other) noexcept
    : m_stream(std::exchange(other.m_stream, nullptr)),
      m_error(other.m_error),
      m_regular(other.m_regular),
      m_size(other.m_size)
{
}

InputFile& InputFile::operator=(InputFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_stream = std::exchange(other.m_stream, nullptr);
        m_error = other.m_error;
        m_regular = other.m_regular;
        m_size = other.m_size;
    }
    return *this;
}

void InputFile::close()
{
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
}
