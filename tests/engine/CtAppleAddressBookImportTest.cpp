#include "ChildProcess.h"
#include "FileSizeLimit.h"
#include "MapLinks.h"
#include "ScopedTimeZone.h"
#include "TempFolder.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtImportFile.h"
#include "engine/CtMap.h"
#include "engine/CtMapLink.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Records every call in order; cancels at the given step.
class RecordingObserver : public CtProgressObserver
{
public:
    explicit RecordingObserver(int cancelAt = 0) : m_cancelAt(cancelAt) {}
    bool ProgressStep(const std::shared_ptr<CtRecord>& item) override
    {
        calls.push_back("Step:" + (item ? std::string(item->Field(0)) : std::string("?")));
        return ++m_steps == m_cancelAt;
    }
    void ProgressLength(int32_t count) override
    {
        calls.push_back("Length:" + std::to_string(count));
    }
    void ProgressEnded() override { calls.push_back("Ended"); }
    void ProgressStarted() override { calls.push_back("Started"); }

    std::vector<std::string> calls;

private:
    int m_cancelAt;
    int m_steps = 0;
};

// Sets the locale whose date formats the import reads (LC_ALL) for one test.
class ScopedLocale
{
public:
    explicit ScopedLocale(const char* locale)
    {
        if (const char* old = std::getenv("LC_ALL"))
            m_old = old;
        ::setenv("LC_ALL", locale, 1);
    }
    ~ScopedLocale()
    {
        if (m_old)
            ::setenv("LC_ALL", m_old->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }

private:
    std::optional<std::string> m_old;
};

std::shared_ptr<CtRecord> Rec(std::vector<std::string> fields)
{
    return std::make_shared<CtRecord>(std::move(fields));
}

} // namespace

class CtAppleAddressBookImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zubo-import-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        UseFolder("contacts");
        sys::SetGmtOffsetForTesting(0);
    }
    void TearDown() override
    {
        ab::AddressBook::SetSharedFolder({});
        sys::SetGmtOffsetForTesting(std::nullopt);
        sys::SetSystemVersionForTesting(std::nullopt);
        sys::ClearFaultsForTesting();
        sys::SetClockForTesting({});
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void UseFolder(const std::string& name)
    {
        m_dir = m_root / name;
        ab::AddressBook::SetSharedFolder(m_dir);
    }
    // An empty "contacts" folder as the shared book, maybe with a group card "Team" in it; its
    // entries.
    std::set<fs::path> FreshFolder(bool withTeam)
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ab::AddressBook::SetSharedFolder({});
        UseFolder("contacts");
        if (withTeam)
            TempFolder::Write(m_dir / "team.vcf",
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:team\r\nFN:Team\r\n"
                              "X-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n");
        return Entries();
    }
    // The folder's entries but for its lock file.
    std::set<fs::path> Entries() const
    {
        const std::vector<fs::directory_entry> entries = TempFolder::Entries(m_dir);
        return {entries.begin(), entries.end()};
    }

    static std::shared_ptr<CtAppleAddressBook> Book(int32_t version = 3)
    {
        sys::SetSystemVersionForTesting(version == 1 ? 0x1020 : version == 2 ? 0x1039 : 0x1040);
        auto book = std::make_shared<CtAppleAddressBook>();
        EXPECT_EQ(book->Version(), version);
        return book;
    }

    static std::vector<std::shared_ptr<CtRecord>> TenRecords()
    {
        std::vector<std::shared_ptr<CtRecord>> records;
        for (int i = 0; i < 10; ++i)
            records.push_back(Rec({"R" + std::to_string(i)}));
        return records;
    }

    // The saved persons (typed values) and groups of the folder.
    std::vector<ab::card::Properties> Persons() const
    {
        std::vector<ab::card::Properties> persons;
        if (!fs::exists(m_dir))
            return persons;
        for (const auto& e : TempFolder::Entries(m_dir)) {
            const std::string text = TempFolder::Read(e.path());
            if (!ab::card::ReadGroup(text))
                persons.push_back(ab::card::ReadPerson(text));
        }
        return persons;
    }
    std::size_t FileCount() const
    {
        if (!fs::exists(m_dir))
            return 0;
        return Entries().size();
    }
    std::vector<std::string> FirstNames() const
    {
        std::vector<std::string> names;
        for (const auto& p : Persons())
            for (const auto& [k, v] : p)
                if (k == "First")
                    names.push_back(std::get<std::string>(v));
        std::sort(names.begin(), names.end());
        return names;
    }

    static const ab::Value* Find(const ab::card::Properties& p, std::string_view key)
    {
        for (const auto& [k, v] : p)
            if (k == key)
                return &v;
        return nullptr;
    }

    // Runs tests/data/read_vcards.py (python3-vobject, a vCard reader this project did not
    // write) on the folder: its exit status and what it printed.
    std::pair<int, std::string> ReadWithVobject() const
    {
        std::string python = "/usr/bin/python3";
        if (!fs::exists(python))
            python = "python3";
        const std::string command = python + " " +
                                    (fs::path(ZUBO_TEST_DATA) / "read_vcards.py").string() + " " +
                                    m_dir.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return {-1, "cannot run " + command};
        std::string output;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            output.append(buf, n);
        return {::pclose(pipe), output};
    }

    // Direct access to the setters.
    static bool SetDate(CtAppleAddressBook& b, ab::Person& p, const CtMapLink& l, const CtRecord& r)
    {
        return b.SetDateProperty(p, "Birthday", l, r);
    }
    static bool SetDates(CtAppleAddressBook& b, ab::Person& p,
                         const std::vector<std::shared_ptr<CtMapLink>>& l, const CtRecord& r)
    {
        return b.SetDateArrayProperty(p, "ABDate", l, r);
    }
    static bool SetText(CtAppleAddressBook& b, ab::Person& p, std::string_view key,
                        const CtMapLink& l, const CtRecord& r)
    {
        return b.SetStringProperty(p, key, l, r);
    }
    static bool SetTexts(CtAppleAddressBook& b, ab::Person& p, std::string_view key,
                         const std::vector<std::shared_ptr<CtMapLink>>& l, const CtRecord& r)
    {
        return b.SetStringArrayProperty(p, key, l, r);
    }
    static bool SetAddresses(CtAppleAddressBook& b, ab::Person& p,
                             const std::vector<std::shared_ptr<CtMapLink>>& l, const CtRecord& r)
    {
        return b.SetAddressArrayProperty(p, "Address", l, r);
    }

    fs::path m_root;
    fs::path m_dir;
};

namespace {

std::vector<std::string> Names(int from, int to)
{
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i)
        names.push_back("R" + std::to_string(i));
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(CtAppleAddressBookImportTest, RangesSelectTheRecords)
{
    const struct
    {
        const char* name;
        int records;
        int32_t start, end;
        int first, last; // imported records; last < first: none
    } cases[] = {
        {"all, negative start", 10, -3, -1, 0, 9},
        {"end past the last", 10, 2, 100, 2, 9},
        {"inner range", 10, 3, 5, 3, 5},
        {"end below -1", 10, 0, -2, 0, -1},
        {"start past the last", 10, 12, -1, 0, -1},
        {"no records", 0, 0, -1, 0, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseFolder("range" + std::to_string(n++));
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Imported Contacts";
        map.RangeStart = c.start;
        map.RangeEnd = c.end;
        auto records = TenRecords();
        records.resize(static_cast<std::size_t>(c.records));
        RecordingObserver observer;
        EXPECT_TRUE(book->Import(records, map, &observer));
        std::vector<std::string> expected{"Started"};
        if (c.last >= c.first) {
            expected.push_back("Length:" + std::to_string(c.last - c.first + 1));
            for (int i = c.first; i <= c.last; ++i)
                expected.push_back("Step:R" + std::to_string(i));
            expected.push_back("Ended");
            EXPECT_EQ(FirstNames(), Names(c.first, c.last));
        } else {
            EXPECT_EQ(FileCount(), 0u) << "nothing saved, not even the group";
        }
        EXPECT_EQ(observer.calls, expected);
        EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
    }
}

TEST_F(CtAppleAddressBookImportTest, WithoutObserverTheImportIsTheSame)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    EXPECT_TRUE(book->Import(TenRecords(), map, nullptr));
    EXPECT_EQ(FirstNames(), Names(0, 9));
    EXPECT_EQ(FileCount(), 10u) << "no group when the map names none";
    for (const auto& e : TempFolder::Entries(m_dir))
        EXPECT_EQ(TempFolder::Read(e.path()).find("CATEGORIES"), std::string::npos);
}

TEST_F(CtAppleAddressBookImportTest, ASecondImportReusesItsGroup)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "Friends";
    map.RangeEnd = 1;
    ASSERT_TRUE(book->Import(TenRecords(), map, nullptr));
    ASSERT_TRUE(book->Import(TenRecords(), map, nullptr)) << "the same records again";
    EXPECT_EQ(FirstNames(), (std::vector<std::string>{"R0", "R0", "R1", "R1"}));
    ab::AddressBook reopened(m_dir);
    auto groups = reopened.GroupsNamed("Friends");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(reopened.MemberIds(*groups[0]).size(), 4u);
}

