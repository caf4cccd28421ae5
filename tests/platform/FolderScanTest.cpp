#include "platform/addressbook/FolderScan.h"
#include "TempFolder.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/FolderWatch.h"
#include "platform/addressbook/TestSeams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace ab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Enough cards for a scan to read them on several threads.
constexpr int kCards = 6000;

class FolderScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < kCards; ++i) {
            const std::string uid = "p-" + std::to_string(i);
            if (i % 700 == 350)
                Write(uid + ".vcf",
                      GroupCard("g-" + std::to_string(i), "Group " + std::to_string(i)));
            else
                Write(uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Person " +
                                        std::to_string(i) + "\r\nN:Person;" + std::to_string(i) +
                                        ";;;\r\nEND:VCARD\r\n");
        }
        // A group card cut short, a group card under another name, and a folder named as a card.
        Write("cut.vcf", GroupCard("g-cut", "Cut").substr(0, 60));
        Write("notes.txt", GroupCard("g-txt", "Text"));
        fs::create_directory(m_folder.Path() / "folder.vcf");
    }
    void TearDown() override
    {
        SetPauseHookForTesting({});
        SetScanSettleTimeForTesting(m_settle);
        SetCardSettleTimeForTesting(m_cardSettle);
    }

    // Counts the cards that scans read from now on, by name.
    std::multiset<std::string> CountReads()
    {
        SetPauseHookForTesting([this](PausePoint point, std::string_view name) {
            if (point != PausePoint::ScanReadsCard)
                return;
            std::lock_guard lock(m_readMutex);
            m_read.emplace(name);
        });
        std::lock_guard lock(m_readMutex);
        return std::exchange(m_read, {});
    }
    std::multiset<std::string> Reads()
    {
        std::lock_guard lock(m_readMutex);
        return m_read;
    }

    static std::string GroupCard(const std::string& uid, const std::string& name)
    {
        return card::WriteGroupHead(uid, name) + std::string(card::kEndLine);
    }
    void Write(const std::string& name, const std::string& text)
    {
        const fs::path temp = m_folder.Path() / ".new";
        {
            std::FILE* f = std::fopen(temp.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
            std::fclose(f);
        }
        fs::rename(temp, m_folder.Path() / name); // a new file, as other programs write
    }
    // The group cards as one card after another, in the folder's order, read them.
    std::vector<std::string> ReadOneByOne()
    {
        std::vector<std::string> found;
        const int dirfd = ::open(m_folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<std::string> names;
        ForEachEntry(dirfd, [&](std::string_view name, std::uint64_t) {
            if (IsCardFileName(name))
                names.emplace_back(name);
        });
        for (const std::string& name : names)
            if (const auto head = ReadGroupHeadAt(dirfd, name.c_str()))
                found.push_back(name + " " + head->uid + " " + head->name);
        ::close(dirfd);
        return found;
    }
    // The names of the folder's cards.
    std::multiset<std::string> CardNames()
    {
        std::multiset<std::string> names;
        const int dirfd = ::open(m_folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ForEachEntry(dirfd, [&](std::string_view name, std::uint64_t) {
            if (IsCardFileName(name))
                names.emplace(name);
        });
        ::close(dirfd);
        return names;
    }
    static std::vector<std::string> Listed(const std::vector<FolderScan::Found>& found)
    {
        std::vector<std::string> out;
        for (const FolderScan::Found& f : found)
            out.push_back(f.file + " " + f.head.uid + " " + f.head.name);
        return out;
    }

    // Scans the folder, and again after cards were added, changed and removed, with a scan that
    // reads cards on `threadsReading` threads.
    void ScanManyCards(std::size_t threadsReading)
    {
        const std::vector<std::string> expected = ReadOneByOne();
        ASSERT_EQ(expected.size(), static_cast<std::size_t>((kCards + 349) / 700));
        // The first card read waits until a card is read on another thread (where there is one).
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::thread::id> threads;
        std::multiset<std::string> read;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point != PausePoint::ScanReadsCard)
                return;
            std::unique_lock lock(mutex);
            read.emplace(name);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            if (threadsReading > 1)
                changed.wait_for(lock, 5s, [&] { return threads.size() >= 2; });
        });
        FolderScan scan;
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected);
        if (threadsReading > 1)
            EXPECT_GE(threads.size(), 2u);
        else
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        SetPauseHookForTesting({});
        EXPECT_EQ(read, CardNames()) << "each card read once";

        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected)
            << "scanned again, nothing changed";
        // New cards alone, then also changed and removed ones.
        Write("added.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:added\r\nFN:Added\r\nEND:VCARD\r\n");
        Write("added-group.vcf", GroupCard("g-added", "Added"));
        const std::vector<std::string> more = ReadOneByOne();
        EXPECT_EQ(more.size(), expected.size() + 1);
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), more);
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), more);
        // Person cards replaced by group cards, a new group card, a group card removed.
        Write("added.vcf", GroupCard("g-added-2", "Added Later"));
        Write("p-1.vcf", GroupCard("g-1", "Now A Group"));
        Write("new.vcf", GroupCard("g-new", "New"));
        fs::remove(m_folder.Path() / "p-350.vcf");
        const std::vector<std::string> now = ReadOneByOne();
        EXPECT_EQ(now.size(), more.size() + 2);
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), now);
    }

    // The cards are written just before the scans: their keys are kept all the same.
    std::chrono::nanoseconds m_settle = SetScanSettleTimeForTesting(0ns);
    // The card cut short is taken as it is at once, not waited for as one being written.
    std::chrono::nanoseconds m_cardSettle = SetCardSettleTimeForTesting(0ns);
    TempFolder m_folder{"zubo-scan"};
    TempFolder m_cache{"zubo-scan-cache"};
    std::mutex m_readMutex;
    std::multiset<std::string> m_read;
};

} // namespace

