// A save killed at any moment (kill -9, the OOM killer, a logout), or while it takes itself
// back: the next Zubo that looks at the folder finishes or undoes it by the save's journal, so
// an import is there whole, or not at all.
#include "ChildProcess.h"
#include "PeakMemory.h"
#include "ScopedEnvironment.h"
#include "TempFolder.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kPersons = 12;

// Another program's cards: a person, and the group card "Club" that lists it, under a file
// name that is not its UID.
constexpr std::string_view kOther = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:other-1\r\n"
                                    "FN:Other One\r\nN:One;Other;;;\r\nEND:VCARD\r\n";
constexpr std::string_view kClub = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:club-uid\r\nFN:Club\r\n"
                                   "N:Club;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                                   "NOTE:their own note\r\n"
                                   "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:other-1\r\nEND:VCARD\r\n";

// The same card as another program writes it anew while the import is saved (see
// ImportKiller.cpp).
std::string Theirs(std::string_view card)
{
    std::string text(card);
    text.insert(text.find("END:VCARD"),
                "NOTE:written meanwhile\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:other-2\r\n");
    return text;
}

// "Club" listing nobody, and without a UID (known by its file alone).
constexpr std::string_view kLonely = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:club-uid\r\nFN:Club\r\n"
                                     "N:Club;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                                     "NOTE:their own note\r\nEND:VCARD\r\n";
constexpr std::string_view kNoUid = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Club\r\n"
                                    "N:Club;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                                    "NOTE:their own note\r\n"
                                    "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:other-1\r\nEND:VCARD\r\n";

// Kills at every moment are many processes: the sanitized builds try every few moments.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kStep = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr long kStep = 3;
#else
constexpr long kStep = 1;
#endif
#else
constexpr long kStep = 1;
#endif

// What an import left in the folder, once another Zubo looked at it.
struct Left
{
    std::set<std::string> persons;             // UIDs of the import's person cards
    std::optional<std::string> file;           // the group card "Club"
    std::string text;                          // its text
    std::vector<std::string> members;          // and its members
    std::vector<std::string> hidden;           // temporary files, owner files
    std::map<std::string, std::string> others; // every other file, by name
};

Left LookAt(const fs::path& dir)
{
    Left left;
    for (const auto& entry : TempFolder::Entries(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            left.hidden.push_back(name); // not read: it may be a pipe
            continue;
        }
        const std::string text = TempFolder::Read(entry.path());
        if (const auto group = ab::card::ReadGroup(text); group && group->name == "Club") {
            EXPECT_FALSE(left.file) << "one group card";
            left.file = name;
            left.text = text;
            left.members = group->members;
        } else if (text.find("FN:Killed") != std::string::npos) {
            left.persons.insert(name.substr(0, name.size() - 4));
        } else {
            left.others[name] = text;
        }
    }
    return left;
}

// How the save of one case ends when nothing kills it.
struct Case
{
    const char* what;
    bool club;                     // the group card is there before the import
    const char* fault;             // see ImportKiller.cpp
    bool moved = false;            // a sync tool renames the group card before the next Zubo looks
    bool deleted = false;          // another program deletes it then
    std::string_view card = kClub; // the group card before
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class SaveJournalTest : public ::testing::TestWithParam<Case>
{
protected:
    SaveJournalTest()
        : m_temp("zubo-journal"), m_dir(m_temp.Path() / "contacts"),
          m_cache("XDG_CACHE_HOME", (m_temp.Path() / "cache").string())
    {
    }

    // A folder with another program's person, and its group card "Club" when asked for.
    void FreshFolder(bool club, std::string_view card = kClub)
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::remove(m_temp.Path() / "theirs-written");
        TempFolder::Write(m_dir / "other-1.vcf", kOther);
        if (club)
            TempFolder::Write(m_dir / "club.vcf", card);
    }

    // A book with `count` persons imported into the group "Club", committed and not saved.
    std::shared_ptr<ab::AddressBook> Imported(int count)
    {
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        ab::ChangeSet changes(book);
        const auto group = book->FindOrCreateGroup("Club", &changes);
        EXPECT_TRUE(group);
        for (int i = 0; i < count; ++i) {
            auto person = ab::Person::Create();
            person->SetValue(ab::property::FirstName, "Killed" + std::to_string(i));
            EXPECT_TRUE(book->AddPerson(person, group, changes));
        }
        changes.Commit();
        return book;
    }

    // The journal of the dead process: nothing when there is none.
    std::optional<std::string> DeadJournal()
    {
        for (const std::string& name : LookAt(m_dir).hidden)
            if (name.ends_with("-journal"))
                return TempFolder::Read(m_dir / name);
        return std::nullopt;
    }

