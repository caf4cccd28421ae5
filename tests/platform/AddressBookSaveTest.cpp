// The save of the address book against other programs, crashes and failing disks: each case
// drives the book through its seams (pause points, injected failures) or real processes.
#include "ChildProcess.h"
#include "ScopedEnvironment.h"
#include "TempFolder.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/CardWriter.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/FolderWatch.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/FolderFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ab;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    if (fs::exists(dir))
        for (const auto& e : TempFolder::Entries(dir))
            files[e.path().filename().string()] =
                e.is_regular_file() ? TempFolder::Read(e.path()) : std::string("(not a file)");
    return files;
}

std::vector<std::string> HiddenFiles(const fs::path& dir)
{
    std::vector<std::string> hidden;
    for (const auto& [name, text] : Snapshot(dir))
        if (name.front() == '.')
            hidden.push_back(name);
    return hidden;
}

bool IsOwnerFile(const std::string& name)
{
    return name.size() > 6 && name.substr(name.size() - 6) == ".owner";
}

// The temporary files of the folder, without their owners' files.
std::vector<std::string> TemporaryFiles(const fs::path& dir)
{
    std::vector<std::string> temps;
    for (const std::string& name : HiddenFiles(dir))
        if (!IsOwnerFile(name))
            temps.push_back(name);
    return temps;
}

// The group cards of the folder by file name.
std::map<std::string, card::GroupCard> GroupCards(const fs::path& dir)
{
    std::map<std::string, card::GroupCard> groups;
    for (const auto& [name, text] : Snapshot(dir))
        if (name.front() != '.')
            if (auto group = card::ReadGroup(text))
                groups.emplace(name, std::move(*group));
    return groups;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Another program's write in place of `to` for `from` (of the same size) into `file`, which
// then gets its modification time back: size, inode number and time as before, only its bytes
// (and its change time) tell.
void WriteInPlaceTimeSetBack(const fs::path& file, const std::string& from, const std::string& to)
{
    ASSERT_EQ(from.size(), to.size());
    struct stat before
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = TempFolder::Read(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Faults and pause points set by a test go with it.
struct SeamsReset
{
    ~SeamsReset()
    {
        sys::ClearFaultsForTesting();
        SetPauseHookForTesting({});
    }
};

// Another process that holds the folder's lock (shared or exclusive, on its lock file) until
// released.
class LockHolder
{
public:
    LockHolder(const fs::path& folder, int operation)
    {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const fs::path file = folder / sys::kFolderLockFile;
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(go[0], &c, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_go = go[1];
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        m_locked = ok == 'y';
    }
    ~LockHolder() { Release(); }
    bool Locked() const { return m_locked; }
    void Release()
    {
        if (m_go >= 0)
            ::close(m_go);
        m_go = -1;
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

private:
    pid_t m_child = -1;
    int m_go = -1;
    bool m_locked = false;
};

// No folder watch while it is there, as on a network file system: the folder is listed.
struct NoFolderWatches
{
    bool before = RefuseFolderWatchesForTesting(true);
    ~NoFolderWatches() { RefuseFolderWatchesForTesting(before); }
};

class AddressBookSaveTest : public ::testing::Test
{
protected:
    AddressBookSaveTest() : m_temp("zubo-save"), m_dir(m_temp.Path() / "contacts") {}

    std::shared_ptr<Person> NewPerson(const std::string& first)
    {
        auto p = Person::Create();
        EXPECT_TRUE(p->SetValue(property::FirstName, first));
        return p;
    }
    // Adds `count` persons to the group `name` through a change set and commits it; the UIDs.
    std::vector<std::string> AddInto(const std::shared_ptr<AddressBook>& book,
                                     const std::string& name, int count)
    {
        ChangeSet changes(book);
        const std::shared_ptr<Group> group = book->FindOrCreateGroup(name, &changes);
        EXPECT_TRUE(group);
        std::vector<std::string> uids;
        for (int i = 0; i < count; ++i) {
            auto p = NewPerson(name + std::to_string(i));
            EXPECT_TRUE(book->AddPerson(p, group, changes));
            uids.push_back(p->UniqueId());
        }
        changes.Commit();
        return uids;
    }
    std::string GroupFile(const std::shared_ptr<AddressBook>& book, const std::string& name)
    {
        return book->GroupsNamed(name).at(0)->UniqueId() + ".vcf";
    }

    void NewGroupsCardLookedUpByItsUid(bool renamedAgain, int persons);
    // A sync tool renames the card `from` to `to` just as a look at the folder is about to read
    // it (the first time): that look's listing misses it. `moved` tells that it did.
    void RenamedAsFirstRead(const std::string& from, const std::string& to, bool& moved)
    {
        moved = false;
        SetPauseHookForTesting([this, from, to, &moved](PausePoint point, std::string_view name) {
            if (point == PausePoint::ScanReadsCard && name == from && !std::exchange(moved, true))
                fs::rename(m_dir / from, m_dir / to);
        });
    }

    SeamsReset m_seams;
    TempFolder m_temp;
    fs::path m_dir;
};

} // namespace

// A sync tool renames the group card (same UID) while an import into the group runs, maybe
// leaving a named pipe at the old name: the save finds the card by its UID and lists every
// member there.
TEST_F(AddressBookSaveTest, AGroupCardThatMovedIsFoundByItsUid)
{
    for (const bool pipeLeft : {false, true}) {
        SCOPED_TRACE(pipeLeft);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> expected = AddInto(book, "Friends", 20);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Friends");
        ChangeSet changes(book);
        const auto group = book->FindOrCreateGroup("Friends", &changes);
        for (int i = 0; i < 40; ++i) {
            auto p = NewPerson("New" + std::to_string(i));
            ASSERT_TRUE(book->AddPerson(p, group, changes));
            expected.push_back(p->UniqueId());
        }
        fs::rename(m_dir / file, m_dir / "server-resource-17.vcf");
        if (pipeLeft) {
            ASSERT_EQ(::mkfifo((m_dir / file).c_str(), 0600), 0);
        }
        changes.Commit();
        EXPECT_TRUE(book->Save());
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups.begin()->first, "server-resource-17.vcf");
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(expected));
        EXPECT_EQ(fs::is_fifo(m_dir / file), pipeLeft);
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// Two imports make the same new group "Team"; the quick one saves; another program renames
// the group (and adds a property) or deletes its card; the slow one saves. The card keeps
// what the other program made of it and gains the slow import's members; a deleted card is
// written anew with the slow import's members alone.
TEST_F(AddressBookSaveTest, ASaveOnlyAddsItsMemberLinesToAGroupCard)
{
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted);
        fs::remove_all(m_dir);
        auto quick = std::make_shared<AddressBook>(m_dir);
        auto slow = std::make_shared<AddressBook>(m_dir); // as in another process
        ChangeSet slowChanges(slow);
        const auto slowGroup = slow->FindOrCreateGroup("Team", &slowChanges);
        auto late = NewPerson("Late");
        ASSERT_TRUE(slow->AddPerson(late, slowGroup, slowChanges));
        const std::vector<std::string> first = AddInto(quick, "Team", 2);
        ASSERT_TRUE(quick->Save());
        const std::string file = GroupFile(quick, "Team");
        ASSERT_EQ(file, slowGroup->UniqueId() + ".vcf") << "one card for the two";
        std::string edited = TempFolder::Read(m_dir / file);
        if (deleted) {
            fs::remove(m_dir / file);
        } else {
            edited.replace(edited.find("FN:Team"), 7, "FN:Work Team");
            edited.replace(edited.find("N:Team;"), 7, "N:Work Team;");
            edited.insert(edited.find("END:VCARD"), "X-THEIRS:kept\r\n");
            TempFolder::Write(m_dir / file, edited);
        }
        slowChanges.Commit();
        ASSERT_TRUE(slow->Save());
        const std::string text = TempFolder::Read(m_dir / file);
        const auto group = card::ReadGroup(text);
        ASSERT_TRUE(group);
        if (deleted) {
            EXPECT_EQ(group->name, "Team");
            EXPECT_EQ(group->members, std::vector<std::string>{late->UniqueId()});
        } else {
            const std::string line = "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + late->UniqueId();
            EXPECT_EQ(text,
                      edited.substr(0, edited.find("END:VCARD")) + line + "\r\nEND:VCARD\r\n");
        }
    }
}

// Two imports (two books on the folder, as two processes have) make the same new group at the
// same time, one with the name composed ("Zo\u00EB"), one decomposed ("Zoe" and U+0308), before
// either saves: the group's UID follows from the composed name, so both save one group card,
// listing the members of both.
TEST_F(AddressBookSaveTest, ANewGroupNamedInEitherFormIsOneCard)
{
    auto composed = std::make_shared<AddressBook>(m_dir);
    auto decomposed = std::make_shared<AddressBook>(m_dir);
    ChangeSet first(composed), second(decomposed);
    const auto one = composed->FindOrCreateGroup("Zo\xC3\xAB", &first);
    const auto other = decomposed->FindOrCreateGroup("Zoe\xCC\x88", &second);
    ASSERT_TRUE(one && other);
    std::vector<std::string> members;
    for (const auto& [book, group, changes] :
         {std::tuple(composed, one, &first), std::tuple(decomposed, other, &second)}) {
        auto person = NewPerson("P" + std::to_string(members.size()));
        ASSERT_TRUE(book->AddPerson(person, group, *changes));
        members.push_back(person->UniqueId());
    }
    first.Commit();
    second.Commit();
    ASSERT_TRUE(composed->Save());
    ASSERT_TRUE(decomposed->Save());
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u) << "one card for the two";
    EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(members));
}

// Another program writes the group card anew (atomically) just before the save renames its
// merged card into place: the save reads and merges again, so both changes are kept.
TEST_F(AddressBookSaveTest, AGroupCardChangedJustBeforeTheRenameIsMergedAgain)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    AddInto(book, "Club", 1);
    ASSERT_TRUE(book->Save());
    const std::string file = GroupFile(book, "Club");
    const std::vector<std::string> ours = AddInto(book, "Club", 1);
    int pauses = 0;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point != PausePoint::BeforeGroupRename || name != file || pauses++ != 0)
            return;
        std::string text = TempFolder::Read(m_dir / file);
        text.insert(text.find("END:VCARD"), "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:theirs\r\n");
        TempFolder::Write(m_dir / ".their-temp", text);
        fs::rename(m_dir / ".their-temp", m_dir / file);
    });
    EXPECT_TRUE(book->Save());
    EXPECT_EQ(pauses, 2) << "merged a second time";
    const auto members = GroupCards(m_dir).at(file).members;
    EXPECT_EQ(members.size(), 3u);
    EXPECT_NE(std::find(members.begin(), members.end(), "theirs"), members.end());
    EXPECT_NE(std::find(members.begin(), members.end(), ours[0]), members.end());
}

// Another program changes the group card after the save found it unchanged and before its
// own version goes into place: by writing it anew (atomically), in place keeping its size
// (and the seconds of its modification time), or by renaming in a copy of the same size and
// modification time (as cp -p or rsync -t make). Where the file system can swap files, what the
// swap displaced shows it, and it is merged again: no member is lost (121, not 120). Where it
// cannot (forced here), the save checks the card's bytes once more just before its rename; a
// change made before either check is merged again the same way.
TEST_F(AddressBookSaveTest, AGroupCardChangedAfterItsCheckLosesNoMember)
{
    enum class Change { Anew, InPlace, CopyWithItsTimes };
    struct Case
    {
        const char* what;
        bool canSwap;
        Change change;
        PausePoint when;
    };
    const Case cases[] = {
        {"swap, written anew after the check", true, Change::Anew, PausePoint::GroupCardChecked},
        {"swap, changed in place after the check", true, Change::InPlace,
         PausePoint::GroupCardChecked},
        {"rename, written anew before the check", false, Change::Anew,
         PausePoint::BeforeGroupRename},
        {"rename, changed in place before the check", false, Change::InPlace,
         PausePoint::BeforeGroupRename},
        {"swap, a copy with the same times renamed in after the check", true,
         Change::CopyWithItsTimes, PausePoint::GroupCardChecked},
        {"rename, written anew after the first check", false, Change::Anew,
         PausePoint::GroupCardChecked},
        {"rename, changed in place after the first check", false, Change::InPlace,
         PausePoint::GroupCardChecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> expected = AddInto(book, "Club", 100);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Club");
        const std::vector<std::string> ours = AddInto(book, "Club", 20);
        expected.insert(expected.end(), ours.begin(), ours.end());
        // Theirs: a new member, or (in place, the same size) one member's UID changed.
        const std::string replaced = expected.front();
        std::string changed = replaced;
        changed[0] = changed[0] == 'A' ? 'B' : 'A';
        if (c.change == Change::Anew)
            expected.push_back("theirs");
        else
            expected.front() = changed;
        const auto sameSize = [&](std::string text) {
            const std::size_t at = text.find(replaced);
            return at == std::string::npos ? std::string()
                                           : text.replace(at, changed.size(), changed);
        };
        int changes = 0;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point != c.when || name != file || changes++ != 0)
                return;
            std::string text = TempFolder::Read(m_dir / file);
            if (c.change == Change::Anew) {
                text.insert(text.find("END:VCARD"),
                            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:theirs\r\n");
                TempFolder::Write(m_dir / ".their-temp", text);
                fs::rename(m_dir / ".their-temp", m_dir / file);
                return;
            }
            struct stat info
            {
            };
            ASSERT_EQ(::stat((m_dir / file).c_str(), &info), 0);
            if (c.change == Change::CopyWithItsTimes) {
                const std::string copy = sameSize(text);
                ASSERT_EQ(copy.size(), text.size());
                TempFolder::Write(m_dir / ".their-temp", copy);
                timespec times[2] = {info.st_atim, info.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / ".their-temp").c_str(), times, 0), 0);
                fs::rename(m_dir / ".their-temp", m_dir / file);
                return;
            }
            const std::size_t at = text.find(replaced);
            ASSERT_NE(at, std::string::npos);
            const int fd = ::open((m_dir / file).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(changed.size()));
            ::close(fd);
            // The same second as before, only the nanoseconds differ.
            timespec times[2] = {info.st_atim, info.st_mtim};
            times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
            ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / file).c_str(), times, 0), 0);
        });
        if (!c.canSwap)
            sys::InjectFaultForTesting(sys::FileOp::Exchange, EINVAL);
        EXPECT_TRUE(book->Save());
        sys::ClearFaultsForTesting();
        SetPauseHookForTesting({});
        EXPECT_EQ(changes, c.when == PausePoint::GroupCardChecked ? 1 : 2)
            << "the pause point is passed once per merge";
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(expected));
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// Another program's card appears under the name of a person the save is about to put in place
// (a card of the same UID): the person is put in place without replacing it, so the save fails
// and is taken back whole, and their card stays as they wrote it.
TEST_F(AddressBookSaveTest, APersonCardNeverReplacesOneMadeMeanwhile)
{
    SeamsReset reset;
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> members = AddInto(book, "Club", 2);
    ASSERT_TRUE(book->Save());
    const auto before = Snapshot(m_dir);
    const std::vector<std::string> ours = AddInto(book, "Club", 3);
    const std::string theirs =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + ours[1] + "\r\nFN:Theirs\r\nEND:VCARD\r\n";
    SetPauseHookForTesting([&](PausePoint point, std::string_view step) {
        if (point == PausePoint::SaveJournal && step == "placed")
            TempFolder::Write(m_dir / (ours[1] + ".vcf"), theirs);
    });
    EXPECT_FALSE(book->Save());
    SetPauseHookForTesting({});
    EXPECT_EQ(book->LastSaveError().error, std::errc::file_exists);
    auto after = Snapshot(m_dir);
    ASSERT_EQ(after.count(ours[1] + ".vcf"), 1u);
    EXPECT_EQ(after.at(ours[1] + ".vcf"), theirs) << "their card as they wrote it";
    after.erase(ours[1] + ".vcf");
    EXPECT_EQ(after, before) << "the save taken back whole";
}

