#include "platform/addressbook/FolderScan.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/KeyTable.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/SafeFile.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace ab {

namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;

// Mixes the whole 8-byte words of `bytes` into `h`, eight bytes at a time (the scan hashes the
// name of every card of the folder); how many bytes that took.
std::size_t MixWords(std::uint64_t& h, std::string_view bytes)
{
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
    }
    return i;
}

// What the key of a card is made of, from one look at its entry: its name, its file, and the
// size and change time that a new content gives it (a write, also one in place, or a rename
// of another file to the name sets the change time; ext4 gives a freed inode to the next file
// at once, so the file alone does not tell).
constexpr unsigned kKeyFields = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME;

// The key of a card in the scan's memory.
std::uint64_t Key(std::string_view name, const struct statx& info)
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ name.size();
    const std::size_t i = MixWords(h, name);
    std::uint64_t last = 0;
    std::memcpy(&last, name.data() + i, name.size() - i);
    const std::uint64_t words[] = {
        last,
        static_cast<std::uint64_t>(info.stx_ino),
        static_cast<std::uint64_t>(info.stx_size),
        static_cast<std::uint64_t>(info.stx_ctime.tv_sec),
        static_cast<std::uint64_t>(info.stx_ctime.tv_nsec),
    };
    MixWords(h, std::string_view(reinterpret_cast<const char*>(words), sizeof words));
    return h;
}

// What tells an entry of a listing from the others: its name and its file (so that a card put
// under a listed name by a rename is not taken for the one listed before).
std::uint64_t EntryKey(std::string_view name, std::uint64_t inode)
{
    std::uint64_t h = 0x6c62272e07bb0142ULL ^ name.size();
    const std::size_t i = MixWords(h, name);
    std::uint64_t last = 0;
    std::memcpy(&last, name.data() + i, name.size() - i);
    const std::uint64_t words[] = {last, inode};
    MixWords(h, std::string_view(reinterpret_cast<const char*>(words), sizeof words));
    return h;
}

// Changes newer than this are not kept: a write in the same tick of the file system's clock
// as an earlier one gives the same change time, so a card read that soon may change again
// without its key telling. Cards older than that are read once.
std::atomic<std::int64_t> g_settleNanoseconds{2'000'000'000};

// Tests only: the threads a scan looks at cards with, when not 0.
std::atomic<unsigned> g_threads{0};

// The time before which a change counts as settled, on the clock that file times follow.
struct statx_timestamp SettledBefore()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t before = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 +
                                now.tv_nsec - g_settleNanoseconds.load(std::memory_order_relaxed);
    std::int64_t sec = before / 1'000'000'000;
    std::int64_t nsec = before % 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    struct statx_timestamp settled
    {
    };
    settled.tv_sec = sec;
    settled.tv_nsec = static_cast<std::uint32_t>(nsec);
    return settled;
}