    // Runs the importing process, killed at `moment` (0: never); its exit status.
    int Import(long moment, const char* fault)
    {
        const std::string at = std::to_string(moment);
        const std::string persons = std::to_string(kPersons);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(ZUBO_IMPORT_KILLER, "zubo_import_killer", m_dir.c_str(), "Club",
                    persons.c_str(), at.c_str(), fault, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = -1;
        EXPECT_TRUE(child > 0 && WaitForChild(child, status, std::chrono::seconds(60)));
        return status;
    }

    TempFolder m_temp;
    fs::path m_dir;
    ScopedEnvironment m_cache; // the folder scans' cache: the test's own
};

// The importing process is killed at each moment of its save in turn (each flush, rename or
// swap, each pause point: the journal's steps, a group card's check, each person a take-back
// removes), until it ends by itself; the save succeeds, or is made to take itself back (a
// person's rename fails part-way, or the folder's flush after the group card), into a group
// card there already or one the import makes (which a sync tool may rename before the next Zubo
// looks). After each kill another program changes one of
// the import's cards, if there is one, and a new Zubo looks at the folder's groups: the import
// is then there whole (every card, each listed once by the group card, which is otherwise as it
// was) or not at all (no card but the one changed by another program, and no group card lists
// them; a group card the import made is gone), nothing else changed, and no temporary file of
// the dead process left.
TEST_P(SaveJournalTest, AnImportKilledAtAnyMomentIsThereWholeOrNotAtAll)
{
    const Case& c = GetParam();
    {
        long moment = 1;
        for (;; moment += kStep) {
            SCOPED_TRACE(testing::Message() << c.what << ", killed at moment " << moment);
            ASSERT_LT(moment, 1000) << "the save never ends";
            FreshFolder(c.club, c.card);
            const int status = Import(moment, c.fault);
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            ASSERT_TRUE(killed || WIFEXITED(status)) << status;
            const bool succeeds =
                std::string_view(c.fault) == "none" || std::string_view(c.fault) == "theirs";
            if (!killed) {
                ASSERT_EQ(WEXITSTATUS(status), succeeds ? 0 : 3);
            }
            const bool their = fs::exists(m_temp.Path() / "theirs-written");
            // What the dead save's journal says is due: the import whole, unless it is marked
            // for a take-back (or a group card it was to list the persons on was deleted).
            const std::optional<std::string> journal = DeadJournal();
            const bool deleted = c.deleted && killed;
            std::optional<bool> wholeDue;
            if (journal && journal->find("\nSUM ") != std::string::npos)
                wholeDue = journal->find("\nBACK\n") == std::string::npos && !deleted;

            // Another program rewrites a card of the import that is in place, and sets its
            // modification time back (as cp -p, rsync -t or touch -r do).
            std::optional<std::string> changed;
            std::string changedText;
            for (const std::string& uid : LookAt(m_dir).persons) {
                const fs::path file = m_dir / (uid + ".vcf");
                struct stat before
                {
                };
                ASSERT_EQ(::stat(file.c_str(), &before), 0);
                changedText = TempFolder::Read(file);
                changedText.insert(changedText.find("END:VCARD"), "NOTE:theirs\r\n");
                TempFolder::Write(file, changedText);
                const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
                changed = uid;
                break;
            }

            if (c.moved)
                fs::rename(m_dir / "club.vcf", m_dir / "club-moved.vcf");
            if (deleted)
                fs::remove(m_dir / "club.vcf");

            // A group search finishes or undoes the save; a save with nothing to write removes
            // the files of a process killed before its save wrote anything down.
            auto book = std::make_shared<ab::AddressBook>(m_dir);
            book->Groups();
            Left left = LookAt(m_dir);
            ASSERT_TRUE(book->Save());
            EXPECT_TRUE(LookAt(m_dir).hidden.empty()) << "a temporary file of the dead process";
            book.reset();
            std::map<std::string, std::string> others{{"other-1.vcf", std::string(kOther)}};
            EXPECT_EQ(left.others, others) << "another program's cards as they were";
            if (changed) {
                EXPECT_EQ(left.persons.count(*changed), 1u) << "a card changed since stays";
                EXPECT_EQ(TempFolder::Read(m_dir / (*changed + ".vcf")), changedText);
            }

            // The group card as it was before the import, or as another program wrote it anew
            // meanwhile (for a group the import made: the other program's member).
            const std::string base = their && c.club ? Theirs(c.card) : std::string(c.card);
            std::vector<std::string> before;
            if (c.club)
                before = ab::card::ReadGroup(base)->members;
            else if (their)
                before = {"other-2"};
            std::vector<std::string> ours;
            for (const std::string& uid : left.members)
                if (std::find(before.begin(), before.end(), uid) == before.end())
                    ours.push_back(uid);
            const bool whole = left.persons.size() == kPersons && left.file &&
                               std::set<std::string>(ours.begin(), ours.end()) == left.persons &&
                               left.members.size() == kPersons + before.size();
            std::set<std::string> placed = left.persons;
            if (changed)
                placed.erase(*changed);
            bool none = placed.empty() &&
                        (c.club && !deleted ? left.file && left.text == base : !left.file);
            if (their && !c.club)
                none = placed.empty() && ours.empty() && left.file;
            if (whole && c.club) {
                EXPECT_EQ(*left.file, c.moved ? "club-moved.vcf" : "club.vcf");
                const std::vector<std::string_view> views(ours.begin(), ours.end());
                EXPECT_EQ(ab::GroupCardWithout(left.text, views), base)
                    << "only member lines added";
            }
            if (their) {
                EXPECT_NE(left.text.find("NOTE:written meanwhile"), std::string::npos)
                    << "another program's version kept";
            }
            if (!killed) {
                EXPECT_TRUE(succeeds ? whole : none);
            }
            if (wholeDue) {
                EXPECT_EQ(whole, *wholeDue) << "the journal's word";
            }
            ASSERT_TRUE(whole || none)
                << left.persons.size() << " cards, " << ours.size() << " listed by the group";
            if (!killed)
                break;
        }
        EXPECT_GT(moment, kPersons) << c.what << ": the save's moments were all tried";
    }
}

// A save whose journal cannot be written, flushed or put in place (another file has its name)
// puts none of the import's persons in place: it fails and says why, the folder is as it was,
// and the book forgets them.
TEST_F(SaveJournalTest, ASaveWhoseJournalCannotBeWrittenPutsNothingInPlace)
{
    struct HookReset
    {
        ~HookReset()
        {
            ab::SetPauseHookForTesting({});
            sys::SetFileOpRecorderForTesting({});
            sys::ClearFaultsForTesting();
        }
    } reset;
    for (const std::string_view how : {"name taken", "disk full", "flush fails"}) {
        SCOPED_TRACE(how);
        FreshFolder(true);
        const std::shared_ptr<ab::AddressBook> book = Imported(3);
        fs::path taken;
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view step) {
            if (point != ab::PausePoint::SaveJournal || step != "written" || how != "name taken")
                return;
            for (const std::string& name : LookAt(m_dir).hidden)
                if (name.ends_with(".owner")) {
                    taken = m_dir / (name.substr(0, name.size() - 6) + "-journal");
                    fs::create_directory(taken);
                }
        });
        if (how == "disk full")
            sys::InjectFaultForTesting(sys::FileOp::Write, ENOSPC);
        // The journal's own flush: the only one of a descriptor a save makes.
        sys::SetFileOpRecorderForTesting([&](const std::string& op) {
            if (how == "flush fails" && op.starts_with("flush #"))
                sys::InjectFaultForTesting(sys::FileOp::Flush, EIO, 0, 1);
        });
        EXPECT_FALSE(book->Save());
        sys::SetFileOpRecorderForTesting({});
        sys::ClearFaultsForTesting();
        const std::errc why = how == "name taken"  ? std::errc::file_exists
                              : how == "disk full" ? std::errc::no_space_on_device
                                                   : std::errc::io_error;
        EXPECT_EQ(book->LastSaveError().error, std::make_error_code(why));
        if (how == "name taken") {
            ASSERT_FALSE(taken.empty());
            fs::remove(taken);
        }
        const Left left = LookAt(m_dir);
        EXPECT_TRUE(left.persons.empty());
        EXPECT_EQ(left.text, kClub);
        EXPECT_TRUE(left.hidden.empty());
        EXPECT_FALSE(book->HasUnsavedChanges());
    }
}