TEST_F(CtAppleAddressBookImportTest, ACancelledImportLeavesTheBookAsItWas)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "Cancelled";
    RecordingObserver observer(3);
    EXPECT_TRUE(book->Import(TenRecords(), map, &observer));
    EXPECT_EQ(observer.calls,
              (std::vector<std::string>{"Started", "Length:10", "Step:R0", "Step:R1", "Step:R2"}));
    EXPECT_EQ(FileCount(), 0u);
    auto shared = ab::AddressBook::Shared();
    EXPECT_FALSE(shared->HasUnsavedChanges());
    EXPECT_TRUE(shared->GroupsNamed("Cancelled").empty());

    // The next import writes only its own persons.
    CtMap other(book);
    other.AppendLink(Link("FirstName", 0));
    other.RangeStart = 9;
    ASSERT_TRUE(book->Import(TenRecords(), other, nullptr));
    EXPECT_EQ(FirstNames(), std::vector<std::string>{"R9"});
    EXPECT_EQ(FileCount(), 1u);
}

// Another process saves into the folder (it holds the folder's lock) when the import is
// ready to save: the import waits, telling its observer, and a cancel while it waits leaves
// the folder as it was; once the other is done, the import saves.
TEST_F(CtAppleAddressBookImportTest, AnImportWaitsForAnotherSaveAndCanBeCancelledMeanwhile)
{
    class WaitingObserver : public RecordingObserver
    {
    public:
        std::function<bool()> onWait;
        bool ProgressWaiting() override
        {
            if (calls.back() != "Waiting")
                calls.push_back("Waiting");
            return onWait();
        }
    };
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const fs::path file = m_dir / sys::kFolderLockFile;
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char ok = 'n';
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(ok, 'y');
        int goWrite = go[1];
        auto release = [&] {
            if (goWrite >= 0) {
                ::close(goWrite);
                ::waitpid(other, nullptr, 0);
            }
            goWrite = -1;
        };

        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Club";
        WaitingObserver observer;
        observer.onWait = [&] {
            if (cancel)
                return true;
            release();
            return false;
        };
        std::vector<std::shared_ptr<CtRecord>> records{Rec({"A"}), Rec({"B"})};
        EXPECT_TRUE(book->Import(records, map, &observer));
        release();
        std::vector<std::string> expected{"Started", "Length:2", "Step:A", "Step:B", "Waiting"};
        if (!cancel)
            expected.push_back("Ended");
        EXPECT_EQ(observer.calls, expected);
        if (cancel) {
            EXPECT_TRUE(Entries().empty()) << "the folder is left as it was";
            EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
        } else {
            EXPECT_EQ(FirstNames(), (std::vector<std::string>{"A", "B"}));
        }
    }
}

// A record that the book refuses stops the import, which then leaves the book as it was: an
// import is all or nothing, so importing the corrected file adds each person once.
TEST_F(CtAppleAddressBookImportTest, AFailingRecordFailsTheImportAndLeavesTheBookAsItWas)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.AppendLink(Link("Note", 1));
    map.Group = "Partly";
    auto records = TenRecords();
    records[4] = Rec({"R4", "not UTF-8: \xFF"}); // the book refuses this value
    RecordingObserver observer;
    EXPECT_FALSE(book->Import(records, map, &observer));
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"Started", "Length:10", "Step:R0",
                                                        "Step:R1", "Step:R2", "Step:R3", "Ended"}));
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
    EXPECT_TRUE(ab::AddressBook::Shared()->GroupsNamed("Partly").empty());
    records[4] = Rec({"R4", "corrected"});
    ASSERT_TRUE(book->Import(records, map, nullptr));
    EXPECT_EQ(FirstNames(), Names(0, 9));
    ab::AddressBook reopened(m_dir);
    ASSERT_EQ(reopened.GroupsNamed("Partly").size(), 1u);
    EXPECT_EQ(reopened.MemberIds(*reopened.GroupsNamed("Partly")[0]).size(), 10u);
}

// The group cards of the folder named `name`, each with its member UIDs.
static std::vector<std::vector<std::string>> GroupsOf(const fs::path& dir, const std::string& name)
{
    std::vector<std::vector<std::string>> groups;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".vcf")
            continue;
        if (auto group = ab::card::ReadGroup(TempFolder::Read(e.path()));
            group && group->name == name)
            groups.push_back(group->members);
    }
    return groups;
}

// Two Zubo processes import into one group at the same moment, into a group that is already
// there or into a new one: one group card lists every person of both.
TEST_F(CtAppleAddressBookImportTest, TwoProcessesImportingIntoOneGroupKeepEveryMember)
{
    constexpr int kRecords = 1000;
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        if (existing)
            TempFolder::Write(m_dir / "team.vcf",
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:team\r\nFN:Team\r\n"
                              "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                              "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:someone\r\nEND:VCARD\r\n");
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Team";
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int process = 0; process < 2; ++process) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1); // both start when the pipe closes
                std::vector<std::shared_ptr<CtRecord>> records;
                for (int i = 0; i < kRecords; ++i)
                    records.push_back(
                        Rec({"P" + std::to_string(process) + "-" + std::to_string(i)}));
                ab::AddressBook::SetSharedFolder(m_dir); // this process's own book
                ::_exit(book->Import(records, map, nullptr) ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);
        // Each import ends (a lock that is never given up ends the test, not the runner).
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_TRUE(WaitForChild(child, status, std::chrono::minutes(2)));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(FirstNames().size(), std::size_t{2 * kRecords});
        const auto groups = GroupsOf(m_dir, "Team");
        ASSERT_EQ(groups.size(), 1u) << "one group card";
        std::set<std::string> members(groups[0].begin(), groups[0].end());
        EXPECT_EQ(members.size(), groups[0].size()) << "nobody twice";
        EXPECT_EQ(members.size(), static_cast<std::size_t>(2 * kRecords + (existing ? 1 : 0)));
        for (const std::string& uid : members) {
            if (uid != "someone") {
                EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
            }
        }
    }
}

// A failed import leaves the address book as it was, on disk and in memory, as a cancelled one
// does, whatever failed: a card that cannot be written (a file-size limit that one record's
// card exceeds, or an injected write error), a flush (also the last one, after the group card),
// a rename (of a person's card, or of the group card), the folder's lock. The import into an
// existing group and into a new one; the same import once the fault is gone adds each person once,
// all listed. Whatever failed, the import tells why: the folder and the system's error of the
// step that failed, or the group card that could not be put in place.
TEST_F(CtAppleAddressBookImportTest, AFailedImportLeavesTheBookAsItWas)
{
    enum class Fault { SizeLimit, Write, Flush, LastFlush, PersonRename, GroupRename, Lock };
    const std::string folder = "The address book folder \"" + m_dir.string() + "\" ";
    const std::string written = folder + "cannot be written: ";
    const struct
    {
        const char* what;
        Fault fault;
        std::string reason;
    } faults[] = {
        {"a card over the file-size limit", Fault::SizeLimit, written + std::strerror(EFBIG) + "."},
        {"a write", Fault::Write, written + std::strerror(EIO) + "."},
        {"a flush", Fault::Flush, written + std::strerror(EIO) + "."},
        {"the last flush", Fault::LastFlush, written + std::strerror(EIO) + "."},
        {"a person's rename", Fault::PersonRename, written + std::strerror(EIO) + "."},
        {"the group card's rename", Fault::GroupRename,
         "The group card \"Team\" could not be put in place in the address book folder \"" +
             m_dir.string() + "\": " + std::strerror(EIO) + "."},
        {"the folder's lock", Fault::Lock,
         folder + "cannot be locked: " + std::strerror(ENOLCK) + "."},
    };
    for (const auto& [what, fault, reason] : faults)
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(testing::Message() << what << (existing ? ", existing group" : ""));
            const std::set<fs::path> before = FreshFolder(existing);
            auto book = Book();
            CtMap map(book);
            map.AppendLink(Link("FirstName", 0));
            map.AppendLink(Link("Note", 1));
            map.Group = "Team";
            auto records = TenRecords();
            {
                std::optional<FileSizeLimit> limit;
                switch (fault) {
                case Fault::SizeLimit:
                    records[6] = Rec({"R6", std::string(64 * 1024, 'n')});
                    limit.emplace(16 * 1024);
                    ASSERT_TRUE(limit->Active());
                    break;
                case Fault::Write:
                    sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 3, 1);
                    break;
                case Fault::Flush:
                    sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 2, 1);
                    break;
                case Fault::LastFlush:
                    // Ten cards, the journal and the folder, the folder, the group card and
                    // the journal's notes of it (that it is about to replace the card there,
                    // and that it did): then the folder once more.
                    sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, existing ? 16 : 15, 1);
                    break;
                case Fault::PersonRename:
                    sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 5, 1);
                    break;
                case Fault::GroupRename:
                    // After the journal's and the ten persons'.
                    sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 11, 1);
                    break;
                case Fault::Lock:
                    sys::InjectFaultForTesting(sys::FileOp::Lock, ENOLCK);
                    break;
                }
                EXPECT_FALSE(book->Import(records, map, nullptr));
                sys::ClearFaultsForTesting();
            }
            EXPECT_EQ(book->FailureReason(), reason);
            EXPECT_EQ(Entries(), before) << "no card and no temporary file left";
            if (existing) {
                EXPECT_EQ(GroupsOf(m_dir, "Team"), std::vector<std::vector<std::string>>{{}});
            }
            EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
            EXPECT_EQ(ab::AddressBook::Shared()->GroupsNamed("Team").size(), existing ? 1u : 0u);

            records[6] = Rec({"R6"});
            ASSERT_TRUE(book->Import(records, map, nullptr));
            EXPECT_EQ(FirstNames(), Names(0, 9));
            const auto groups = GroupsOf(m_dir, "Team");
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0].size(), 10u);
            for (const std::string& uid : groups[0])
                EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        }
}

