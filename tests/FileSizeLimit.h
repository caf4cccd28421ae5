#pragma once
// Lowers the process's file-size limit for the lifetime of the object, so that a write fails
// part-way (with EFBIG rather than a signal); the old limit and signal handling come back when
// it goes.
#include <csignal>
#include <sys/resource.h>

class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
            return;
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = m_saved;
        small.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!m_active)
            std::signal(SIGXFSZ, m_oldHandler);
    }
    ~FileSizeLimit()
    {
        if (m_active) {
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
            std::signal(SIGXFSZ, m_oldHandler);
        }
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool Active() const { return m_active; }

private:
    struct rlimit m_saved
    {
    };
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_active = false;
};
