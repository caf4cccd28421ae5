#include "platform/addressbook/CardLocate.h"

#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/TestSeams.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

namespace ab {

namespace {

// See SetCardSettleTimeForTesting and SetScanRereadWaitForTesting.
std::atomic<std::int64_t> g_settleNanoseconds{2'000'000'000};
std::atomic<std::int64_t> g_rereadNanoseconds{10'000'000};

std::atomic<bool> g_clockSet{false};

std::function<std::int64_t()>& TestClock()
{
    static auto& clock = *new std::function<std::int64_t()>; // never destroyed
    return clock;
}

constexpr int kLooks = 8; // a card found moved this often in a row is given up

std::int64_t ChangeTime(const sys::FileStamp& stamp)
{
    return stamp.changeSeconds * 1'000'000'000 + stamp.changeNanoseconds;
}

// The same version of a file, as far as a look at it tells: any write sets its change time.
bool SameVersionSeen(const sys::FileStamp& a, const sys::FileStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.changeSeconds == b.changeSeconds && a.changeNanoseconds == b.changeNanoseconds;
}

// True when `text` holds whole cards, each with its END line.
bool IsWhole(std::string_view text)
{
    GroupHeadReader reader;
    reader.Feed(text);
    reader.Finish();
    return reader.Complete();
}

CardPlace Failed(CardPlace place, CardPlace::Why why, int error)
{
    place.where = CardPlace::Where::Failed;
    place.why = why;
    place.error = error;
    place.text.clear();
    return place;
}

// The time now as file times count it.
std::int64_t FileTimeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::int64_t CardClockNow()
{
    if (g_clockSet.load(std::memory_order_acquire))
        return TestClock()();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SetCardClockForTesting(std::function<std::int64_t()> now)
{
    g_clockSet.store(false, std::memory_order_release);
    TestClock() = std::move(now);
    g_clockSet.store(static_cast<bool>(TestClock()), std::memory_order_release);
}

std::chrono::nanoseconds SetCardSettleTimeForTesting(std::chrono::nanoseconds settle)
{
    return std::chrono::nanoseconds(
        g_settleNanoseconds.exchange(settle.count(), std::memory_order_relaxed));
}

std::chrono::nanoseconds SetScanRereadWaitForTesting(std::chrono::nanoseconds wait)
{
    return std::chrono::nanoseconds(
        g_rereadNanoseconds.exchange(wait.count(), std::memory_order_relaxed));
}

CardWait ReadWhileWritten(const std::function<CardReading()>& read, const Waiting& waiting,
                          CardReading& last)
{
    const std::int64_t settle = g_settleNanoseconds.load(std::memory_order_relaxed);
    const std::int64_t start = CardClockNow();
    std::optional<sys::FileStamp> seen; // the version read last, and since when it is seen
    std::int64_t seenSince = start;
    for (;;) {
        last = read();
        if (last.got != CardReading::Got::Short)
            return CardWait::Read;
        const std::int64_t now = CardClockNow();
        if (!seen || !SameVersionSeen(*seen, last.stamp)) {
            seen = last.stamp;
            seenSince = now;
        }
        // Still for the settle time: by its change time (a file left so long ago is taken at
        // once), or by what was seen here (a change time ahead of this machine's clock, as
        // another machine may give, never settles by itself).
        if (FileTimeNow() - ChangeTime(last.stamp) >= settle || now - seenSince >= settle)
            return CardWait::Read;
        if (now - start >= settle * kCardWriteLimit)
            return CardWait::Writing;
        if (waiting && waiting())
            return CardWait::Cancelled;
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(g_rereadNanoseconds.load(std::memory_order_relaxed)));
    }
}

CardWait ReadCardAt(int dirfd, const std::string& name, const Waiting& waiting,
                    std::optional<std::string>& text, CardReading& last)
{
    return ReadWhileWritten(
        [&] {
            CardReading reading;
            Pause(PausePoint::GroupCardReads, name);
            text = sys::ReadFileAt(dirfd, name, &reading.stamp);
            if (!text) {
                reading.error = errno;
                return reading;
            }
            reading.got = IsWhole(*text) ? CardReading::Got::Whole : CardReading::Got::Short;
            return reading;
        },
        waiting, last);
}

CardPlace LocateGroupCard(int dirfd, const std::string& uid, const std::string& name,
                          bool knownByFile, const FindCard& find, const Waiting& waiting)
{
    CardPlace place;
    place.name = name;
    for (int look = 0; look < kLooks; ++look) {
        std::optional<std::string> text;
        CardReading last;
        switch (ReadCardAt(dirfd, place.name, waiting, text, last)) {
        case CardWait::Writing:
            return Failed(std::move(place), CardPlace::Why::Writing, EBUSY);
        case CardWait::Cancelled:
            return Failed(std::move(place), CardPlace::Why::Cancelled, ECANCELED);
        case CardWait::Read:
            break;
        }
        bool broken = false;
        int unreadable = 0; // not read under its name (a pipe put there, say): looked for first
        place.nameTaken = false;
        if (text && last.got == CardReading::Got::Whole) {
            const std::vector<std::string_view> none;
            const std::optional<GroupCardMerge> card = GroupCardMerge::Of(*text, none);
            if (card && (card->Head().uid == uid || (knownByFile && card->Head().uid.empty()))) {
                place.where = CardPlace::Where::Here;
                place.text = std::move(*text);
                place.stamp = last.stamp;
                return place;
            }
            place.nameTaken = true;
        } else if (text) {
            broken = true; // left empty or cut short: it may be the card, or it may have moved
        } else if (last.error != ENOENT) {
            unreadable = last.error;
        }
        if (!knownByFile && find) {
            // Not under its name: a sync tool may have renamed it.
            CardSearch found = find(uid, place.name);
            if (found.error != 0) {
                if (!found.unreadable.empty())
                    place.name = std::move(found.unreadable);
                return Failed(std::move(place),
                              found.error == EBUSY       ? CardPlace::Why::Writing
                              : found.error == ECANCELED ? CardPlace::Why::Cancelled
                                                         : CardPlace::Why::Unreadable,
                              found.error);
            }
            if (found.file) {
                place.name = std::move(*found.file);
                continue;
            }
        }
        if (unreadable != 0)
            return Failed(std::move(place), CardPlace::Why::Unreadable, unreadable);
        if (broken)
            return Failed(std::move(place), CardPlace::Why::LeftBroken, 0);
        place.where = CardPlace::Where::Gone;
        return place;
    }
    return Failed(std::move(place), CardPlace::Why::Moving, 0);
}

} // namespace ab