// The journal is written through the descriptor that made it, never opened again by name: a
// symbolic link or a pipe put in its place meanwhile gets nothing of a take-back's mark.
TEST_F(SaveJournalTest, TheJournalIsWrittenThroughItsOwnDescriptorOnly)
{
    struct HookReset
    {
        ~HookReset()
        {
            ab::SetPauseHookForTesting({});
            sys::ClearFaultsForTesting();
        }
    } reset;
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a symbolic link");
        FreshFolder(true);
        const std::shared_ptr<ab::AddressBook> book = Imported(3);
        const fs::path outside = m_temp.Path() / "outside";
        TempFolder::Write(outside, "outside\n");
        int reader = -1;
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view step) {
            if (point != ab::PausePoint::SaveJournal || step != "placed")
                return;
            for (const std::string& name : LookAt(m_dir).hidden)
                if (name.ends_with("-journal")) {
                    const fs::path at = m_dir / name;
                    fs::remove(at);
                    if (pipe) {
                        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                        reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    } else {
                        fs::create_symlink(outside, at);
                    }
                }
            // The second person's rename fails: the save takes itself back.
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 1, 1);
        });
        EXPECT_FALSE(book->Save());
        sys::ClearFaultsForTesting();
        EXPECT_EQ(TempFolder::Read(outside), "outside\n");
        if (pipe) {
            ASSERT_GE(reader, 0);
            char c;
            EXPECT_LE(::read(reader, &c, 1), 0) << "nothing written into the pipe";
            ::close(reader);
        }
        const Left left = LookAt(m_dir);
        EXPECT_TRUE(left.persons.empty());
        EXPECT_EQ(left.text, kClub);
    }
}

const Case kCases[] = {
    {"into a group card", true, "none"},
    {"into a new group", false, "none"},
    {"a person's rename fails", true, "rename"},
    {"the folder's flush after the group card fails", true, "flush"},
    {"the folder's flush after a new group card fails", false, "flush"},
    {"the group card renamed before the next Zubo looks", true, "flush", true},
    {"the group card deleted before the next Zubo looks", true, "none", false, true},
    {"the folder's flush after the persons fails", true, "persons-flush"},
    {"undone from a group card that lists nobody else", true, "flush", false, false, kLonely},
    {"into a group card without UID", true, "none", false, false, kNoUid},
    {"undone from a group card without UID", true, "flush", false, false, kNoUid},
    {"another program writes the group card just before it is put in place", true, "theirs"},
    {"another program writes the new group card just before a take-back moves it aside", false,
     "theirs-back"},
};
INSTANTIATE_TEST_SUITE_P(Saves, SaveJournalTest, testing::ValuesIn(kCases));

// ---- journals of a dead owner, planted ----

// The cards the planted journals are about, by key.
const std::map<std::string, std::string>& Texts()
{
    static const std::map<std::string, std::string> texts = [] {
        const auto person = [](std::string_view uid, std::string_view extra = {}) {
            return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(uid) + "\r\nFN:Killed " +
                   std::string(uid) + "\r\n" + std::string(extra) + "END:VCARD\r\n";
        };
        const auto with = [](std::string_view card, std::vector<std::string_view> members) {
            return ab::MergeGroupCard(card, members)->text;
        };
        std::map<std::string, std::string> t;
        t["P1"] = person("p1");
        t["P2"] = person("p2");
        t["P2-EDITED"] = person("p2", "NOTE:edited\r\n");
        t["OTHER"] = std::string(kOther);
        t["CLUB"] = std::string(kClub);
        t["CLUB+P1"] = with(kClub, {"p1"});
        t["LONELY"] = std::string(kLonely);
        t["LONELY+P1"] = with(kLonely, {"p1"});
        std::string made = ab::card::WriteGroupHead("new-uid", "New");
        made += ab::card::kEndLine;
        t["NEW+P1"] = with(made, {"p1"});
        t["P1-THEIRS"] = person("p1", "NOTE:their own card\r\n");
        t["LONELY-CUT"] = std::string(kLonely.substr(0, kLonely.find("END:VCARD")));
        t["NOUID"] = std::string(kNoUid);
        t["NOUID+P1"] = with(kNoUid, {"p1"});
        return t;
    }();
    return texts;
}

constexpr std::string_view kOwner = "deadowner0001"; // a dead owner: nobody holds its lock

// "{temp:N}" becomes a temporary file of the dead owner, "{digest:KEY}" the digest of a card.
std::string Expand(std::string text)
{
    for (std::size_t at; (at = text.find('{')) != std::string::npos;) {
        const std::size_t end = text.find('}', at);
        const std::string token = text.substr(at + 1, end - at - 1);
        std::string value;
        if (token.starts_with("temp:"))
            value = ".zubo-" + std::string(kOwner) + "-" + token.substr(5);
        else if (token.starts_with("digest:"))
            value = sys::DigestOf(Texts().at(token.substr(7))).Text();
        text.replace(at, end - at + 1, value);
    }
    return text;
}

// A journal of blocks, each ended by the checksum of every byte before it.
std::string Journal(const std::vector<std::string>& blocks)
{
    sys::Hasher sum;
    std::string out;
    for (const std::string& block : blocks) {
        sum.Add(block);
        out += block;
        const std::string line = "SUM " + sum.Done().Text() + "\n";
        sum.Add(line);
        out += line;
    }
    return out;
}

struct PlantedCase
{
    const char* what;
    std::vector<std::pair<std::string, std::string>> files; // name: key of its text
    std::string listing;                                    // the first block, after its header
    std::vector<std::string> later{};                       // the blocks appended
    const char* damage = ""; // "cut", "drop", "byte", "link", "pipe", "folder"
    // Each file afterwards: the key of its text, "" for none.
    std::vector<std::pair<std::string, std::string>> after{};
};

// A folder with the cards of `c` and a dead owner's file; the journal of `c`, to be planted.
std::string Plant(const fs::path& dir, const PlantedCase& c)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, key] : c.files)
        TempFolder::Write(dir / Expand(name), Texts().at(key));
    TempFolder::Write(dir / (".zubo-" + std::string(kOwner) + ".owner"), "");
    std::vector<std::string> blocks{"ZUBO SAVE JOURNAL 2\n" + Expand(c.listing)};
    for (const std::string& block : c.later)
        blocks.push_back(Expand(block));
    return Journal(blocks);
}