// Another program swaps something else in for the group card's new version between the save's
// flush and its swap (a symbolic link, or a file of its own): the card that version was to
// replace is not deleted. The save fails; that card stays (under its name or one of its own).
TEST_F(AddressBookSaveTest, AVersionSwappedInForTheSavesIsNeverTakenForIt)
{
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a symbolic link" : "a file of their own");
        SeamsReset reset;
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        const std::vector<std::string> members = AddInto(book, "Club", 2);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Club");
        const std::string before = TempFolder::Read(m_dir / file);
        AddInto(book, "Club", 2);
        TempFolder::Write(m_temp.Path() / "elsewhere", "not a card of this folder\r\n");
        bool swapped = false;
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            if (swapped || !op.starts_with("exchange ") || !op.ends_with(" " + file))
                return;
            swapped = true;
            const std::string temp = op.substr(9, op.find(' ', 9) - 9);
            fs::remove(m_dir / temp);
            if (link)
                fs::create_symlink(m_temp.Path() / "elsewhere", m_dir / temp);
            else
                TempFolder::Write(m_dir / temp, "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n");
        });
        EXPECT_FALSE(book->Save());
        sys::SetFileOpRecorderForTesting({});
        ASSERT_TRUE(swapped);
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.is_regular_file() && !fs::is_symlink(entry.symlink_status()) &&
                TempFolder::Read(entry.path()) == before)
                kept = true;
        EXPECT_TRUE(kept) << "the card as it was, under a name of the folder";
        EXPECT_EQ(TempFolder::Read(m_temp.Path() / "elsewhere"), "not a card of this folder\r\n");
    }
}

// A card whose bytes did not change is no change: another program touches the group card (its
// times set anew), or puts a copy of the same bytes in its place (a new file, as a copy made and
// the original deleted), at every look of the save, just before its check and just before its
// put. The save goes through at once, merging once, where the file system swaps and where it
// cannot.
TEST_F(AddressBookSaveTest, AGroupCardWhoseBytesDidNotChangeIsNoChange)
{
    enum class Change { Touch, CopyMovedIn };
    for (const Change change : {Change::Touch, Change::CopyMovedIn})
        for (const bool canSwap : {true, false}) {
            SCOPED_TRACE(testing::Message() << (change == Change::Touch ? "touched" : "a copy")
                                            << (canSwap ? ", swap" : ", rename"));
            SeamsReset reset;
            fs::remove_all(m_dir);
            auto book = std::make_shared<AddressBook>(m_dir);
            std::vector<std::string> expected = AddInto(book, "Club", 3);
            ASSERT_TRUE(book->Save());
            const std::string file = GroupFile(book, "Club");
            const std::vector<std::string> ours = AddInto(book, "Club", 2);
            expected.insert(expected.end(), ours.begin(), ours.end());
            int merges = 0, changes = 0;
            SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
                if (name != file || (point != PausePoint::BeforeGroupRename &&
                                     point != PausePoint::GroupCardChecked))
                    return;
                merges += point == PausePoint::BeforeGroupRename;
                ++changes;
                const fs::path card = m_dir / file;
                if (change == Change::Touch) {
                    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                    ASSERT_EQ(::utimensat(AT_FDCWD, card.c_str(), times, 0), 0);
                } else {
                    TempFolder::Write(m_dir / ".their-copy", TempFolder::Read(card));
                    fs::rename(m_dir / ".their-copy", card);
                }
            });
            if (!canSwap)
                sys::InjectFaultForTesting(sys::FileOp::Exchange, EINVAL);
            EXPECT_TRUE(book->Save());
            SetPauseHookForTesting({});
            sys::ClearFaultsForTesting();
            EXPECT_EQ(merges, 1) << "merged once";
            EXPECT_EQ(changes, 2);
            const auto groups = GroupCards(m_dir);
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
            EXPECT_TRUE(HiddenFiles(m_dir).empty());
        }
}

// One flush of new cards fails (EIO): nothing of the save is put in place, no group card
// either, no temporary file stays, and the import's persons are given up, with the new group
// it made for them; a person kept in memory is saved later. With a few cards each is flushed
// by itself, with many the whole file system at once.
TEST_F(AddressBookSaveTest, AFailedFlushPutsNothingInPlace)
{
    for (const bool newGroup : {false, true})
        for (const int count : {3, 100}) {
            SCOPED_TRACE(testing::Message() << "new group " << newGroup << ", " << count);
            fs::remove_all(m_dir);
            auto book = std::make_shared<AddressBook>(m_dir);
            if (!newGroup) {
                AddInto(book, "Club", 1);
                ASSERT_TRUE(book->Save());
            }
            const auto before = Snapshot(m_dir);
            AddInto(book, "Club", count);
            auto kept = NewPerson("Kept");
            ASSERT_TRUE(book->AddRecord(kept));
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
            EXPECT_FALSE(book->Save());
            sys::ClearFaultsForTesting();
            EXPECT_EQ(Snapshot(m_dir), before);
            EXPECT_EQ(book->GroupsNamed("Club").size(), newGroup ? 0u : 1u);
            ASSERT_TRUE(book->Save());
            auto after = Snapshot(m_dir);
            EXPECT_EQ(after.size(), before.size() + 1);
            after.erase(kept->UniqueId() + ".vcf");
            EXPECT_EQ(after, before);
        }
}

// Whatever fails in a save (a person's rename, a temporary file another program removed, a
// group card that cannot be read, written or swapped into place, the cards of a change set
// that could not all be written, the folder's flush after the group card), the change sets'
// persons are taken back and a group card written is put back as it was: the folder is as it
// was (no card, no temporary file), the book has nothing left to save and no new group, and
// the same import again adds each person once.
TEST_F(AddressBookSaveTest, AFailedSaveTakesBackTheChangeSetsPersons)
{
    enum class Fault {
        Rename,
        Vanish,
        UnreadableGroup,
        GroupWrite,
        GroupSwap,
        WriterFails,
        LastFlush,
        KeepCopy
    };
    struct Case
    {
        const char* what;
        Fault fault;
        int persons;
        bool newGroup;
        int skip = 0;         // renames or flushes that succeed first
        bool noSwap = false;  // the file system cannot swap files
        bool noLink = false;  // nor make a second name for one
        bool noFlags = false; // the kernel refuses rename flags (no swap, no rename without
                              // replacing), as on NFS or a FUSE mount
    };
    const Case cases[] = {
        {"the first person's rename", Fault::Rename, 5, false, 0},
        {"a late person's rename", Fault::Rename, 40, false, 35},
        {"a temporary file removed, flushed one by one", Fault::Vanish, 3, false},
        {"a temporary file removed, flushed at once", Fault::Vanish, 40, true},
        {"the group card unreadable", Fault::UnreadableGroup, 3, false},
        {"the group card not written", Fault::GroupWrite, 3, false},
        {"a new group's card not written", Fault::GroupWrite, 3, true},
        {"the group card not swapped into place", Fault::GroupSwap, 4, false, 4},
        {"a card of the change set not written", Fault::WriterFails, 20, false},
        {"the folder's last flush", Fault::LastFlush, 3, false, 5},
        {"the folder's last flush, a new group", Fault::LastFlush, 3, true, 5},
        {"the folder's last flush, no swap", Fault::LastFlush, 3, false, 5, true},
        // Three cards, the folder, the group card, its version before copied: then the folder.
        {"the folder's last flush, neither swap nor link", Fault::LastFlush, 3, false, 6, true,
         true},
        {"the folder's flush after the persons", Fault::LastFlush, 3, false, 3},
        // The group card's new version written, then its version before not copied (a full
        // disk): the card is not replaced.
        {"the copy of the card's version before, neither swap nor link", Fault::KeepCopy, 3, false,
         1, true, true},
        {"the folder's last flush, no rename flags", Fault::LastFlush, 3, false, 5, false, false,
         true},
        {"the folder's last flush, a new group, no rename flags", Fault::LastFlush, 3, true, 5,
         false, false, true},
        {"the folder's last flush, neither rename flags nor links", Fault::LastFlush, 3, false, 6,
         false, true, true},
        {"the folder's last flush, a new group, neither rename flags nor links", Fault::LastFlush,
         3, true, 5, false, true, true},
        {"a new group's card not written, no rename flags", Fault::GroupWrite, 3, true, 0, false,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        const std::string name = c.newGroup ? "Fresh" : "Club";
        std::vector<std::string> members;
        if (!c.newGroup) {
            members = AddInto(book, name, 2);
            ASSERT_TRUE(book->Save());
        }
        const auto before = Snapshot(m_dir);
        std::string file; // the group card
        if (!c.newGroup)
            file = GroupFile(book, name);
        if (c.fault == Fault::WriterFails) {
            // Found out only when the change set commits (fewer cards than the writer takes in
            // one bunch wait for the commit): every AddPerson succeeded.
            SetPauseHookForTesting([](PausePoint point, std::string_view temp) {
                if (point == PausePoint::WriterWrites && temp.size() > 2 &&
                    temp.substr(temp.size() - 2) == "-7")
                    sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 0, 1);
            });
        }
        AddInto(book, name, c.persons);
        SetPauseHookForTesting({});
        switch (c.fault) {
        case Fault::Rename:
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, c.skip, 1);
            break;
        case Fault::Vanish:
            ASSERT_FALSE(TemporaryFiles(m_dir).empty());
            fs::remove(m_dir / TemporaryFiles(m_dir)[1]);
            break;
        case Fault::UnreadableGroup:
            fs::remove(m_dir / file);
            ASSERT_EQ(::mkfifo((m_dir / file).c_str(), 0600), 0);
            break;
        case Fault::GroupWrite:
            sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 0, 1);
            break;
        case Fault::GroupSwap:
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, c.skip, 1);
            break;
        case Fault::WriterFails:
            break;
        case Fault::LastFlush:
            // Three cards, the folder, the group card: then the folder after the group card.
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, c.skip, 1);
            break;
        case Fault::KeepCopy:
            sys::InjectFaultForTesting(sys::FileOp::Write, ENOSPC, c.skip, 1);
            break;
        }
        if (c.noSwap)
            sys::InjectFaultForTesting(sys::FileOp::Exchange, EINVAL);
        if (c.noLink)
            sys::InjectFaultForTesting(sys::FileOp::Link, EPERM);
        if (c.noFlags)
            sys::InjectFaultForTesting(sys::FileOp::RenameFlags, EINVAL);
        EXPECT_FALSE(book->Save());
        sys::ClearFaultsForTesting();
        const AddressBook::SaveError why = book->LastSaveError();
        EXPECT_TRUE(why.error || !why.group.empty()) << "the save tells why it failed";
        if (c.fault == Fault::UnreadableGroup) {
            fs::remove(m_dir / file);
            TempFolder::Write(m_dir / file, before.at(file));
        }
        EXPECT_EQ(Snapshot(m_dir), before) << "the folder as it was";
        EXPECT_FALSE(book->HasUnsavedChanges());
        EXPECT_EQ(book->GroupsNamed(name).size(), c.newGroup ? 0u : 1u);

        // The same import again: each person once, listed once.
        const std::vector<std::string> again = AddInto(book, name, c.persons);
        if (c.noFlags)
            sys::InjectFaultForTesting(sys::FileOp::RenameFlags, EINVAL);
        ASSERT_TRUE(book->Save());
        sys::ClearFaultsForTesting();
        EXPECT_FALSE(book->LastSaveError().error);
        EXPECT_EQ(book->LastSaveError().group, "");
        members.insert(members.end(), again.begin(), again.end());
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(members));
        EXPECT_EQ(Snapshot(m_dir).size(), members.size() + 1);
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// A save is taken back after its group card went into place (the folder's last flush fails),
// and meanwhile another program wrote the card anew with a member of its own, or deleted it:
// taking the save back takes out its own members and nothing of theirs, and does not bring
// back a card they deleted; the same for a group card the save made, and where the kernel
// refuses rename flags (their card, without this save's members, is put back without replacing
// one made meanwhile: by a hard link). A card replaced by a copy of its bytes (a new inode
// number and time, as each name of a linked file has on sshfs) is still the save's own version,
// taken back as such; one written in place with its size and time kept is theirs.
TEST_F(AddressBookSaveTest, ATakenBackSaveKeepsWhatAnotherProgramDidSince)
{
    enum class Did { WrittenAnew, Deleted, Copied, WrittenInPlace };
    const char* const told[] = {"written anew", "deleted", "copied",
                                "written in place, its size and time kept"};
    for (const bool noFlags : {false, true})
        for (const bool newGroup : {false, true})
            for (const Did did :
                 {Did::WrittenAnew, Did::Deleted, Did::Copied, Did::WrittenInPlace}) {
                const bool deleted = did == Did::Deleted;
                SCOPED_TRACE(testing::Message() << (newGroup ? "a new group, " : "a group card, ")
                                                << told[static_cast<int>(did)]
                                                << (noFlags ? ", no rename flags" : ""));
                fs::remove_all(m_dir);
                auto book = std::make_shared<AddressBook>(m_dir);
                std::vector<std::string> members;
                if (!newGroup) {
                    members = AddInto(book, "Club", 2);
                    ASSERT_TRUE(book->Save());
                }
                const std::vector<std::string> ours = AddInto(book, "Club", 3);
                std::string file; // the group card, once the save put it in place
                bool changed = false;
                // A member their write in place changes (and what to).
                const std::string changedFrom = newGroup ? ours[0] : members[0];
                std::string changedTo = changedFrom;
                changedTo[0] = changedTo[0] == 'z' ? 'y' : 'z';
                sys::SetFileOpRecorderForTesting([&](const std::string& op) {
                    const bool person = std::any_of(ours.begin(), ours.end(), [&](const auto& uid) {
                        return op.find(uid) != std::string::npos;
                    });
                    const bool put =
                        op.rfind("exchange ", 0) == 0 || (op.rfind("rename ", 0) == 0 && !person &&
                                                          op.find(".vcf") != std::string::npos);
                    if (put && file.empty())
                        file = op.substr(op.rfind(' ') + 1);
                    if (op != "flush ." || file.empty() || changed)
                        return;
                    // Another program, between the group card's put and the folder's flush.
                    changed = true;
                    if (deleted) {
                        fs::remove(m_dir / file);
                    } else if (did == Did::WrittenInPlace) {
                        WriteInPlaceTimeSetBack(m_dir / file, changedFrom, changedTo);
                    } else {
                        std::string text = TempFolder::Read(m_dir / file);
                        if (did == Did::WrittenAnew)
                            text.insert(text.find("END:VCARD"),
                                        "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:theirs\r\n");
                        TempFolder::Write(m_dir / ".their-temp", text);
                        fs::rename(m_dir / ".their-temp", m_dir / file);
                    }
                    sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
                });
                if (noFlags)
                    sys::InjectFaultForTesting(sys::FileOp::RenameFlags, EINVAL);
                EXPECT_FALSE(book->Save());
                sys::SetFileOpRecorderForTesting({});
                sys::ClearFaultsForTesting();
                ASSERT_TRUE(changed);
                const auto groups = GroupCards(m_dir);
                if (deleted || (did == Did::Copied && newGroup)) {
                    EXPECT_TRUE(groups.empty()) << "not brought back, or taken away";
                } else {
                    if (did == Did::WrittenAnew)
                        members.push_back("theirs");
                    if (did == Did::WrittenInPlace) {
                        if (newGroup)
                            members.push_back(changedTo);
                        else
                            members[0] = changedTo;
                    }
                    ASSERT_EQ(groups.size(), 1u) << "no second card";
                    ASSERT_EQ(groups.count(file), 1u) << "their card stays";
                    EXPECT_EQ(Sorted(groups.at(file).members), Sorted(members));
                }
                for (const std::string& uid : ours)
                    EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
                EXPECT_TRUE(HiddenFiles(m_dir).empty());
            }
}

