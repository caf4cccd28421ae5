/*
 * Runs one writer thread that empties a queue filled by Push. The thread sleeps until 32 cards
 * wait or Settle asks for a flush, swaps the queue into a local bunch, and writes it outside the
 * lock. m_work wakes the thread, while m_done wakes Push when there is room and Settle when the
 * writer is done. After a failed write, the rest of the bunch and any later pushes go to m_lost
 * until Settle returns them.
 */
#include "platform/addressbook/CardWriter.h"

#include "platform/addressbook/TestSeams.h"
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <cerrno>
#include <utility>

namespace ab {

CardWriter::CardWriter(int dirfd) : m_dirfd(dirfd), m_thread([this] { Run(); }) {}

CardWriter::~CardWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    // Run checks m_stop between cards, so join returns once the card in hand is written; the
    // remaining cards are dropped, not moved to m_lost.
    Pause(PausePoint::WriterStops);
    m_thread.join();
}

bool CardWriter::Failed()
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool CardWriter::Push(Job job)
{
    std::unique_lock lock(m_mutex);
    if (m_queue.size() >= kQueued && !m_failed) {
        m_waiting = true;
        m_done.wait(lock, [&] { return m_queue.size() < kQueued || m_failed; });
        m_waiting = false;
    }
    if (m_failed) {
        m_lost.push_back(std::move(job));
        return false;
    }
    m_queue.push_back(std::move(job));
    // Only the push that brings the queue to exactly 32 wakes an idle thread, since Run's wait
    // needs 32 unless a flush was asked.
    const bool wake = m_idle && m_queue.size() == kBunch;
    lock.unlock();
    if (wake)
        m_work.notify_one();
    return true;
}

std::vector<CardWriter::Job> CardWriter::Settle(std::error_code* error)
{
    std::unique_lock lock(m_mutex);
    m_flush = true;
    m_work.notify_one();
    m_waiting = true;
    // m_flush lets Run take a bunch smaller than 32.
    m_done.wait(lock, [&] { return m_queue.empty() && m_idle; });
    m_waiting = false;
    m_flush = false;
    m_failed = false;
    if (error)
        *error = m_error;
    m_error.clear();
    return std::exchange(m_lost, {});
}

void CardWriter::Run()
{
    std::deque<Job> bunch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] {
            return m_stop || (!m_queue.empty() && (m_flush || m_queue.size() >= kBunch));
        });
        if (m_stop)
            return;
        if (m_failed) {
            for (Job& job : m_queue)
                m_lost.push_back(std::move(job));
            m_queue.clear();
        }
        bunch.swap(m_queue);
        m_idle = false;
        if (m_waiting)
            m_done.notify_all(); // room again
        lock.unlock();
        std::size_t written = 0;
        bool stopped = false;
        int error = 0;
        while (written < bunch.size()) {
            Job& job = bunch[written];
            Pause(PausePoint::WriterWrites, job.temp);
            if (!sys::WriteNewFile(m_dirfd, job.temp, job.text, 0600)) {
                error = errno;
                break;
            }
            // Read by the book once Settle has seen the bunch done (under the lock).
            if (job.digest)
                PendingList::SetDigest(job.digest, sys::DigestOf(job.text));
            ++written;
            lock.lock();
            stopped = m_stop;
            lock.unlock();
            if (stopped)
                break; // a discard: the rest is not written
        }
        lock.lock();
        m_idle = true;
        // Example: in a bunch of 32, if the 10th write fails, written is 9, so jobs 9 to 31 go to
        // m_lost.
        if (written < bunch.size() && !stopped) {
            m_failed = true;
            m_error = std::error_code(error, std::generic_category());
            for (std::size_t i = written; i < bunch.size(); ++i)
                m_lost.push_back(std::move(bunch[i]));
        }
        bunch.clear();
        if (m_waiting)
            m_done.notify_all();
    }
}

} // namespace ab
