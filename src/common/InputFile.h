// Opens a file the tool reads (config.ini, loaders, containers, images, raw files). Only a regular
// file or a block device is accepted: a FIFO, socket, character device or directory is refused at
// once, without blocking and without reading from it.
#pragma once

#include <cstdio>

class InputFile {
public:
    InputFile() = default;
    // Opens path for reading. On failure the object is empty and error() tells why: the errno of
    // the open, EISDIR for a directory, EINVAL for any other kind that is not read.
    explicit InputFile(const char* path);
    ~InputFile() { close(); }
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    explicit operator bool() const { return m_stream != nullptr; }
    // The open stream (blocking reads, positioned at the start), null when the open failed.
    std::FILE* get() const { return m_stream; }
    int error() const { return m_error; }
    bool isRegular() const { return m_regular; }
    // Length in bytes at open time (regular file or block device); 0 when not open.
    long long size() const { return m_size; }
    void close();

private:
    std::FILE* m_stream = nullptr;
    int m_error = 0;
    bool m_regular = false;
    long long m_size = 0;
};