// A save taken back removes only the person cards whose bytes are still those it wrote: one
// that another program rewrote after the save put it in place stays as that program left it
// (the take-back coming from a person's rename that failed, or from the folder's flush after
// the group card).
TEST_F(AddressBookSaveTest, ATakenBackSaveKeepsAPersonCardAnotherProgramRewrote)
{
    struct Case
    {
        const char* what;
        sys::FileOp fault;
        int skip; // that succeed first
    };
    const Case cases[] = {
        {"a late person's rename fails", sys::FileOp::Rename, 2},
        {"the folder's last flush fails", sys::FileOp::Flush, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        const std::vector<std::string> members = AddInto(book, "Club", 2);
        ASSERT_TRUE(book->Save());
        const std::vector<std::string> ours = AddInto(book, "Club", 3);
        std::string theirs, theirText; // the card rewritten, and what it holds
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point != PausePoint::SaveTakesBack || !theirs.empty() ||
                std::none_of(ours.begin(), ours.end(),
                             [&](const std::string& uid) { return name == uid + ".vcf"; }))
                return;
            // Another program rewrites the first card the take-back removes, just before.
            theirs = name;
            theirText = TempFolder::Read(m_dir / theirs);
            theirText.insert(theirText.find("END:VCARD"), "NOTE:theirs\r\n");
            TempFolder::Write(m_dir / theirs, theirText);
        });
        sys::InjectFaultForTesting(c.fault, EIO, c.skip, 1);
        EXPECT_FALSE(book->Save());
        sys::ClearFaultsForTesting();
        SetPauseHookForTesting({});
        ASSERT_FALSE(theirs.empty()) << "a card of the save in place when it is taken back";
        EXPECT_EQ(TempFolder::Read(m_dir / theirs), theirText) << "their version stays";
        for (const std::string& uid : ours) {
            if (uid + ".vcf" != theirs) {
                EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
            }
        }
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(members));
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// The order in which a save puts things on disk: each imported person's temporary file is
// flushed (by itself, or with the whole file system when there are many) before it is renamed
// into place, and the folder is flushed after the last person's rename and before the group
// card that lists them goes into place.
TEST_F(AddressBookSaveTest, PersonsAreOnDiskBeforeTheGroupCardListsThem)
{
    for (const int count : {3, 40}) {
        SCOPED_TRACE(count);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        AddInto(book, "Club", 1);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Club");
        const std::vector<std::string> uids = AddInto(book, "Club", count);
        std::vector<std::string> ops;
        std::mutex mutex;
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            std::lock_guard lock(mutex);
            ops.push_back(op);
        });
        ASSERT_TRUE(book->Save());
        sys::SetFileOpRecorderForTesting({});
        const auto at = [&](const std::string& op) {
            return std::find(ops.begin(), ops.end(), op) - ops.begin();
        };
        const auto end = static_cast<std::ptrdiff_t>(ops.size());
        std::ptrdiff_t lastPerson = -1;
        for (const std::string& uid : uids) {
            const auto rename = std::find_if(ops.begin(), ops.end(), [&](const std::string& op) {
                return op.rfind("rename ", 0) == 0 && op.size() > uid.size() + 4 &&
                       op.substr(op.size() - uid.size() - 5) == " " + uid + ".vcf";
            });
            ASSERT_NE(rename, ops.end()) << uid;
            const std::string temp = rename->substr(7, rename->find(' ', 7) - 7);
            const auto renamed = rename - ops.begin();
            EXPECT_LT(std::min(at("flush " + temp), at("flush *")), renamed)
                << temp << " flushed before it is renamed";
            lastPerson = std::max(lastPerson, renamed);
        }
        const auto group = std::find_if(ops.begin(), ops.end(), [&](const std::string& op) {
            return (op.rfind("exchange ", 0) == 0 || op.rfind("rename ", 0) == 0) &&
                   op.substr(op.size() - file.size()) == file;
        });
        ASSERT_NE(group, ops.end());
        const auto folderFlush =
            std::find(ops.begin() + lastPerson, ops.end(), std::string("flush .")) - ops.begin();
        EXPECT_LT(folderFlush, group - ops.begin()) << "the folder flushed before the group card";
        EXPECT_LT(folderFlush, end);
    }
}

// Saves take turns with every other process's saves and group searches: another process
// holding the folder's lock, shared or exclusive, makes a save wait (and it can give up the
// wait); a lock that the system cannot give fails the save, which then writes nothing.
TEST_F(AddressBookSaveTest, ASaveWaitsForItsTurnAndNeverSavesUnlocked)
{
    fs::create_directories(m_dir);
    for (const int operation : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(operation);
        auto book = std::make_shared<AddressBook>(m_dir);
        LockHolder other(m_dir, operation);
        ASSERT_TRUE(other.Locked());
        int waits = 0;
        sys::FolderLock::Outcome outcome = sys::FolderLock::Outcome::Taken;
        EXPECT_FALSE(book->TakeSaveTurn([&] { return ++waits == 2; }, &outcome));
        EXPECT_EQ(outcome, sys::FolderLock::Outcome::GivenUp);
        EXPECT_EQ(waits, 2);
        other.Release();
        EXPECT_TRUE(book->TakeSaveTurn([] { return true; }, &outcome));
        EXPECT_EQ(outcome, sys::FolderLock::Outcome::Taken);
    }
    auto book = std::make_shared<AddressBook>(m_dir);
    AddInto(book, "Club", 2);
    sys::InjectFaultForTesting(sys::FileOp::Lock, ENOLCK);
    EXPECT_FALSE(book->Save());
    EXPECT_EQ(Snapshot(m_dir).size(), HiddenFiles(m_dir).size()) << "no card in place";
    sys::ClearFaultsForTesting();
    EXPECT_TRUE(book->Save());
    EXPECT_EQ(Snapshot(m_dir).size(), 3u);
}

// A new group's card goes into place without replacing one that another program made under its
// name meanwhile (just before the put): with RENAME_NOREPLACE; where the kernel refuses rename
// flags (NFS, sshfs, FUSE), by a hard link; where there are no hard links either, after a look
// just before a plain rename. Their card is read and made anew with this save's members: nothing
// of theirs is lost, no temporary file stays. Without another program, the save is the same.
TEST_F(AddressBookSaveTest, ANewGroupCardIsPutWithoutReplacingOneMadeMeanwhile)
{
    const struct
    {
        const char* what;
        bool noFlags;
        bool noLinks;
    } cases[] = {
        {"rename flags", false, false},
        {"no rename flags: a link", true, false},
        {"neither rename flags nor links: a look first", true, true},
    };
    for (const auto& c : cases)
        for (const bool theirs : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (theirs ? ", theirs made meanwhile" : ""));
            fs::remove_all(m_dir);
            auto book = std::make_shared<AddressBook>(m_dir);
            std::vector<std::string> expected = AddInto(book, "Fresh", 3);
            const std::string uid = book->GroupsNamed("Fresh").at(0)->UniqueId();
            const std::string file = uid + ".vcf";
            int made = 0;
            SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
                if (!theirs || point != PausePoint::GroupCardChecked || name != file || made++ != 0)
                    return;
                TempFolder::Write(m_dir / file, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                                    "\r\nFN:Fresh\r\nX-ADDRESSBOOKSERVER-KIND:"
                                                    "group\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:"
                                                    "uuid:theirs\r\nEND:VCARD\r\n");
            });
            if (c.noFlags)
                sys::InjectFaultForTesting(sys::FileOp::RenameFlags, EINVAL);
            if (c.noLinks)
                sys::InjectFaultForTesting(sys::FileOp::Link, EPERM);
            EXPECT_TRUE(book->Save());
            sys::ClearFaultsForTesting();
            SetPauseHookForTesting({});
            EXPECT_EQ(made, theirs ? 1 : 0);
            if (theirs)
                expected.push_back("theirs");
            const auto groups = GroupCards(m_dir);
            ASSERT_EQ(groups.size(), 1u);
            ASSERT_EQ(groups.count(file), 1u);
            EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
            EXPECT_TRUE(HiddenFiles(m_dir).empty());
        }
}