// Two failures of a save that a user must be told of in words of their own: the group card was
// deleted by another program while the import ran (the import is taken back, naming the group),
// and a take-back that cannot finish (the persons stay for now, and the message says how many;
// the next import finishes undoing it).
TEST_F(CtAppleAddressBookImportTest, AFailedImportSaysWhatBecameOfItsPersons)
{
    const std::string cannot = "The address book folder \"" + m_dir.string() +
                               "\" cannot be written: " + std::strerror(EIO) + ".";
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "the group card deleted" : "no take-back");
        FreshFolder(true);
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Team";
        if (deleted) {
            ab::SetPauseHookForTesting([this](ab::PausePoint point, std::string_view) {
                if (point == ab::PausePoint::WriterWrites)
                    fs::remove(m_dir / "team.vcf");
            });
        } else {
            // The journal, ten persons and the group card renamed into place, the folder's last
            // flush fails (see AFailedImportLeavesTheBookAsItWas), and the group card cannot be
            // put back.
            sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 16, 1);
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 12);
        }
        EXPECT_FALSE(book->Import(TenRecords(), map, nullptr));
        ab::SetPauseHookForTesting({});
        sys::ClearFaultsForTesting();
        if (deleted) {
            EXPECT_EQ(book->FailureReason(),
                      "The group card \"Team\" was deleted by another program "
                      "while the import was saved.");
            EXPECT_EQ(FirstNames(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(book->FailureReason(),
                      cannot + " The import could not be undone yet: its 10 persons stay in the "
                               "address book folder until the next import into it finishes "
                               "undoing it.");
            EXPECT_EQ(FirstNames(), Names(0, 9));
            // The next import finishes undoing it first: each person once.
            ASSERT_TRUE(book->Import(TenRecords(), map, nullptr));
            EXPECT_EQ(FirstNames(), Names(0, 9));
            const auto groups = GroupsOf(m_dir, "Team");
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0].size(), 10u);
            for (const std::string& uid : groups[0])
                EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        }
        EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
    }
}

// What another program did to the group card while an import ran, told in the import's failure:
// it left the card empty by a writer that stopped (still for the settle time), kept writing it
// all the while the save waited (the save's clock goes on 500 ms at each read), or deleted it
// and left a card there that cannot be read (which may be it: never taken for deleted). A cancel
// while the save waits for the card is a cancel. Each is taken back whole.
TEST_F(CtAppleAddressBookImportTest, AFailedImportSaysWhatAnotherProgramDidToTheGroupCard)
{
    enum class Did { LeftEmpty, KeptWriting, DeletedLeavingAnUnreadableCard };
    const std::string card = "\"" + (m_dir / "team.vcf").string() + "\"";
    const struct
    {
        const char* what;
        Did did;
        bool cancel;
        std::string reason;
    } cases[] = {
        {"left empty", Did::LeftEmpty, false,
         "The group card \"Team\" (" + card + ") was left empty or cut short by another program."},
        {"kept writing", Did::KeptWriting, false,
         "Another program kept writing the group card \"Team\" (" + card +
             "). Try again when it is done."},
        {"kept writing, and the import cancelled as it waits", Did::KeptWriting, true, ""},
        {"deleted, leaving a card that cannot be read", Did::DeletedLeavingAnUnreadableCard, false,
         "The group card \"Team\" could not be read (\"" + (m_dir / "loop.vcf").string() +
             "\": " + std::strerror(ELOOP) + ")."},
    };
    const std::chrono::nanoseconds wait =
        ab::SetScanRereadWaitForTesting(std::chrono::nanoseconds(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshFolder(true);
        std::int64_t clock = 0;
        ab::SetCardClockForTesting([&clock] { return clock; });
        int reads = 0;
        bool done = false;
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
            if (point == ab::PausePoint::WriterWrites && !std::exchange(done, true)) {
                if (c.did == Did::LeftEmpty) {
                    TempFolder::Write(m_dir / "team.vcf", "");
                } else if (c.did == Did::DeletedLeavingAnUnreadableCard) {
                    fs::remove(m_dir / "team.vcf");
                    fs::create_symlink("loop.vcf", m_dir / "loop.vcf");
                }
            }
            if ((point == ab::PausePoint::GroupCardReads ||
                 point == ab::PausePoint::ScanReadsCard) &&
                name == "team.vcf") {
                clock += 500'000'000;
                if (c.did == Did::KeptWriting && point == ab::PausePoint::GroupCardReads)
                    TempFolder::Write(m_dir / "team.vcf",
                                      "BEGIN:VCARD\r\nNOTE:" +
                                          std::string(static_cast<std::size_t>(++reads), 'x'));
            }
        });
        class Cancelling : public RecordingObserver
        {
        public:
            bool ProgressWaiting() override { return true; }
        } observer;
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Team";
        EXPECT_EQ(book->Import(TenRecords(), map, c.cancel ? &observer : nullptr), c.cancel);
        ab::SetPauseHookForTesting({});
        ab::SetCardClockForTesting({});
        EXPECT_EQ(book->FailureReason(), c.reason);
        EXPECT_EQ(FirstNames(), std::vector<std::string>{}) << "taken back";
        EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
        fs::remove(m_dir / "loop.vcf");
    }
    ab::SetScanRereadWaitForTesting(wait);
}

// Another program is writing the card of the group an import names: cut short again and again,
// and not whole however long the group search waits (no wait at all here; the search's clock
// goes on a second at each read). The import makes no second group; it fails, says which
// group, which folder and why, and leaves the folder as it was.
TEST_F(CtAppleAddressBookImportTest, AnImportIntoAGroupWhoseCardIsBeingWrittenSaysWhy)
{
    const std::set<fs::path> before = FreshFolder(true);
    const std::chrono::nanoseconds wait =
        ab::SetScanRereadWaitForTesting(std::chrono::nanoseconds(0));
    std::int64_t clock = 0;
    ab::SetCardClockForTesting([&clock] { return clock; });
    int reads = 0;
    ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
        if (point == ab::PausePoint::ScanReadsCard && name == "team.vcf") {
            TempFolder::Write(m_dir / "team.vcf",
                              "BEGIN:VCARD\r\nNOTE:" +
                                  std::string(static_cast<std::size_t>(++reads), 'x'));
            clock += 1'000'000'000;
        }
    });
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "Team";
    EXPECT_FALSE(book->Import(TenRecords(), map, nullptr));
    ab::SetPauseHookForTesting({});
    ab::SetCardClockForTesting({});
    ab::SetScanRereadWaitForTesting(wait);
    EXPECT_EQ(book->FailureReason(),
              "The group \"Team\" can be neither found nor made in the address book folder \"" +
                  m_dir.string() +
                  "\": another program is writing a card there that may be this group's. Try "
                  "again when it is done.");
    EXPECT_EQ(Entries(), before);
    EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
}

