// Finding a group card that other programs wrote, through the import's own path (group search,
// change set, save): what a kept scan remembers and how a card is read must never hide it, or
// the import makes a second group of the same name.
#include "ScopedEnvironment.h"
#include "TempFolder.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/FolderWatch.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/addressbook/VCard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace ab;
using namespace std::chrono_literals;

namespace {

// The group cards of the folder by file name.
std::map<std::string, card::GroupCard> GroupCards(const fs::path& dir)
{
    std::map<std::string, card::GroupCard> groups;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().front() != '.' && e.is_regular_file())
            if (auto group = card::ReadGroup(TempFolder::Read(e.path())))
                groups.emplace(e.path().filename().string(), std::move(*group));
    return groups;
}

std::uint64_t InodeOf(const fs::path& file)
{
    struct stat info
    {
    };
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Imports `count` persons into the group `name` and saves, as one program's import does.
void Import(const fs::path& dir, const std::string& name, int count)
{
    auto book = std::make_shared<AddressBook>(dir);
    ChangeSet changes(book);
    const std::shared_ptr<Group> group = book->FindOrCreateGroup(name, &changes);
    ASSERT_TRUE(group);
    for (int i = 0; i < count; ++i) {
        auto person = Person::Create();
        ASSERT_TRUE(person->SetValue(property::FirstName, name + std::to_string(i)));
        ASSERT_TRUE(book->AddPerson(person, group, changes));
    }
    changes.Commit();
    ASSERT_TRUE(book->Save());
}

std::string PersonCard(const std::string& uid)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Person " + uid + "\r\nN:Person;" +
           uid + ";;;\r\nEND:VCARD\r\n";
}

const std::string kFriends = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:friends\r\nFN:Friends\r\n"
                             "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                             "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:p1\r\nEND:VCARD\r\n";

// The scan keeps what it learnt at once, however new the cards are, while it is set.
struct KeepAtOnce
{
    std::chrono::nanoseconds before = SetScanSettleTimeForTesting(0ns);
    ~KeepAtOnce() { SetScanSettleTimeForTesting(before); }
};

} // namespace

// An earlier program scanned the folder and kept what it learnt; then another program writes
// the group "Friends" under the name of a card that scan took for a person card. The next
// import into "Friends" finds that card and makes no second group.
TEST(GroupSearch, AKeptScanFindsAGroupWrittenUnderAKnownName)
{
    KeepAtOnce keep;
    const struct
    {
        const char* what;
        // Writes `kFriends` as p3.vcf; false when the file system cannot show the case.
        std::function<bool(const fs::path& dir)> write;
    } cases[] = {
        {"rewritten in place",
         [](const fs::path& dir) {
             TempFolder::Write(dir / "p3.vcf", kFriends);
             return true;
         }},
        {"deleted, and a new file with the freed inode put under its name",
         [](const fs::path& dir) {
             // As re-copying an export does on ext4, which gives a freed inode to the next new
             // file: new files are made until one has the old card's inode.
             const std::uint64_t inode = InodeOf(dir / "p3.vcf");
             fs::remove(dir / "p3.vcf");
             bool reused = false;
             std::vector<fs::path> made;
             for (int i = 0; i < 20000 && !reused; ++i) {
                 const fs::path file = dir / (".made-" + std::to_string(i));
                 TempFolder::Write(file, kFriends);
                 if (InodeOf(file) == inode) {
                     fs::rename(file, dir / "p3.vcf");
                     reused = true;
                 } else {
                     made.push_back(file);
                 }
             }
             for (const fs::path& file : made)
                 fs::remove(file);
             return reused;
         }},
    };
    bool shown = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp("zubo-group-search");
        ScopedEnvironment cache("XDG_CACHE_HOME", (temp.Path() / "cache").string());
        const fs::path dir = temp.Path() / "contacts";
        fs::create_directory(dir);
        for (int i = 0; i < 6; ++i)
            TempFolder::Write(dir / ("p" + std::to_string(i) + ".vcf"),
                              PersonCard("p" + std::to_string(i)));
        Import(dir, "Other", 1); // the earlier program: its scan is kept
        ASSERT_TRUE(fs::is_regular_file(temp.Path() / "cache" / "zubo" / "folder-scan"));
        if (!c.write(dir)) {
            shown = false; // the file system does not reuse inodes (tmpfs, for one)
            continue;
        }
        Import(dir, "Friends", 3);
        const auto groups = GroupCards(dir);
        std::vector<std::string> friends;
        for (const auto& [file, group] : groups)
            if (group.name == "Friends")
                friends.push_back(file);
        EXPECT_EQ(friends, std::vector<std::string>{"p3.vcf"});
        EXPECT_EQ(groups.at("p3.vcf").members.size(), 4u);
    }
    if (!shown)
        GTEST_SKIP() << "no new file got a freed inode here: the second case was not shown";
}

