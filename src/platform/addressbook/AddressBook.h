#pragma once
// The address book: persons and groups stored as a folder of vCard 3.0 files, one
// "<UID>.vcf" per record.
//
// The folder is shared with other programs and other Zubo processes. Group searches look at
// the folder as it is at that moment (without the book's lock, and keeping only what they need
// of each card); saves of all Zubo processes take turns (an exclusive advisory lock, flock, on
// the folder's lock file, see sys::FolderLock, waited for in short slices, so saves of several
// machines sharing the folder over NFS take turns too; a lock that cannot be had fails the save,
// and where the file system refuses locks altogether, a change set adds nothing, see AddPerson); a
// save re-reads each group card it changes (looking for it by its UID when it is no longer
// under its name, by its file when it has no UID, and waiting while another program writes it
// in place, see CardLocate.h) and only adds its own member lines to it,
// never its name or other properties, and puts it in place by swapping it with the card on
// disk, merging again when what it displaced is not the card it read (where the file system
// cannot swap, it checks just before the rename that the card is still the one it read);
// person cards are in place, and flushed, before a group card lists them; the persons of
// change sets (imports) are saved all or nothing: when any of them, or a group card that lists
// them, cannot be put in place, those put in place are removed again and the book forgets
// them, as if the change sets had been discarded; a card not changed here is never rewritten,
// and a card another program deleted is not brought back. Temporary files whose owners hold
// no lock any more (see sys::TemporaryClaim) are removed by the next save; the save of a
// process that was killed in the middle of it is first finished or undone by its journal (see
// SaveJournal.h), by that save or by the first group search that finds the journal.
//
// Persons added through a ChangeSet (an import) are written to temporary files in the
// folder as they are added, so the book holds nothing but their UIDs: Save then only
// flushes and renames them, and Discard removes them. A thread of the change set (a
// CardWriter) writes those files while the next persons are added; Commit and Discard wait
// for it. Records added without a change set stay in memory and are written by Save, also
// again after later changes of their values.
//
// All operations are safe to call from several threads; one change set is used by one
// thread at a time.
#include "platform/addressbook/CardLocate.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/JournalSettle.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/PendingList.h"
#include "platform/addressbook/Record.h"
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ab {

class CardWriter;
class ChangeSet;
class FolderWatch;

// Called by ChangeSet::Discard before it removes the temporary file of each person it takes
// back: the persons taken back so far, counting this one (from 1), and how many there are.
using TakeBackProgress = std::function<void(std::size_t taken, std::size_t count)>;

// One process's turn to save into a folder: the folder's exclusive lock, held until it goes.
class SaveTurn
{
public:
    ~SaveTurn();
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;

private:
    friend class AddressBook;
    SaveTurn() = default;
    int m_dirfd = -1;
    sys::FolderLock m_lock;
    Waiting m_waiting; // the wait it was taken with, for the save's waits on cards being written
};

class AddressBook : public std::enable_shared_from_this<AddressBook>
{
public:
    // The process's shared book, in SharedFolder(), made on first use.
    static std::shared_ptr<AddressBook> Shared();
    // Where the shared book lives: the folder set by SetSharedFolder, else $ZUBO_CONTACTS_DIR,
    // else $XDG_DATA_HOME/contacts, else ~/.local/share/contacts.
    static std::filesystem::path SharedFolder();
    // Moves the shared book to another folder (tests); the next Shared() opens it there.
    // An empty path returns to the default.
    static void SetSharedFolder(std::filesystem::path folder);

    explicit AddressBook(std::filesystem::path folder);
    ~AddressBook();
    AddressBook(const AddressBook&) = delete;
    AddressBook& operator=(const AddressBook&) = delete;

    const std::filesystem::path& Folder() const { return m_folder; }

    // Adds a new record; false when it is already in a book. A person added with a change
    // set is written at once as it is then (see AddPerson); later changes of its values are
    // not saved.
    bool AddRecord(const std::shared_ptr<Record>& record, ChangeSet* changes = nullptr);
    // Makes `person` a member of `group` (both in this book); false otherwise. Adding a
    // member that the group already has succeeds and changes nothing. A person added through
    // a change set joins groups only through that change set while it is open.
    bool AddMember(const std::shared_ptr<Group>& group, const std::shared_ptr<Person>& person,
                   ChangeSet* changes = nullptr);

    // The first group named `name` in the folder as it is now (or one added here and not yet
    // saved; names compare in Unicode normalization form C, case and spaces counting), else a
    // new group of that name added through `changes`; nothing when the name cannot be stored,
    // and when no such group is found while another program is writing a card of the folder
    // (empty or cut short, and still changing after a wait, see ReadWhileWritten), which may be
    // the group's: one made then could be its twin (the change set's Error is then EBUSY). A
    // card found empty or cut short is waited for, `waiting` called before each short wait;
    // when it returns true the search gives up (Error ECANCELED). A card that cannot be read
    // where the new group's card would go fails the search with the system's error.
    // A new group's UID follows from its name (its composed form), so that two processes that
    // make the same group at the same time save one group card: a card found under that UID's
    // file is read, and taken when it is this group's card.
    std::shared_ptr<Group> FindOrCreateGroup(std::string_view name, ChangeSet* changes = nullptr,
                                             const Waiting& waiting = {});
    // Adds a new person through `changes` and, when `group` is given, makes it a member of
    // the group, as one step: the person's card (with the group's name in CATEGORIES) is
    // made now, written to a temporary file in the folder by the change set's thread, and
    // renamed into place by the Save after the change set commits. False, with nothing added,
    // when the person is already in a book or the group is not in this one, and when the folder
    // cannot be made, opened or claimed for temporary files (no lock to be had there, say): the
    // change set's Error tells that. A card that cannot be written takes back its person and
    // every one added after it through the change set; the next AddPerson through it then
    // returns false (adding nothing), or, when none comes before the commit, the Save after it
    // does.
    bool AddPerson(const std::shared_ptr<Person>& person, const std::shared_ptr<Group>& group,
                   ChangeSet& changes);

    // The groups whose name equals `name` (in normalization form C), in the order in which they
    // were found; like Groups, it looks at the folder anew.
    std::vector<std::shared_ptr<Group>> GroupsNamed(std::string_view name);
    // The groups of the folder as it is now, and those added here and not yet saved.
    std::vector<std::shared_ptr<Group>> Groups();
    // The UIDs of the group's members: those on its card file, then those added here.
    std::vector<std::string> MemberIds(const Group& group);
    // The record with this UID: a record added in this run, or a card of the folder.
    std::shared_ptr<Record> RecordWithId(std::string_view uid);

    // True when committed changes wait to be written.
    bool HasUnsavedChanges();
    // Waits for this process's turn to save into the folder, for Save(turn): while another
    // process saves, `waiting` is called every short slice, and when it returns true the wait
    // is given up (`outcome` GivenUp). Nothing also when the lock cannot be taken (Failed)
    // or the folder cannot be made; `error` then tells why (ENOLCK, say, where the file system
    // refuses locks). The save in the turn calls `waiting` too while it waits for a group card
    // that another program is writing (see ReadWhileWritten); true gives the save up.
    std::unique_ptr<SaveTurn> TakeSaveTurn(const sys::FolderLock::Waiting& waiting,
                                           sys::FolderLock::Outcome* outcome = nullptr,
                                           std::error_code* error = nullptr);
    // Writes every committed change; true when all were written (also when there were none).
    // Each card goes to a temporary file first and is renamed into place once the data is on
    // disk, so a card file is always either the old one or the complete new one. Person cards
    // are in place before the group cards that list them are written; a group card lists
    // no person whose card could not be written. The persons of the committed change sets are
    // saved all or nothing: when one of their cards cannot be put in place (also when a change
    // set lost persons whose cards could not be written, see AddPerson), or a group card that
    // lists them cannot be saved (or the folder not flushed after it), the save puts none of
    // them in place (removing again those it renamed, and putting the group cards it wrote back
    // as they were) and forgets them, their memberships and the groups those change sets made,
    // and returns false. Records added without a change set that could not be written stay unsaved
    // for the next save. Without a turn it waits for one as long as it takes.
    bool Save();
    bool Save(std::unique_ptr<SaveTurn> turn);

    // Why a save failed: the system's error of the step that failed (a write, a flush, a rename,
    // the folder's lock, a claim on it for temporary files), or the name of the group whose card
    // could not be put in place (with no system error: several steps can fail there, unless
    // `card` tells), or that another program deleted while the save was to list the import's
    // persons on it.
    struct SaveError
    {
        // What was found of a group card that could not be put in place (in the file `file`).
        enum class Card {
            Unknown,
            Unreadable, // it, or a card that may be it, cannot be read: `error` tells why
            LeftBroken, // another program left it empty or cut short, and stopped writing
            Writing,    // another program kept writing it all the while the save waited
            NameTaken,  // another card is there under its name, and none has its UID
            Cancelled,  // the save's wait for it was given up (see TakeSaveTurn)
            // another program wrote it again between each read and put of the save (each
            // version built on the card as it stood)
            KeptWriting,
            Unwritable, // its new version could not be written: `error`
            Unplaced,   // its new version could not be put in place: `error`
        };
        std::error_code error;
        std::string group;
        bool groupGone = false;
        Card card = Card::Unknown;
        std::string file;
        // The change sets' persons whose cards stay in the folder for now, because the save could
        // not be taken back whole (a card that could not be read, written or removed): its
        // journal stays, and a later save finishes taking them back. 0 when the save was taken
        // back, as it normally is.
        std::size_t kept = 0;
    };
    // Why the last Save failed; empty when it did not.
    SaveError LastSaveError() const;

    // A save of a process that died in this folder that could not be finished or undone: its
    // journal was damaged (and is kept, set aside, under `journal`), or the recovery failed
    // (`journal` is left for a later try; `why` and `error` tell what failed).
    struct JournalNotice
    {
        std::string journal;
        bool damaged = false;
        std::string why;
        std::error_code error;
    };
    // What saves and group searches found of that since the last call; each journal set aside
    // is told once.
    std::vector<JournalNotice> TakeJournalNotices();

    // An import of fewer persons than this keeps watching the folder from its group search to
    // its save, whatever the folder holds (see SetWatchAsideFor).
    static constexpr std::uint64_t kSetWatchAsideAt = 16384;

private:
    friend class ChangeSet;

    // Persons added through one change set, waiting in temporary files.
    struct Batch
    {
        std::shared_ptr<sys::TemporaryClaim> claim; // held while its temporary files are there
        std::string suffix; // in the name of every temporary file of the batch
        // "<UID> <number of its temporary file>" entries, each with the digest of its card once
        // the writer wrote it (see ForEachPending)
        PendingList uids;
        int dirfd = -1;                     // the folder, while the change set is open
        std::uint64_t next = 0;             // number of the next temporary file
        std::unique_ptr<CardWriter> writer; // writes the files, while the change set is open
        bool failed = false;                // a card could not be written and no AddPerson said so
        std::error_code error;              // why that card could not be written
        std::vector<std::shared_ptr<Group>> created; // the groups its change set made
    };
    // A person card written by Save, and what it was made from.
    struct Card
    {
        std::shared_ptr<Record> record;
        std::string text;
        std::uint64_t version; // of the record's values when the text was made
        std::string target;    // the card's file name in the folder
        std::string temp;      // its temporary file, once written
    };
    enum class GroupSaved { Written, Deleted, Failed };
    // All persons' cards in place; not all (persons kept in memory stay for the next save, or
    // the change sets' persons were taken back); or nothing put in place because the data
    // could not be flushed.
    // TakeBack: the change sets' persons could not all be put in place, and what is of them is
    // to be taken back by the journal.
    enum class PersonsSaved { All, NotAll, Unflushed, TakeBack };
    // A group card to save, with the members it is to list (taken from the group meanwhile).
    struct GroupJob
    {
        std::shared_ptr<Group> group;
        LineList add;  // members whose cards are in place
        LineList held; // members whose cards are not: left for the next save
        GroupSaved saved = GroupSaved::Failed;
        bool changed = false; // the group's own values were to be written
        // Once written: what the save did to the card, and where its version from before is
        // kept until the save is done (to be put back when the save is taken back).
        enum class Put { Nothing, Made, Replaced };
        Put put = Put::Nothing;
        std::string file;
        sys::Digest putDigest; // of the version this save put in place
    };

    // Looks at the folder anew (disk reads without the book's lock) and takes over what it
    // found.
    void Rescan();
    void ApplyScanLocked(std::vector<FolderScan::Found> found);
    // The group cards of the folder now (the scan's lock is held): listed a second time when
    // the first listing lacks a group card known here, or one named `name` (unless empty).
    // `unsure` is set when no card named `name` was found while a card that the second look
    // read was still being written (it may be that group's).
    // A card being written is waited for with `waiting`; `cancelled` is set when it gave up.
    // `deferred` (with a name) is set when only a card of that name can be missing from the
    // first listing, and it was not listed again: a group of that name made now is looked for by
    // its save (see ConfirmNewGroups).
    std::vector<FolderScan::Found> LookAtFolder(std::string_view name, bool* unsure = nullptr,
                                                const Waiting& waiting = {},
                                                bool* cancelled = nullptr,
                                                bool* deferred = nullptr);
    bool ShowsEveryGroup(const std::vector<FolderScan::Found>& found, std::string_view name);
    // A group taken over from the card `card`, under the UID `uid`.
    std::shared_ptr<Group> FoundGroupLocked(std::string uid, const FolderScan::Found& card);
    // The group members given to `group` join: itself, or the group it turned out to be.
    static std::shared_ptr<Group> MergedLocked(std::shared_ptr<Group> group);
    // A save's look for a card of the name of each new group whose search listed the folder
    // once, among the cards listed since (the scan's lock and the save turn are held, the
    // book's is not): a card of that name that the search missed is the group, and the new one
    // is merged into it (MergeGroupLocked), before the save's journal names either. The look
    // stands as the first of the save's looks for the new groups' cards (m_confirmLook). A new
    // group whose UID a card of another name bears takes the next free one; the system's error
    // when a file where it would go cannot be looked at (the save fails), else 0.
    int ConfirmNewGroups(int dirfd);
    // The UID of a group named `name` made now: the first a save gives that name that is not
    // `taken`, whose file is free or holds that group's card (`theirs`, found there: another
    // process made the group since). The system's error when it cannot be told, else 0.
    int ChooseGroupUid(std::string_view name, const std::vector<std::string>& taken,
                       const Waiting& waiting, std::string& uid,
                       std::optional<FolderScan::Found>& theirs);
    // The group a new group `group` is to be merged into: one of its name that a search since
    // found, or whose card the save's `look` read (nothing: none). `missable`: the group's search
    // listed the folder once. `clash` is set when a card of another name bears its UID.
    std::shared_ptr<Group> CardOfNameLocked(const std::shared_ptr<Group>& group,
                                            const std::optional<FolderScan::Look>& look,
                                            bool missable, bool& clash);
    // Gives each of the groups `clashing` the next UID that is neither `taken` nor a file's of
    // the folder; the system's error when a file there cannot be looked at, else 0.
    int GiveFreeUids(int dirfd, const std::vector<std::shared_ptr<Group>>& clashing,
                     std::vector<std::string>& taken);
    // Hands the members of the new group `group` to `into`, which takes its place in the book.
    void MergeGroupLocked(const std::shared_ptr<Group>& group, const std::shared_ptr<Group>& into);
    bool HasUnsavedChangesLocked() const;
    bool AddRecordLocked(const std::shared_ptr<Record>& record, std::uint64_t owner);
    bool AddMemberLocked(const std::shared_ptr<Group>& group, const std::shared_ptr<Person>& person,
                         std::uint64_t owner);
    std::vector<std::string> StoredMembers(const std::filesystem::path& file);
    std::string PersonCardLocked(Person& person);
    PersonsSaved SavePersonsLocked(int dirfd, const sys::TemporaryClaim& claim,
                                   std::vector<Batch>& batches,
                                   std::unordered_set<std::string>& missing, std::size_t& placed,
                                   SaveJournal& journal);
    // Renames the cards of persons kept in memory (written to temporary files) into place;
    // false when one could not be (it stays unsaved, in `missing`).
    bool PlaceKeptPersonsLocked(int dirfd, std::vector<Card>& cards,
                                std::unordered_set<std::string>& missing);
    // Writes the journal, then renames the change sets' persons into place, each without
    // replacing a card made meanwhile; false when not all of them are (the journal, when it was
    // written, takes back those that are).
    bool PlaceBatchPersonsLocked(int dirfd, const std::vector<Batch>& batches,
                                 const std::unordered_set<std::string>& missing,
                                 std::size_t& placed, SaveJournal& journal);
    // The save's journal (SaveJournal.cpp): written before the first of the change sets'
    // persons is renamed into place, listing them and the group cards to list them (without the
    // persons `missing`). True when it is written or there is nothing to write down; false
    // when the change sets' persons are not to be put in place (one of them lost persons, or
    // the journal cannot be written).
    bool WriteJournalLocked(SaveJournal& journal, const std::vector<Batch>& batches,
                            const std::unordered_set<std::string>& missing);
    // Removes the temporary files of dead owners, after finishing or undoing the save of each
    // that left a journal (the save turn and the scan's lock are held).
    void RemoveDeadSaves(int dirfd);
    // When the last group search found a dead owner's journal (with `tidy`, any dead owner's
    // temporary file): does that now, when the save turn is free (the scan's lock is held).
    // True when it did, so the folder may have changed.
    bool FinishDeadSaves(bool tidy = false);
    using JobPut = GroupJob::Put;
    std::vector<GroupJob> TakeGroupJobsLocked(const std::unordered_set<std::string>& missing);
    // Saves one group card; disk work only, without the book's lock (the scan's is held).
    GroupSaved SaveGroupCard(int dirfd, const sys::TemporaryClaim& claim, GroupJob& job,
                             const std::vector<std::string_view>& add, bool& canExchange);
    // Where a group card is now that was under `name` (or is to be made there): see
    // LocateGroupCard. `written`: the group had a card before (it is not made here), else only
    // cards that came since its search are looked at.
    CardPlace LookForGroupCard(int dirfd, const std::string& uid, const std::string& name,
                               bool knownByFile, bool written);
    // Records why the group card of `group` could not be saved, from where it was looked for.
    void SaveFailedAt(const std::string& group, const CardPlace& place);
    // The save's failure, now recorded as one of the group card `file` of `group`; nothing when
    // an earlier failure of the save is recorded (the first tells). m_saveErrorMutex is held.
    SaveError* NewGroupCardErrorLocked(const std::string& group, const std::string& file);
    // Records why the new version of a group card could not be written (`written` false) or put
    // in place.
    void SaveCardFailed(const std::string& group, const std::string& file,
                        const GroupCardPut::Failure& failure, bool written);
    // Puts the new version `temp` of a group card in place of the card `name` (in the version
    // `expected` it was made from; nothing: none was there); nothing when it is to be read
    // again.
    std::optional<GroupSaved> PutGroupCard(int dirfd, GroupCardPut& put, GroupJob& job,
                                           const std::string& name, const std::string& temp,
                                           bool replacing, const sys::Digest& read,
                                           const std::vector<std::string_view>& add,
                                           std::uint64_t version);
    // A put of the save that runs, whose steps its journal is told of.
    void Noted(GroupCardPut& put);
    // The group card `name` of the job is in place: the job and its group say so.
    GroupSaved GroupWritten(GroupJob& job, const std::string& name, std::uint64_t version);
    // The file of the group card with this UID, other than `notHere`, when a listing of the
    // folder shows one; nothing only when a second listing agrees (the scan's lock is held), and
    // an error when a card that may be it cannot be read (or kept being written).
    // `made`: the group was made here and its card never written: it can only have come since
    // the last full look (whose search found no such card), so only cards listed since are read.
    CardSearch SearchMovedGroupCard(const std::string& uid, const std::string& notHere,
                                    bool made = false);
    // Ends the jobs of a save in the book; false when a card could not be saved, or a card that
    // change sets' persons (`imports`) were to join was deleted meanwhile.
    bool FinishGroupJobsLocked(std::vector<GroupJob>& jobs, bool imports);
    // The save's group cards, put in place one by one (disk work without the book's lock, the
    // scan's held); false when one could not be, or their new names not made sure of on disk.
    bool SaveGroupCards(int dirfd, const sys::TemporaryClaim& claim, std::vector<GroupJob>& jobs,
                        const std::vector<Batch>& batches, bool& canExchange);
    // The book after a take-back (`settled`) of the change sets `batches`, whose first `placed`
    // persons were in place: they are forgotten, so are the groups they made that have no card,
    // and the group jobs (when any were run) are as before the save; when the take-back could not
    // finish, the save says how many persons stay until a later save finishes it.
    void TakenBackLocked(int dirfd, std::vector<Batch>& batches, std::vector<GroupJob>* jobs,
                         const std::vector<std::shared_ptr<Group>>& created, const Settled& settled,
                         std::uint64_t placed);
    // What was not saved of the jobs waits for the next save.
    void EndGroupJobsLocked(std::vector<GroupJob>& jobs);
    // Takes the save back by its journal (the one routine that settles a save that did not
    // end, see JournalSettle.h); disk work without the book's lock (the scan's is held).
    Settled TakeBack(int dirfd, const sys::TemporaryClaim& claim, SaveJournal& journal,
                     bool& canExchange);
    // A journal of this process's owner that an earlier save left (its take-back could not
    // finish): settled now. False (errno set, the book told) when it cannot be.
    bool SettleOwnJournal(int dirfd, const sys::TemporaryClaim& claim, bool& canExchange);
    // Forgets the persons of `batches` (a save that could not put them in place, or took them
    // back) and removes what is left of their temporary files; no group lists them any more.
    void DropBatchesLocked(int dirfd, std::vector<Batch>& batches,
                           std::vector<GroupJob>* jobs = nullptr);
    // Takes the persons `gone` out of every group's members to list; the groups left with none.
    std::vector<std::shared_ptr<Group>>
    ForgetMembersLocked(const std::unordered_set<std::string_view>& gone);
    // Drops those of `groups` that have neither a card yet nor a member to list.
    void DropEmptyGroupsLocked(const std::vector<std::shared_ptr<Group>>& groups);
    bool SettleLocked(Batch& batch, std::uint64_t owner);
    void CommitLocked(std::uint64_t owner);
    // Takes back what the change set `owner` added; returns its batch of persons, whose
    // temporary files are still to be removed (RemovePending, without the book's lock).
    std::optional<Batch> DiscardLocked(std::uint64_t owner);
    // Removes the temporary files of a batch taken out of the book (its claim is held until
    // then), reporting each to `progress`.
    static void RemovePending(Batch& batch, const TakeBackProgress& progress);
    std::uint64_t NewOwnerId();
    // A save begins: no reason of a failure yet.
    void SaveBegins();
    // Records why the save in progress fails, unless an earlier step of it did.
    void SaveFailed(std::error_code error, std::string group = {}, bool groupGone = false);
    // The save failed and could not be taken back: its `kept` persons stay.
    void SaveKept(std::size_t kept);
    void SaveFailed(int error) { SaveFailed(std::error_code(error, std::generic_category())); }
    void JournalNoticed(JournalNotice notice);

    const std::filesystem::path m_folder;
    std::mutex m_mutex;
    // Serializes group searches (and their disk reads) and saves; taken before m_mutex.
    std::mutex m_scanMutex;
    FolderScan m_scan; // guarded by m_scanMutex
    // The listing of the last full look at the folder (guarded by m_scanMutex), so that a save
    // looks for a new group's card among the cards listed since only.
    std::optional<FolderScan::Look> m_lastLook;
    std::unique_ptr<FolderWatch> m_lastWatch; // what came into the folder since that look
    // The save's look of ConfirmNewGroups, and a watch begun before it, while the save runs.
    std::optional<FolderScan::Look> m_confirmLook;
    std::unique_ptr<FolderWatch> m_confirmWatch;
    // The change sets a save puts in place, while it looks for a new group's card (guarded by
    // m_scanMutex), and the hashes of their persons' UIDs (a table of KeyTable.h), made when
    // first needed.
    const std::vector<Batch>* m_saving = nullptr;
    std::optional<std::vector<std::uint64_t>> m_savingHashes;
    bool m_savingZero = false;
    // True for the card file name of a person the save puts in place (see m_saving).
    bool IsSaving(std::string_view card);
    // Reads the folder watch's news when no search or save has it, so that the kernel's queue
    // does not overflow while an import writes its cards; sets it aside once the import's `own`
    // cards make that worth it (see SetWatchAsideFor).
    void DrainWatch(std::uint64_t own);
    // The kernel tells the watch of every file the book makes in the folder: three news for
    // each person of an import (its temporary file made, then renamed into place), each of
    // which costs more than a name listed. Once `own` persons outnumber the cards the last look
    // listed (and kSetWatchAsideAt), the watch is dropped: a save that needs to know what came
    // meanwhile lists the folder once instead, under a new watch (see SearchMovedGroupCard).
    // Under m_scanMutex.
    void SetWatchAsideFor(std::uint64_t own);
    // An import made the folder, missing when the group search looked: watched from now on.
    void WatchMadeFolder();
    // Every so many cards an import writes or a save renames, the folder watch is read.
    static constexpr std::uint64_t kDrainEvery = 4096;
    // A new group's card for this many members or more is written while the folder is looked
    // at (see SaveGroupCard).
    static constexpr std::size_t kPrepareFrom = 4096;
    // The wait of the save that runs, for a card being written (guarded by m_scanMutex).
    Waiting m_saveWaiting;
    // The journal of the save that runs (guarded by m_scanMutex): told of each step of its
    // group-card puts (see Noted) and of each group card put in place.
    SaveJournal* m_journal = nullptr;
    bool m_scanned = false;
    std::uint64_t m_nextOwner = 1;
    std::vector<std::shared_ptr<Group>> m_groups;
    // Persons added without a change set, and stored persons asked for by UID (the key views
    // the UID of the person it maps to).
    std::unordered_map<std::string_view, std::shared_ptr<Person>> m_persons;
    // Persons of open change sets, by change set, and those committed and not yet saved.
    std::unordered_map<std::uint64_t, Batch> m_open;
    std::vector<Batch> m_committed;
    mutable std::mutex m_saveErrorMutex; // taken after any other of the book's
    std::optional<SaveError> m_saveError;
    std::vector<JournalNotice> m_journalNotices; // guarded by m_saveErrorMutex
};

// The work of one operation on a book (an import): what is added through it stays pending
// and unsaved until Commit; Discard, or destruction without Commit, takes it all back: the
// records it added, the memberships it added, and the groups it created once they have no
// member left.
class ChangeSet
{
public:
    explicit ChangeSet(std::shared_ptr<AddressBook> book);
    ~ChangeSet();
    ChangeSet(const ChangeSet&) = delete;
    ChangeSet& operator=(const ChangeSet&) = delete;

    const std::shared_ptr<AddressBook>& Book() const { return m_book; }
    // Why an AddPerson or FindOrCreateGroup through it failed for the folder's sake (see them;
    // also a card that could not be written): the system's error; none when none failed so.
    std::error_code Error() const { return m_error; }
    // Makes the pending work ordinary unsaved changes of the book.
    void Commit();
    // Takes the pending work back. The book forgets it at once; the files of its persons are
    // removed afterwards, without the book's lock, so its other callers go on meanwhile.
    void Discard(const TakeBackProgress& progress = {});

private:
    friend class AddressBook;
    std::shared_ptr<AddressBook> m_book;
    std::uint64_t m_id;
    bool m_open = true;
    std::error_code m_error;
};

} // namespace ab
