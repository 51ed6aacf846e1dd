/*
 * Holds the newest state as a snapshot that is replaced, not edited, so readers can go on using an
 * older one without the lock. The version rises with each replacement, and the records text is
 * merged into every snapshot.
 */
#include "station/page/State.h"

namespace page {

void Board::publish(Snapshot snapshot)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the comparison, so the caller's own value here never counts as a change.
        snapshot.records = m_records;
        if (m_snapshot && *m_snapshot == snapshot)
            return;
        m_snapshot = std::make_shared<const Snapshot>(std::move(snapshot));
        ++m_version;
        // Copied now, called after unlocking: the server's callback takes the mutex that
        // readStream holds while calling current(), so calling it here could deadlock.
        notify = m_onChange;
    }
    if (notify)
        notify();
}

void Board::setRecords(const std::string& text)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_records == text)
            return;
        m_records = text;
        // The first publish will pick the text up.
        if (!m_snapshot)
            return;
        auto copy = std::make_shared<Snapshot>(*m_snapshot);
        copy->records = text;
        m_snapshot = std::move(copy);
        ++m_version;
        notify = m_onChange;
    }
    if (notify)
        notify();
}

void Board::addLog(const std::string& path)
{
    if (path.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A later path with the same file name wins: /b/x.log replaces /a/x.log.
    m_logs[base_name(path)] = path;
}

std::pair<std::shared_ptr<const Snapshot>, std::uint64_t> Board::current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_snapshot, m_version};
}

std::string Board::logPath(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_logs.find(name);
    return it == m_logs.end() ? std::string() : it->second;
}

void Board::onChange(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onChange = std::move(callback);
}

std::string base_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace page