const std::string kJournalName = ".zubo-" + std::string(kOwner) + "-journal";

// The journal of a dead owner is planted, with cards; a group search finishes or undoes it (or
// sets it aside) once.
TEST_F(SaveJournalTest, AJournalIsActedOnOnlyForWhatItsSaveWrote)
{
    const std::string lists = "G club-uid club.vcf u Club\nM p1\n";
    const PlantedCase cases[] = {
        {"persons of others and of an earlier import, and one edited since, taken back",
         {{"other-1.vcf", "OTHER"}, {"p1.vcf", "P1"}, {"p2.vcf", "P2-EDITED"}},
         "P other-1 {temp:1} {digest:P1}\nP p1 {temp:2} {digest:P1}\nP p2 {temp:3} "
         "{digest:P2}\nEND 3 0\n",
         {"BACK\n"},
         "",
         {{"other-1.vcf", "OTHER"}, {"p1.vcf", ""}, {"p2.vcf", "P2-EDITED"}}},
        {"another program's group card named as one the save made, taken back",
         {{"p1.vcf", "P1"}, {"club.vcf", "LONELY+P1"}},
         "P p1 {temp:1} {digest:P1}\nG club-uid - u Club\nM p1\nEND 1 1\n",
         {"BACK\n"},
         "",
         {{"p1.vcf", ""}, {"club.vcf", "LONELY"}}},
        {"the save's version of a group card there before, listing nobody else, taken back",
         {{"p1.vcf", "P1"}, {"club.vcf", "LONELY+P1"}},
         "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n",
         {"D club-uid club.vcf {digest:LONELY+P1}\n", "BACK\n"},
         "",
         {{"p1.vcf", ""}, {"club.vcf", "LONELY"}}},
        {"the group card the save made, taken back",
         {{"p1.vcf", "P1"}, {"new-uid.vcf", "NEW+P1"}},
         "P p1 {temp:1} {digest:P1}\nG new-uid - u New\nM p1\nEND 1 1\n",
         {"D new-uid new-uid.vcf {digest:NEW+P1}\n", "BACK\n"},
         "",
         {{"p1.vcf", ""}, {"new-uid.vcf", ""}}},
        {"a person card named as a group to make, finished",
         {{"p1.vcf", "P1"}},
         "G p1 - u Club\nM p1\nEND 0 1\n",
         {},
         "",
         {{"p1.vcf", "P1"}}},
        {"a member whose card is not there, finished",
         {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
         "P p1 {temp:1} {digest:P1}\n" + lists + "M p2\nEND 1 1\n",
         {},
         "",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB+P1"}, {"p2.vcf", ""}}},
        {"a new group card the save put in place and another program deleted",
         {{"p1.vcf", "P1"}},
         "P p1 {temp:1} {digest:P1}\nG new-uid - u New\nM p1\nEND 1 1\n",
         {"D new-uid new-uid.vcf {digest:NEW+P1}\n"},
         "",
         {{"p1.vcf", ""}, {"new-uid.vcf", ""}}},
        {"a member line the save put in place and another program removed",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB"}},
         "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n",
         {"D club-uid club.vcf {digest:CLUB+P1}\n"},
         "",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB"}}},
        {"a new group card put in place, noted and not yet recorded, deleted since",
         {{"p1.vcf", "P1"}},
         "P p1 {temp:1} {digest:P1}\nG new-uid - u New\nM p1\nEND 1 1\n",
         {"N {temp:5} new-uid.vcf {digest:NEW+P1}\n"},
         "",
         {{"p1.vcf", ""}, {"new-uid.vcf", ""}}},
        {"a member line put in place, noted and not yet recorded, removed since",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB"}, {"{temp:5}", "CLUB"}},
         "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n",
         {"N {temp:5} club.vcf {digest:CLUB+P1}\n"},
         "",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB"}}},
        {"a card without UID the save put in place, renamed since, finished",
         {{"p1.vcf", "P1"}, {"renamed.vcf", "NOUID+P1"}},
         "P p1 {temp:1} {digest:P1}\nG club club.vcf f Club\nM p1\nEND 1 1\n",
         {"D club club.vcf {digest:NOUID+P1}\n"},
         "",
         {{"p1.vcf", "P1"}, {"renamed.vcf", "NOUID+P1"}}},
        {"a card without UID the save put in place, renamed since, taken back",
         {{"p1.vcf", "P1"}, {"renamed.vcf", "NOUID+P1"}},
         "P p1 {temp:1} {digest:P1}\nG club club.vcf f Club\nM p1\nEND 1 1\n",
         {"D club club.vcf {digest:NOUID+P1}\n", "BACK\n"},
         "",
         {{"p1.vcf", ""}, {"renamed.vcf", "NOUID"}}},
        {"another program's card under the name of a person not in place, taken back",
         {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}, {"p1.vcf", "P1-THEIRS"}},
         "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n",
         {},
         "",
         {{"p1.vcf", "P1-THEIRS"}, {"club.vcf", "CLUB"}}},
    };
    // A damaged journal's owner may have left another program's version of a group card under
    // a temporary file (a swap took it out of place): that file is kept aside, under a name no
    // clean-up removes, and the owner's other files go.
    const std::string keptName = ".zubo-damaged-" + std::string(kOwner) + "-1";
    const PlantedCase damaged[] = {
        {"cut short", {}, "", {}, "cut"},
        {"with a byte changed, its owner's file holding another program's group card",
         {{"{temp:3}", "LONELY"}},
         "",
         {},
         "byte",
         {{keptName, "LONELY"}}},
        {"with a byte changed, its owner's file holding a group card cut short",
         {{"{temp:3}", "LONELY-CUT"}},
         "",
         {},
         "byte",
         {{keptName, "LONELY-CUT"}}},
        {"with a byte changed in a later block", {}, "", {"N {temp:5} club.vcf -\n"}, "late"},
        {"with a note naming a card of the folder", {}, "", {"N club.vcf club.vcf -\n"}, "note"},
        {"with a line dropped", {}, "", {}, "drop"},
        {"with a byte changed", {}, "", {}, "byte"},
        {"naming another owner's temporary file", {}, "", {}, "owner"},
        {"a symbolic link", {}, "", {}, "link"},
        {"a pipe", {}, "", {}, "pipe"},
        {"a folder", {}, "", {}, "folder"},
    };
    const std::string& journalName = kJournalName;
    const std::string asideName = ".zubo-damaged-journal-" + std::string(kOwner);
    const auto plant = [&](const PlantedCase& c) { return Plant(m_dir, c); };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder::Write(m_dir / journalName, plant(c));
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        for (const auto& [name, key] : c.after) {
            if (key.empty())
                EXPECT_FALSE(fs::exists(m_dir / name)) << name;
            else
                EXPECT_EQ(fs::exists(m_dir / name) ? TempFolder::Read(m_dir / name) : "(none)",
                          Texts().at(key))
                    << name;
        }
        EXPECT_TRUE(LookAt(m_dir).hidden.empty()) << "the journal and its owner's files gone";
    }
    // A journal that cannot be trusted is not acted on: set aside once, and told once.
    for (const PlantedCase& c : damaged) {
        SCOPED_TRACE(c.what);
        const std::string_view damage = c.damage;
        std::vector<std::pair<std::string, std::string>> files{
            {"club.vcf", "CLUB"}, {"{temp:1}", "P1"}, {"{temp:2}", "P2"}};
        files.insert(files.end(), c.files.begin(), c.files.end());
        std::string journal = plant(PlantedCase{
            "", files,
            damage == "owner" ? "P p1 .zubo-otherowner0001-1 {digest:P1}\n" + lists + "END 1 1\n"
                              : "P p1 {temp:1} {digest:P1}\nP p2 {temp:2} {digest:P2}\n" + lists +
                                    "M p2\nEND 2 1\n",
            c.later});
        if (damage == "cut")
            journal.resize(journal.find("M p1"));
        else if (damage == "drop")
            journal.erase(journal.find("M p2\n"), 5);
        else if (damage == "byte")
            journal[journal.find("p2 ")] = 'q';
        else if (damage == "late")
            journal[journal.rfind("club.vcf")] = 'x';
        const fs::path at = m_dir / journalName;
        const fs::path outside = m_temp.Path() / "outside-journal";
        if (damage == "link") {
            TempFolder::Write(outside, journal);
            fs::create_symlink(outside, at);
        } else if (damage == "pipe") {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else if (damage == "folder") {
            fs::create_directory(at);
        } else {
            TempFolder::Write(at, journal);
        }
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        ASSERT_TRUE(book->Save());
        const std::vector<ab::AddressBook::JournalNotice> notices = book->TakeJournalNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].damaged);
        EXPECT_EQ(notices[0].journal, asideName);
        EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << "set aside";
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(m_dir / asideName)), damage == "link");
        EXPECT_FALSE(fs::exists(m_dir / "p1.vcf")) << "nothing of it acted on";
        EXPECT_EQ(TempFolder::Read(m_dir / "club.vcf"), kClub);
        if (damage == "link") {
            EXPECT_EQ(TempFolder::Read(outside), journal) << "the file it names untouched";
        }
        std::set<std::string> left{asideName};
        for (const auto& [name, key] : c.after) {
            left.insert(name);
            EXPECT_EQ(fs::exists(m_dir / name) ? TempFolder::Read(m_dir / name) : "(none)",
                      Texts().at(key))
                << name;
        }
        const auto hidden = [&] {
            const std::vector<std::string> names = LookAt(m_dir).hidden;
            return std::set<std::string>(names.begin(), names.end());
        };
        EXPECT_EQ(hidden(), left) << "the owner's files gone, but for those kept aside";
        // Not told again, nor set aside again.
        book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        ASSERT_TRUE(book->Save());
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        EXPECT_EQ(hidden(), left);
        fs::remove_all(m_dir / asideName);
        fs::remove(outside);
    }
}