// A big folder is read on several threads and gives what reading it card by card gives, in
// the order of the folder's entries; a later scan sees the cards that changed meanwhile. The
// runs of cards listed are looked at on threads of their own while the listing goes on, or
// (on a machine of one processor) one after the other by the listing thread.
TEST_F(FolderScanTest, ManyCardsAreReadOnSeveralThreadsInTheFolderOrder)
{
    const unsigned wasThreads = SetScanThreadsForTesting(0);
    for (const unsigned threads : {4u, 1u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        SetScanThreadsForTesting(threads);
        ScanManyCards(threads);
        if (HasFatalFailure())
            break;
        for (const char* added : {"added.vcf", "added-group.vcf", "new.vcf"})
            fs::remove(m_folder.Path() / added);
        SetUp(); // the folder as it was
    }
    SetScanThreadsForTesting(wasThreads);
}
// A second look lists a big folder piece by piece, the later pieces read on a thread of their
// own while the names had are looked at: every card that came since the first look is read,
// wherever the folder lists it, in the folder's order.
TEST_F(FolderScanTest, ASecondLookReadsEveryCardThatCameWhereverItIsListed)
{
    FolderScan scan;
    const FolderScan::Look first = scan.LookAt(m_folder.Path());
    for (const std::string& name : CardNames()) {
        if (name.rfind("p-", 0) != 0)
            continue;
        std::ifstream in(m_folder.Path() / name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        Write(name, text); // another file under the name: a card that came
    }
    const FolderScan::Look again = scan.LookAgain(m_folder.Path(), first);
    EXPECT_EQ(Listed(again.groups), ReadOneByOne());
}

// A card read on another thread fails (no memory): the scan fails as a whole once every
// thread has stopped, and the next scan reads the folder as it is.
TEST_F(FolderScanTest, AFailedReadOnAnyThreadFailsTheScan)
{
    const std::vector<std::string> expected = ReadOneByOne();
    for (const char* failing : {"p-10.vcf", "p-3000.vcf", "p-5999.vcf"}) {
        SCOPED_TRACE(failing);
        FolderScan scan;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point == PausePoint::ScanReadsCard && name == failing)
                throw std::bad_alloc();
        });
        EXPECT_THROW(scan.Groups(m_folder.Path()), std::bad_alloc);
        SetPauseHookForTesting({});
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected);
    }
}

