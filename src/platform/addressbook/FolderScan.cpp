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

// Tests only: every run of looks counts as one that waited.
std::atomic<bool> g_looksWait{false};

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

// Cards, listed a batch at a time so that a huge folder does not need all its names in memory
// at once; each is looked at (and read when it is not known) into its own slot, so that this
// can be done on several threads and still be taken in the order of the folder's entries.
constexpr std::size_t kBatch = 16384;
// Fewer cards than this to look at or read are done on the scanning thread alone: starting
// threads would cost more than it saves.
constexpr std::size_t kParallelFrom = 4096;
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kChunk = 64; // cards a thread takes at a time
// Cards looked at one after the other before their keys are checked: the table's slots of
// their keys are fetched from memory meanwhile.
constexpr std::size_t kLookAhead = 16;
// The scanning thread looks at each card as soon as it is listed (the entry is still in the
// processor's cache then, and one thread costs less time in all than several), as long as the
// looks do not wait: where listing and looking at a run of kTimedRun cards took more than twice
// the processor time it used (a network or FUSE folder, a disk whose entries are not cached), the
// rest of the batch is looked at on several threads.
constexpr std::size_t kTimedRun = 64;

// The time that passed and the processor time the thread used.
struct Clocks
{
    std::chrono::nanoseconds wall{}, cpu{};

    static Clocks Now()
    {
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return Clocks{std::chrono::steady_clock::now().time_since_epoch(),
                      std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec)};
    }
    Clocks operator-(const Clocks& since) const { return {wall - since.wall, cpu - since.cpu}; }
    bool Waited() const { return wall > 2 * cpu; }
};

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
    std::size_t looked = 0; // the entries before this one were looked at as they were listed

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
        looked = 0;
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

// Looks at and reads the cards of the batch that `work` [from, to) names, in the order of the
// batch: those not looked at yet are the batch's last ones.
void WorkOn(const ScanContext& scan, Batch& batch, const std::vector<std::size_t>& work,
            std::size_t from, std::size_t to,
            std::vector<std::pair<std::size_t, GroupHead>>& groups)
{
    std::size_t unlooked = from;
    while (unlooked < to && batch.seen[work[unlooked]] != Seen::Unlooked)
        ++unlooked;
    if (unlooked < to)
        LookAtCards(scan, batch, work[unlooked], work[to - 1] + 1);
    for (std::size_t w = from; w < to; ++w)
        if (batch.seen[work[w]] == Seen::ToRead)
            ReadCard(scan, batch, work[w], groups);
}

// Looks at and reads every card of the batch that was not looked at or is not known, on up to
// `threads` threads (this one included); every thread started is joined before it returns,
// also when reading failed (an exception of a thread is then thrown here).
void ReadBatch(const ScanContext& scan, Batch& batch, unsigned threads)
{
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < batch.Size(); ++i)
        if (batch.seen[i] == Seen::Unlooked || batch.seen[i] == Seen::ToRead)
            work.push_back(i);
    const std::size_t count = work.size();
    if (threads <= 1 || count < kParallelFrom) {
        WorkOn(scan, batch, work, 0, count, batch.groups);
        return;
    }
    struct Worker
    {
        std::vector<std::pair<std::size_t, GroupHead>> groups;
        std::exception_ptr error;
    };
    std::vector<Worker> workers(threads);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto run = [&](Worker& worker) noexcept {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t from = next.fetch_add(kChunk, std::memory_order_relaxed);
                if (from >= count)
                    return;
                WorkOn(scan, batch, work, from, std::min(count, from + kChunk), worker.groups);
            }
        } catch (...) {
            worker.error = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    };
    {
        struct Joiner
        {
            std::vector<std::thread> started;
            ~Joiner()
            {
                for (std::thread& t : started)
                    t.join();
            }
        } joiner;
        joiner.started.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) {
            try {
                joiner.started.emplace_back(run, std::ref(workers[t]));
            } catch (...) {
                break; // fewer threads: the ones there are read the rest
            }
        }
        run(workers[0]);
    }
    for (Worker& worker : workers)
        if (worker.error)
            std::rethrow_exception(worker.error);
    for (Worker& worker : workers)
        for (auto& group : worker.groups)
            batch.groups.push_back(std::move(group));
    std::sort(batch.groups.begin(), batch.groups.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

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
    return std::max(1u, std::min(kMaxThreads, std::thread::hardware_concurrency()));
}

} // namespace

std::chrono::nanoseconds SetScanSettleTimeForTesting(std::chrono::nanoseconds settle)
{
    return std::chrono::nanoseconds(
        g_settleNanoseconds.exchange(settle.count(), std::memory_order_relaxed));
}

bool SetScanLooksWaitForTesting(bool wait)
{
    return g_looksWait.exchange(wait, std::memory_order_relaxed);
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
    const unsigned threads = ScanThreads();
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
    Batch batch;
    bool lookHere = true; // the scanning thread looks at each card as it is listed
    Clocks runStart;      // when the run of looks began
    // Takes over what reading the batch told, in the order of the folder's entries.
    const auto take = [&] {
        ReadBatch(scan, batch, threads);
        for (auto& [i, head] : batch.groups)
            found.push_back(Found{std::string(batch.Name(i)), std::move(head)});
        for (std::size_t i = 0; i < batch.Size(); ++i) {
            if (batch.seen[i] == Seen::Known) {
                notGroups.push_back(batch.key[i]);
                ++known;
            } else if (batch.seen[i] == Seen::NotGroup && batch.keep[i]) {
                added.push_back(batch.key[i]); // a card being written is read again next time
            } else if (batch.seen[i] == Seen::Writing) {
                look.writing.emplace_back(batch.Name(i));
            } else if (batch.seen[i] == Seen::Unreadable) {
                if (look.unreadable.empty())
                    look.unreadableError = batch.error[i];
                look.unreadable.emplace_back(batch.Name(i));
            }
        }
        batch.Clear();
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
            batch.Add(name);
            if (batch.Size() == 1) {
                lookHere = true; // each batch is timed anew
                runStart = Clocks::Now();
            }
            if (lookHere && batch.Size() - batch.looked == kLookAhead) {
                LookAtCards(scan, batch, batch.looked, batch.Size());
                batch.looked = batch.Size();
                if (batch.looked % kTimedRun == 0) {
                    const Clocks now = Clocks::Now();
                    lookHere =
                        !(now - runStart).Waited() && !g_looksWait.load(std::memory_order_relaxed);
                    runStart = now;
                }
            }
            if (batch.Size() == kBatch)
                take();
        }
    }
    if (batch.Size() > 0)
        take();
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