// A recovery that cannot finish (a group card that cannot be put in place) leaves the journal
// for a later try, and the persons whose member lines are still listed; it says why. The next
// try finishes it.
TEST_F(SaveJournalTest, ARecoveryThatCannotFinishKeepsItsJournalAndSaysWhy)
{
    struct Reset
    {
        ~Reset() { sys::ClearFaultsForTesting(); }
    } reset;
    TempFolder::Write(m_dir / kJournalName,
                      Plant(m_dir, {"",
                                    {{"p1.vcf", "P1"}, {"club.vcf", "CLUB+P1"}},
                                    "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u Club\nM "
                                    "p1\nEND 1 1\n",
                                    {"D club-uid club.vcf {digest:CLUB+P1}\n", "BACK\n"}}));
    sys::InjectFaultForTesting(sys::FileOp::Exchange, EIO);
    auto book = std::make_shared<ab::AddressBook>(m_dir);
    book->Groups();
    sys::ClearFaultsForTesting();
    const std::vector<ab::AddressBook::JournalNotice> notices = book->TakeJournalNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].damaged);
    EXPECT_EQ(notices[0].journal, kJournalName);
    EXPECT_NE(notices[0].why.find("club.vcf"), std::string::npos) << notices[0].why;
    EXPECT_TRUE(fs::exists(m_dir / kJournalName)) << "kept for a later try";
    EXPECT_EQ(TempFolder::Read(m_dir / "p1.vcf"), Texts().at("P1")) << "a listed member's card";
    EXPECT_EQ(TempFolder::Read(m_dir / "club.vcf"), Texts().at("CLUB+P1"));

    book = std::make_shared<ab::AddressBook>(m_dir);
    book->Groups();
    EXPECT_TRUE(book->TakeJournalNotices().empty());
    EXPECT_FALSE(fs::exists(m_dir / "p1.vcf"));
    EXPECT_EQ(TempFolder::Read(m_dir / "club.vcf"), kClub);
    EXPECT_TRUE(LookAt(m_dir).hidden.empty());
}