bool IsBefore(const struct statx_timestamp& a, const struct statx_timestamp& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The entries of an open folder, one by one, read a piece at a time. With `readAhead`, once a
// folder shows more than one piece, the rest is read on a thread of its own while the caller
// works on the entries already had: on a network or FUSE file system each piece waits on the
// server, and the names of a big folder are many pieces. (A look that statx's each entry as it
// is listed does without: the entries are still in its processor's cache.)
class EntryReader
{
public:
    explicit EntryReader(int dirfd, bool readAhead = false) : m_readAhead(readAhead)
    {
        Pause(PausePoint::ScanLists);
        m_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~EntryReader()
    {
        if (m_ahead.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            m_changed.notify_all();
            m_ahead.join();
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // The next entry; nothing after the last (a listing that fails ends there too).
    const dirent* Next()
    {
        while (m_at >= m_piece.size())
            if (!NextPiece())
                return nullptr;
        const auto* entry = reinterpret_cast<const dirent*>(m_piece.data() + m_at);
        m_at += entry->d_reclen;
        return entry;
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    static constexpr std::size_t kAhead = 4; // pieces read ahead and not taken yet, at most

    // The next piece of the listing into `piece`; false at its end.
    bool Read(std::vector<char>& piece) const
    {
        piece.resize(kPiece);
        for (;;) {
            const ssize_t got = ::getdents64(m_fd, piece.data(), piece.size());
            if (got < 0 && errno == EINTR)
                continue;
            piece.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            return got > 0;
        }
    }

    bool NextPiece()
    {
        m_at = 0;
        if (m_fd < 0 || m_ended) {
            m_piece.clear();
            return false;
        }
        if (!m_ahead.joinable()) {
            if (!Read(m_piece)) {
                m_ended = true;
                return false;
            }
            if (++m_read == 2 && m_readAhead)
                ReadAhead();
            return true;
        }
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_pieces.empty() || m_done; });
        if (m_pieces.empty()) {
            m_ended = true;
            m_piece.clear();
            return false;
        }
        m_piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        lock.unlock();
        m_changed.notify_all();
        return true;
    }

    void ReadAhead()
    {
        try {
            m_ahead = std::thread([this] {
                for (;;) {
                    std::vector<char> piece;
                    const bool got = Read(piece);
                    std::unique_lock lock(m_mutex);
                    if (got)
                        m_pieces.push_back(std::move(piece));
                    else
                        m_done = true;
                    m_changed.notify_all();
                    if (!got)
                        return;
                    m_changed.wait(lock, [&] { return m_stop || m_pieces.size() < kAhead; });
                    if (m_stop)
                        return;
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the rest is read here, piece by piece.
        }
    }

    const bool m_readAhead;
    int m_fd = -1;
    std::vector<char> m_piece; // the piece whose entries are given out
    std::size_t m_at = 0;      // where the next entry of it starts
    unsigned m_read = 0;       // pieces read on this thread
    bool m_ended = false;
    std::thread m_ahead;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_pieces;
    bool m_done = false; // the thread read the last piece
    bool m_stop = false;
};

// The cards are listed on one thread and handed on in runs of consecutive entries, each run
// looked at (and its cards read when they are not known) on one thread, into slots of its own;
// the runs are taken back in the order of the folder's entries. A run is small enough that its
// names stay in the processor's cache from listing to looking, and many runs of a big folder are
// looked at on several threads at once: one thread lists while the others look, so a look at
// every card takes little more wall time than its listing, on a local folder (where a look is a
// short system call) as where looks wait (FUSE, a network folder, a disk not cached).
constexpr std::size_t kRun = 1024;
constexpr unsigned kMaxThreads = 8;
// Runs handed on and not taken back yet, per looking thread, at most: the listing waits (or
// looks at a run itself) beyond that, so a huge folder does not need all its names in memory.
constexpr std::size_t kRunsAhead = 4;
// Cards looked at one after the other before their keys are checked: the table's slots of
// their keys are fetched from memory meanwhile.
constexpr std::size_t kLookAhead = 16;

enum class Seen : unsigned char {
    Unlooked, // listed only
    ToRead,   // looked at, and not known
    Unsure,
    Known,
    NotGroup,
    Group,
    Writing,
    Unreadable
};

struct Batch
{
    std::string names;                                     // the names, each ended by a NUL
    std::vector<std::size_t> at;                           // where each name starts in `names`
    std::vector<std::uint64_t> key;                        // the key of each
    std::vector<unsigned char> keep;                       // whether its key may be kept
    std::vector<Seen> seen;                                // what looking at each told
    std::vector<int> error;                                // why an unreadable one was not read
    std::vector<std::pair<std::size_t, GroupHead>> groups; // by index in the batch

    std::size_t Size() const { return at.size(); }
    const char* Name(std::size_t i) const { return names.data() + at[i]; }
    void Add(std::string_view name)
    {
        at.push_back(names.size());
        names.append(name);
        names.push_back('\0');
        key.push_back(0);
        keep.push_back(0);
        seen.push_back(Seen::Unlooked);
        error.push_back(0);
    }
    void Clear()
    {
        names.clear();
        at.clear();
        key.clear();
        keep.clear();
        seen.clear();
        error.clear();
        groups.clear();
    }
};

// What the threads of a scan share, and do not change.
struct ScanContext
{
    int dirfd = -1;
    const std::vector<std::uint64_t>* notGroups = nullptr; // the table of known keys
    bool notGroupZero = false;
    struct statx_timestamp settledBefore
    {
    };
    // The look's wait for a card being written, called by one thread at a time; once it gave
    // up, no card is waited for any more.
    const Waiting* waiting = nullptr;
    std::mutex* waitingMutex = nullptr;
    std::atomic<bool>* cancelled = nullptr;
};

// Looks at the cards [from, to) of the batch: one look at each entry gives its key (a card
// that cannot be looked at is read, and not kept). Those known to be no group cards are
// Known, the others ToRead.
void LookAtCards(const ScanContext& scan, Batch& batch, std::size_t from, std::size_t to)
{
    const std::vector<std::uint64_t>& table = *scan.notGroups;
    const std::size_t mask = table.empty() ? 0 : table.size() - 1;
    for (std::size_t start = from; start < to; start += kLookAhead) {
        const std::size_t end = std::min(to, start + kLookAhead);
        bool stated[kLookAhead];
        for (std::size_t i = start; i < end; ++i) {
            struct statx info; // filled by the call where it tells
            stated[i - start] =
                ::statx(scan.dirfd, batch.Name(i), AT_STATX_SYNC_AS_STAT, kKeyFields, &info) == 0 &&
                (info.stx_mask & kKeyFields) == kKeyFields;
            if (!stated[i - start])
                continue;
            batch.key[i] = Key(batch.Name(i), info);
            batch.keep[i] = IsBefore(info.stx_ctime, scan.settledBefore) ? 1 : 0;
            if (!table.empty())
                __builtin_prefetch(&table[TableSlot(batch.key[i], mask)]);
        }
        for (std::size_t i = start; i < end; ++i)
            batch.seen[i] = stated[i - start] && TableHas(table, scan.notGroupZero, batch.key[i])
                                ? Seen::Known
                                : Seen::ToRead;
    }
}

// Reads the card `i` of the batch, looked at and not known, adding it to `groups` when it is
// a group card.
void ReadCard(const ScanContext& scan, Batch& batch, std::size_t i,
              std::vector<std::pair<std::size_t, GroupHead>>& groups)
{
    // Empty or cut short, and changed just now: another program may be writing it (many
    // empty a card and write it again in place), and what it is shows after a short wait.
    std::optional<GroupHead> head;
    CardReading last;
    int reads = 0;
    const CardWait wait = ReadWhileWritten(
        [&] {
            if (++reads > 1)
                batch.keep[i] = 0; // its key was taken before the write
            CardReading reading;
            head = ReadGroupHeadAt(scan.dirfd, batch.Name(i), &reading);
            return reading;
        },
        [&scan] {
            if (scan.cancelled->load())
                return true;
            std::lock_guard lock(*scan.waitingMutex);
            if (*scan.waiting && (*scan.waiting)())
                scan.cancelled->store(true);
            return scan.cancelled->load();
        },
        last);
    if (head) {
        batch.seen[i] = Seen::Group;
        groups.emplace_back(i, std::move(*head));
    } else if (wait != CardWait::Read) {
        batch.seen[i] = Seen::Writing; // still being written, or given up
    } else if (last.got == CardReading::Got::Whole) {
        batch.seen[i] = Seen::NotGroup;
    } else if (last.got == CardReading::Got::Failed && last.error != ENOENT &&
               last.error != EINVAL) {
        batch.seen[i] = Seen::Unreadable;
        batch.error[i] = last.error;
    } else {
        batch.seen[i] = Seen::Unsure; // gone meanwhile, no file, or left empty or cut short
    }
}

// Looks at every card of the run, and reads those that are not known.
void WorkOn(const ScanContext& scan, Batch& run)
{
    LookAtCards(scan, run, 0, run.Size());
    for (std::size_t i = 0; i < run.Size(); ++i)
        if (run.seen[i] == Seen::ToRead)
            ReadCard(scan, run, i, run.groups);
}

// The threads that look at the runs a scan lists, started one by one as runs wait for them (a
// folder of one run starts none), and each joined before the scan returns, also when it
// failed. The listing thread takes the runs back in the order they were handed on, and looks
// at a run itself where no thread could be started or while it would otherwise wait.
class Lookers
{
public:
    // With one thread, the listing thread looks at every run itself.
    Lookers(const ScanContext& scan, unsigned threads)
        : m_scan(scan), m_most(threads > 1 ? threads : 0)
    {
    }
    ~Lookers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_handed.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    Lookers(const Lookers&) = delete;
    Lookers& operator=(const Lookers&) = delete;

    // Whether more runs wait to be taken back than the listing may run ahead by.
    bool Full() const { return m_runs.size() > kRunsAhead * m_most; }

    void Hand(std::unique_ptr<Batch> run)
    {
        bool idle = false;
        {
            std::lock_guard lock(m_mutex);
            m_runs.push_back(Slot{std::move(run)});
            idle = m_idle > 0;
        }
        if (idle || m_threads.size() >= m_most || !StartThread())
            m_handed.notify_one();
    }

    // The oldest run handed on, once it was looked at; nothing when none is left. With `wait`,
    // it looks at a run not started yet itself, or waits, until the oldest is done; without,
    // nothing while it is not done. The first failure of any run is thrown here, and no run is
    // started after it.
    std::unique_ptr<Batch> Take(bool wait)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_error)
                std::rethrow_exception(m_error); // the other runs are not waited for
            if (m_runs.empty())
                return nullptr;
            if (m_runs.front().done)
                break;
            if (!wait)
                return nullptr;
            if (m_started < m_runs.size()) {
                Slot& slot = m_runs[m_started++];
                lock.unlock();
                Run(m_scan, slot);
                lock.lock();
                continue;
            }
            m_finished.wait(lock, [&] { return m_runs.front().done || m_error; });
        }
        std::unique_ptr<Batch> run = std::move(m_runs.front().run);
        m_runs.pop_front();
        --m_started;
        return run;
    }

private:
    struct Slot
    {
        std::unique_ptr<Batch> run;
        bool done = false;
    };

    // Looks at the run of `slot`, taken from the queue; marks it done.
    void Run(const ScanContext& scan, Slot& slot)
    {
        std::exception_ptr error;
        try {
            WorkOn(scan, *slot.run);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            slot.done = true;
            if (error && !m_error)
                m_error = error; // no more runs are started
        }
        m_finished.notify_all();
    }

    bool StartThread()
    {
        try {
            m_threads.emplace_back([this] {
                // The folder opened anew for the thread: a look through a descriptor that the
                // process's threads share counts it in and out each time, and that count's
                // cache line would go from processor to processor.
                ScanContext scan = m_scan;
                scan.dirfd = ::openat(m_scan.dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct Closer
                {
                    int fd;
                    ~Closer()
                    {
                        if (fd >= 0)
                            ::close(fd);
                    }
                } closer{scan.dirfd};
                if (scan.dirfd < 0)
                    scan.dirfd = m_scan.dirfd;
                std::unique_lock lock(m_mutex);
                for (;;) {
                    ++m_idle;
                    m_handed.wait(lock,
                                  [&] { return m_stop || m_error || m_started < m_runs.size(); });
                    --m_idle;
                    if (m_stop || m_error)
                        return;
                    Slot& slot = m_runs[m_started++];
                    lock.unlock();
                    Run(scan, slot);
                    lock.lock();
                }
            });
            return true;
        } catch (const std::system_error&) {
            m_most = static_cast<unsigned>(m_threads.size()); // the listing thread looks instead
            return false;
        }
    }

    const ScanContext& m_scan;
    unsigned m_most; // threads to start at most
    std::vector<std::thread> m_threads;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_handed, m_finished;
    // The runs handed on and not taken back, in the folder's order; the first `m_started` of
    // them are being looked at or done. (A deque keeps the slots where they are while others
    // come and go.)
    std::deque<Slot> m_runs;
    std::size_t m_started = 0;
    unsigned m_idle = 0; // threads waiting for a run
    bool m_stop = false;
    std::exception_ptr m_error; // the first failure of a run
};

// The kept file: a tag naming its layout (a new layout or a new Key() needs a new tag), the
// version of the card reader that told the cards apart, the folder, the table as it is in
// memory, and a check word over all of it; every number is a 64-bit word in this machine's
// byte order.
constexpr std::string_view kKeptTag = "ZuboScn2";
constexpr std::uint64_t kMaxKeptSlots = std::uint64_t{1} << 28;

void AppendWord(std::string& out, std::uint64_t word)
{
    out.append(reinterpret_cast<const char*>(&word), sizeof word);
}

std::uint64_t CheckWord(std::string_view bytes)
{
    std::uint64_t h = 0x84222325cbf29ce4ULL;
    MixWords(h, bytes);
    return h;
}

// Reads the words of a kept file in order; false once one is missing.
class WordReader
{
public:
    explicit WordReader(std::string_view bytes) : m_bytes(bytes) {}
    bool Next(std::uint64_t& word)
    {
        if (m_bytes.size() - m_at < 8)
            return false;
        std::memcpy(&word, m_bytes.data() + m_at, 8);
        m_at += 8;
        return true;
    }
    bool Text(std::size_t size, std::string& text)
    {
        const std::size_t padded = (size + 7) / 8 * 8;
        if (size > m_bytes.size() - m_at || padded > m_bytes.size() - m_at)
            return false;
        text.assign(m_bytes.data() + m_at, size);
        m_at += padded;
        return true;
    }
    std::size_t At() const { return m_at; }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

unsigned ScanThreads()
{
    if (const unsigned threads = g_threads.load(std::memory_order_relaxed))
        return threads;
    return std::max(1u, std::min(kMaxThreads, std::thread::hardware_concurrency()));
}

} // namespace

std::chrono::nanoseconds SetScanSettleTimeForTesting(std::chrono::nanoseconds settle)
{
    return std::chrono::nanoseconds(
        g_settleNanoseconds.exchange(settle.count(), std::memory_order_relaxed));
}

unsigned SetScanThreadsForTesting(unsigned threads)
{
    return g_threads.exchange(threads, std::memory_order_relaxed);
}

bool IsCardFileName(std::string_view name)
{
    if (name.size() < 5 || name[0] == '.')
        return false;
    return text::EqualsIgnoreCase(name.substr(name.size() - 4), ".vcf");
}

std::optional<GroupHead> ReadGroupHeadAt(int dirfd, const char* name, CardReading* reading)
{
    CardReading ignored;
    CardReading& read = reading ? *reading : ignored;
    read = CardReading{};
    Pause(PausePoint::ScanReadsCard, name);
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        read.error = errno;
        return std::nullopt;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        read.error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    read.stamp.device = static_cast<std::uint64_t>(info.st_dev);
    read.stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    read.stamp.size = static_cast<std::int64_t>(info.st_size);
    read.stamp.seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    read.stamp.nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    read.stamp.changeSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    read.stamp.changeNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    GroupHeadReader reader;
    // On the stack and not cleared: a scan reads every card of the folder, most of them a few
    // hundred bytes, so filling a fresh buffer for each would cost more than reading it.
    char buffer[16 * 1024];
    // At most the size it had when it was opened: a card that keeps growing is not followed.
    auto left = static_cast<std::uint64_t>(info.st_size);
    while (left > 0) {
        const ssize_t got = ::read(fd, buffer,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(
                                       left, static_cast<std::uint64_t>(sizeof buffer))));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            read.error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    std::optional<GroupHead> head = reader.Finish();
    read.got = reader.Complete() ? CardReading::Got::Whole : CardReading::Got::Short;
    return head;
}

void ForEachEntry(int dirfd,
                  const std::function<void(std::string_view name, std::uint64_t inode)>& f)
{
    EntryReader entries(dirfd);
    while (const dirent* entry = entries.Next())
        f(entry->d_name, static_cast<std::uint64_t>(entry->d_ino));
}

void FolderScan::KeepIn(std::filesystem::path file)
{
    m_keptFile = std::move(file);
    m_keptLoaded = false;
}

std::optional<std::vector<std::string>> FolderScan::TakeTemporaryNames()
{
    return std::exchange(m_temporaryNames, std::nullopt);
}

void FolderScan::LoadKept(const FolderId& folder)
{
    std::error_code error;
    const std::optional<std::string> bytes =
        sys::ReadFile(m_keptFile, kMaxKeptSlots * 8 + 4096, error);
    if (!bytes || bytes->size() < kKeptTag.size() + 8 ||
        std::string_view(*bytes).substr(0, kKeptTag.size()) != kKeptTag)
        return;
    const std::string_view body(bytes->data(), bytes->size() - 8);
    std::uint64_t check = 0;
    std::memcpy(&check, body.data() + body.size(), 8);
    if (body.size() % 8 != 0 || CheckWord(body) != check)
        return;
    WordReader words(body.substr(kKeptTag.size()));
    FolderId kept;
    std::uint64_t reader = 0, pathSize = 0, slots = 0, count = 0, zero = 0;
    if (!words.Next(reader) || reader != kGroupReaderVersion || !words.Next(kept.device) ||
        !words.Next(kept.inode) || !words.Next(kept.bornSeconds) ||
        !words.Next(kept.bornNanoseconds) || !words.Next(pathSize) || pathSize > body.size() ||
        !words.Text(static_cast<std::size_t>(pathSize), kept.path) || !words.Next(slots) ||
        !words.Next(count) || !words.Next(zero))
        return;
    if (!(kept == folder))
        return; // another folder's, or a folder made anew under the same name
    // A table that TableHas can search: a power of two of slots, at most three quarters full
    // (so that a search always ends), and no more than the file holds.
    const std::size_t left = body.size() - kKeptTag.size() - words.At();
    if (slots < 16 || slots > kMaxKeptSlots || (slots & (slots - 1)) != 0 || left != slots * 8 ||
        zero > 1)
        return;
    std::vector<std::uint64_t> table(static_cast<std::size_t>(slots));
    std::memcpy(table.data(), body.data() + body.size() - left, left);
    const auto used = static_cast<std::size_t>(
        std::count_if(table.begin(), table.end(), [](std::uint64_t key) { return key != 0; }));
    if (used != count || !TableFits(table, used))
        return;
    m_notGroups = std::move(table);
    m_notGroupZero = zero != 0;
    m_notGroupCount = used + (m_notGroupZero ? 1 : 0);
}

void FolderScan::WriteKept(const FolderId& folder) const
{
    if (m_notGroups.empty())
        return; // nothing learnt that is worth a file
    std::string bytes(kKeptTag);
    bytes.reserve(bytes.size() + 104 + folder.path.size() + m_notGroups.size() * 8);
    AppendWord(bytes, kGroupReaderVersion);
    AppendWord(bytes, folder.device);
    AppendWord(bytes, folder.inode);
    AppendWord(bytes, folder.bornSeconds);
    AppendWord(bytes, folder.bornNanoseconds);
    AppendWord(bytes, folder.path.size());
    bytes += folder.path;
    bytes.append((8 - folder.path.size() % 8) % 8, '\0');
    AppendWord(bytes, m_notGroups.size());
    AppendWord(bytes, m_notGroupCount - (m_notGroupZero ? 1 : 0));
    AppendWord(bytes, m_notGroupZero ? 1 : 0);
    bytes.append(reinterpret_cast<const char*>(m_notGroups.data()), m_notGroups.size() * 8);
    AppendWord(bytes, CheckWord(bytes));
    // Through a temporary file renamed into place, not flushed: a cache need not outlive a
    // crash, and the check word refuses what a crash cut short. Temporary files that writers
    // killed meanwhile left are removed here.
    std::error_code error;
    std::filesystem::create_directories(m_keptFile.parent_path(), error);
    const int dirfd = sys::OpenFolder(m_keptFile.parent_path());
    if (dirfd < 0)
        return;
    sys::RemoveDeadTemporaries(dirfd);
    // Plain calls, not the card files' (whose failures tests inject). Readable by the user
    // only: it tells what the user's cards are.
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(dirfd);
    const std::string temp = claim ? claim->UniqueName() : std::string(); // "" opens nothing
    const int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string_view left(bytes);
        while (!left.empty()) {
            const ssize_t n = ::write(fd, left.data(), left.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::close(fd) != 0 || !left.empty() ||
            ::renameat(dirfd, temp.c_str(), dirfd, m_keptFile.filename().c_str()) != 0)
            ::unlinkat(dirfd, temp.c_str(), 0);
    }
    ::close(dirfd);
}

std::vector<FolderScan::Found> FolderScan::Groups(const std::filesystem::path& folder)
{
    return Scan(folder, nullptr, false, {}, {}).groups;
}

FolderScan::Look FolderScan::LookAt(const std::filesystem::path& folder, const Waiting& waiting)
{
    return Scan(folder, nullptr, true, {}, waiting);
}

FolderScan::Look FolderScan::LookAgain(const std::filesystem::path& folder, const Look& first,
                                       const std::function<bool(std::string_view name)>& skip,
                                       const Waiting& waiting)
{
    return Scan(folder, &first, false, skip, waiting);
}

FolderScan::Look FolderScan::Scan(const std::filesystem::path& folder, const Look* first, bool list,
                                  const std::function<bool(std::string_view name)>& skip,
                                  const Waiting& waiting)
{
    Look look;
    std::vector<Found>& found = look.groups;
    const int dirfd = sys::OpenFolder(folder);
    if (dirfd < 0)
        return look;
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dirfd};
    FolderId id;
    if (!m_keptFile.empty() && !first) {
        struct statx info
        {
        };
        if (::statx(dirfd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) == 0) {
            id.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
            id.inode = info.stx_ino;
            if (info.stx_mask & STATX_BTIME) {
                id.bornSeconds = static_cast<std::uint64_t>(info.stx_btime.tv_sec);
                id.bornNanoseconds = info.stx_btime.tv_nsec;
            }
            std::error_code error;
            id.path = std::filesystem::absolute(folder, error).lexically_normal().string();
            if (!m_keptLoaded && m_notGroupCount == 0)
                LoadKept(id);
        }
        m_keptLoaded = true;
    }
    ScanContext scan;
    scan.dirfd = dirfd;
    scan.notGroups = &m_notGroups;
    scan.notGroupZero = m_notGroupZero;
    scan.settledBefore = SettledBefore();
    std::mutex waitingMutex;
    std::atomic<bool> cancelled{false};
    scan.waiting = &waiting;
    scan.waitingMutex = &waitingMutex;
    scan.cancelled = &cancelled;
    std::vector<std::uint64_t> notGroups;
    if (!first)
        notGroups.reserve(m_notGroupCount); // as many as the folder had last time
    std::size_t known = 0;                  // entries that were in the table
    std::vector<std::uint64_t> added;       // cards read now that are no group cards
    // Takes over what looking at a run told, in the order of the folder's entries.
    std::vector<std::unique_ptr<Batch>> spare; // runs taken back, for the listing to fill again
    const auto take = [&](std::unique_ptr<Batch> run) {
        for (auto& [i, head] : run->groups)
            found.push_back(Found{std::string(run->Name(i)), std::move(head)});
        for (std::size_t i = 0; i < run->Size(); ++i) {
            if (run->seen[i] == Seen::Known) {
                notGroups.push_back(run->key[i]);
                ++known;
            } else if (run->seen[i] == Seen::NotGroup && run->keep[i]) {
                added.push_back(run->key[i]); // a card being written is read again next time
            } else if (run->seen[i] == Seen::Writing) {
                look.writing.emplace_back(run->Name(i));
            } else if (run->seen[i] == Seen::Unreadable) {
                if (look.unreadable.empty())
                    look.unreadableError = run->error[i];
                look.unreadable.emplace_back(run->Name(i));
            }
        }
        run->Clear();
        spare.push_back(std::move(run));
    };
    // A second look passes over the entries the first listed, unless they were being written.
    std::unordered_set<std::string_view> wasWriting;
    std::vector<std::uint64_t> listed; // the entries listed, or a table of those `first` listed
    bool listedZero = false;
    if (first) {
        wasWriting.insert(first->writing.begin(), first->writing.end());
        std::size_t count = 0;
        listed = MakeTable(first->listed, listedZero, count);
    }
    // Temporary files whose owners are gone (an owner gone stays gone: its name is never used
    // again), for the next save to remove.
    std::vector<std::string> temporaryNames;
    sys::TemporaryOwners owners(dirfd);
    {
        // Nothing is handed on until a second run is full: fewer cards are looked at here once
        // they are listed, as threads would cost more than they save.
        Lookers lookers(scan, ScanThreads());
        auto run = std::make_unique<Batch>();
        bool handing = false;
        const auto hand = [&] {
            lookers.Hand(std::move(run));
            while (std::unique_ptr<Batch> done = lookers.Take(lookers.Full()))
                take(std::move(done));
            if (spare.empty()) {
                run = std::make_unique<Batch>();
            } else {
                run = std::move(spare.back());
                spare.pop_back();
            }
        };
        std::unique_ptr<Batch> held; // the first run, while it is the only one
        // A second look lists names only, and looks at few of them.
        EntryReader entries(dirfd, first != nullptr);
        while (const dirent* entry = entries.Next()) {
            const std::string_view name(entry->d_name);
            if (!IsCardFileName(name)) {
                if (!first && owners.IsDead(name))
                    temporaryNames.emplace_back(name);
                continue;
            }
            if (list || first) {
                const std::uint64_t key = EntryKey(name, static_cast<std::uint64_t>(entry->d_ino));
                if (list)
                    listed.push_back(key);
                else if ((TableHas(listed, listedZero, key) && wasWriting.count(name) == 0) ||
                         (skip && skip(name)))
                    continue; // what the first look read of it holds, or one passed over
            }
            run->Add(name);
            if (run->Size() < kRun)
                continue;
            if (!held && !handing) {
                held = std::exchange(run, std::make_unique<Batch>());
                continue;
            }
            if (held) {
                lookers.Hand(std::exchange(held, nullptr));
                handing = true;
            }
            hand();
        }
        if (!handing) {
            // One run or two: here, without a thread.
            for (std::unique_ptr<Batch>* last : {&held, &run}) {
                if (*last && (*last)->Size() > 0) {
                    WorkOn(scan, **last);
                    take(std::move(*last));
                }
            }
        } else {
            if (run->Size() > 0)
                lookers.Hand(std::move(run));
            while (std::unique_ptr<Batch> done = lookers.Take(true))
                take(std::move(done));
        }
    }
    if (list)
        look.listed = std::move(listed);
    look.cancelled = cancelled.load();
    if (first) {
        // Only some of the cards were looked at: those read now that are no group cards join
        // the table when it has room (the next whole look rebuilds it and keeps it).
        if (TableFits(m_notGroups, m_notGroupCount + added.size()))
            m_notGroupCount += AddToTable(m_notGroups, m_notGroupZero, added);
        return look;
    }
    m_temporaryNames = std::move(temporaryNames);
    // Every card of the table is still there (each key in it is one entry): the new ones are
    // added to it, when it has room.
    if (known == m_notGroupCount && TableFits(m_notGroups, known + added.size())) {
        m_notGroupCount += AddToTable(m_notGroups, m_notGroupZero, added);
        if (!added.empty() && !id.path.empty())
            WriteKept(id);
        return look;
    }
    notGroups.insert(notGroups.end(), added.begin(), added.end());
    added.clear();
    added.shrink_to_fit();
    m_notGroups.clear();
    m_notGroups.shrink_to_fit();
    m_notGroups = MakeTable(notGroups, m_notGroupZero, m_notGroupCount);
    if (!id.path.empty())
        WriteKept(id); // cards went, or more came than the table had room for
    return look;
}

} // namespace ab