// An import into a folder whose file system refuses flock (a network mount without its lock
// service; owner files and the folder alike), or where only the folder's lock is refused, fails
// and says which folder and why; it leaves the folder as it was (no card, no temporary file, no
// owner file) and the book too. So does one whose lock file another program replaced by
// something else (a symbolic link, a named pipe, a folder), saying what is in its place, and one
// that waits too long for a save of Zubo on another computer, naming that computer. With locks
// again the same import succeeds.
TEST_F(CtAppleAddressBookImportTest, AnImportWhereLocksAreRefusedNamesTheFolderAndTheReason)
{
    const fs::path lockFile = m_dir / sys::kFolderLockFile;
    const fs::path turnFile = m_dir / sys::kFolderTurnFile;
    const fs::path elsewhere = m_root / "elsewhere";
    const std::string folder = "The address book folder \"" + m_dir.string() + "\" ";
    const std::string locked = folder + "cannot be locked: ";
    const struct
    {
        const char* what;
        int error;       // of the locks, when they are refused
        bool ownerLocks; // the owner files' locks are refused too
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"no locks", ENOLCK, true, {}, locked + std::strerror(ENOLCK) + "."},
        {"no lock calls", ENOSYS, true, {}, locked + std::strerror(ENOSYS) + "."},
        {"locks not supported", EOPNOTSUPP, true, {}, locked + std::strerror(EOPNOTSUPP) + "."},
        {"the folder's lock alone", ENOLCK, false, {}, locked + std::strerror(ENOLCK) + "."},
        {"a symbolic link as the lock file", 0, false,
         [&] {
             TempFolder::Write(elsewhere, "theirs");
             fs::create_symlink(elsewhere, lockFile);
         },
         locked + "\"" + lockFile.string() + "\" is a symbolic link."},
        {"a named pipe as the lock file", 0, false,
         [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); },
         locked + "\"" + lockFile.string() + "\" is a named pipe."},
        {"a folder as the lock file", 0, false, [&] { fs::create_directory(lockFile); },
         locked + "\"" + lockFile.string() + "\" is a folder."},
        {"a save on another computer", 0, false,
         [&] {
             TempFolder::Write(turnFile, "faraway boot-faraway 42 1.0\n");
             // Each look at the clock finds it a minute later: the wait ends at once.
             sys::SetClockForTesting(
                 [now = std::int64_t(std::time(nullptr))]() mutable { return now += 60; });
         },
         folder + "is being saved into by Zubo on the computer \"faraway\". Try again when it "
                  "is done."},
    };
    for (const auto& c : cases)
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (existing ? ", existing group" : ""));
            FreshFolder(existing);
            fs::remove(elsewhere);
            if (c.plant)
                c.plant();
            const std::set<fs::path> before = Entries();
            const fs::file_type lockType = fs::symlink_status(lockFile).type();
            auto book = Book();
            CtMap map(book);
            map.AppendLink(Link("FirstName", 0));
            map.Group = "Team";
            if (c.error != 0)
                sys::InjectFaultForTesting(sys::FileOp::Lock, c.error);
            if (c.ownerLocks)
                sys::InjectFaultForTesting(sys::FileOp::OwnerLock, c.error);
            EXPECT_FALSE(book->Import(TenRecords(), map, nullptr));
            sys::ClearFaultsForTesting();
            sys::SetClockForTesting({});
            EXPECT_EQ(book->FailureReason(), c.reason);
            EXPECT_EQ(Entries(), before) << "no card, no temporary file and no owner file left";
            EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());
            EXPECT_EQ(ab::AddressBook::Shared()->GroupsNamed("Team").size(), existing ? 1u : 0u);
            if (c.plant) {
                if (lockType != fs::file_type::not_found) {
                    EXPECT_EQ(fs::symlink_status(lockFile).type(), lockType) << "it stays";
                }
                if (fs::exists(elsewhere)) {
                    EXPECT_EQ(TempFolder::Read(elsewhere), "theirs");
                }
                fs::remove_all(lockFile);
                fs::remove(turnFile);
            }

            ASSERT_TRUE(book->Import(TenRecords(), map, nullptr));
            EXPECT_EQ(book->FailureReason(), "");
            EXPECT_EQ(FirstNames(), Names(0, 9));
            const auto groups = GroupsOf(m_dir, "Team");
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0].size(), 10u);
        }
}

// The disk fills up (a small file system of its own) during an import into a new group and
// into one that is there: the import fails and leaves the folder as it was; with room again,
// the same import adds each person once, all listed.
TEST_F(CtAppleAddressBookImportTest, AFullDiskLeavesTheBookAsItWas)
{
    fs::create_directories(m_dir);
    struct Mount
    {
        fs::path at;
        bool mounted = false;
        ~Mount()
        {
            if (mounted)
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } small{m_dir};
    small.mounted = ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!small.mounted)
        GTEST_SKIP() << "no file system of its own could be mounted (not permitted?)";
    constexpr int kRecords = 400; // some 4 KiB each: more than the file system holds
    std::vector<std::shared_ptr<CtRecord>> records;
    for (int i = 0; i < kRecords; ++i)
        records.push_back(Rec({"P" + std::to_string(i)}));
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        for (const auto& e : std::vector<fs::directory_entry>{fs::directory_iterator(m_dir), {}})
            fs::remove(e.path());
        ASSERT_EQ(::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT, "size=256k"), 0);
        ab::AddressBook::SetSharedFolder({});
        UseFolder("contacts");
        if (existing)
            TempFolder::Write(m_dir / "team.vcf",
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:team\r\nFN:Team\r\n"
                              "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                              "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:someone\r\nEND:VCARD\r\n");
        const auto before = Entries();
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.Group = "Team";
        EXPECT_FALSE(book->Import(records, map, nullptr));
        EXPECT_EQ(Entries(), before);
        EXPECT_FALSE(ab::AddressBook::Shared()->HasUnsavedChanges());

        ASSERT_EQ(::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
        ASSERT_TRUE(book->Import(records, map, nullptr));
        EXPECT_EQ(FirstNames().size(), static_cast<std::size_t>(kRecords));
        const auto groups = GroupsOf(m_dir, "Team");
        ASSERT_EQ(groups.size(), 1u);
        const std::set<std::string> members(groups[0].begin(), groups[0].end());
        EXPECT_EQ(members.size(), groups[0].size()) << "nobody twice";
        EXPECT_EQ(members.size(), static_cast<std::size_t>(kRecords + (existing ? 1 : 0)));
    }
}

// A group card that has no UID (vCard 3.0 makes it optional) is found by its file and gains
// the members like any other: three imports of three records, each succeeding, nine persons,
// all listed on that one card.
TEST_F(CtAppleAddressBookImportTest, AGroupCardWithoutAUidGainsTheMembers)
{
    fs::create_directories(m_dir);
    TempFolder::Write(m_dir / "friends.vcf",
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friends\r\nN:Friends;;;;\r\n"
                      "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:someone\r\nEND:VCARD\r\n");
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "Friends";
    map.RangeEnd = 2;
    for (int round = 0; round < 3; ++round)
        EXPECT_TRUE(book->Import(TenRecords(), map, nullptr)) << round;
    EXPECT_EQ(FirstNames().size(), 9u);
    const auto groups = GroupsOf(m_dir, "Friends");
    ASSERT_EQ(groups.size(), 1u) << "no second group";
    const std::set<std::string> members(groups[0].begin(), groups[0].end());
    EXPECT_EQ(members.size(), 10u);
    for (const std::string& uid : members) {
        if (uid != "someone") {
            EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
        }
    }
    EXPECT_EQ(TempFolder::Read(m_dir / "friends.vcf").find("UID"), std::string::npos)
        << "its lines stay as they were";
}

// An earlier import in the folder that was killed and whose journal is damaged: the next import
// goes on, and tells once that the earlier one could not be finished or undone, naming the
// journal kept aside.
TEST_F(CtAppleAddressBookImportTest, AnEarlierImportThatCannotBeFinishedIsToldOnce)
{
    fs::create_directories(m_dir);
    const std::string owner = "deadowner0001";
    TempFolder::Write(m_dir / (".zubo-" + owner + ".owner"), "");
    TempFolder::Write(m_dir / (".zubo-" + owner + "-journal"), "ZUBO SAVE JOURNAL 2\nP cut");
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "Friends";
    map.RangeEnd = 2;
    EXPECT_TRUE(book->Import(TenRecords(), map, nullptr));
    const std::string aside = (m_dir / (".zubo-damaged-journal-" + owner)).string();
    EXPECT_NE(book->Notice().find("An earlier import into the address book folder \"" +
                                  m_dir.string() +
                                  "\" was interrupted and could not be "
                                  "finished or undone"),
              std::string::npos)
        << book->Notice();
    EXPECT_NE(book->Notice().find("\"" + aside + "\""), std::string::npos) << book->Notice();
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(book->Import(TenRecords(), map, nullptr));
    EXPECT_EQ(book->Notice(), "") << "told once";
}

TEST_F(CtAppleAddressBookImportTest, AGroupNameTheBookCannotStoreFailsAtOnce)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.Group = "bad \xC0 name";
    RecordingObserver observer;
    EXPECT_FALSE(book->Import(TenRecords(), map, &observer));
    EXPECT_EQ(observer.calls, std::vector<std::string>{"Started"});
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_EQ(book->FailureReason(), "The group's name cannot be stored in the address book.");
}

TEST_F(CtAppleAddressBookImportTest, AnUnwritableFolderFailsTheImport)
{
    fs::create_directories(m_dir.parent_path());
    std::ofstream(m_dir) << "not a folder";
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    EXPECT_FALSE(book->Import(TenRecords(), map, nullptr));
    EXPECT_EQ(book->FailureReason(), "The address book folder \"" + m_dir.string() +
                                         "\" cannot be written: " + std::strerror(ENOTDIR) + ".");
}

