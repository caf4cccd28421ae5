#pragma once
// Writes the cards of one change set's persons to their temporary files in the folder, in the
// order they come, on a thread of its own: the next persons' cards are made meanwhile. The
// thread takes the cards in bunches (waking it costs more than writing a card); at most a few
// hundred wait. Once a write fails, no card after it is written, until Settle hands them all
// back. The digest of each card's bytes is taken as it is written, for the save's journal, and
// put beside its person's entry.
#include "platform/addressbook/PendingList.h"
#include "platform/addressbook/Record.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ab {

class CardWriter
{
public:
    struct Job
    {
        std::string uid;
        std::string temp; // the temporary file
        std::string text; // the card
        std::weak_ptr<Person> person;
        // Where the digest of the bytes written goes, once they are (none: nowhere).
        PendingList::DigestSlot digest = nullptr;
    };

    // Writes into the open folder `dirfd`, which must stay open while the writer lives.
    explicit CardWriter(int dirfd);
    // Finishes the card in hand, gives up those waiting, and ends the thread: once it
    // returns, no file is written any more.
    ~CardWriter();
    CardWriter(const CardWriter&) = delete;
    CardWriter& operator=(const CardWriter&) = delete;

    // True when a card could not be written and Settle has not been called since.
    bool Failed();
    // Queues a card, after waiting for room. False, with the job kept among those not
    // written, when an earlier card could not be written.
    bool Push(Job job);
    // Waits until every queued card is written or given up; the jobs not written (the one
    // whose write failed and all after it), after which writing goes on as before. `error`, when
    // given, tells why that write failed (cleared when none did).
    std::vector<Job> Settle(std::error_code* error = nullptr);

private:
    static constexpr std::size_t kBunch = 32;
    static constexpr std::size_t kQueued = 512;

    void Run();

    const int m_dirfd;
    std::mutex m_mutex;
    std::condition_variable m_work; // cards, a flush or the end wait for the thread
    std::condition_variable m_done; // room in the queue, or everything done
    std::deque<Job> m_queue;
    std::vector<Job> m_lost;
    std::error_code m_error; // of the write that failed
    bool m_idle = true;      // the thread waits for work
    bool m_waiting = false;  // Push or Settle waits for the thread
    bool m_flush = false;    // Settle wants every card written now
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is ready
};

} // namespace ab