// Group cards as other programs write them are found by the import that names them, and gain
// its members; none is made a second time.
TEST(GroupSearch, GroupCardsOfOtherWritersAreFound)
{
    const struct
    {
        const char* what;
        std::string card;
        std::string imported; // the group's name as the import gives it
    } cases[] = {
        {"a byte-order mark before BEGIN", "\xEF\xBB\xBF" + kFriends, "Friends"},
        {"the name decomposed, imported composed",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:zoe\r\nFN:Zoe\xCC\x88\r\n"
         "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n",
         "Zo\xC3\xAB"},
        {"the name composed, imported decomposed",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:zoe\r\nFN:Zo\xC3\xAB\r\n"
         "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n",
         "Zoe\xCC\x88"},
        {"the name folded with a tab",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:family\r\nFN:Family and \r\n\tFriends\r\n"
         "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n",
         "Family and Friends"},
        {"vCard 4 with line feeds alone",
         "BEGIN:VCARD\nVERSION:4.0\nUID:club\nKIND:GROUP\nFN:Club\nEND:VCARD\n", "Club"},
        {"carriage returns alone, as old Mac programs wrote, the name folded",
         "BEGIN:VCARD\rVERSION:3.0\rUID:mac\rFN:Mac \r Friends\r"
         "X-ADDRESSBOOKSERVER-KIND:group\rX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:p1\rEND:VCARD\r",
         "Mac Friends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp("zubo-group-search");
        const fs::path dir = temp.Path() / "contacts";
        fs::create_directory(dir);
        TempFolder::Write(dir / "theirs.vcf", c.card);
        Import(dir, c.imported, 2);
        const auto groups = GroupCards(dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups.begin()->first, "theirs.vcf");
        EXPECT_EQ(groups.begin()->second.members.size(),
                  c.card.find("MEMBER") == std::string::npos ? 2u : 3u);
        const std::string text = TempFolder::Read(dir / "theirs.vcf");
        EXPECT_EQ(text.substr(0, 20), c.card.substr(0, 20)) << "the card's own lines stay";
        const std::vector<std::string> lines = vcard::LogicalLines(text);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 0) << "no blank line";
    }
}

// Case and spaces still tell group names apart.
TEST(GroupSearch, CaseAndSpacesStillTellNamesApart)
{
    TempFolder temp("zubo-group-search");
    const fs::path dir = temp.Path() / "contacts";
    fs::create_directory(dir);
    TempFolder::Write(dir / "theirs.vcf", kFriends);
    Import(dir, "friends", 1);
    Import(dir, "Friends ", 1);
    EXPECT_EQ(GroupCards(dir).size(), 3u);
}

// The clock of the waits for cards being written, set on by the test alone (file times stay
// real).
class TestClock
{
public:
    TestClock()
    {
        SetCardClockForTesting([this] { return m_ahead.load(); });
    }
    ~TestClock() { SetCardClockForTesting({}); }
    void Advance(std::chrono::nanoseconds by) { m_ahead += by.count(); }

private:
    std::atomic<std::int64_t> m_ahead{0};
};

