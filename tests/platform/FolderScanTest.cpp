#include "platform/addressbook/FolderScan.h"
#include "TempFolder.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/TestSeams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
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
    void TearDown() override { SetPauseHookForTesting({}); }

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
    static std::vector<std::string> Listed(const std::vector<FolderScan::Found>& found)
    {
        std::vector<std::string> out;
        for (const FolderScan::Found& f : found)
            out.push_back(f.file + " " + f.head.uid + " " + f.head.name);
        return out;
    }

    TempFolder m_folder{"zubo-scan"};
};

} // namespace

// A big folder is read on several threads and gives what reading it card by card gives, in
// the order of the folder's entries; a later scan sees the cards that changed meanwhile.
TEST_F(FolderScanTest, ManyCardsAreReadOnSeveralThreadsInTheFolderOrder)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: the scan reads on one thread";
    const std::vector<std::string> expected = ReadOneByOne();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>((kCards + 349) / 700));
    // The first card read waits until a card is read on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
        if (point != PausePoint::ScanReadsCard)
            return;
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return threads.size() >= 2; });
    });
    FolderScan scan;
    EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected);
    EXPECT_GE(threads.size(), 2u);
    SetPauseHookForTesting({});

    EXPECT_EQ(Listed(scan.Groups(m_folder.Path())), expected) << "scanned again, nothing changed";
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
