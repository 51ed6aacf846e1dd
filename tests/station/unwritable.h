// A folder made unwritable for a test, with what it holds: as root (whom mode bits do not stop)
// by the immutable attribute, as anyone else by mode. Undone when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

class Unwritable {
public:
    explicit Unwritable(std::string dir) : m_dir(std::move(dir))
    {
        if (geteuid() == 0) {
            m_immutable = std::system(("chattr -R +i '" + m_dir + "' 2>/dev/null").c_str()) == 0;
            if (!m_immutable)
                m_reason = "the immutable attribute is refused here";
        } else if (std::system(("chmod -R a-w '" + m_dir + "'").c_str()) != 0) {
            m_reason = "chmod failed";
        }
    }
    ~Unwritable()
    {
        const std::string undo = m_immutable ? "chattr -R -i '" + m_dir + "'" : "chmod -R u+w '" + m_dir + "'";
        if (std::system(undo.c_str()) != 0)
            ADD_FAILURE() << undo << " failed";
    }
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;

    // Empty when the folder is unwritable; else why not (the test is then skipped).
    const std::string& reason() const { return m_reason; }

private:
    std::string m_dir;
    bool m_immutable = false;
    std::string m_reason;
};
