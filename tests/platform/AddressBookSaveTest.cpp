// The save of the address book against other programs, crashes and failing disks: each case
// drives the book through its seams (pause points, injected failures) or real processes.
#include "ScopedEnvironment.h"
#include "TempFolder.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/CardWriter.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ab;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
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

// Faults and pause points set by a test go with it.
struct SeamsReset
{
    ~SeamsReset()
    {
        sys::ClearFaultsForTesting();
        SetPauseHookForTesting({});
    }
};

// Another process that holds the folder's lock (shared or exclusive) until released.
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
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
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

// A group card that cannot be read (a named pipe at its name, the card nowhere else) fails
// the save; the members stay unsaved and are listed once the card is back.
TEST_F(AddressBookSaveTest, AGroupCardThatCannotBeReadFailsTheSave)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    std::vector<std::string> expected = AddInto(book, "Club", 2);
    ASSERT_TRUE(book->Save());
    const std::string file = GroupFile(book, "Club");
    const std::string card = TempFolder::Read(m_dir / file);
    const std::vector<std::string> more = AddInto(book, "Club", 3);
    expected.insert(expected.end(), more.begin(), more.end());
    fs::remove(m_dir / file);
    ASSERT_EQ(::mkfifo((m_dir / file).c_str(), 0600), 0);
    EXPECT_FALSE(book->Save());
    EXPECT_TRUE(book->HasUnsavedChanges());
    fs::remove(m_dir / file);
    TempFolder::Write(m_dir / file, card);
    EXPECT_TRUE(book->Save());
    EXPECT_EQ(Sorted(GroupCards(m_dir).at(file).members), Sorted(expected));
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

// Another program removes the temporary file of one imported person before it is put in
// place: while the cards are flushed one by one, while the whole file system is flushed (the
// rename finds it missing), or after its rename failed (a few or many waiting for the next
// save). That person alone is lost: the
// save says so, the others are saved, and no group card lists the lost one, then or later. A
// new group whose only member is lost gets no card.
TEST_F(AddressBookSaveTest, AVanishedTemporaryFileLosesOnlyItsPerson)
{
    struct Case
    {
        int persons;
        int renamesFailing; // of the first save, after two that succeed
    };
    for (const Case c : {Case{3, 0}, Case{40, 0}, Case{5, 1}, Case{40, 35}, Case{1, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.persons << " persons, " << c.renamesFailing << " renames failing");
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        const std::vector<std::string> uids = AddInto(book, "Club", c.persons);
        if (c.renamesFailing != 0) {
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 2, c.renamesFailing);
            EXPECT_FALSE(book->Save());
            sys::ClearFaultsForTesting();
        }
        const std::vector<std::string> temps = HiddenFiles(m_dir);
        ASSERT_FALSE(temps.empty());
        fs::remove(m_dir / temps.front());
        EXPECT_FALSE(book->Save()) << "a person was lost";
        EXPECT_FALSE(book->HasUnsavedChanges());
        EXPECT_TRUE(book->Save());
        std::vector<std::string> inPlace;
        for (const std::string& uid : uids)
            if (fs::exists(m_dir / (uid + ".vcf")))
                inPlace.push_back(uid);
        EXPECT_EQ(inPlace.size(), uids.size() - 1);
        const auto groups = GroupCards(m_dir);
        if (inPlace.empty()) {
            EXPECT_TRUE(groups.empty());
            EXPECT_TRUE(book->GroupsNamed("Club").empty());
        } else {
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(inPlace));
        }
        EXPECT_TRUE(HiddenFiles(m_dir).empty());
    }
}

// The rename of a person's card fails once: the card is not forgotten; the next save puts it
// in place and lists it.
TEST_F(AddressBookSaveTest, ACardWhoseRenameFailedIsSavedNextTime)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> uids = AddInto(book, "Club", 5);
    sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 2, 1);
    EXPECT_FALSE(book->Save());
    sys::ClearFaultsForTesting();
    EXPECT_TRUE(book->HasUnsavedChanges());
    ASSERT_TRUE(book->Save());
    const auto groups = GroupCards(m_dir);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(uids));
    for (const std::string& uid : uids)
        EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
    EXPECT_TRUE(HiddenFiles(m_dir).empty());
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

// Processes that import into the folder die (kill -9) with their cards waiting in temporary
// files; the next save into the folder removes those files, and only those: a running
// process's files stay.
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
    ASSERT_EQ(deadFiles.size(), 50u);
    const Child running = start(30);
    ::kill(dead.pid, SIGKILL);
    ASSERT_EQ(::waitpid(dead.pid, nullptr, 0), dead.pid);
    ::close(dead.go);
    std::vector<std::string> runningFiles;
    for (const std::string& name : HiddenFiles(m_dir))
        if (std::find(deadFiles.begin(), deadFiles.end(), name) == deadFiles.end())
            runningFiles.push_back(name);
    ASSERT_EQ(runningFiles.size(), 30u);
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

// A write fails part-way through a change set's cards: the card writer writes none after it,
// and hands back that card and every one after it.
TEST_F(AddressBookSaveTest, TheCardWriterStopsAtAFailedWrite)
{
    fs::create_directories(m_dir);
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    {
        CardWriter writer(dirfd);
        sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 2, 1);
        for (int i = 0; i < 10; ++i)
            writer.Push(
                CardWriter::Job{"u" + std::to_string(i), ".t" + std::to_string(i), "card", {}});
        const std::vector<CardWriter::Job> lost = writer.Settle();
        ASSERT_EQ(lost.size(), 8u);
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