// The folder's lock is taken on its own lock file, a regular file, and on nothing else planted
// under that name: a symbolic link (to a file, or to nothing: nothing is made where it points),
// a folder, a named pipe (refused at once, never waited on). The save then fails, says why and
// puts nothing in place. The lock file is made once and stays, the same file, save after save;
// no clean-up takes it, and no group search takes it for a card.
TEST_F(AddressBookSaveTest, TheFoldersLockIsTakenOnItsOwnRegularFileOnly)
{
    const fs::path lockFile = m_dir / sys::kFolderLockFile;
    const fs::path elsewhere = m_temp.Path() / "elsewhere";
    const struct
    {
        const char* what;
        std::function<void()> plant;
        int error;
    } cases[] = {
        {"a symbolic link to a file",
         [&] {
             TempFolder::Write(elsewhere, "theirs");
             fs::create_symlink(elsewhere, lockFile);
         },
         ELOOP},
        {"a symbolic link to nothing", [&] { fs::create_symlink(elsewhere, lockFile); }, ELOOP},
        {"a folder", [&] { fs::create_directory(lockFile); }, EISDIR},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); }, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        fs::remove(elsewhere);
        fs::create_directories(m_dir);
        c.plant();
        auto book = std::make_shared<AddressBook>(m_dir);
        AddInto(book, "Club", 2);
        sys::FolderLock::Outcome outcome = sys::FolderLock::Outcome::Taken;
        std::error_code error;
        EXPECT_FALSE(book->TakeSaveTurn({}, &outcome, &error));
        EXPECT_EQ(outcome, sys::FolderLock::Outcome::Failed);
        EXPECT_EQ(error.value(), c.error) << error.message();
        EXPECT_FALSE(book->Save());
        EXPECT_EQ(book->LastSaveError().error.value(), c.error);
        EXPECT_TRUE(GroupCards(m_dir).empty()) << "nothing in place";
        EXPECT_EQ(Snapshot(m_dir).size(), HiddenFiles(m_dir).size()) << "no card in place";
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(TempFolder::Read(elsewhere), "theirs");
        }
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(lockFile)));
        fs::remove_all(lockFile);

        ASSERT_TRUE(book->Save());
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile)));
        struct stat first
        {
        }, again{};
        ASSERT_EQ(::stat(lockFile.c_str(), &first), 0);
        AddInto(book, "Club", 1);
        ASSERT_TRUE(book->Save());
        ASSERT_EQ(::stat(lockFile.c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, first.st_ino) << "the same file";
        EXPECT_EQ(AddressBook(m_dir).Groups().size(), 1u);
        EXPECT_EQ(GroupCards(m_dir).begin()->second.members.size(), 3u);
    }
}

// A save on a real FUSE mount (a bindfs view of a folder), where the kernel refuses rename flags
// as on NFS or sshfs: an import into a new group succeeds, one that fails is taken back, and a
// later import into the group gains its members. Skipped where nothing can be mounted.
TEST_F(AddressBookSaveTest, ANewGroupIsSavedOnAFuseMount)
{
    const fs::path under = m_temp.Path() / "under";
    const fs::path view = m_temp.Path() / "view";
    fs::create_directories(under);
    fs::create_directories(view);
    struct Mount
    {
        fs::path at;
        bool mounted = false;
        ~Mount()
        {
            if (!mounted)
                return;
            const std::string quoted = "'" + at.string() + "'";
            if (std::system(("fusermount3 -u " + quoted + " 2>/dev/null").c_str()) != 0 &&
                std::system(("fusermount -u " + quoted + " 2>/dev/null").c_str()) != 0)
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } mount{view};
    std::string said;
    if (FILE* bindfs = ::popen(
            ("bindfs '" + under.string() + "' '" + view.string() + "' 2>&1").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, bindfs))
            said += buffer;
        const int status = ::pclose(bindfs);
        struct stat a
        {
        }, b{};
        mount.mounted = status == 0 && ::stat(under.c_str(), &a) == 0 &&
                        ::stat(view.c_str(), &b) == 0 && a.st_dev != b.st_dev;
    }
    if (!mount.mounted)
        GTEST_SKIP() << "no FUSE here: " << (said.empty() ? "bindfs could not be run" : said);

    m_dir = view / "contacts";
    fs::create_directories(m_dir);
    {
        // What the kernel says to a rename without replacing here (told, not required).
        TempFolder::Write(m_dir / ".probe", "");
        const int refused = ::renameat2(AT_FDCWD, (m_dir / ".probe").c_str(), AT_FDCWD,
                                        (m_dir / ".probed").c_str(), RENAME_NOREPLACE) == 0
                                ? 0
                                : errno;
        RecordProperty("rename_noreplace", refused == 0 ? "taken" : std::strerror(refused));
        std::cout << "RENAME_NOREPLACE on this FUSE mount: "
                  << (refused == 0 ? "taken" : std::strerror(refused)) << "\n";
        fs::remove(m_dir / ".probe");
        fs::remove(m_dir / ".probed");
    }
    auto book = std::make_shared<AddressBook>(m_dir);
    std::vector<std::string> members = AddInto(book, "Fresh", 5);
    ASSERT_TRUE(book->Save());
    const std::string file = GroupFile(book, "Fresh");
    auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Sorted(groups.at(file).members), Sorted(members));
    for (const std::string& uid : members)
        EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
    EXPECT_TRUE(HiddenFiles(m_dir).empty());

    // A failed import into a new group is taken back: the folder as it was.
    const auto before = Snapshot(m_dir);
    AddInto(book, "Other", 3);
    sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 5, 1); // after its group card's put
    EXPECT_FALSE(book->Save());
    sys::ClearFaultsForTesting();
    EXPECT_EQ(Snapshot(m_dir), before);
    EXPECT_EQ(book->GroupsNamed("Other").size(), 0u);

    const std::vector<std::string> more = AddInto(book, "Fresh", 2);
    ASSERT_TRUE(book->Save());
    members.insert(members.end(), more.begin(), more.end());
    groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Sorted(groups.at(file).members), Sorted(members));
    EXPECT_TRUE(HiddenFiles(m_dir).empty());
}

// Processes that import into the folder die (kill -9) with their cards waiting in temporary
// files; the next save into the folder removes those files and their owners' files, and only
// those: a running process's files stay, and so does a hidden file that names no owner.
TEST_F(AddressBookSaveTest, TemporaryFilesOfDeadProcessesAreRemoved)
{
    fs::create_directories(m_dir);
    struct Child
    {
        pid_t pid;
        int go;
    };
    auto start = [&](int persons) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto book = std::make_shared<AddressBook>(m_dir);
            ChangeSet changes(book);
            const auto group = book->FindOrCreateGroup("Club", &changes);
            for (int i = 0; i < persons; ++i)
                book->AddPerson(Person::Create(), group, changes);
            changes.Commit(); // every card is in its temporary file now
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        return Child{pid, go[1]};
    };
    const Child dead = start(50);
    const std::vector<std::string> deadFiles = HiddenFiles(m_dir);
    ASSERT_EQ(deadFiles.size(), 51u) << "50 cards and the owner's file";
    const Child running = start(30);
    ::kill(dead.pid, SIGKILL);
    ASSERT_EQ(::waitpid(dead.pid, nullptr, 0), dead.pid);
    ::close(dead.go);
    std::vector<std::string> runningFiles;
    for (const std::string& name : HiddenFiles(m_dir))
        if (std::find(deadFiles.begin(), deadFiles.end(), name) == deadFiles.end())
            runningFiles.push_back(name);
    ASSERT_EQ(runningFiles.size(), 31u);
    TempFolder::Write(m_dir / ".zubo-not-ours", "a file Zubo cannot tell the owner of");

    auto book = std::make_shared<AddressBook>(m_dir);
    AddInto(book, "Other", 1); // the group search lists the folder: the save takes that list
    ASSERT_TRUE(book->Save());
    std::vector<std::string> left = HiddenFiles(m_dir);
    runningFiles.push_back(".zubo-not-ours");
    EXPECT_EQ(Sorted(left), Sorted(runningFiles));
    // A save that no group search came before lists the folder itself.
    TempFolder::Write(m_dir / (deadFiles.front() + "-late"), "left by the dead process");
    {
        ChangeSet changes(book);
        ASSERT_TRUE(book->AddPerson(NewPerson("Alone"), nullptr, changes));
        changes.Commit();
    }
    ASSERT_TRUE(book->Save());
    EXPECT_EQ(Sorted(HiddenFiles(m_dir)), Sorted(runningFiles));
    ::close(running.go);
    ASSERT_EQ(::waitpid(running.pid, nullptr, 0), running.pid);
}

// An owner file that a dead owner left with no temporary file beside it (it was killed after
// removing them, say) goes with the next clean-up and the next save, with or without a group
// search before it; a live owner's file stays.
TEST_F(AddressBookSaveTest, AnOwnerFileLeftAloneByADeadOwnerIsRemoved)
{
    const std::string dead = ".zubo-0deadowner000.owner"; // an owner of 13 letters and digits
    enum class Step { CleanUp, SaveAfterAGroupSearch, SaveAlone };
    for (const Step step : {Step::CleanUp, Step::SaveAfterAGroupSearch, Step::SaveAlone}) {
        SCOPED_TRACE(static_cast<int>(step));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        TempFolder::Write(m_dir / dead, "");
        const int dirfd = sys::OpenFolder(m_dir);
        ASSERT_GE(dirfd, 0);
        {
            const std::shared_ptr<sys::TemporaryClaim> live = sys::ClaimTemporaryFiles(dirfd);
            ASSERT_TRUE(live);
            const std::vector<std::string> before = HiddenFiles(m_dir);
            ASSERT_EQ(before.size(), 2u);
            const std::string liveFile = before[0] == dead ? before[1] : before[0];
            auto book = std::make_shared<AddressBook>(m_dir);
            switch (step) {
            case Step::CleanUp:
                sys::RemoveDeadTemporaries(dirfd);
                break;
            case Step::SaveAfterAGroupSearch:
                AddInto(book, "Club", 1);
                ASSERT_TRUE(book->Save());
                break;
            case Step::SaveAlone: {
                ChangeSet changes(book);
                ASSERT_TRUE(book->AddPerson(NewPerson("Alone"), nullptr, changes));
                changes.Commit();
                ASSERT_TRUE(book->Save());
                break;
            }
            }
            EXPECT_EQ(HiddenFiles(m_dir), std::vector<std::string>{liveFile});
        }
        ::close(dirfd);
    }
}

// Two books of one process on one folder (two windows' imports): the save of one leaves the
// other's temporary files alone, whose owner is this process too, and the other saves them
// later.
TEST_F(AddressBookSaveTest, TemporaryFilesOfThisProcessStay)
{
    auto waiting = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> theirs = AddInto(waiting, "Club", 10); // not saved yet
    const std::vector<std::string> held = HiddenFiles(m_dir);
    ASSERT_EQ(held.size(), 11u) << "10 cards and the owner's file";
    auto saving = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> ours = AddInto(saving, "Club", 2);
    ASSERT_TRUE(saving->Save());
    EXPECT_EQ(HiddenFiles(m_dir), held);
    ASSERT_TRUE(waiting->Save());
    EXPECT_TRUE(HiddenFiles(m_dir).empty());
    std::vector<std::string> all = theirs;
    all.insert(all.end(), ours.begin(), ours.end());
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(all));
}

// A Zubo in another PID namespace (a sandbox or a container; its process numbers and /proc are
// not this one's) holds its import's cards in temporary files while this process imports into
// the same group and saves, with and without a group search first: its files stay. Once it has
// died, the next save removes them.
TEST_F(AddressBookSaveTest, TemporaryFilesOfAZuboInAnotherPidNamespaceStayWhileItRuns)
{
    if (::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no unshare(1) to start a process in another PID namespace";
    fs::create_directories(m_dir);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        for (const int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        ::execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--mount-proc",
                ZUBO_IMPORT_HOLDER, m_dir.c_str(), "40", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
        said += c;
    ::close(out[0]);
    if (said != "ready\n") {
        ::close(in[1]);
        int status = 0;
        WaitForChild(child, status, std::chrono::seconds(30));
        GTEST_SKIP() << "no process in another PID namespace could be started (not permitted?)";
    }
    const std::vector<std::string> held = HiddenFiles(m_dir);
    ASSERT_EQ(held.size(), 41u) << "40 cards and the owner's file";

    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> ours = AddInto(book, "Friends", 5); // lists the folder
    ASSERT_TRUE(book->Save());
    EXPECT_EQ(HiddenFiles(m_dir), held) << "a running Zubo's files stay";
    {
        ChangeSet changes(book);
        ASSERT_TRUE(book->AddPerson(NewPerson("Alone"), nullptr, changes));
        changes.Commit();
    }
    ASSERT_TRUE(book->Save()); // lists the folder itself
    EXPECT_EQ(HiddenFiles(m_dir), held) << "a running Zubo's files stay";

    ::close(in[1]); // the other Zubo ends at once, leaving its files
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status, std::chrono::seconds(30)));
    AddInto(book, "Friends", 1);
    ASSERT_TRUE(book->Save());
    EXPECT_TRUE(HiddenFiles(m_dir).empty()) << "a dead Zubo's files go";
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->second.members.size(), 6u);
}

// A write fails part-way through a change set's cards: the card writer writes none after it,
// neither in the bunch it is writing nor among those queued meanwhile, and hands back that card
// and every one after it. The writer is held at its first card, of a first bunch of 32, until
// the rest are queued behind it.
TEST_F(AddressBookSaveTest, TheCardWriterStopsAtAFailedWrite)
{
    fs::create_directories(m_dir);
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    constexpr int kBunch = 32, kCards = 100;
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false, allQueued = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view temp) {
        if (point != PausePoint::WriterWrites || temp != ".t0")
            return;
        std::unique_lock lock(mutex);
        writing = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return allQueued; });
    });
    {
        CardWriter writer(dirfd);
        sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 2, 1);
        const auto push = [&](int i) {
            return writer.Push(
                CardWriter::Job{"u" + std::to_string(i), ".t" + std::to_string(i), "card", {}});
        };
        for (int i = 0; i < kBunch; ++i)
            EXPECT_TRUE(push(i));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return writing; }));
        }
        for (int i = kBunch; i < kCards; ++i)
            EXPECT_TRUE(push(i)) << "queued before the failure";
        {
            std::lock_guard lock(mutex);
            allQueued = true;
        }
        changed.notify_all();
        const std::vector<CardWriter::Job> lost = writer.Settle();
        ASSERT_EQ(lost.size(), static_cast<std::size_t>(kCards - 2));
        EXPECT_EQ(lost.front().uid, "u2");
        EXPECT_EQ(Sorted(HiddenFiles(m_dir)), (std::vector<std::string>{".t0", ".t1"}));
        EXPECT_FALSE(writer.Failed()) << "writes go on after the settle";
        EXPECT_TRUE(writer.Push(CardWriter::Job{"v", ".v", "card", {}}));
        EXPECT_TRUE(writer.Settle().empty());
    }
    ::close(dirfd);
    EXPECT_TRUE(fs::exists(m_dir / ".v"));
}