// What a scan learnt is kept in a file: a later program's first scan reads only the cards that
// are new or replaced since, and the group cards (which can change in place), and still finds
// every group card as reading the folder card by card does.
TEST_F(FolderScanTest, AKeptScanReadsOnlyCardsNewSince)
{
    const fs::path kept = m_cache.Path() / "zubo" / "folder-scan";
    {
        FolderScan first;
        first.KeepIn(kept);
        EXPECT_EQ(Listed(first.Groups(m_folder.Path())), ReadOneByOne());
    }
    ASSERT_TRUE(fs::is_regular_file(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "it tells what the user's cards are";
    Write("added.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:added\r\nFN:Added\r\nEND:VCARD\r\n");
    Write("p-1.vcf", GroupCard("g-1", "Now A Group")); // a person card replaced by a group card
    fs::remove(m_folder.Path() / "p-350.vcf");
    TempFolder::Write(m_folder.Path() / "p-1050.vcf", GroupCard("g-1050", "Renamed In Place"));
    const std::vector<std::string> now = ReadOneByOne();

    CountReads();
    FolderScan next;
    next.KeepIn(kept);
    EXPECT_EQ(Listed(next.Groups(m_folder.Path())), now);
    std::multiset<std::string> expected{"added.vcf", "cut.vcf", "folder.vcf"};
    for (const FolderScan::Found& found : next.Groups(m_folder.Path()))
        expected.insert(found.file);
    const std::multiset<std::string> read = Reads();
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()),
              std::set<std::string>(expected.begin(), expected.end()));
}

// The check word of a kept file, as its layout defines it: a forged file passes it.
std::uint64_t KeptCheckWord(std::string_view bytes)
{
    std::uint64_t h = 0x84222325cbf29ce4ULL;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    return h;
}

// A kept file that is damaged, cut short, forged, another folder's or no file at all is not
// used: the scan reads every card and finds what reading them one by one finds.
TEST_F(FolderScanTest, AKeptFileThatDoesNotFitIsNotUsed)
{
    const fs::path kept = m_cache.Path() / "folder-scan";
    const auto keep = [&] {
        fs::remove_all(kept);
        FolderScan scan;
        scan.KeepIn(kept);
        scan.Groups(m_folder.Path());
        return TempFolder::Read(kept);
    };
    const std::string whole = keep();
    ASSERT_GT(whole.size(), 8u * kCards);
    // The layout: tag, reader version, device, inode, birth time (2 words), path size, path
    // (padded), slots, count, zero key, the slots, check word.
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, whole.data() + at, 8);
        return w;
    };
    const std::size_t pathSize = word(48);
    const std::size_t slotsAt = 56 + (pathSize + 7) / 8 * 8;
    const std::uint64_t slots = word(slotsAt);
    ASSERT_EQ(whole.size(), slotsAt + 24 + slots * 8 + 8);
    const auto flipped = [&](std::size_t at) {
        std::string bytes = whole;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        return bytes;
    };
    // `whole` with the word at `at` set to `value`, and the check word made to fit.
    const auto forged = [&](std::size_t at, std::uint64_t value, std::string bytes = {}) {
        if (bytes.empty())
            bytes = whole;
        std::memcpy(bytes.data() + at, &value, 8);
        bytes.resize(bytes.size() - 8);
        const std::uint64_t check = KeptCheckWord(bytes);
        bytes.append(reinterpret_cast<const char*>(&check), 8);
        return bytes;
    };
    const auto write = [&](const std::string& bytes) { TempFolder::Write(kept, bytes); };
    TempFolder other("zubo-scan-other");
    const struct
    {
        const char* what;
        std::function<void()> damage;
        bool used;
    } cases[] = {
        {"as written", [] {}, true},
        {"check word made to fit, nothing else changed", [&] { write(forged(8, word(8))); }, true},
        {"empty", [&] { write(""); }, false},
        {"cut short", [&] { write(whole.substr(0, whole.size() / 2)); }, false},
        {"last byte gone", [&] { write(whole.substr(0, whole.size() - 1)); }, false},
        {"tag", [&] { write(flipped(0)); }, false},
        {"another card reader", [&] { write(forged(8, word(8) + 1)); }, false},
        {"device", [&] { write(flipped(20)); }, false},
        {"table", [&] { write(flipped(whole.size() / 2)); }, false},
        {"check word", [&] { write(flipped(whole.size() - 3)); }, false},
        {"a folder",
         [&] {
             fs::remove(kept);
             fs::create_directory(kept);
         },
         false},
        {"another inode", [&] { write(forged(24, word(24) + 1)); }, false},
        {"another birth time", [&] { write(forged(32, word(32) + 1)); }, false},
        {"path size past the end", [&] { write(forged(48, ~std::uint64_t{0} - 3)); }, false},
        {"slots not a power of two", [&] { write(forged(slotsAt, slots - 1)); }, false},
        {"slots past the end", [&] { write(forged(slotsAt, std::uint64_t{1} << 62)); }, false},
        {"count wrong", [&] { write(forged(slotsAt + 8, word(slotsAt + 8) - 1)); }, false},
        {"zero key not 0 or 1", [&] { write(forged(slotsAt + 16, 2)); }, false},
        {"every slot taken, count right",
         [&] {
             std::string bytes = whole;
             for (std::uint64_t i = 0; i < slots; ++i) {
                 const std::uint64_t key = 0x1234567890abcdefULL + i * 7919;
                 std::memcpy(bytes.data() + slotsAt + 24 + i * 8, &key, 8);
             }
             write(forged(slotsAt + 8, slots, bytes));
         },
         false},
        {"another folder's, of the same cards",
         [&] {
             for (const auto& entry : fs::directory_iterator(m_folder.Path()))
                 if (entry.is_regular_file() && !fs::exists(other.Path() / entry.path().filename()))
                     fs::create_hard_link(entry.path(), other.Path() / entry.path().filename());
             FolderScan scan;
             scan.KeepIn(kept);
             scan.Groups(other.Path());
         },
         false},
    };
    const std::vector<std::string> expected = ReadOneByOne();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keep();
        c.damage();
        CountReads();
        FolderScan scan;
        scan.KeepIn(kept);
        EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected);
        if (c.used)
            EXPECT_LT(Reads().size(), 100u);
        else
            EXPECT_GE(Reads().size(), static_cast<std::size_t>(kCards));
        SetPauseHookForTesting({});
    }
}