// Each step is on disk before the next one relies on it: the journal's note before the swap it
// tells of (a flush of its own descriptor right before), and in a recovery that finishes a save
// the persons' new names (the folder flushed) before a group card lists them.
TEST_F(SaveJournalTest, EachStepIsOnDiskBeforeTheNextReliesOnIt)
{
    struct Reset
    {
        ~Reset() { sys::SetFileOpRecorderForTesting({}); }
    } reset;
    std::vector<std::string> ops;
    const auto record = [&](const std::string& op) { ops.push_back(op); };

    FreshFolder(true);
    const std::shared_ptr<ab::AddressBook> book = Imported(3);
    sys::SetFileOpRecorderForTesting(record);
    ASSERT_TRUE(book->Save());
    sys::SetFileOpRecorderForTesting({});
    std::size_t swaps = 0;
    for (std::size_t i = 1; i < ops.size(); ++i)
        if (ops[i].starts_with("exchange ")) {
            ++swaps;
            EXPECT_TRUE(ops[i - 1].starts_with("flush #")) << ops[i] << " after " << ops[i - 1];
        }
    EXPECT_GT(swaps, 0u);

    ops.clear();
    TempFolder::Write(m_dir / kJournalName,
                      Plant(m_dir, {"",
                                    {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
                                    "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u Club\nM "
                                    "p1\nEND 1 1\n"}));
    sys::SetFileOpRecorderForTesting(record);
    std::make_shared<ab::AddressBook>(m_dir)->Groups();
    sys::SetFileOpRecorderForTesting({});
    EXPECT_EQ(TempFolder::Read(m_dir / "club.vcf"), Texts().at("CLUB+P1"));
    const auto at = [&](std::string_view prefix) {
        return std::find_if(ops.begin(), ops.end(),
                            [&](const std::string& op) { return op.starts_with(prefix); }) -
               ops.begin();
    };
    const auto placed = at("rename " + Expand("{temp:1}") + " p1.vcf");
    ASSERT_LT(placed, static_cast<long>(ops.size()));
    const auto flushed = std::find(ops.begin() + placed, ops.end(), "flush .") - ops.begin();
    EXPECT_LT(flushed, at("exchange ")) << "the folder flushed before the group card is put";
}

// A journal of any size is read in pieces, never whole, and set aside once when it cannot be
// trusted: a big one costs the next imports nothing.
TEST_F(SaveJournalTest, ABigJournalIsReadInPiecesAndOnce)
{
    // Written line by line (never whole in this process either): one with a byte in its middle
    // changed after its checksum was taken, one marked to be taken back (its persons in no group,
    // so none of them needs to be held to be told from a group's other members).
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "damaged" : "taken back");
        Plant(m_dir, {});
        {
            std::ofstream out(m_dir / kJournalName, std::ios::binary);
            sys::Hasher sum;
            const auto put = [&](std::string line) {
                sum.Add(line);
                out << line;
            };
            put("ZUBO SAVE JOURNAL 2\n");
            const std::string digest = sys::DigestOf("card").Text();
            constexpr int kLines = 400000;
            for (int i = 0; i < kLines; ++i) {
                std::string line = "P person-" + std::to_string(i) + " " + Expand("{temp:1}") +
                                   " " + digest + "\n";
                sum.Add(line);
                if (damaged && i == kLines / 2)
                    line[1] = 'x'; // damaged
                out << line;
            }
            put("END " + std::to_string(kLines) + " 0\n");
            put("SUM " + sum.Done().Text() + "\n");
            if (!damaged) {
                put("BACK\n");
                out << "SUM " << sum.Done().Text() << "\n";
            }
        }
        ASSERT_GT(fs::file_size(m_dir / kJournalName), 24u << 20);
        PeakMemory memory;
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer keeps freed memory for a while, and adds its own.)
        if (memory.Available()) {
            EXPECT_LT(memory.Growth(), 8u << 20);
        }
#endif
        EXPECT_EQ(book->TakeJournalNotices().size(), damaged ? 1u : 0u);
        EXPECT_EQ(LookAt(m_dir).hidden,
                  damaged ? std::vector<std::string>{".zubo-damaged-journal-" + std::string(kOwner)}
                          : std::vector<std::string>{});
    }
}

// A recovery that takes a card out of place to look at it, and finds another program's version
// there, puts it back without replacing a version written meanwhile (it is kept under a name of
// its own then).
TEST_F(SaveJournalTest, ARecoveryNeverReplacesAVersionWrittenMeanwhile)
{
    struct Reset
    {
        ~Reset() { sys::SetFileOpRecorderForTesting({}); }
    } reset;
    TempFolder::Write(
        m_dir / kJournalName,
        Plant(m_dir, {"", {{"p2.vcf", "P2"}}, "P p2 {temp:2} {digest:P2}\nEND 1 0\n", {"BACK\n"}}));
    const std::string newest = Texts().at("P2") + "NOTE:newest\r\n";
    int step = 0;
    sys::SetFileOpRecorderForTesting([&](const std::string& op) {
        if (step == 0 && op.starts_with("rename p2.vcf .zubo-")) {
            ++step; // edited just before it is taken out of place
            TempFolder::Write(m_dir / "p2.vcf", Texts().at("P2-EDITED"));
        } else if (step == 1 && op.starts_with("rename .zubo-") && op.ends_with(" p2.vcf")) {
            ++step; // and written anew before the edited version goes back
            TempFolder::Write(m_dir / "p2.vcf", newest);
        }
    });
    std::make_shared<ab::AddressBook>(m_dir)->Groups();
    sys::SetFileOpRecorderForTesting({});
    EXPECT_EQ(step, 2);
    EXPECT_EQ(TempFolder::Read(m_dir / "p2.vcf"), newest);
    EXPECT_EQ(TempFolder::Read(m_dir / "p2-1.vcf"), Texts().at("P2-EDITED"))
        << "the edited version kept under a name of its own";
}