// A change set is discarded while its writer is in the middle of writing a card: the writer is
// stopped first and the files removed after, so not one stays.
TEST_F(AddressBookSaveTest, ADiscardStopsTheWriterBeforeRemovingItsFiles)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false, stopping = false, release = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
        std::unique_lock lock(mutex);
        if (point == PausePoint::WriterWrites && !writing) {
            writing = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        } else if (point == PausePoint::WriterStops) {
            stopping = true;
            changed.notify_all();
        }
    });
    auto changes = std::make_unique<ChangeSet>(book);
    const auto group = book->FindOrCreateGroup("Gone", changes.get());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(book->AddPerson(NewPerson("P"), group, *changes));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return writing; }));
    }
    std::thread discard([&] { changes->Discard(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return stopping; }));
        release = true;
        changed.notify_all();
    }
    discard.join();
    EXPECT_TRUE(Snapshot(m_dir).empty());
}

// A change set is discarded while its writer is held at its first card: that card must not be
// written once its file was removed. Should the discard go on to its removals with the writer
// still running, the writer is let write that card (and held at the next one) as the discard
// removes the second file: the card would stay.
TEST_F(AddressBookSaveTest, ADiscardLeavesNoCardTheWriterWasAboutToWrite)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    std::mutex mutex;
    std::condition_variable changed;
    int writes = 0, allowed = 0, removals = 0;
    bool stopped = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
        std::unique_lock lock(mutex);
        switch (point) {
        case PausePoint::WriterWrites: {
            const int write = ++writes;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return stopped || allowed >= write; });
            break;
        }
        case PausePoint::WriterStops:
            stopped = true;
            changed.notify_all();
            break;
        case PausePoint::TakeBackRemoves:
            if (++removals == 2 && !stopped) {
                allowed = 1;
                changed.notify_all();
                changed.wait_for(lock, 10s, [&] { return writes >= 2; });
            }
            break;
        default:
            break;
        }
    });
    auto changes = std::make_unique<ChangeSet>(book);
    const auto group = book->FindOrCreateGroup("Gone", changes.get());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(book->AddPerson(NewPerson("P"), group, *changes));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return writes >= 1; }));
    }
    changes->Discard();
    SetPauseHookForTesting({});
    EXPECT_GE(removals, 2);
    EXPECT_TRUE(Snapshot(m_dir).empty());
}

// A person of an import joins a second group while its card waits in its temporary file: the
// group's name is added to the card's CATEGORIES there, and the card gains no empty line
// whatever ends its lines (the one reader of vCard lines takes a carriage return alone, a line
// feed alone, or both).
TEST_F(AddressBookSaveTest, AWaitingCardJoinsAGroupWithoutAnEmptyLine)
{
    for (const std::string lineEnd : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(testing::Message() << "line end of " << lineEnd.size() << " byte(s), "
                                        << (lineEnd == "\n" ? "LF" : "CR first"));
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        ChangeSet changes(book);
        const auto first = book->FindOrCreateGroup("First", &changes);
        const auto second = book->FindOrCreateGroup("Second", &changes);
        ASSERT_TRUE(first && second);
        const auto person = NewPerson("Waiting");
        ASSERT_TRUE(book->AddPerson(person, nullptr, changes));
        ASSERT_TRUE(book->AddMember(first, person, &changes)); // its card written, and patched
        const std::vector<std::string> temps = TemporaryFiles(m_dir);
        ASSERT_EQ(temps.size(), 1u);
        std::string text = TempFolder::Read(m_dir / temps[0]);
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;
             at += lineEnd.size())
            text.replace(at, 2, lineEnd);
        TempFolder::Write(m_dir / temps[0], text);
        ASSERT_TRUE(book->AddMember(second, person, &changes));
        changes.Commit();
        ASSERT_TRUE(book->Save());
        const std::string saved = TempFolder::Read(m_dir / (person->UniqueId() + ".vcf"));
        const std::vector<std::string> lines = vcard::LogicalLines(saved);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string()), 0) << "no empty line";
        EXPECT_EQ(card::ReadCategories(saved), (std::vector<std::string>{"First", "Second"}));
        EXPECT_EQ(lines.back(), "END:VCARD");
    }
}

// A sync tool moved the group card; a group search takes over its new file and its name while
// another thread (an import going on) reads the group's name: just before the search takes them
// over. The threads wait for each other through relaxed flags, which order nothing: to the
// thread sanitizer the search's writes and the read are ordered only by the group's own lock,
// which the search must hold.
TEST_F(AddressBookSaveTest, AGroupSearchTakesOverACardUnderTheGroupsLock)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> members = AddInto(book, "Club", 2);
    ASSERT_TRUE(book->Save());
    const std::shared_ptr<Group> group = book->GroupsNamed("Club").at(0);
    fs::rename(m_dir / GroupFile(book, "Club"), m_dir / "server-resource-3.vcf");

    std::atomic<bool> reached{false}, read{false};
    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
        if (point != PausePoint::ScanTakesOver)
            return;
        reached.store(true, std::memory_order_relaxed);
        while (!read.load(std::memory_order_relaxed))
            std::this_thread::yield();
    });
    auto search = std::async(std::launch::async, [&] { return book->GroupsNamed("Club"); });
    while (!reached.load(std::memory_order_relaxed))
        std::this_thread::yield();
    EXPECT_EQ(group->Name(), "Club");
    read.store(true, std::memory_order_relaxed);
    const std::vector<std::shared_ptr<Group>> found = search.get();
    SetPauseHookForTesting({});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front(), group);
    EXPECT_EQ(Sorted(book->MemberIds(*group)), Sorted(members)) << "read from the moved card";
}

// A group search meets a card of a gigabyte: it keeps little of it, and the book's other work
// goes on while the search reads the folder.
TEST_F(AddressBookSaveTest, AGroupSearchNeitherHoldsAHugeCardNorTheBook)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    AddInto(book, "Club", 1);
    ASSERT_TRUE(book->Save());
    {
        // A person card of 1 GiB, mostly a hole: it costs no disk.
        const std::string head = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:huge\r\nNOTE:";
        const std::string tail = "\r\nEND:VCARD\r\n";
        const off_t size = off_t{1} << 30;
        const int fd = ::open((m_dir / "huge.vcf").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    // The peak of the process's memory from here on.
    const auto peak = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6)) / 1024; // MiB
        return 0L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak();
    auto other = std::make_shared<AddressBook>(m_dir);
    bool answered = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point != PausePoint::ScanReadsCard || name != "huge.vcf")
            return;
        auto reply = std::async(std::launch::async, [&] { return other->HasUnsavedChanges(); });
        answered = reply.wait_for(10s) == std::future_status::ready;
    });
    EXPECT_EQ(other->GroupsNamed("Club").size(), 1u);
    EXPECT_TRUE(answered) << "the book waited for the search's disk reads";
    EXPECT_LT(peak() - before, 64) << "MiB held while reading the huge card";
}

// A program's first group search reads only the cards that are new since an earlier program
// searched the folder (and the group cards): what that one learnt is in the user's cache.
TEST_F(AddressBookSaveTest, AGroupSearchReadsOnlyCardsNewSinceAnEarlierProgram)
{
    ScopedEnvironment cache("XDG_CACHE_HOME", (m_temp.Path() / "cache").string());
    // The cards are written just before the searches: their keys are kept all the same.
    const std::chrono::nanoseconds settle = SetScanSettleTimeForTesting(0ns);
    struct Restore
    {
        std::chrono::nanoseconds settle;
        ~Restore() { SetScanSettleTimeForTesting(settle); }
    } restore{settle};
    std::vector<std::string> members;
    for (int program = 0; program < 2; ++program) {
        auto book = std::make_shared<AddressBook>(m_dir);
        for (const std::string& uid : AddInto(book, "Club", 20))
            members.push_back(uid);
        ASSERT_TRUE(book->Save());
    }
    std::mutex mutex;
    std::set<std::string> read;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        std::lock_guard lock(mutex);
        if (point == PausePoint::ScanReadsCard)
            read.emplace(name);
    });
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> last = AddInto(book, "Club", 1);
    members.push_back(last.front());
    std::set<std::string> expected{GroupFile(book, "Club")};
    for (std::size_t i = 20; i < 40; ++i)
        expected.insert(members[i] + ".vcf"); // written by the second program, after its search
    EXPECT_EQ(read, expected);
    ASSERT_TRUE(book->Save());
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(members));
}

namespace {

// Writes the group card `file` anew (atomically, as a sync tool does) as `text` with a member
// line for `member` added.
void WriteTheirs(const fs::path& dir, const std::string& file, std::string text,
                 const std::string& member)
{
    text.insert(text.find("END:VCARD"), "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + member + "\r\n");
    TempFolder::Write(dir / ".their-temp", text);
    fs::rename(dir / ".their-temp", dir / file);
}

} // namespace

// A sync tool renames the group card while Zubo reads the folder (at the moment the card is
// about to be read, so that the listing named it but it is not there any more): the group is
// not taken for absent on that listing alone. An import into it from another program finds
// it (and makes no second card with the same UID); a save whose card moved finds it, and lists
// the new members there.
TEST_F(AddressBookSaveTest, AGroupCardRenamedWhileTheFolderIsReadIsNotTakenForGone)
{
    for (const bool inTheSave : {false, true}) {
        SCOPED_TRACE(inTheSave ? "while the save looks for it" : "while the import looks for it");
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> expected = AddInto(book, "Club", 2);
        ASSERT_TRUE(book->Save());
        std::string file = GroupFile(book, "Club");
        if (inTheSave) {
            // The book knows the card; it moves before the save, and again while the save's
            // listing reads it under its new name.
            const std::vector<std::string> more = AddInto(book, "Club", 3);
            expected.insert(expected.end(), more.begin(), more.end());
            fs::rename(m_dir / file, m_dir / "server-1.vcf");
            file = "server-1.vcf";
        } else {
            book = std::make_shared<AddressBook>(m_dir); // another program's run
        }
        bool moved = false;
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if (point != PausePoint::ScanReadsCard || name != file || moved)
                return;
            moved = true;
            fs::rename(m_dir / file, m_dir / "server-2.vcf");
        });
        if (!inTheSave) {
            const std::vector<std::string> more = AddInto(book, "Club", 3);
            expected.insert(expected.end(), more.begin(), more.end());
        }
        EXPECT_TRUE(book->Save());
        SetPauseHookForTesting({});
        EXPECT_TRUE(moved);
        const auto groups = GroupCards(m_dir);
        EXPECT_EQ(groups.size(), 1u) << "one card for the group";
        if (groups.empty())
            continue;
        EXPECT_EQ(groups.begin()->first, "server-2.vcf");
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(expected));
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// An import into a new group looks at the folder twice (no card the first listing showed
// bears the name, and a listing is no snapshot): its search, and its save before the persons
// come. The second look lists names only: it reads the cards the first did not list (here the
// group card "Club", which a sync tool renames just as the first look is about to read it,
// under its new name) and none that the first read.
TEST_F(AddressBookSaveTest, TheSecondLookReadsOnlyCardsTheFirstDidNotList)
{
    {
        auto book = std::make_shared<AddressBook>(m_dir);
        AddInto(book, "Club", 5);
        ASSERT_TRUE(book->Save());
    }
    const std::string club = GroupCards(m_dir).begin()->first;
    std::map<std::string, int> expected;
    for (const auto& [name, text] : Snapshot(m_dir))
        if (name.front() != '.')
            expected[name] = 1;
    expected["club-moved.vcf"] = 1;
    std::mutex mutex;
    std::map<std::string, int> reads;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point != PausePoint::ScanReadsCard)
            return;
        std::lock_guard lock(mutex);
        if (++reads[std::string(name)] == 1 && name == club)
            fs::rename(m_dir / club, m_dir / "club-moved.vcf");
    });
    auto book = std::make_shared<AddressBook>(m_dir); // another program's run
    ChangeSet changes(book);
    const std::shared_ptr<Group> group = book->FindOrCreateGroup("New", &changes);
    ASSERT_TRUE(group);
    ASSERT_TRUE(book->AddPerson(NewPerson("Newcomer"), group, changes));
    changes.Commit();
    EXPECT_TRUE(book->Save());
    SetPauseHookForTesting({});
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(GroupCards(m_dir).size(), 2u);
    const auto found = book->GroupsNamed("Club");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(book->MemberIds(*found[0]).size(), 5u) << "read from its new file";
}