TEST_F(CtAppleAddressBookImportTest, LabelsAreStoredAsBuiltInConstantsOrAsTheirText)
{
    auto book = Book();
    CtMap map(book);
    const std::vector<std::pair<std::string, std::string>> labels{
        {"work", "_$!<Work>!$_"},
        {"MOBILE", "_$!<Mobile>!$_"},
        {"home fax", "_$!<HomeFAX>!$_"},
        {"Boat", "Boat"},
        {"", ""},
        {" work", " work"},
        {"anniversary", "anniversary"},
    };
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        map.AppendLink(Link("Phone", static_cast<int32_t>(i), labels[i].first));
        fields.push_back("555-" + std::to_string(i));
    }
    map.AppendLink(Link("URL", 0, "home page"));
    ASSERT_TRUE(book->Import({Rec(fields)}, map, nullptr));
    const auto persons = Persons();
    ASSERT_EQ(persons.size(), 1u);
    const auto& phones = std::get<ab::MultiValue>(*Find(persons[0], "Phone"));
    ASSERT_EQ(phones.Count(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(phones.At(i).label, labels[i].second) << labels[i].first;
        EXPECT_EQ(std::get<std::string>(phones.At(i).value), fields[i]);
    }
    EXPECT_EQ(std::get<ab::MultiValue>(*Find(persons[0], "URLs")).At(0).label, "_$!<HomePage>!$_");
}

// A cell may hold characters that a card cannot hold (NUL, the other control characters
// except tab, DEL), as spreadsheets and broken exports write them: they are left out of the
// value, the person is imported with the rest of it, and so are the records after it.
TEST_F(CtAppleAddressBookImportTest, CharactersACardCannotHoldAreLeftOutOfTheImport)
{
    std::string controls;
    for (int c = 1; c < 0x20; ++c)
        if (c != '\t' && c != '\n' && c != '\r')
            controls += static_cast<char>(c);
    const std::string bytes = std::string("First,Note,Phone\r\n") + "Ann,tea" +
                              std::string(1, '\0') + " and" + controls + " cake\x7F!,555" +
                              std::string(1, '\0') + "-0100\r\n" +
                              "Bob,\"one\ttwo\x1B\",555-0101\r\n" + "Cy,plain,555-0102\r\n";
    const fs::path csv = m_root / "controls.csv";
    std::ofstream(csv, std::ios::binary) << bytes;
    CtImportFile file(csv, TextEncoding::UTF8);
    ASSERT_TRUE(file.Load(nullptr));
    ASSERT_EQ(file.RecordCount(), 4);
    ASSERT_NE(file.Record(1)->Field(1).find('\0'), std::string::npos)
        << "the NUL reaches the import";

    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.AppendLink(Link("Note", 1));
    map.AppendLink(Link("Phone", 2, "work"));
    map.Group = std::string("Friends") + std::string(1, '\0');
    map.RangeStart = 1;
    ASSERT_TRUE(book->Import(file.Records(), map, nullptr));
    EXPECT_EQ(FirstNames(), (std::vector<std::string>{"Ann", "Bob", "Cy"}));

    const auto [status, output] = ReadWithVobject();
    ASSERT_EQ(status, 0) << "python3-vobject could not read the cards:\n" << output;
    const std::string expected =
        "GROUP Friends members=3\n"
        "N=|Ann FN=Ann TEL[WORK]=555-0100 NOTE='tea and cake!' CATEGORIES=Friends\n"
        "N=|Bob FN=Bob TEL[WORK]=555-0101 NOTE='one\\ttwo' CATEGORIES=Friends\n"
        "N=|Cy FN=Cy TEL[WORK]=555-0102 NOTE='plain' CATEGORIES=Friends\n";
    EXPECT_EQ(output, expected);

    // a second import finds the group again by its name as the card holds it
    ASSERT_TRUE(book->Import(file.Records(), map, nullptr));
    std::size_t groups = 0;
    for (const auto& e : TempFolder::Entries(m_dir))
        groups += ab::card::ReadGroup(TempFolder::Read(e.path())) ? 1 : 0;
    EXPECT_EQ(groups, 1u);
}

// A value of control characters only is empty once they are left out, and is then what an
// empty cell is: no line of its own, no part of the formatted name, no group. The decision is
// taken on the text the card holds, so the show-as-company rule sees it too.
TEST_F(CtAppleAddressBookImportTest, AValueOfControlCharactersOnlyIsAnEmptyCell)
{
    const std::string nul(1, '\0');
    struct Cell
    {
        const char* field; // "Street" and "City" are parts of one work address
        std::string text;
        const char* label = "";
    };
    const struct
    {
        const char* name;
        std::vector<Cell> cells;
        std::string group;
        std::vector<std::string> lines;   // lines of the person's card
        std::vector<std::string> missing; // beginnings of lines it has not
        bool groupCard = false;
    } cases[] = {
        {"a note", {{"FirstName", "Ann"}, {"Note", "\x01\x02"}}, "", {"FN:Ann"}, {"NOTE"}},
        {"an e-mail",
         {{"FirstName", "Ann"}, {"Email", "\x07", "work"}},
         "",
         {"FN:Ann"},
         {"EMAIL", "item"}},
        {"one of two e-mails",
         {{"FirstName", "Ann"}, {"Email", "\x07", "home"}, {"Email", "a@example.org", "work"}},
         "",
         {"EMAIL;TYPE=INTERNET,WORK:a@example.org"},
         {"EMAIL;TYPE=INTERNET,HOME"}},
        {"first and last name",
         {{"FirstName", nul}, {"LastName", "\x07"}, {"Nickname", "\x1F"}},
         "",
         {"N:;;;;", "FN:"},
         {"NICKNAME"}},
        {"a middle name",
         {{"FirstName", "Ann"}, {"MiddleName", "\x01"}, {"LastName", "Lee"}},
         "",
         {"N:Lee;Ann;;;", "FN:Ann Lee"},
         {}},
        {"a prefix and a suffix",
         {{"Prefix", "\x02"}, {"FirstName", "Ann"}, {"Suffix", "\x7F"}},
         "",
         {"N:;Ann;;;", "FN:Ann"},
         {}},
        {"the names of a company",
         {{"FirstName", "\x01"}, {"Company", "Acme"}},
         "",
         {"N:;;;;", "FN:Acme", "ORG:Acme", "X-ABShowAs:COMPANY"},
         {}},
        {"a company", {{"FirstName", "Ann"}, {"Company", "\x01"}}, "", {"FN:Ann"}, {"ORG"}},
        {"a phone's label",
         {{"FirstName", "Ann"}, {"Phone", "555-0100", "\x01\x02"}},
         "",
         {"TEL:555-0100"},
         {"item"}},
        {"the parts of an address",
         {{"FirstName", "Ann"}, {"Street", "\x01"}, {"City", "\x02"}},
         "",
         {"FN:Ann"},
         {"ADR"}},
        {"one part of an address",
         {{"FirstName", "Ann"}, {"Street", "\x01"}, {"City", "Springfield\x02"}},
         "",
         {"ADR;TYPE=WORK:;;;Springfield;;;"},
         {}},
        {"other texts",
         {{"FirstName", "Ann"},
          {"JobTitle", "\x03"},
          {"URL", "\x04", "home page"},
          {"RelatedName", "\x05", "father"},
          {"AIM", "\x06"}},
         "",
         {"FN:Ann"},
         {"TITLE", "URL", "X-ABRELATEDNAMES", "X-AIM", "item"}},
        {"a group name", {{"FirstName", "Ann"}}, "\x01\x02", {"FN:Ann"}, {"CATEGORIES"}},
        {"a group name with a letter",
         {{"FirstName", "Ann"}},
         "\x01"
         "Club" +
             nul,
         {"FN:Ann", "CATEGORIES:Club"},
         {},
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseFolder("controls" + std::to_string(n++));
        auto book = Book();
        CtMap map(book);
        std::vector<std::string> fields;
        std::shared_ptr<CtMapLink> address;
        for (const Cell& cell : c.cells) {
            const auto column = static_cast<int32_t>(fields.size());
            fields.push_back(cell.text);
            const std::string field = cell.field;
            if (field == "Street" || field == "City") {
                if (!address) {
                    address = Link("Address", -1, "work");
                    map.AppendLink(address);
                }
                address->AppendSubLink(Link(field, column));
            } else {
                map.AppendLink(Link(field, column, cell.label));
            }
        }
        map.Group = c.group;
        ASSERT_TRUE(book->Import({Rec(fields)}, map, nullptr));

        std::vector<std::string> personLines;
        int groups = 0;
        for (const auto& e : TempFolder::Entries(m_dir)) {
            const std::string card = TempFolder::Read(e.path());
            if (ab::card::ReadGroup(card)) {
                ++groups;
                EXPECT_NE(card.find("\r\nFN:Club\r\n"), std::string::npos) << card;
                continue;
            }
            std::istringstream lines(card);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                personLines.push_back(line);
            }
        }
        EXPECT_EQ(groups, c.groupCard ? 1 : 0);
        ASSERT_FALSE(personLines.empty());
        std::string card;
        for (const std::string& line : personLines)
            card += line + "\n";
        for (const std::string& want : c.lines)
            EXPECT_NE(std::find(personLines.begin(), personLines.end(), want), personLines.end())
                << want << " in\n"
                << card;
        for (const std::string& lacking : c.missing)
            for (const std::string& line : personLines)
                EXPECT_NE(line.rfind(lacking, 0), 0u) << lacking << " in\n" << card;
    }
}