// A recovery killed at any moment, while another program writes the group card just before the
// recovery puts its own version in place: the next one finishes the save all the same, and that
// program's version is kept (the recovery writes a journal of its own).
TEST_F(SaveJournalTest, ARecoveryKilledAtAnyMomentLosesNoVersionOfAnotherProgram)
{
    long moment = 1;
    for (;; moment += kStep) {
        SCOPED_TRACE(testing::Message() << "killed at moment " << moment);
        ASSERT_LT(moment, 300) << "the recovery never ends";
        TempFolder::Write(m_dir / kJournalName,
                          Plant(m_dir, {"",
                                        {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
                                        "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u "
                                        "Club\nM p1\nEND 1 1\n"}));
        fs::remove(m_temp.Path() / "theirs-written");
        const int status = Import(moment, "recover");
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        const bool their = fs::exists(m_temp.Path() / "theirs-written");

        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        ASSERT_TRUE(book->Save());
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        const Left left = LookAt(m_dir);
        EXPECT_TRUE(left.hidden.empty()) << "a file of a dead process";
        EXPECT_EQ(TempFolder::Read(m_dir / "p1.vcf"), Texts().at("P1"));
        const std::set<std::string> members(left.members.begin(), left.members.end());
        const std::set<std::string> due = their ? std::set<std::string>{"other-1", "other-2", "p1"}
                                                : std::set<std::string>{"other-1", "p1"};
        EXPECT_EQ(members, due);
        if (their) {
            EXPECT_NE(left.text.find("NOTE:written meanwhile"), std::string::npos)
                << "another program's version kept";
        }
        if (!killed)
            break;
    }
    EXPECT_GT(moment, 5) << "the recovery's moments were all tried";
}

// A recovery that chose to take a save back (the group card the save put in place was deleted
// since) and could not finish keeps that direction: the card brought back meanwhile (a sync tool
// restores it) does not turn the next recovery forward, so the import ends gone, not in part.
TEST_F(SaveJournalTest, ARecoveryKeepsTheDirectionItChose)
{
    struct Reset
    {
        ~Reset() { sys::SetFileOpRecorderForTesting({}); }
    } reset;
    TempFolder::Write(
        m_dir / kJournalName,
        Plant(m_dir, {"",
                      {{"p1.vcf", "P1"}, {"p2.vcf", "P2"}},
                      "P p1 {temp:1} {digest:P1}\nP p2 {temp:2} {digest:P2}\nG club-uid club.vcf "
                      "u Club\nM p1\nM p2\nEND 2 1\n",
                      {"D club-uid club.vcf {digest:CLUB+P1}\n"}}));
    // The first recovery removes p1, and cannot move p2 aside.
    sys::SetFileOpRecorderForTesting([](const std::string& op) {
        if (op.starts_with("rename p2.vcf "))
            sys::InjectFaultForTesting(sys::FileOp::Rename, EIO, 0, 1);
    });
    auto book = std::make_shared<ab::AddressBook>(m_dir);
    book->Groups();
    sys::SetFileOpRecorderForTesting({});
    ASSERT_EQ(book->TakeJournalNotices().size(), 1u);
    ASSERT_TRUE(fs::exists(m_dir / kJournalName));
    EXPECT_FALSE(fs::exists(m_dir / "p1.vcf"));
    ASSERT_TRUE(fs::exists(m_dir / "p2.vcf"));

    TempFolder::Write(m_dir / "club.vcf", ab::MergeGroupCard(kClub, {"p1", "p2"})->text);
    book = std::make_shared<ab::AddressBook>(m_dir);
    book->Groups();
    EXPECT_TRUE(book->TakeJournalNotices().empty());
    EXPECT_FALSE(fs::exists(m_dir / "p2.vcf")) << "taken back, not finished with part of it";
    EXPECT_EQ(TempFolder::Read(m_dir / "club.vcf"), kClub);
    EXPECT_TRUE(LookAt(m_dir).hidden.empty());
}

// A recovery judges every version of a group card by its bytes: another program rewrites the
// card in place just before the recovery puts its version there, keeping its size and setting its
// time back (as cp -p or a sync tool keeps them). Their edit stays, merged with the member.
TEST_F(SaveJournalTest, ARecoveryTellsAVersionWrittenInPlaceByItsBytes)
{
    struct Reset
    {
        ~Reset() { ab::SetPauseHookForTesting({}); }
    } reset;
    TempFolder::Write(m_dir / kJournalName,
                      Plant(m_dir, {"",
                                    {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
                                    "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u Club\nM "
                                    "p1\nEND 1 1\n"}));
    bool edited = false;
    ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
        if (point != ab::PausePoint::GroupCardChecked || name != "club.vcf" || edited)
            return;
        edited = true;
        const fs::path card = m_dir / "club.vcf";
        struct stat before
        {
        };
        ASSERT_EQ(::stat(card.c_str(), &before), 0);
        std::string text = TempFolder::Read(card);
        text.replace(text.find("their own note"), 14, "their OWN note");
        const int fd = ::open(card.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, card.c_str(), times, 0), 0);
    });
    std::make_shared<ab::AddressBook>(m_dir)->Groups();
    ab::SetPauseHookForTesting({});
    ASSERT_TRUE(edited);
    const Left left = LookAt(m_dir);
    EXPECT_NE(left.text.find("their OWN note"), std::string::npos) << "their edit kept";
    EXPECT_EQ(std::set<std::string>(left.members.begin(), left.members.end()),
              (std::set<std::string>{"other-1", "p1"}));
    EXPECT_TRUE(left.hidden.empty());
}

// What is not a version Zubo wrote is not Zubo's to remove: a symbolic link or a named pipe
// another program left under a person card's name does not block a take-back; it stays, and the
// rest is taken back.
TEST_F(SaveJournalTest, ATakeBackLeavesWhatIsNoCardOfItsOwn)
{
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a symbolic link");
        TempFolder::Write(m_dir / kJournalName,
                          Plant(m_dir, {"",
                                        {{"p2.vcf", "P2"}},
                                        "P p1 {temp:1} {digest:P1}\nP p2 {temp:2} "
                                        "{digest:P2}\nEND 2 0\n",
                                        {"BACK\n"}}));
        const fs::path p1 = m_dir / "p1.vcf";
        if (pipe)
            ASSERT_EQ(::mkfifo(p1.c_str(), 0600), 0);
        else
            fs::create_symlink("other-1.vcf", p1);
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        EXPECT_FALSE(fs::exists(m_dir / "p2.vcf"));
        const fs::file_status status = fs::symlink_status(p1);
        EXPECT_EQ(status.type(), pipe ? fs::file_type::fifo : fs::file_type::symlink);
        fs::remove(p1); // before the folder is read: a pipe would block the read
        EXPECT_TRUE(LookAt(m_dir).hidden.empty()) << "the journal gone";
    }
}