// The search for the group "Friends" misses its card, so the import makes the group anew: a
// sync tool renames the card just as the search reads it, or the card is away while the search
// lists the folder (deleted and then written anew, as sync tools write a card, or renamed to a
// hidden name and back) and back before the save. The save, which looks for a card of the
// group's name among those that came since the search before it names the group's card
// anywhere, finds it: the import's persons join that card, and no second "Friends" is made.
// An import into the same group open meanwhile (another window) joins that card too, whether
// it saves after the import that made the group or before it.
TEST_F(AddressBookSaveTest, AGroupCardTheSearchMissedTakesTheImport)
{
    enum class Missed { RenamedAsRead, WrittenAnew, HiddenAndBack };
    enum class Second { None, SavedAfter, SavedBefore };
    const std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:friends\r\nFN:Friends\r\n"
                             "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                             "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:p1\r\nEND:VCARD\r\n";
    for (const Missed missed : {Missed::RenamedAsRead, Missed::WrittenAnew, Missed::HiddenAndBack})
        for (const bool watches : {true, false})
            for (const Second second : {Second::None, Second::SavedAfter, Second::SavedBefore}) {
                SCOPED_TRACE(missed == Missed::RenamedAsRead ? "renamed as the search reads it"
                             : missed == Missed::WrittenAnew
                                 ? "deleted, then written anew"
                                 : "renamed to a hidden name, and back");
                SCOPED_TRACE(watches ? "the kernel tells what came"
                                     : "no watch: the folder listed");
                SCOPED_TRACE(second == Second::None         ? "one import"
                             : second == Second::SavedAfter ? "a second import saved after"
                                                            : "a second import saved before");
                fs::remove_all(m_dir);
                fs::create_directories(m_dir);
                TempFolder::Write(m_dir / "friends.vcf", text);
                const bool before = RefuseFolderWatchesForTesting(!watches);
                bool moved = false;
                if (missed == Missed::RenamedAsRead)
                    RenamedAsFirstRead("friends.vcf", "server.vcf", moved);
                else
                    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
                        if (point != PausePoint::ScanLists || std::exchange(moved, true))
                            return;
                        if (missed == Missed::WrittenAnew)
                            fs::remove(m_dir / "friends.vcf");
                        else
                            fs::rename(m_dir / "friends.vcf", m_dir / ".friends.vcf.sync");
                    });
                const std::string file =
                    missed == Missed::RenamedAsRead ? "server.vcf" : "friends.vcf";
                auto book = std::make_shared<AddressBook>(m_dir);
                ChangeSet maker(book), other(book);
                const std::shared_ptr<Group> group = book->FindOrCreateGroup("Friends", &maker);
                SetPauseHookForTesting({});
                ASSERT_TRUE(moved);
                ASSERT_TRUE(group);
                if (missed == Missed::WrittenAnew)
                    TempFolder::Write(m_dir / "friends.vcf", text);
                else if (missed == Missed::HiddenAndBack)
                    fs::rename(m_dir / ".friends.vcf.sync", m_dir / "friends.vcf");
                std::vector<std::string> expected{"p1"};
                const auto add = [&](ChangeSet& to) {
                    auto p = NewPerson("Friend");
                    ASSERT_TRUE(book->AddPerson(p, group, to));
                    expected.push_back(p->UniqueId());
                };
                const auto save = [&](ChangeSet& changes) {
                    add(changes);
                    changes.Commit();
                    EXPECT_TRUE(book->Save());
                };
                if (second != Second::None)
                    add(other);
                if (second == Second::SavedBefore)
                    save(other);
                save(maker);
                if (second == Second::SavedAfter)
                    save(other);
                RefuseFolderWatchesForTesting(before);
                const auto groups = GroupCards(m_dir);
                ASSERT_EQ(groups.size(), 1u) << "a second card named Friends";
                ASSERT_EQ(groups.count(file), 1u);
                EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
                EXPECT_EQ(Sorted(book->MemberIds(*group)), Sorted(expected)) << "the group made";
                const auto named = book->GroupsNamed("Friends");
                ASSERT_EQ(named.size(), 1u);
                EXPECT_EQ(named[0]->UniqueId(), "friends");
                EXPECT_FALSE(book->HasUnsavedChanges());
                EXPECT_TRUE(HiddenFiles(m_dir).empty());
            }
}

// The import that made the new group "Friends" (whose card its search missed) commits while the
// save of another import, into a new group of its own, looks at the folder: that save puts both
// imports in place, and the first one's persons join the card of "Friends" too.
TEST_F(AddressBookSaveTest, AnImportCommittedWhileASaveLooksJoinsTheCardItsSearchMissed)
{
    const NoFolderWatches watches;
    fs::create_directories(m_dir);
    TempFolder::Write(m_dir / "friends.vcf",
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:friends\r\nFN:Friends\r\n"
                      "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n");
    bool moved = false;
    RenamedAsFirstRead("friends.vcf", "server.vcf", moved);
    auto book = std::make_shared<AddressBook>(m_dir);
    ChangeSet maker(book);
    const std::shared_ptr<Group> friends = book->FindOrCreateGroup("Friends", &maker);
    ASSERT_TRUE(moved && friends);
    auto early = NewPerson("Early");
    ASSERT_TRUE(book->AddPerson(early, friends, maker));
    const std::vector<std::string> club = AddInto(book, "Club", 1);
    bool committed = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view) {
        if (point == PausePoint::ScanLists && !std::exchange(committed, true))
            maker.Commit();
    });
    EXPECT_TRUE(book->Save());
    SetPauseHookForTesting({});
    ASSERT_TRUE(committed);
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 2u) << "a second card named Friends";
    ASSERT_EQ(groups.count("server.vcf"), 1u);
    EXPECT_EQ(groups.at("server.vcf").members, std::vector<std::string>{early->UniqueId()});
    for (const auto& [file, group] : groups)
        if (group.name == "Club") {
            EXPECT_EQ(group.members, club);
        }
    EXPECT_FALSE(book->HasUnsavedChanges());
}

// A group card made here as "Friends" was renamed "Pals" since, and a sync tool moves it just as
// a search for "Friends" reads it: the search's listing misses it, and the UID the name gives is
// free to the search. The save, which reads that card (or a look at the folder before it did),
// gives the new group another UID: the import's persons go to a card of their own group, and
// "Pals" is left as it was. A save that fails leaves no group behind.
TEST_F(AddressBookSaveTest, ANewGroupNeverTakesTheUidOfACardTheSearchMissed)
{
    const NoFolderWatches watches;
    for (const bool scanned : {false, true})
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(scanned ? "the folder looked at before the save" : "the save looks");
            SCOPED_TRACE(fails ? "the save fails" : "saved");
            fs::remove_all(m_dir);
            std::vector<std::string> pals;
            {
                auto book = std::make_shared<AddressBook>(m_dir);
                pals = AddInto(book, "Friends", 1);
                ASSERT_TRUE(book->Save());
            }
            const std::string made = GroupCards(m_dir).begin()->first;
            std::string text = TempFolder::Read(m_dir / made);
            for (std::size_t at; (at = text.find("Friends")) != std::string::npos;)
                text.replace(at, 7, "Pals");
            TempFolder::Write(m_dir / "server.vcf", text);
            fs::remove(m_dir / made);
            bool moved = false;
            RenamedAsFirstRead("server.vcf", "server-2.vcf", moved);
            auto book = std::make_shared<AddressBook>(m_dir);
            const std::vector<std::string> ours = AddInto(book, "Friends", 2);
            SetPauseHookForTesting({});
            ASSERT_TRUE(moved);
            if (scanned)
                book->Groups();
            if (fails)
                sys::InjectFaultForTesting(sys::FileOp::Flush, EIO);
            EXPECT_NE(book->Save(), fails);
            sys::ClearFaultsForTesting();
            const auto groups = GroupCards(m_dir);
            ASSERT_EQ(groups.size(), fails ? 1u : 2u);
            ASSERT_EQ(groups.count("server-2.vcf"), 1u);
            EXPECT_EQ(TempFolder::Read(m_dir / "server-2.vcf"), text) << "Pals is left as it was";
            for (const auto& [file, group] : groups)
                if (file != "server-2.vcf") {
                    EXPECT_EQ(group.name, "Friends");
                    EXPECT_NE(file, made) << "the UID of Pals taken";
                    EXPECT_EQ(Sorted(group.members), Sorted(ours));
                }
            EXPECT_FALSE(book->HasUnsavedChanges());
            EXPECT_EQ(book->GroupsNamed("Friends").size(), fails ? 0u : 1u);
        }
}

// A group card that the first listing showed and the second does not (a sync tool took it
// away under a temporary name between the looks, to put it back a moment later) is not taken
// for absent: the import into it finds it and makes no second card. The second look was due as
// the first missed a group card known here (renamed just as it was about to be read).
TEST_F(AddressBookSaveTest, AGroupCardOnlyTheFirstLookShowedIsKept)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    AddInto(book, "Club", 1);
    ASSERT_TRUE(book->Save());
    const std::string club = GroupFile(book, "Club");
    TempFolder::Write(m_dir / "friends.vcf",
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:friends\r\nFN:Friends\r\n"
                      "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n");
    bool clubMoved = false, lookedAgain = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point == PausePoint::ScanReadsCard && name == club && !clubMoved) {
            clubMoved = true;
            fs::rename(m_dir / club, m_dir / "club-moved.vcf");
        } else if (point == PausePoint::ScanLooksAgain && !lookedAgain) {
            lookedAgain = true;
            fs::rename(m_dir / "friends.vcf", m_dir / ".friends.sync-tmp");
        }
    });
    ChangeSet changes(book);
    const std::shared_ptr<Group> group = book->FindOrCreateGroup("Friends", &changes);
    SetPauseHookForTesting({});
    ASSERT_TRUE(lookedAgain);
    fs::rename(m_dir / ".friends.sync-tmp", m_dir / "friends.vcf");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->UniqueId(), "friends");
    const auto person = NewPerson("Friend");
    ASSERT_TRUE(book->AddPerson(person, group, changes));
    changes.Commit();
    ASSERT_TRUE(book->Save());
    const auto groups = GroupCards(m_dir);
    EXPECT_EQ(groups.size(), 2u) << "Club and Friends, once each";
    ASSERT_EQ(groups.count("friends.vcf"), 1u);
    EXPECT_EQ(groups.at("friends.vcf").members, std::vector<std::string>{person->UniqueId()});
}

// Another program writes the group card anew at each swap of a save (each time from the card
// as it was before the save, not seeing what the save or its own last write did): twice, and
// the save merges again twice, keeping both of its members; at every swap, more often than the
// save tries, then also while it gives its version back, and the save gives up, leaving that
// program's newest version in place, not an older one, with the members of each of its versions
// before; once, and the save's merge again cannot
// be written, and that program's version is put back (also where the swap that would put it
// back fails: the save's version is taken out of place, and theirs renamed back). Where each of
// their versions is made from the card as it stands (the save's lines included), the save, giving
// up, takes its own lines out of their newest version, and says that another program kept
// writing the card. A write in place that keeps the card's size and sets its time back is told by
// its bytes, and merged too.
TEST_F(AddressBookSaveTest, AGroupCardWrittenAtEachSwapLosesNothingOfTheirs)
{
    struct Case
    {
        const char* what;
        int writes; // at the first swaps
        bool failRemake;
        bool saved;
        bool failSwapBack = false;
        bool inPlace = false; // written in place, its size and modification time kept
        // each of their versions made from the card as it stands (the save's merged one too)
        bool onTheCard = false;
    };
    const Case cases[] = {
        {"two writes in a row", 2, false, true},
        {"a write at every swap", 10, false, false},
        {"a write at every swap, each on the card as it stands", 10, false, false, false, false,
         true},
        {"a merge again that cannot be written", 1, true, false},
        {"a merge again that cannot be written, nor their version swapped back", 1, true, false,
         true},
        {"a write in place with its time set back", 1, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        const std::vector<std::string> members = AddInto(book, "Club", 2);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Club");
        const std::string original = TempFolder::Read(m_dir / file);
        const std::vector<std::string> ours = AddInto(book, "Club", 3);
        int writes = 0;
        bool failedBack = false;
        std::string newest;               // the last version they wrote
        std::string altered = members[0]; // a member their write in place changed
        altered[0] = altered[0] == 'z' ? 'y' : 'z';
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            if (op.rfind("exchange ", 0) != 0 || op.substr(op.rfind(' ') + 1) != file)
                return;
            if (writes >= c.writes) {
                if (c.failSwapBack && !failedBack)
                    sys::InjectFaultForTesting(sys::FileOp::Exchange, EIO, 0, 1);
                failedBack = true;
                return;
            }
            ++writes;
            if (c.inPlace)
                WriteInPlaceTimeSetBack(m_dir / file, members[0], altered);
            else
                WriteTheirs(m_dir, file, c.onTheCard ? TempFolder::Read(m_dir / file) : original,
                            "theirs-" + std::to_string(writes));
            newest = TempFolder::Read(m_dir / file);
            if (c.failRemake)
                sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 0, 1);
        });
        EXPECT_EQ(book->Save(), c.saved);
        sys::SetFileOpRecorderForTesting({});
        sys::ClearFaultsForTesting();
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        if (c.saved) {
            std::vector<std::string> expected = members;
            expected.insert(expected.end(), ours.begin(), ours.end());
            if (c.inPlace) {
                expected[0] = altered;
            } else {
                expected.push_back("theirs-1");
                expected.push_back("theirs-2");
            }
            EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
        } else {
            if (writes > 1) {
                // Their newest version, with the members of each of theirs before (written
                // from the card as it stood, it may lack some), without the save's lines.
                std::vector<std::string> expected = members;
                for (int n = 1; n <= writes; ++n)
                    expected.push_back("theirs-" + std::to_string(n));
                EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
            } else {
                EXPECT_EQ(TempFolder::Read(m_dir / file), newest)
                    << "their newest version in place";
            }
            if (!c.failRemake) {
                EXPECT_EQ(book->LastSaveError().card, AddressBook::SaveError::Card::KeptWriting)
                    << "the failure says that another program kept writing the card";
            }
            for (const std::string& uid : ours)
                EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        }
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// A save is taken back (the folder's flush after the group card fails), and another program
// writes the group card just as the take-back puts it in place: the version from before the
// save going back, the card made by the save being taken away, or this save's members being
// taken out of a card that program had written anew already. Nothing that program wrote is
// lost; only this save's members go.
TEST_F(AddressBookSaveTest, ATakeBackKeepsAWriteMadeWhileItPutsTheCardBack)
{
    enum class Before { Nothing, WrittenAnew };
    struct Case
    {
        const char* what;
        bool newGroup;
        Before before;  // what another program did between the put and the failed flush
        int writes = 1; // at the take-back's first puts, each from the card as it was then
    };
    const Case cases[] = {
        {"the version before put back", false, Before::Nothing},
        {"the card made taken away", true, Before::Nothing},
        {"the members taken out of their version", false, Before::WrittenAnew},
        {"the members taken out of their version of a card made", true, Before::WrittenAnew},
        {"the version before put back, written at two puts in a row", false, Before::Nothing, 2},
        {"the members taken out, written at two puts in a row", false, Before::WrittenAnew, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> members;
        if (!c.newGroup) {
            members = AddInto(book, "Club", 2);
            ASSERT_TRUE(book->Save());
        }
        const std::vector<std::string> ours = AddInto(book, "Club", 3);
        std::string file; // the group card, once the save put it in place
        bool failed = false;
        int wroteDuring = 0;
        std::string base; // the card as the take-back found it
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            const bool put = op.rfind("exchange ", 0) == 0 ||
                             (op.rfind("rename ", 0) == 0 && op.find(".vcf") != std::string::npos &&
                              std::none_of(ours.begin(), ours.end(), [&](const auto& uid) {
                                  return op.find(uid) != std::string::npos;
                              }));
            if (!failed) {
                if (put && file.empty())
                    file = op.substr(op.rfind(' ') + 1);
                if (op != "flush ." || file.empty())
                    return;
                failed = true;
                if (c.before == Before::WrittenAnew)
                    WriteTheirs(m_dir, file, TempFolder::Read(m_dir / file), "theirs-before");
                sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
                return;
            }
            // Taking back: the card's put (a swap or rename onto it, or away from it).
            if (!put || wroteDuring >= c.writes || op.find(file) == std::string::npos)
                return;
            if (base.empty())
                base = TempFolder::Read(m_dir / file);
            ++wroteDuring;
            WriteTheirs(m_dir, file, base, "theirs-during-" + std::to_string(wroteDuring));
        });
        EXPECT_FALSE(book->Save());
        sys::SetFileOpRecorderForTesting({});
        sys::ClearFaultsForTesting();
        ASSERT_TRUE(failed);
        EXPECT_EQ(wroteDuring, c.writes);
        std::vector<std::string> expected = members;
        if (c.before == Before::WrittenAnew)
            expected.push_back("theirs-before");
        for (int n = 1; n <= c.writes; ++n)
            expected.push_back("theirs-during-" + std::to_string(n));
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u) << "no second card";
        ASSERT_EQ(groups.count(file), 1u);
        EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
        for (const std::string& uid : ours)
            EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// A save is taken back (the folder's flush after the group card fails), and the take-back meets