// A person with no name, company or nickname is listed under its first e-mail address, else
// its first phone number (values as the card holds them: one of control characters only is
// none); its N stays empty.
TEST_F(CtAppleAddressBookImportTest, ANamelessPersonIsListedUnderItsAddressOrNumber)
{
    struct Cell
    {
        const char* field;
        std::string text;
        const char* label = "";
    };
    const struct
    {
        const char* name;
        std::vector<Cell> cells;
        std::string fn; // the card's FN line
    } cases[] = {
        {"an e-mail address only", {{"Email", "ann@example.org", "work"}}, "FN:ann@example.org"},
        {"the first e-mail address",
         {{"Email", "\x07", "home"},
          {"Email", "ann@example.org", "work"},
          {"Email", "a.lee@example.org", "home"}},
         "FN:ann@example.org"},
        {"an e-mail address before a phone number",
         {{"Phone", "555-0100", "work"}, {"Email", "ann@example.org", "work"}},
         "FN:ann@example.org"},
        {"a phone number only",
         {{"Phone", "\x01", "home"}, {"Phone", "555-0100", "work"}, {"Phone", "555-0101", "home"}},
         "FN:555-0100"},
        {"a name", {{"LastName", "Lee"}, {"Email", "ann@example.org", "work"}}, "FN:Lee"},
        {"a company", {{"Company", "Acme"}, {"Email", "ann@example.org", "work"}}, "FN:Acme"},
        {"a nickname", {{"Nickname", "Zed"}, {"Phone", "555-0100", "work"}}, "FN:Zed"},
        {"a note only", {{"Note", "met at the fair"}}, "FN:"},
        {"an address of control characters only",
         {{"Email", "\x07", "work"}, {"Note", "n"}},
         "FN:"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseFolder("nameless" + std::to_string(n++));
        auto book = Book();
        CtMap map(book);
        std::vector<std::string> fields;
        for (const Cell& cell : c.cells) {
            map.AppendLink(Link(cell.field, static_cast<int32_t>(fields.size()), cell.label));
            fields.push_back(cell.text);
        }
        ASSERT_TRUE(book->Import({Rec(fields)}, map, nullptr));
        ASSERT_EQ(FileCount(), 1u);
        const std::string card = TempFolder::Read(TempFolder::Entries(m_dir).front().path());
        EXPECT_NE(card.find("\r\n" + c.fn + "\r\n"), std::string::npos) << card;
        if (std::string_view(c.name) != "a name") {
            EXPECT_NE(card.find("\r\nN:;;;;\r\n"), std::string::npos) << card;
        }
    }
}

// Built-in labels that have no vCard type are written in words, which other readers show as
// they are, and which read back as the built-in labels.
TEST_F(CtAppleAddressBookImportTest, BuiltInLabelsAreWrittenInWords)
{
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.AppendLink(Link("Phone", 1, "other"));
    map.AppendLink(Link("Phone", 2, "work"));
    map.AppendLink(Link("Email", 3, "Home Fax"));
    map.AppendLink(Link("URL", 4, "home page"));
    map.AppendLink(Link("URL", 5, "Blog"));
    map.AppendLink(Link("OtherDate", 6, "work"));
    ASSERT_TRUE(
        book->Import({Rec({"Ann", "555-0100", "555-0101", "a@example.org",
                           "https://ann.example.org", "https://blog.example.org", "2001-02-03"})},
                     map, nullptr));
    ASSERT_EQ(FileCount(), 1u);
    const std::string card = TempFolder::Read(TempFolder::Entries(m_dir).front().path());
    EXPECT_EQ(card.find("_$!<"), std::string::npos) << card;

    const auto persons = Persons();
    ASSERT_EQ(persons.size(), 1u);
    const auto labelsOf = [&](std::string_view key) {
        std::vector<std::string> labels;
        for (const auto& entry : std::get<ab::MultiValue>(*Find(persons[0], key)).Entries())
            labels.push_back(entry.label);
        return labels;
    };
    EXPECT_EQ(labelsOf("Phone"), (std::vector<std::string>{"_$!<Other>!$_", "_$!<Work>!$_"}));
    EXPECT_EQ(labelsOf("Email"), (std::vector<std::string>{"_$!<HomeFAX>!$_"}));
    EXPECT_EQ(labelsOf("URLs"), (std::vector<std::string>{"_$!<HomePage>!$_", "Blog"}));
    EXPECT_EQ(labelsOf("ABDate"), (std::vector<std::string>{"_$!<Work>!$_"}));

    const auto [status, output] = ReadWithVobject();
    ASSERT_EQ(status, 0) << "python3-vobject could not read the cards:\n" << output;
    for (const char* shown :
         {"TEL[other]=555-0100", "TEL[WORK]=555-0101", "EMAIL[home fax]=a@example.org",
          "URL[home page]=https://ann.example.org", "URL[Blog]=https://blog.example.org"})
        EXPECT_NE(output.find(shown), std::string::npos) << shown << " in\n" << output;
}

TEST_F(CtAppleAddressBookImportTest, ShowAsCompany)
{
    const struct
    {
        const char* name;
        int version;
        std::vector<std::string> fields; // first name, company
        bool mapCompany;
        bool expected;
    } cases[] = {
        {"no names, a company", 3, {"", "Acme"}, true, true},
        {"no names, a company, version 2", 2, {"", "Acme"}, true, true},
        {"version 1 has no flag", 1, {"", "Acme"}, true, false},
        {"a blank first name counts", 3, {" ", "Acme"}, true, false},
        {"a first name", 3, {"Ann", "Acme"}, true, false},
        {"no company link", 3, {"", "Acme"}, false, false},
        {"an empty company", 3, {"", ""}, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseFolder("company" + std::to_string(n++));
        auto book = Book(c.version);
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        if (c.mapCompany)
            map.AppendLink(Link("Company", 1));
        ASSERT_TRUE(book->Import({Rec(c.fields)}, map, nullptr));
        const auto persons = Persons();
        ASSERT_EQ(persons.size(), 1u);
        EXPECT_EQ(Find(persons[0], "ABPersonFlags") != nullptr, c.expected);
    }
}

TEST_F(CtAppleAddressBookImportTest, VersionDecidesWhichFieldsAreWritten)
{
    const auto record =
        Rec({"Ann", "Sales", "2001-02-03", "Bob", "http://a", "http://b", "http://c"});
    auto mapFor = [&](std::shared_ptr<CtAppleAddressBook> book) {
        auto map = std::make_unique<CtMap>(book);
        map->AppendLink(Link("FirstName", 0));
        map->AppendLink(Link("Department", 1));
        map->AppendLink(Link("OtherDate", 2, "anniversary"));
        map->AppendLink(Link("RelatedName", 3, "father"));
        for (int i = 4; i < 7; ++i)
            map->AppendLink(Link("URL", i, "home page"));
        return map;
    };
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        UseFolder("version" + std::to_string(version));
        auto book = Book(version);
        ASSERT_TRUE(book->Import({record}, *mapFor(book), nullptr));
        const auto persons = Persons();
        ASSERT_EQ(persons.size(), 1u);
        const auto& p = persons[0];
        EXPECT_EQ(Find(p, "ABDepartment") != nullptr, version >= 2);
        EXPECT_EQ(Find(p, "ABDate") != nullptr, version >= 2);
        EXPECT_EQ(Find(p, "ABRelatedNames") != nullptr, version >= 2);
        if (version < 3) {
            ASSERT_TRUE(Find(p, "HomePage"));
            EXPECT_EQ(std::get<std::string>(*Find(p, "HomePage")), "http://a");
            EXPECT_FALSE(Find(p, "URLs"));
        } else {
            ASSERT_TRUE(Find(p, "URLs"));
            EXPECT_EQ(std::get<ab::MultiValue>(*Find(p, "URLs")).Count(), 3u);
        }
    }
}

TEST_F(CtAppleAddressBookImportTest, DateRules)
{
    const double kNoon = 12 * 3600.0;
    const double k2001To2035 = 1072915200.0; // 2001-01-01 to 2035-01-01
    const double k2001To2036 = 1104451200.0; // 2001-01-01 to 2036-01-01
    const struct
    {
        const char* text;
        int32_t gmtOffset;
        std::optional<double> seconds;
    } cases[] = {
        {"2001-01-01", 0, kNoon},
        {"2001-01-01", 3600, kNoon - 3600},
        {"2001-01-01", -18000, kNoon + 18000},
        {"1/1/2001", 0, kNoon},
        {"2001-01-01T08:30", 0, kNoon + 30 * 60},
        {"2035-01-01", 0, k2001To2035 + kNoon},
        {"2036-01-01", 0, k2001To2036 + kNoon}, // a year written in full stays as written
        {"not a date", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.gmtOffset));
        sys::SetGmtOffsetForTesting(c.gmtOffset);
        auto book = Book();
        auto person = ab::Person::Create();
        EXPECT_TRUE(SetDate(*book, *person, *Link("Birthday", 0), *Rec({c.text})));
        const auto value = person->GetValue("Birthday");
        ASSERT_EQ(value.has_value(), c.seconds.has_value());
        if (value) {
            EXPECT_EQ(std::get<ab::Date>(*value).seconds, *c.seconds);
        }
    }
}