// Another program empties the card "Friends" and writes it again in place (as many tools do)
// just as the import's group search is about to read it. A card found empty or cut short that
// changed just now is read again after short waits (none here; the clock goes on 500 ms at
// each read), and again by the second look: the group is found once the card is back. While it
// keeps changing, no second "Friends" is made: the search fails (or is given up by its wait, as a
// cancel does) and the folder stays as it was.
// A card left empty by a writer that stopped is taken as it is once it has been still for the
// settle time (2 s), as is one that was empty long before the search (here: with no settle
// time): a broken file, which must not hold up every import.
TEST(GroupSearch, ACardWrittenAgainInPlaceIsWaitedForAndNeverTwinned)
{
    enum class Outcome { Found, Refused, Cancelled, Made };
    constexpr int kLimitReads = kCardWriteLimit * 4; // reads until the wait's limit
    const struct
    {
        const char* what;
        int writes; // the reads before which a writer writes a cut-short version
        int backAt; // the read at which the card is whole again; 0: never
        bool brokenLongAgo;
        Outcome outcome;
        int reads;
    } cases[] = {
        {"whole again at the third read", 1, 3, false, Outcome::Found, 3},
        {"whole again when the second look reads it", kLimitReads, kLimitReads + 1, false,
         Outcome::Found, kLimitReads + 1},
        {"written all the while", 1000, 0, false, Outcome::Refused, 2 * kLimitReads},
        {"written all the while, the wait given up (a cancel)", 1000, 0, false, Outcome::Cancelled,
         1},
        {"left empty by a writer that stopped", 1, 0, false, Outcome::Made, 5},
        {"empty since long before", 0, 0, true, Outcome::Made, 1},
    };
    const std::chrono::nanoseconds wait = SetScanRereadWaitForTesting(0ns);
    struct Restore
    {
        std::chrono::nanoseconds wait, settle;
        ~Restore()
        {
            SetPauseHookForTesting({});
            SetScanRereadWaitForTesting(wait);
            SetCardSettleTimeForTesting(settle);
        }
    } restore{wait, SetCardSettleTimeForTesting(2s)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp("zubo-group-search");
        ScopedEnvironment cache("XDG_CACHE_HOME", (temp.Path() / "cache").string());
        const fs::path dir = temp.Path() / "contacts";
        fs::create_directory(dir);
        TempFolder::Write(dir / "p1.vcf", PersonCard("p1"));
        TempFolder::Write(dir / "friends.vcf", c.brokenLongAgo ? std::string() : kFriends);
        SetCardSettleTimeForTesting(c.brokenLongAgo ? 0ns : 2s);
        TestClock clock;
        std::mutex mutex;
        int reads = 0;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point != PausePoint::ScanReadsCard || name != "friends.vcf")
                return;
            std::lock_guard lock(mutex);
            ++reads;
            if (reads == c.backAt)
                TempFolder::Write(dir / "friends.vcf", kFriends);
            else if (reads <= c.writes) // a new version each time: it grows
                TempFolder::Write(dir / "friends.vcf",
                                  "BEGIN:VCARD\r\nNOTE:" + std::string(reads, 'x') + "\r\n");
            clock.Advance(500ms);
        });
        auto book = std::make_shared<AddressBook>(dir);
        ChangeSet changes(book);
        const std::shared_ptr<Group> group = book->FindOrCreateGroup(
            "Friends", &changes, [&c] { return c.outcome == Outcome::Cancelled; });
        SetPauseHookForTesting({});
        EXPECT_EQ(reads, c.reads);
        switch (c.outcome) {
        case Outcome::Found:
            ASSERT_TRUE(group);
            EXPECT_EQ(group->UniqueId(), "friends");
            break;
        case Outcome::Refused:
            EXPECT_FALSE(group);
            EXPECT_EQ(changes.Error(), std::errc::device_or_resource_busy);
            break;
        case Outcome::Cancelled:
            EXPECT_FALSE(group);
            EXPECT_EQ(changes.Error(), std::errc::operation_canceled);
            break;
        case Outcome::Made:
            ASSERT_TRUE(group);
            EXPECT_NE(group->UniqueId(), "friends");
            break;
        }
        if (group) {
            auto person = Person::Create();
            ASSERT_TRUE(book->AddPerson(person, group, changes));
        }
        changes.Commit();
        ASSERT_TRUE(book->Save());
        const auto groups = GroupCards(dir);
        EXPECT_EQ(groups.size(), group ? 1u : 0u);
        for (const auto& [file, card] : groups) {
            EXPECT_EQ(card.name, "Friends");
            EXPECT_EQ(file == "friends.vcf", c.outcome == Outcome::Found);
        }
    }
}

// A sync tool renames a group card that the book does not know yet just as a look at the
// folder is about to read it, so that the listing named the card but it is not there any more:
// the card is found under its new name by a second look, whether the kernel tells that a card
// came (a watch) or not (as on a network file system, where the folder is always listed twice).
// That every group the book knows was shown tells nothing of those it does not know.
TEST(GroupSearch, ACardRenamedAsTheFolderIsReadIsFoundWithOrWithoutAWatch)
{
    for (const bool watches : {true, false}) {
        SCOPED_TRACE(watches ? "the kernel tells what came" : "no watch");
        TempFolder temp("zubo-group-search");
        ScopedEnvironment cache("XDG_CACHE_HOME", (temp.Path() / "cache").string());
        const fs::path dir = temp.Path() / "contacts";
        fs::create_directory(dir);
        TempFolder::Write(dir / "p1.vcf", PersonCard("p1"));
        TempFolder::Write(dir / "friends.vcf", kFriends);
        const bool before = RefuseFolderWatchesForTesting(!watches);
        bool moved = false;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point == PausePoint::ScanReadsCard && name == "friends.vcf" &&
                !std::exchange(moved, true))
                fs::rename(dir / "friends.vcf", dir / "server.vcf");
        });
        auto book = std::make_shared<AddressBook>(dir);
        const std::vector<std::shared_ptr<Group>> found = book->GroupsNamed("Friends");
        SetPauseHookForTesting({});
        RefuseFolderWatchesForTesting(before);
        EXPECT_TRUE(moved);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->UniqueId(), "friends");
    }
}