// another program: it renamed the card (a sync tool), wrote the card made by the save anew just
// as the take-back moved it away, or took the card away and put it back at every put. The
// take-back finds a moved card by its UID, as the save does; what that program wrote stays under
// the card's name until the version that replaces it is in place (or, where it cannot go back
// there, under a card name of its own; a newer version made under the name meanwhile stays, and
// gets the members of theirs, but a card of another group there gets nothing); and a take-back
// that cannot put a card back leaves its journal and says how many persons stay, and the next
// save finishes it.
TEST_F(AddressBookSaveTest, ATakeBackFindsAMovedCardAndNeverLosesTheirs)
{
    enum class Meet {
        Moved,
        WrittenAnewAsMovedAway,
        NoPutBack,
        NewerAsPutBack,
        OtherGroupAsPutBack,
        EveryPutFails
    };
    struct Case
    {
        const char* what;
        bool newGroup;
        Meet meet;
    };
    const Case cases[] = {
        {"a card renamed by a sync tool", false, Meet::Moved},
        {"a card made by the save, renamed by a sync tool", true, Meet::Moved},
        {"a card made, written anew as it is moved away, and no put", true,
         Meet::WrittenAnewAsMovedAway},
        {"a card made, written anew as it is moved away, and not put back under its name", true,
         Meet::NoPutBack},
        {"a card made, written anew as it is moved away, and made anew as theirs goes back", true,
         Meet::NewerAsPutBack},
        {"a card made, written anew as it is moved away, and another group's card under its name "
         "as theirs goes back",
         true, Meet::OtherGroupAsPutBack},
        {"no put back of a card", false, Meet::EveryPutFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> members;
        if (!c.newGroup) {
            members = AddInto(book, "Club", 2);
            ASSERT_TRUE(book->Save());
        }
        const std::vector<std::string> ours = AddInto(book, "Club", 3);
        std::string file, away; // the group card, and where the take-back moved it
        bool failed = false, met = false;
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            const bool person = std::any_of(ours.begin(), ours.end(), [&](const auto& uid) {
                return op.find(uid) != std::string::npos;
            });
            const std::string to = op.substr(op.rfind(' ') + 1);
            if (!failed) {
                if (file.empty() && !person && op.find(".vcf") != std::string::npos &&
                    (op.rfind("exchange ", 0) == 0 || op.rfind("rename ", 0) == 0))
                    file = to;
                if (op != "flush ." || file.empty())
                    return;
                failed = true;
                sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
                if (c.meet == Meet::Moved) {
                    fs::rename(m_dir / file, m_dir / "server-1.vcf");
                    file = "server-1.vcf";
                }
                return;
            }
            const bool writes = c.meet != Meet::Moved && c.meet != Meet::EveryPutFails;
            if (writes && !met && op == "rename " + file + " " + to && to.front() == '.') {
                // Just before the take-back moves the card away: theirs is what it moves.
                met = true;
                away = to;
                WriteTheirs(m_dir, file, TempFolder::Read(m_dir / file), "theirs");
                return;
            }
            if (writes && c.meet != Meet::WrittenAnewAsMovedAway && met &&
                op == "rename " + away + " " + file) {
                // Theirs about to go back under its name.
                away.clear(); // once
                if (c.meet == Meet::NoPutBack) {
                    sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 0, 1);
                    return;
                }
                const bool newer = c.meet == Meet::NewerAsPutBack;
                std::string text =
                    newer ? card::WriteGroupHead(file.substr(0, file.size() - 4), "Club")
                          : card::WriteGroupHead("other", "Other");
                text += "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:";
                text += newer ? "newer\r\n" : "other\r\n";
                text += card::kEndLine;
                TempFolder::Write(m_dir / file, text);
                return;
            }
            const bool put = (op.rfind("exchange ", 0) == 0 || op.rfind("rename ", 0) == 0) &&
                             to == file && op.find(" " + away + " ") == std::string::npos;
            if (put && (c.meet == Meet::WrittenAnewAsMovedAway || c.meet == Meet::EveryPutFails)) {
                met = true;
                sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 0, 1);
            }
        });
        EXPECT_FALSE(book->Save());
        sys::SetFileOpRecorderForTesting({});
        sys::ClearFaultsForTesting();
        ASSERT_TRUE(failed);
        const AddressBook::SaveError failure = book->LastSaveError();
        if (c.meet == Meet::WrittenAnewAsMovedAway || c.meet == Meet::EveryPutFails) {
            // The take-back could not finish: its journal stays, the save says how many persons
            // stay for now, and the next save finishes it.
            EXPECT_EQ(failure.kept, ours.size());
            ASSERT_EQ(HiddenFiles(m_dir).size(), 1u);
            EXPECT_NE(HiddenFiles(m_dir).front().find("-journal"), std::string::npos);
            AddInto(book, "Other", 1);
            ASSERT_TRUE(book->Save());
        } else {
            EXPECT_EQ(failure.kept, 0u);
        }
        auto groups = GroupCards(m_dir);
        for (auto it = groups.begin(); it != groups.end();)
            it = it->second.uid != "other" && it->second.name == "Other" ? groups.erase(it)
                                                                         : std::next(it);
        // Taken back: ours are gone, from the folder and from every card, and all that the other
        // program wrote stays (under a card name of its own where it could not go back under
        // the card's; a card of another group there gets nothing of it).
        std::vector<std::string> expected = members;
        if (c.meet != Meet::Moved && c.meet != Meet::EveryPutFails)
            expected.push_back("theirs");
        if (c.meet == Meet::NewerAsPutBack)
            expected.push_back("newer");
        if (c.meet == Meet::OtherGroupAsPutBack) {
            ASSERT_EQ(groups.count(file), 1u);
            EXPECT_EQ(groups.at(file).uid, "other");
            EXPECT_EQ(groups.at(file).members, std::vector<std::string>{"other"})
                << "no members carried into another group's card";
            groups.erase(file);
        }
        if (c.meet == Meet::NoPutBack || c.meet == Meet::OtherGroupAsPutBack)
            file = file.substr(0, file.size() - 4) + "-1.vcf"; // made replacing nothing
        if (expected.empty()) {
            EXPECT_TRUE(groups.empty());
        } else {
            ASSERT_EQ(groups.size(), 1u);
            ASSERT_EQ(groups.count(file), 1u);
            EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
        }
        for (const std::string& uid : ours)
            EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        EXPECT_FALSE(book->HasUnsavedChanges()) << "nothing waits to be saved again";
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// Where the file system cannot swap, the card of a new group appears just before the save puts
// its own (another Zubo, or a sync tool, brings the same file: its name follows from the group's
// name): the save reads it, merges, and puts the merged card by a checked rename.
TEST_F(AddressBookSaveTest, ANewGroupsCardMadeMeanwhileWhereNothingSwaps)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> ours = AddInto(book, "Fresh", 3);
    const std::string file = book->GroupsNamed("Fresh").at(0)->UniqueId() + ".vcf";
    bool made = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point != PausePoint::GroupCardChecked || name != file || made)
            return;
        made = true;
        std::string theirs = card::WriteGroupHead(file.substr(0, file.size() - 4), "Fresh");
        theirs += "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:theirs\r\n";
        theirs += card::kEndLine;
        TempFolder::Write(m_dir / file, theirs);
    });
    sys::InjectFaultForTesting(sys::FileOp::Exchange, EINVAL);
    EXPECT_TRUE(book->Save());
    sys::ClearFaultsForTesting();
    SetPauseHookForTesting({});
    ASSERT_TRUE(made);
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<std::string> expected = ours;
    expected.push_back("theirs");
    EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
    EXPECT_TRUE(HiddenFiles(m_dir).empty());
}

// Another program writes the group card of an import's save in place (emptied, then cut short,
// then whole) just as the save reads it: the save waits and reads it again, as the group search
// does (no wait here; the book's clock goes on 500 ms at each read), and lists its persons
// there. Where the card does not come whole, the save fails, is taken back, leaves the card as
// that program left it, and says why: left empty or cut short by a writer that stopped (still
// for the settle time), being written all the while (or the wait given up, as a cancel does), or
// a card that cannot be read where the group card may be now, which is never taken for deleted.
TEST_F(AddressBookSaveTest, AGroupCardBeingWrittenIsWaitedForAndEveryFailureSaysWhy)
{
    using Card = AddressBook::SaveError::Card;
    constexpr int kLimitReads = kCardWriteLimit * 4; // reads until the wait's limit
    const struct
    {
        const char* what;
        int writes; // the reads before which a writer writes it empty, then cut short
        int backAt; // the read at which it is whole again; 0: never
        bool gone;  // deleted, and a card that cannot be read (a link that loops) is there
        bool giveUp;
        Card card; // why the save failed; Unknown: it did not
        int reads; // of the group card by the save
    } cases[] = {
        {"emptied, whole again at the next read", 1, 2, false, false, Card::Unknown, 2},
        {"cut short, whole again at the third read", 2, 3, false, false, Card::Unknown, 3},
        {"left empty by a writer that stopped", 1, 0, false, false, Card::LeftBroken, 5},
        {"written all the while", 1000, 0, false, false, Card::Writing, kLimitReads},
        {"written all the while, the wait given up", 1000, 0, false, true, Card::Cancelled, 1},
        {"deleted, and a card there that cannot be read", 0, 0, true, false, Card::Unreadable, 1},
    };
    const std::chrono::nanoseconds wait = SetScanRereadWaitForTesting(0ns);
    const std::chrono::nanoseconds settle = SetCardSettleTimeForTesting(2s);
    struct Restore
    {
        std::chrono::nanoseconds wait, settle;
        ~Restore()
        {
            SetCardClockForTesting({});
            SetScanRereadWaitForTesting(wait);
            SetCardSettleTimeForTesting(settle);
        }
    } restore{wait, settle};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> members = AddInto(book, "Team", 2);
        ASSERT_TRUE(book->Save());
        const std::string file = GroupFile(book, "Team");
        const std::string whole = TempFolder::Read(m_dir / file);
        const std::vector<std::string> ours = AddInto(book, "Team", 3);
        if (c.gone) {
            fs::remove(m_dir / file);
            fs::create_symlink("loop.vcf", m_dir / "loop.vcf");
        }
        std::atomic<std::int64_t> clock{0};
        SetCardClockForTesting([&clock] { return clock.load(); });
        std::mutex mutex;
        int reads = 0;
        std::string left; // what the writer left last
        SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
            if ((point != PausePoint::GroupCardReads && point != PausePoint::ScanReadsCard) ||
                name != file)
                return;
            std::lock_guard lock(mutex);
            clock += 500'000'000;
            if (point != PausePoint::GroupCardReads)
                return;
            ++reads;
            if (reads == c.backAt) {
                left = whole;
                TempFolder::Write(m_dir / file, whole);
            } else if (reads <= c.writes) {
                left = reads == 1 ? std::string()
                                  : "BEGIN:VCARD\r\nNOTE:" +
                                        std::string(static_cast<std::size_t>(reads), 'x') + "\r\n";
                TempFolder::Write(m_dir / file, left);
            }
        });
        std::unique_ptr<SaveTurn> turn = book->TakeSaveTurn([&] { return c.giveUp; });
        ASSERT_TRUE(turn);
        const bool saved = book->Save(std::move(turn));
        SetPauseHookForTesting({});
        SetCardClockForTesting({});
        EXPECT_EQ(saved, c.card == Card::Unknown);
        EXPECT_EQ(reads, c.reads);
        const AddressBook::SaveError failed = book->LastSaveError();
        EXPECT_EQ(failed.card, c.card);
        EXPECT_FALSE(failed.groupGone);
        if (saved) {
            members.insert(members.end(), ours.begin(), ours.end());
            const auto groups = GroupCards(m_dir);
            ASSERT_EQ(groups.count(file), 1u);
            EXPECT_EQ(Sorted(groups.at(file).members), Sorted(members));
            continue;
        }
        EXPECT_EQ(failed.group, "Team");
        EXPECT_EQ(failed.file, c.gone ? "loop.vcf" : file);
        if (c.gone) {
            EXPECT_EQ(failed.error, std::error_code(ELOOP, std::generic_category()));
            fs::remove(m_dir / "loop.vcf");
        } else {
            EXPECT_EQ(TempFolder::Read(m_dir / file), left) << "left as that program left it";
        }
        for (const std::string& uid : ours)
            EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        EXPECT_TRUE(TemporaryFiles(m_dir).empty());
    }
}