// A card changed within the last moments may change again within the same tick of the file
// system's clock without its key telling: its key is not kept, and the next scan reads it.
TEST_F(FolderScanTest, CardsChangedJustBeforeTheScanAreReadAgain)
{
    SetScanSettleTimeForTesting(std::chrono::hours(1));
    FolderScan first;
    first.KeepIn(m_cache.Path() / "folder-scan");
    first.Groups(m_folder.Path());
    CountReads();
    first.Groups(m_folder.Path());
    EXPECT_GE(Reads().size(), static_cast<std::size_t>(kCards));
}

// A watch counts only where the kernel sees every change of the file system: local disks and
// memory, never a network or FUSE file system (another machine's or process's change never
// shows there), nor one not known.
TEST(FolderWatchTest, OnlyLocalFileSystemsAreWatched)
{
    const struct
    {
        const char* what;
        unsigned long type;
        bool watched;
    } cases[] = {
        {"ext4", 0xEF53UL, true},      {"XFS", 0x58465342UL, true},
        {"Btrfs", 0x9123683EUL, true}, {"tmpfs", 0x01021994UL, true},
        {"NFS", 0x6969UL, false},      {"FUSE (sshfs, bindfs)", 0x65735546UL, false},
        {"CIFS", 0xFF534D42UL, false}, {"SMB2", 0xFE534D42UL, false},
        {"9p", 0x01021997UL, false},   {"Ceph", 0x00C36400UL, false},
        {"AFS", 0x5346414FUL, false},  {"unknown", 0x12345678UL, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KernelSeesEveryChange(c.type), c.watched) << c.what;
}

// A card that comes into a watched folder in any way shows: made in place (as a program that
// writes the file under its name does), renamed into it, or linked to its name (as a put does
// where the kernel refuses rename flags). Files that are no cards, and cards the caller says are
// its own, do not count.
TEST(FolderWatchTest, EveryWayACardComesShows)
{
    const struct
    {
        const char* what;
        std::function<void(const fs::path& dir)> come;
        bool shows;
    } cases[] = {
        {"made in place",
         [](const fs::path& dir) { std::ofstream(dir / "made.vcf") << "BEGIN:VCARD\r\n"; }, true},
        {"renamed into the folder",
         [](const fs::path& dir) {
             std::ofstream(dir / ".temp") << "BEGIN:VCARD\r\n";
             fs::rename(dir / ".temp", dir / "moved.vcf");
         },
         true},
        {"linked to its name",
         [](const fs::path& dir) {
             std::ofstream(dir / ".temp") << "BEGIN:VCARD\r\n";
             fs::create_hard_link(dir / ".temp", dir / "linked.vcf");
         },
         true},
        {"a hidden file, no card", [](const fs::path& dir) { std::ofstream(dir / ".x.vcf"); },
         false},
        {"the caller's own card", [](const fs::path& dir) { std::ofstream(dir / "ours.vcf"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder("zubo-watch");
        FolderWatch watch(folder.Path());
        const auto ours = [](std::string_view name) { return name == "ours.vcf"; };
        if (!watch.NoCardCameBut(ours))
            GTEST_SKIP() << "no watch to be had on this file system";
        c.come(folder.Path());
        EXPECT_EQ(watch.NoCardCameBut(ours), !c.shows);
    }
}