// Every date that the parser gives is imported as the same calendar date in every time zone:
// also in zones whose offset from GMT today differs by up to a day from the one they had at
// the date (they moved across the date line, or kept local mean time then), in the first and
// the last year the parser knows, and in years after this one written in full. No such date
// stops the import.
TEST_F(CtAppleAddressBookImportTest, DatesKeepTheirDayInEveryTimeZone)
{
    const struct
    {
        const char* text;
        const char* stored;
    } dates[] = {
        {"1/1/0001", "0001-01-01"},   {"0001-01-01", "0001-01-01"}, {"5/5/1850", "1850-05-05"},
        {"10/18/1867", "1867-10-18"}, {"1892-07-04", "1892-07-04"}, {"1899-12-31", "1899-12-31"},
        {"1/1/1900", "1900-01-01"},   {"1990-05-05", "1990-05-05"}, {"12/30/2011", "2011-12-30"},
        {"2035-12-31", "2035-12-31"}, {"7/4/2050", "2050-07-04"},   {"2/29/2136", "2136-02-29"},
        {"12/31/9999", "9999-12-31"}, {"9999-12-31", "9999-12-31"},
    };
    const ScopedLocale locale("en_US.UTF-8");  // the month comes first in "1/2/2003"
    sys::SetGmtOffsetForTesting(std::nullopt); // the offset of each zone

    std::vector<std::shared_ptr<CtRecord>> records;
    for (const auto& d : dates)
        records.push_back(Rec({d.text, d.text}));
    int zoneIndex = 0;
    for (const char* zoneName : InstalledDateTestZones()) {
        SCOPED_TRACE(zoneName);
        ScopedTimeZone zone(zoneName);
        UseFolder("zone" + std::to_string(zoneIndex++));
        auto book = Book();
        CtMap map(book);
        map.AppendLink(Link("FirstName", 0));
        map.AppendLink(Link("Birthday", 1));
        map.AppendLink(Link("OtherDate", 1, "anniversary"));
        ASSERT_TRUE(book->Import(records, map, nullptr));

        std::map<std::string, std::pair<std::string, std::string>> stored; // name: BDAY, X-ABDATE
        for (const auto& e : TempFolder::Entries(m_dir)) {
            std::istringstream card(TempFolder::Read(e.path()));
            std::string line, name, birthday, otherDate;
            while (std::getline(card, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.rfind("FN:", 0) == 0)
                    name = line.substr(3);
                else if (line.rfind("BDAY:", 0) == 0)
                    birthday = line.substr(5);
                else if (line.find(".X-ABDATE:") != std::string::npos)
                    otherDate = line.substr(line.find(':') + 1);
            }
            stored[name] = {birthday, otherDate};
        }
        ASSERT_EQ(stored.size(), std::size(dates));
        for (const auto& d : dates) {
            SCOPED_TRACE(d.text);
            EXPECT_EQ(stored[d.text].first, d.stored);
            EXPECT_EQ(stored[d.text].second, d.stored);
        }
    }

    // another reader reads the first and the last year alike
    const auto [status, output] = ReadWithVobject();
    ASSERT_EQ(status, 0) << "python3-vobject could not read the cards:\n" << output;
    EXPECT_NE(output.find("FN=1/1/0001 BDAY=0001-01-01"), std::string::npos) << output;
    EXPECT_NE(output.find("FN=12/31/9999 BDAY=9999-12-31"), std::string::npos) << output;
}

// The birthdays an import stores, by the text, the user's locale and the time zone: two-digit
// years in the past (computed from today, on the zone's clock), four-digit years as written,
// ISO 8601 and year-first dates in every locale, month names in either order, trailing times.
TEST_F(CtAppleAddressBookImportTest, BirthdaysByTextLocaleAndTimeZone)
{
    sys::SetGmtOffsetForTesting(std::nullopt); // the offset of each zone
    const char* const locales[] = {"en_US.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8"};
    int folder = 0;
    for (const char* zoneName : InstalledDateTestZones()) {
        const ScopedTimeZone zone(zoneName);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const int year = local.tm_year + 1900;
        // A two-digit year: the latest year with those digits that is not after this one.
        const auto latest = [year](int digits) {
            const int candidate = year - year % 100 + digits;
            return candidate > year ? candidate - 100 : candidate;
        };
        const auto two = [](int y) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d", y % 100);
            return std::string(buf);
        };
        const auto iso = [](int y, int m, int d) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
            return std::string(buf);
        };
        for (const char* localeName : locales) {
            const std::string locale(localeName);
            const bool monthFirst = locale.rfind("en_US", 0) == 0;
            const bool dotted = locale.rfind("de_DE", 0) == 0;
            const bool yearFirst = locale.rfind("ja_JP", 0) == 0;
            // March 12 of `y`, with the year as given, in the locale's numeric order
            const auto numeric = [&](const std::string& y) {
                if (yearFirst)
                    return y + "/03/12";
                if (dotted)
                    return "12.3." + y;
                return monthFirst ? "3/12/" + y : "12/03/" + y;
            };
            std::vector<std::pair<std::string, std::string>> cases; // text, stored BDAY
            for (int ahead : {0, 1, 5, 9, 10, 50, 99}) {
                const int y = year + ahead;
                if (!yearFirst) // a year-first date with a two-digit year is no date
                    cases.emplace_back(numeric(two(y)), iso(latest(y % 100), 3, 12));
                cases.emplace_back(numeric(std::to_string(y)), iso(y, 3, 12));
            }
            for (const char* text :
                 {"19850312", "1985/03/12", "1985-3-12", "1985-03-12T10:00:00", "19850312T100000Z"})
                cases.emplace_back(text, "1985-03-12");
            cases.emplace_back(numeric("1985") + " 10:30", "1985-03-12");
            if (!dotted && !yearFirst) {
                cases.emplace_back("12 March 1985", "1985-03-12");
                cases.emplace_back("March 12, 1985", "1985-03-12");
            }
            cases.emplace_back(numeric("3"), "");
            cases.emplace_back("1/00005/2000", "");

            SCOPED_TRACE(std::string(zoneName) + " " + locale + ", this year " +
                         std::to_string(year));
            const ScopedLocale scopedLocale(localeName);
            UseFolder("birthdays" + std::to_string(folder++));
            std::vector<std::shared_ptr<CtRecord>> records;
            for (std::size_t i = 0; i < cases.size(); ++i)
                records.push_back(Rec({"P" + std::to_string(i), cases[i].first}));
            auto book = Book();
            CtMap map(book);
            map.AppendLink(Link("FirstName", 0));
            map.AppendLink(Link("Birthday", 1));
            ASSERT_TRUE(book->Import(records, map, nullptr));
            std::map<std::string, std::string> stored; // first name: BDAY
            for (const auto& e : TempFolder::Entries(m_dir)) {
                std::istringstream card(TempFolder::Read(e.path()));
                std::string line, name, birthday;
                while (std::getline(card, line)) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.rfind("FN:", 0) == 0)
                        name = line.substr(3);
                    else if (line.rfind("BDAY:", 0) == 0)
                        birthday = line.substr(5);
                }
                stored[name] = birthday;
            }
            ASSERT_EQ(stored.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i)
                EXPECT_EQ(stored["P" + std::to_string(i)], cases[i].second) << cases[i].first;
        }
    }
}

TEST_F(CtAppleAddressBookImportTest, OtherDatesSkipTextsWithoutADate)
{
    auto book = Book();
    auto person = ab::Person::Create();
    const std::vector<std::shared_ptr<CtMapLink>> links{Link("OtherDate", 0, "anniversary"),
                                                        Link("OtherDate", 1, "Trip"),
                                                        Link("OtherDate", 2, "work")};
    ASSERT_TRUE(SetDates(*book, *person, links, *Rec({"2010-06-01", "someday", "2011-07-02"})));
    const auto value = person->GetValue("ABDate");
    ASSERT_TRUE(value);
    const auto& dates = std::get<ab::MultiValue>(*value);
    ASSERT_EQ(dates.Count(), 2u);
    EXPECT_EQ(dates.At(0).label, "anniversary");
    EXPECT_EQ(dates.At(1).label, "_$!<Work>!$_");
}