// Two Zubos make the same new group. The first saves, and a sync tool renames its card (and
// again just as the second's save reads it under that name: a listing is no snapshot, and the
// save looks twice); then the second saves: it finds that card by its UID and lists its persons
// there, rather than making a second card with the same UID.
TEST_F(AddressBookSaveTest, ANewGroupsCardIsLookedUpByItsUidBeforeItIsMade)
{
    enum class Watch { Kept, SetAside, None };
    for (const Watch watch : {Watch::Kept, Watch::SetAside, Watch::None})
        for (const bool again : {false, true}) {
            SCOPED_TRACE(watch == Watch::Kept       ? "the kernel tells what came"
                         : watch == Watch::SetAside ? "the watch set aside for many persons"
                                                    : "no watch: the folder listed");
            SCOPED_TRACE(again ? "renamed again as it is read" : "renamed once");
            fs::remove_all(m_dir);
            const bool before = RefuseFolderWatchesForTesting(watch == Watch::None);
            NewGroupsCardLookedUpByItsUid(
                again,
                watch == Watch::SetAside ? static_cast<int>(AddressBook::kSetWatchAsideAt) : 1);
            RefuseFolderWatchesForTesting(before);
        }
}

void AddressBookSaveTest::NewGroupsCardLookedUpByItsUid(bool renamedAgain, int persons)
{
    fs::create_directories(m_dir); // there to be watched when the group is searched for
    auto first = std::make_shared<AddressBook>(m_dir);
    auto second = std::make_shared<AddressBook>(m_dir);
    ChangeSet firstChanges(first), secondChanges(second);
    const auto firstGroup = first->FindOrCreateGroup("Fresh", &firstChanges);
    const auto secondGroup = second->FindOrCreateGroup("Fresh", &secondChanges);
    ASSERT_TRUE(firstGroup && secondGroup);
    ASSERT_EQ(firstGroup->UniqueId(), secondGroup->UniqueId());
    std::vector<std::string> expected;
    for (auto [book, changes, group, count] :
         {std::tuple{first, &firstChanges, firstGroup, 1},
          std::tuple{second, &secondChanges, secondGroup, persons}})
        for (int i = 0; i < count; ++i) {
            auto p = NewPerson("Someone");
            ASSERT_TRUE(book->AddPerson(p, group, *changes));
            expected.push_back(p->UniqueId());
        }
    firstChanges.Commit();
    ASSERT_TRUE(first->Save());
    fs::rename(m_dir / (firstGroup->UniqueId() + ".vcf"), m_dir / "server.vcf");
    bool moved = false;
    SetPauseHookForTesting([&](PausePoint point, std::string_view name) {
        if (point == PausePoint::ScanReadsCard && name == "server.vcf" && renamedAgain &&
            !std::exchange(moved, true))
            fs::rename(m_dir / "server.vcf", m_dir / "server-2.vcf");
    });
    secondChanges.Commit();
    EXPECT_TRUE(second->Save());
    SetPauseHookForTesting({});
    EXPECT_EQ(moved, renamedAgain);
    const std::string file = renamedAgain ? "server-2.vcf" : "server.vcf";
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u) << "one card for the UID";
    ASSERT_EQ(groups.count(file), 1u);
    EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
    EXPECT_TRUE(TemporaryFiles(m_dir).empty()) << "a card written for nothing is left";
}

// Two Zubos import into the same new group at once: the second's search has found no card of
// the group when the first saves, making the group's card under the UID that follows from its
// name, before the second chooses that UID. The second reads the card there and takes it for
// the group (a file that is there is never passed over unread): one card lists both imports.
TEST_F(AddressBookSaveTest, TwoImportsMakingOneNewGroupAtOnceMakeOneCard)
{
    for (const bool watches : {true, false}) {
        SCOPED_TRACE(watches ? "the kernel tells what came" : "no watch: the folder listed");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        const bool before = RefuseFolderWatchesForTesting(!watches);
        auto first = std::make_shared<AddressBook>(m_dir);
        auto second = std::make_shared<AddressBook>(m_dir);
        std::vector<std::string> expected;
        bool firstRan = false, firstSaved = false;
        SetPauseHookForTesting([&](PausePoint point, std::string_view) {
            if (point != PausePoint::SearchChoosesUid || std::exchange(firstRan, true))
                return;
            expected = AddInto(first, "Fresh", 2); // the first import, whole, as the second waits
            firstSaved = first->Save();
        });
        ChangeSet changes(second);
        const std::shared_ptr<Group> group = second->FindOrCreateGroup("Fresh", &changes);
        SetPauseHookForTesting({});
        RefuseFolderWatchesForTesting(before);
        ASSERT_TRUE(firstSaved);
        ASSERT_TRUE(group);
        auto p = NewPerson("Second");
        ASSERT_TRUE(second->AddPerson(p, group, changes));
        expected.push_back(p->UniqueId());
        changes.Commit();
        EXPECT_TRUE(second->Save());
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u) << "one card for the group";
        EXPECT_EQ(groups.begin()->first, group->UniqueId() + ".vcf");
        EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(expected));
    }
}

// Two imports in one Zubo into the same new group (two windows): the second commits and saves
// while the first, which made the group, is still open. Its save makes the group's card and
// lists its persons; the first import, cancelled or saved later, changes nothing of that.
TEST_F(AddressBookSaveTest, TheSecondImportIntoANewGroupOfAnOpenImportListsItsPersons)
{
    for (const bool firstCancelled : {true, false}) {
        SCOPED_TRACE(firstCancelled ? "the first cancelled" : "the first saved after");
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        auto firstChanges = std::make_unique<ChangeSet>(book);
        const auto group = book->FindOrCreateGroup("Fresh", firstChanges.get());
        auto early = NewPerson("Early");
        ASSERT_TRUE(book->AddPerson(early, group, *firstChanges));
        const std::vector<std::string> second = AddInto(book, "Fresh", 2);
        ASSERT_TRUE(book->Save());
        const std::string file = group->UniqueId() + ".vcf";
        auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.count(file), 1u) << "the second import's save made the card";
        EXPECT_EQ(Sorted(groups.at(file).members), Sorted(second));

        std::vector<std::string> expected = second;
        auto late = NewPerson("Late");
        ASSERT_TRUE(book->AddPerson(late, group, *firstChanges));
        if (firstCancelled) {
            firstChanges->Discard();
        } else {
            firstChanges->Commit();
            ASSERT_TRUE(book->Save());
            expected.push_back(early->UniqueId());
            expected.push_back(late->UniqueId());
        }
        firstChanges.reset();
        groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(Sorted(groups.at(file).members), Sorted(expected));
        EXPECT_EQ(book->GroupsNamed("Fresh").size(), 1u);
        EXPECT_FALSE(book->HasUnsavedChanges());
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// One save of two imports into two groups is taken back (the folder's flush after the group
// cards fails), and the second card cannot be put back: the take-back stops there, its journal
// stays and the save says how many persons stay for now; the next save finishes the take-back,
// so that each card lists its members from before and the import's persons are gone.
TEST_F(AddressBookSaveTest, ATakeBackThatStopsHalfwayIsFinishedByTheNextSave)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    std::map<std::string, std::vector<std::string>> expected; // by group name
    for (const char* name : {"Club", "Team"}) {
        expected[name] = AddInto(book, name, 1);
        ASSERT_TRUE(book->Save());
    }
    std::map<std::string, std::string> names; // group name by card file
    std::vector<std::string> ours;
    for (const char* name : {"Club", "Team"}) {
        names[GroupFile(book, name)] = name;
        for (const std::string& uid : AddInto(book, name, 2))
            ours.push_back(uid);
    }
    int puts = 0;      // of group cards: two by the save, then the take-back's
    std::string first; // the card the take-back put back first
    bool failed = false, refused = false;
    sys::SetFileOpRecorderForTesting([&](const std::string& op) {
        const std::string to = op.substr(op.rfind(' ') + 1);
        const bool put =
            (op.rfind("exchange ", 0) == 0 || op.rfind("rename ", 0) == 0) && names.count(to) != 0;
        if (put)
            ++puts;
        if (!failed) {
            if (op == "flush ." && puts == 2) {
                failed = true;
                sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
            }
            return;
        }
        if (!put || refused)
            return;
        if (first.empty())
            first = to;
        else if (to != first) {
            refused = true;
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 0, 1);
        }
    });
    EXPECT_FALSE(book->Save());
    sys::SetFileOpRecorderForTesting({});
    sys::ClearFaultsForTesting();
    ASSERT_TRUE(refused);
    EXPECT_EQ(book->LastSaveError().kept, 4u);
    ASSERT_EQ(HiddenFiles(m_dir).size(), 1u) << "the journal stays";
    EXPECT_FALSE(book->HasUnsavedChanges());

    AddInto(book, "Other", 1);
    ASSERT_TRUE(book->Save());
    auto groups = GroupCards(m_dir);
    groups.erase(GroupFile(book, "Other"));
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& [file, group] : groups) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Sorted(group.members), Sorted(expected[names.at(file)]));
    }
    for (const std::string& uid : ours)
        EXPECT_FALSE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
    EXPECT_TRUE(HiddenFiles(m_dir).empty());
}

// An import into a new group of a folder that nothing else changes: where the kernel tells what
// came into the folder, the group search lists it once and the save looks for the group's card
// by its UID without listing it, also after the import made more files than the kernel's queue of
// news holds. Without the kernel's word (as on a network file system, or once an import of more
// persons than the folder held, and many thousands, has the watch set aside) the search lists the
// folder once and the save twice: for a card of the group's name that came or that the search's
// listing missed (renamed as it was read), then again. Either way the save reads none of the cards
// it put in place itself, nor any the search read.
TEST_F(AddressBookSaveTest, ANewGroupIsLookedForAgainOnlyWhereSomethingMayHaveCome)
{
    int queue = 16384; // the kernel's default
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    // Three news for each person: more than the queue holds, fewer persons than set it aside.
    const int overflowing =
        std::min(queue / 2, static_cast<int>(AddressBook::kSetWatchAsideAt) - 1);
    const int many = static_cast<int>(AddressBook::kSetWatchAsideAt);
    const struct
    {
        bool watches;
        int persons;
        bool folder; // there when the group is searched for (else the import makes it)
        int saveLists;
    } rows[] = {{true, 3, true, 0},    {false, 3, true, 2}, {true, overflowing, true, 0},
                {true, many, true, 2}, {true, 3, false, 0}, {false, 3, false, 2},
                {false, many, true, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.watches ? "the kernel tells what came" : "no watch") + ", " +
                     std::to_string(row.persons) + " persons" +
                     (row.folder ? "" : ", into a folder not there yet"));
        fs::remove_all(m_dir);
        if (row.folder) {
            auto book = std::make_shared<AddressBook>(m_dir);
            AddInto(book, "Club", 5);
            ASSERT_TRUE(book->Save());
        }
        const bool before = RefuseFolderWatchesForTesting(!row.watches);
        int looksAgain = 0, reads = 0, lists = 0;
        bool saving = false;
        SetPauseHookForTesting([&](PausePoint point, std::string_view) {
            if (point == PausePoint::ScanLooksAgain)
                ++looksAgain;
            if (point == PausePoint::ScanReadsCard && saving)
                ++reads;
            if (point == PausePoint::ScanLists && saving)
                ++lists;
        });
        auto book = std::make_shared<AddressBook>(m_dir); // another program's run
        const std::vector<std::string> ours = AddInto(book, "New", row.persons);
        saving = true;
        EXPECT_TRUE(book->Save());
        SetPauseHookForTesting({});
        RefuseFolderWatchesForTesting(before);
        // (A folder without a card costs nothing to list again.)
        EXPECT_EQ(looksAgain, row.folder ? 0 : 1);
        EXPECT_EQ(lists, row.saveLists);
        EXPECT_EQ(reads, 0);
        const auto groups = GroupCards(m_dir);
        ASSERT_EQ(groups.size(), row.folder ? 2u : 1u);
        for (const auto& [file, group] : groups) {
            if (group.name == "New") {
                EXPECT_EQ(Sorted(group.members), Sorted(ours));
            }
        }
    }
}