// A card that cannot be read (EIO) is never taken for gone nor for another program's: the
// settling stops, keeps its journal and says why, whether it takes a save back (a person card) or
// finishes one (the group card); once the card can be read, the next settling finishes.
TEST_F(SaveJournalTest, ACardThatCannotBeReadStopsTheSettling)
{
    struct Reset
    {
        ~Reset() { sys::ClearFaultsForTesting(); }
    } reset;
    const std::string lists = "G club-uid club.vcf u Club\nM p1\n";
    const struct
    {
        const char* what;
        PlantedCase planted;
        const char* unreadable;
        std::vector<std::pair<std::string, std::string>> after;
    } cases[] = {
        {"a person card, taken back",
         {"",
          {{"p1.vcf", "P1"}, {"club.vcf", "CLUB"}},
          "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n",
          {"BACK\n"}},
         "p1.vcf",
         {{"p1.vcf", ""}, {"club.vcf", "CLUB"}}},
        {"the group card, finished",
         {"",
          {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
          "P p1 {temp:1} {digest:P1}\n" + lists + "END 1 1\n"},
         "club.vcf",
         {{"p1.vcf", "P1"}, {"club.vcf", "CLUB+P1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder::Write(m_dir / kJournalName, Plant(m_dir, c.planted));
        sys::InjectReadFaultForTesting(c.unreadable, EIO);
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        sys::ClearFaultsForTesting();
        const std::vector<ab::AddressBook::JournalNotice> notices = book->TakeJournalNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_FALSE(notices[0].damaged);
        EXPECT_EQ(notices[0].error, std::errc::io_error) << notices[0].why;
        EXPECT_TRUE(fs::exists(m_dir / kJournalName)) << "kept for a later try";
        EXPECT_TRUE(fs::exists(m_dir / c.unreadable)) << "not taken for gone";

        book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        for (const auto& [name, key] : c.after) {
            if (key.empty())
                EXPECT_FALSE(fs::exists(m_dir / name)) << name;
            else
                EXPECT_EQ(TempFolder::Read(m_dir / name), Texts().at(key)) << name;
        }
        EXPECT_TRUE(LookAt(m_dir).hidden.empty());
    }
}

// A folder copied with hard links (cp -al, a cheap snapshot) while a dead save's journal is in
// it: each folder finishes its own copy of the save, nothing set aside as damaged, and what one
// folder's settling writes never shows in the other.
TEST_F(SaveJournalTest, AFolderCopiedWithHardLinksSettlesInEachFolder)
{
    const std::string journal =
        Plant(m_dir, {"",
                      {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
                      "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u Club\nM p1\nEND 1 1\n"});
    TempFolder::Write(m_dir / kJournalName, journal);
    const fs::path copy = m_temp.Path() / "snapshot";
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(m_dir))
        fs::create_hard_link(entry.path(), copy / entry.path().filename());
    for (const fs::path& folder : {m_dir, copy}) {
        SCOPED_TRACE(folder.filename().string());
        auto book = std::make_shared<ab::AddressBook>(folder);
        book->Groups();
        EXPECT_TRUE(book->TakeJournalNotices().empty()) << "nothing damaged, nothing failed";
        const Left left = LookAt(folder);
        EXPECT_TRUE(left.hidden.empty());
        EXPECT_EQ(TempFolder::Read(folder / "p1.vcf"), Texts().at("P1"));
        EXPECT_EQ(std::set<std::string>(left.members.begin(), left.members.end()),
                  (std::set<std::string>{"other-1", "p1"}));
        if (folder == m_dir) {
            EXPECT_EQ(TempFolder::Read(copy / kJournalName), journal)
                << "the other folder's journal as it was";
            EXPECT_EQ(TempFolder::Read(copy / "club.vcf"), kClub);
        }
    }
}

// A card of another name bears the UID of a group the dead save made (a group made here under
// that name once, and renamed since): the recovery does not list the import there, but gives the
// group's card the next free UID, as a save gives it; the renamed card stays as it is.
TEST_F(SaveJournalTest, ARecoveryNeverMergesANewGroupIntoACardOfAnotherName)
{
    std::string pals = ab::card::WriteGroupHead("new-uid", "Pals");
    pals += ab::card::kEndLine;
    TempFolder::Write(
        m_dir / kJournalName,
        Plant(m_dir, {"",
                      {{"{temp:1}", "P1"}},
                      "P p1 {temp:1} {digest:P1}\nG new-uid - u New\nM p1\nEND 1 1\n"}));
    TempFolder::Write(m_dir / "pals.vcf", pals);
    auto book = std::make_shared<ab::AddressBook>(m_dir);
    book->Groups();
    EXPECT_TRUE(book->TakeJournalNotices().empty());
    EXPECT_EQ(TempFolder::Read(m_dir / "pals.vcf"), pals);
    EXPECT_EQ(TempFolder::Read(m_dir / "p1.vcf"), Texts().at("P1"));
    std::vector<ab::card::GroupCard> named;
    for (const auto& entry : fs::directory_iterator(m_dir))
        if (entry.path().filename().string().front() != '.')
            if (auto group = ab::card::ReadGroup(TempFolder::Read(entry.path()));
                group && group->name == "New")
                named.push_back(*group);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].uid, "new-uid");
    EXPECT_EQ(named[0].members, std::vector<std::string>{"p1"});
    EXPECT_TRUE(LookAt(m_dir).hidden.empty());
}

// Another program deletes the group card just as the recovery that finishes a save puts its
// version in place (where the file system swaps, and where it cannot): the card is not brought
// back.
TEST_F(SaveJournalTest, ARecoveryNeverBringsBackAGroupCardDeletedWhileItRuns)
{
    struct Reset
    {
        ~Reset()
        {
            ab::SetPauseHookForTesting({});
            sys::ClearFaultsForTesting();
        }
    } reset;
    for (const bool canSwap : {true, false}) {
        SCOPED_TRACE(canSwap ? "swap" : "rename");
        TempFolder::Write(m_dir / kJournalName,
                          Plant(m_dir, {"",
                                        {{"club.vcf", "CLUB"}, {"{temp:1}", "P1"}},
                                        "P p1 {temp:1} {digest:P1}\nG club-uid club.vcf u "
                                        "Club\nM p1\nEND 1 1\n"}));
        bool deleted = false;
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view name) {
            if (point == ab::PausePoint::GroupCardChecked && name == "club.vcf" && !deleted) {
                deleted = true;
                fs::remove(m_dir / "club.vcf");
            }
        });
        if (!canSwap)
            sys::InjectFaultForTesting(sys::FileOp::Exchange, EINVAL);
        auto book = std::make_shared<ab::AddressBook>(m_dir);
        book->Groups();
        ab::SetPauseHookForTesting({});
        sys::ClearFaultsForTesting();
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(book->TakeJournalNotices().empty());
        EXPECT_FALSE(fs::exists(m_dir / "club.vcf")) << "not brought back";
        EXPECT_EQ(TempFolder::Read(m_dir / "p1.vcf"), Texts().at("P1"));
        EXPECT_TRUE(LookAt(m_dir).hidden.empty());
    }
}

} // namespace