TEST_F(CtAppleAddressBookImportTest, TextSetters)
{
    auto book = Book();
    const auto record = Rec({"one\\ntwo", "\\n", "", "   ", "a\\nb"});
    const struct
    {
        const char* name;
        int32_t column;
        std::optional<std::string> stored;
    } cases[] = {
        {"backslash n becomes a line feed", 0, "one\ntwo"}, {"only a backslash n", 1, "\n"},
        {"empty cell sets nothing", 2, std::nullopt},       {"blanks are a value", 3, "   "},
        {"column past the record", 9, std::nullopt},        {"negative column", -3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto person = ab::Person::Create();
        EXPECT_TRUE(SetText(*book, *person, "Note", *Link("Note", c.column), *record));
        const auto value = person->GetValue("Note");
        ASSERT_EQ(value.has_value(), c.stored.has_value());
        if (value) {
            EXPECT_EQ(std::get<std::string>(*value), *c.stored);
        }
    }
    // multi-values: line feeds too; an empty cell gives no entry but the property is set
    auto person = ab::Person::Create();
    EXPECT_TRUE(SetTexts(*book, *person, "Phone", {Link("Phone", 2, "work")}, *record));
    ASSERT_TRUE(person->GetValue("Phone"));
    EXPECT_EQ(std::get<ab::MultiValue>(*person->GetValue("Phone")).Count(), 0u);
    EXPECT_TRUE(SetTexts(*book, *person, "Email", {Link("Email", 4), Link("Email", 2)}, *record));
    const auto emailValue = person->GetValue("Email");
    ASSERT_TRUE(emailValue);
    const auto& emails = std::get<ab::MultiValue>(*emailValue);
    ASSERT_EQ(emails.Count(), 1u);
    EXPECT_EQ(std::get<std::string>(emails.At(0).value), "a\nb");
    // the book refuses a text that is not UTF-8: the setter fails
    EXPECT_FALSE(SetText(*book, *person, "Note", *Link("Note", 0), *Rec({"\xC3"})));
    EXPECT_FALSE(SetTexts(*book, *person, "Phone", {Link("Phone", 0)}, *Rec({"\xC3"})));
}

TEST_F(CtAppleAddressBookImportTest, AddressSetter)
{
    auto book = Book();
    auto address = [](const std::string& label,
                      std::vector<std::pair<std::string, int32_t>> parts) {
        auto link = Link("Address", 0, label);
        for (const auto& [id, column] : parts)
            link->AppendSubLink(Link(id, column));
        return link;
    };
    const auto record = Rec({"1 Main St\\nBack", "Springfield", "", "62701", "USA"});
    auto person = ab::Person::Create();
    ASSERT_TRUE(SetAddresses(*book, *person,
                             {address("work", {{"city", 1}}),
                              address("Summer", {{"Street", 0}, {"PostalCode", 3}, {"Country", 4}}),
                              address("home", {{"State", 2}}), address("other", {})},
                             *record));
    const auto value = person->GetValue("Address");
    ASSERT_TRUE(value);
    const auto& entries = std::get<ab::MultiValue>(*value);
    ASSERT_EQ(entries.Count(), 2u);
    EXPECT_EQ(entries.At(0).label, "_$!<Work>!$_");
    EXPECT_EQ(entries.At(0).value, ab::EntryValue(ab::Dictionary{{"City", "Springfield"}}));
    EXPECT_EQ(entries.At(1).label, "Summer");
    EXPECT_EQ(entries.At(1).value,
              ab::EntryValue(ab::Dictionary{
                  {"Street", "1 Main St\\nBack"}, {"ZIP", "62701"}, {"Country", "USA"}}));

    auto empty = ab::Person::Create();
    EXPECT_TRUE(SetAddresses(*book, *empty, {address("home", {{"State", 2}})}, *record));
    EXPECT_FALSE(empty->GetValue("Address")) << "no entry: nothing set";
}

TEST_F(CtAppleAddressBookImportTest, LaunchStartsAContactsProgramOrTheOpener)
{
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    const fs::path bin = m_root / "bin";
    fs::create_directories(bin);
    const fs::path marker = m_root / "launched";
    // Each program writes the marker whole: it is renamed into place once written.
    auto makeProgram = [&](const std::string& name) {
        const fs::path p = bin / name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" > " << marker.string()
                         << ".$$\n/bin/mv " << marker.string() << ".$$ " << marker.string() << "\n";
        fs::permissions(p, fs::perms::owner_all);
    };
    // The marker once it is there; empty when no program wrote it within a few seconds.
    auto waitForMarker = [&] {
        for (int i = 0; i < 500 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return TempFolder::Read(marker);
    };
    auto book = Book();

    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_FALSE(book->Launch()); // nothing on the path: nothing is started, and that is told
    EXPECT_FALSE(fs::exists(marker));

    makeProgram("xdg-open");
    EXPECT_TRUE(book->Launch());
    EXPECT_EQ(waitForMarker(), "xdg-open " + m_dir.string() + "\n");
    fs::remove(marker);

    makeProgram("gnome-contacts");
    EXPECT_TRUE(book->Launch());
    EXPECT_EQ(waitForMarker(), "gnome-contacts \n");

    ::setenv("PATH", savedPath.c_str(), 1);
}

// A contacts program on the path that cannot start (its interpreter is missing) is passed
// over: the next one is started, or else xdg-open with the folder; when nothing starts, that
// is told.
TEST_F(CtAppleAddressBookImportTest, LaunchGoesOnPastAProgramThatCannotStart)
{
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    const fs::path marker = m_root / "launched";
    const struct
    {
        const char* what;
        std::vector<std::string> broken, working;
        std::string started; // what the program started wrote; "" when Launch fails
    } cases[] = {
        {"the first broken, no second", {"kaddressbook"}, {"xdg-open"}, "xdg-open"},
        {"both broken", {"kaddressbook", "gnome-contacts"}, {"xdg-open"}, "xdg-open"},
        {"the first broken, the second works",
         {"kaddressbook"},
         {"gnome-contacts", "xdg-open"},
         "gnome-contacts "},
        {"all broken", {"kaddressbook", "gnome-contacts", "xdg-open"}, {}, ""},
    };
    auto book = Book();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bin = m_root / "bin";
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::remove(marker);
        for (const std::string& name : c.broken) {
            TempFolder::Write(bin / name, "#!" + (m_root / "no-such-shell").string() + "\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        // Each working program writes the marker whole: it is renamed into place once written.
        for (const std::string& name : c.working) {
            TempFolder::Write(bin / name, "#!/bin/sh\necho \"" + name + " $*\" > " +
                                              marker.string() + ".$$\n/bin/mv " + marker.string() +
                                              ".$$ " + marker.string() + "\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        ::setenv("PATH", bin.c_str(), 1);
        EXPECT_EQ(book->Launch(), !c.started.empty());
        if (c.started.empty())
            continue;
        for (int i = 0; i < 500 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string expected =
            c.started == "xdg-open" ? "xdg-open " + m_dir.string() + "\n" : c.started + "\n";
        EXPECT_EQ(TempFolder::Read(marker), expected);
    }
    ::setenv("PATH", savedPath.c_str(), 1);
}

// Reads the saved folder with python3-vobject, a vCard reader this project did not write.
TEST_F(CtAppleAddressBookImportTest, AnIndependentReaderReadsTheImport)
{
    CtImportFile file(fs::path(ZUBO_TEST_DATA) / "import-small.csv", TextEncoding::UTF8);
    ASSERT_TRUE(file.Load(nullptr));
    auto book = Book();
    CtMap map(book);
    map.AppendLink(Link("FirstName", 0));
    map.AppendLink(Link("LastName", 1));
    map.AppendLink(Link("Company", 2));
    map.AppendLink(Link("Phone", 3, "work"));
    map.AppendLink(Link("Phone", 4, "mobile"));
    map.AppendLink(Link("Phone", 13, "Boat; front, left"));
    map.AppendLink(Link("Email", 5, "home"));
    auto address = Link("Address", -1, "work");
    const char* parts[] = {"Street", "City", "State", "PostalCode", "Country"};
    for (int i = 0; i < 5; ++i)
        address->AppendSubLink(Link(parts[i], 6 + i));
    map.AppendLink(address);
    map.AppendLink(Link("Birthday", 11));
    map.AppendLink(Link("Note", 12));
    map.Group = "Imported Contacts";
    map.RangeStart = 1; // all records except the first
    ASSERT_TRUE(book->Import(file.Records(), map, nullptr));

    const auto [status, output] = ReadWithVobject();
    ASSERT_EQ(status, 0) << "python3-vobject could not read the cards:\n" << output;

    const std::string expected =
        "GROUP Imported Contacts members=3\n"
        "N=Lee|Ann FN=Ann Lee ORG=Acme TEL[WORK]=+1 555 0100 TEL[CELL]=+1 555 0101 "
        "TEL[Boat; front, left]=+1 555 0199 "
        "EMAIL[HOME]=ann@example.org ADR[WORK]=1 Main St|Springfield|IL|62701|USA "
        "BDAY=1980-05-17 NOTE='Likes tea\\nand cake' CATEGORIES=Imported Contacts\n"
        "N=Müller|Jörg FN=Jörg Müller TEL[WORK]=+49 30 1234 EMAIL[HOME]=joerg@example.de "
        "ADR[WORK]=Hauptstraße 5; Hof 2|Berlin||10115|Germany "
        "NOTE='Ü; comma, and backslash \\\\ here; then a long tail of ünïcödé text that a "
        "card must fold over more than one line' CATEGORIES=Imported Contacts\n"
        "N=| FN=Widgets Ltd ORG=Widgets Ltd TEL[WORK]=+44 20 7946 0000 "
        "EMAIL[HOME]=info@widgets.example ADR[WORK]=|London|||UK "
        "CATEGORIES=Imported Contacts SHOWAS=COMPANY\n";
    EXPECT_EQ(output, expected);
}
