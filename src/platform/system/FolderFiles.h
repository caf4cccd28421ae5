#pragma once
// The file operations of the program's saves, on the files of one folder through the folder's
// descriptor (the *at calls), so a folder renamed meanwhile is still the one written: new
// files, flushes, renames, reads that refuse anything but a regular file, and the advisory
// lock that processes sharing a folder take turns with. SafeFile's atomic save goes through
// the same writes, flushes and renames.
//
// For tests, each kind of operation can be made to fail (see InjectFaultForTesting), so the
// paths taken after a failed write, flush, rename or lock can be tried without a broken disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {

// Opens a folder (read only, for the *at calls and the lock); -1 when it is not there.
int OpenFolder(const std::filesystem::path& folder);

// Writes all of `bytes` to the open descriptor, retrying after interruptions and short
// writes; false on the first error.
bool WriteAll(int fd, std::string_view bytes);
// Writes a new file (that must not exist yet) in the folder; no file remains on failure.
bool WriteNewFile(int dirfd, const std::string& name, std::string_view bytes, unsigned mode);
// The same with the bytes given piece by piece: `pieces` calls its argument with each piece in
// order (and stops when it returns false), returning false when it could not give them all.
using Pieces = std::function<bool(const std::function<bool(std::string_view)>& put)>;
bool WriteNewFileInPieces(int dirfd, const std::string& name, const Pieces& pieces, unsigned mode);

// ---- the program's own files ----
//
// The folder may be written by other users and programs, so a name the program uses for a file
// of its own (the lock file, the turn file, owner files, temporary files, the journal) may hold
// something it did not make: a symbolic link to a file elsewhere, a named pipe, a folder, or a
// second name (hard link) of another file. None of these is followed or waited on, and nothing
// is written into a file that has a second name unless the program has just made it. A file
// only read, flushed or locked may have one: a copy of the folder made with hard links (cp -al)
// shares every file with the folder it was made from.

// How the program uses one of its own files that it opens for writing.
enum class OwnFileUse {
    AsOpened, // written into when opened for writing
    LockOnly, // opened for writing only so that a lock may be taken on it (NFS grants an
              // exclusive lock only on a file open for writing), never written into
};

// Opens the program's own file `name` of the folder with the open(2) `flags` (O_CREAT makes it
// with `mode`). What is there is looked at before it is opened, and again once it is open (it
// may have been swapped meanwhile): a symbolic link is not followed (ELOOP), a pipe or device is
// refused without being opened (EINVAL; EISDIR for a folder), and a file that has another name
// besides (st_nlink above 1) is refused (EMLINK) when it is opened for writing and `use` is
// AsOpened, unless this call made it (O_CREAT with O_EXCL). The descriptor, closed on exec and
// blocking as usual, or -1 with errno set.
int OpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode = 0600,
                  OwnFileUse use = OwnFileUse::AsOpened);
// What is wrong with the program's own file `file` that OpenOwnFileAt refused with `error`, for
// a message: "\"<file>\" is a symbolic link" (is a named pipe, a folder, a device, a socket, no
// regular file; has a second name elsewhere); for EBADMSG, a file of the program's name that
// holds what the program never writes there ("holds text that Zubo did not write"); "" for an
// error that is no such refusal.
std::string OwnFileRefusal(const std::filesystem::path& file, int error);

// Puts an open file's data on disk (fsync).
bool SyncDescriptor(int fd);
// Puts the data of one of the program's own files of the folder on disk, opened for reading as
// OpenOwnFileAt opens it; false otherwise (errno set: ENOENT when there is no such file, or the
// refusals of OpenOwnFileAt).
bool SyncFileAt(int dirfd, const std::string& name);
// Puts the folder's own entries (its new names) on disk.
bool SyncFolder(int dirfd);
// Puts everything of the folder's file system on disk (syncfs).
bool SyncFileSystem(int dirfd);
// Renames `from` over `to`, both in the folder. With `noReplace`, fails (EEXIST) when `to`
// exists, and nothing changes: renameat2 with RENAME_NOREPLACE, or where the kernel refuses
// rename flags (NFS, sshfs, most FUSE file systems), a hard link of `from` named `to` (which
// fails with EEXIST alike) and then the name `from` removed. Where the file system has no hard
// links either, `to` is checked to be missing just before a plain rename: a file made under
// that name between the check and the rename is replaced, the limit of a plain rename.
bool RenameAt(int dirfd, const std::string& from, const std::string& to, bool noReplace = false);
// True for the errors with which a file system refuses renameat2's flags (RENAME_NOREPLACE,
// RENAME_EXCHANGE): EINVAL, ENOSYS, EOPNOTSUPP.
bool RenameFlagsRefused(int error);
// True for the errors with which a file system (or its mount, or the kernel's protection of
// hard links) refuses a hard link that could otherwise be made: EPERM, EOPNOTSUPP, EMLINK,
// EXDEV, ENOSYS.
bool LinksRefused(int error);
// Swaps the files `from` and `to` of the folder in one step (renameat2 with RENAME_EXCHANGE):
// each then has the other's name. False when either is missing (ENOENT) or the file system
// cannot swap (EINVAL, ENOSYS or EOPNOTSUPP: see ExchangeUnsupported).
bool ExchangeAt(int dirfd, const std::string& from, const std::string& to);
// True for the errors with which a file system that cannot swap files refuses ExchangeAt.
bool ExchangeUnsupported(int error);
// Gives the file `from` of the folder a second name `to` (a hard link); false where the file
// system has none, or `to` exists.
bool LinkAt(int dirfd, const std::string& from, const std::string& to);
// Same as rename(2), through the same seam.
bool RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file of the folder; true also when it was not there.
bool RemoveAt(int dirfd, const std::string& name);

// What tells one version of a file from another: an atomic replacement gives a new inode, a
// write in place a new size, modification or change time (each to the nanosecond; a program
// may set the modification time back, never the change time).
struct FileStamp
{
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
    std::int64_t changeSeconds = 0, changeNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file `name` now (of the file a symbolic link names, as ReadFileAt reads
// it); nothing when there is no such file (errno tells why).
std::optional<FileStamp> StampAt(int dirfd, const std::string& name);

// The whole content of the regular file `name` of the folder, and its stamp when it was
// opened; nothing (errno set: ENOENT when there is no such file, EINVAL when it is no
// regular file) otherwise. A pipe or device is refused at once, never waited on; at most the
// size the file had when it was opened is read.
std::optional<std::string> ReadFileAt(int dirfd, const std::string& name,
                                      FileStamp* stamp = nullptr);
// Reads the open file `fd` (closed here) piece by piece, as ReadFileAt reads a file: `size` is
// told its size first (false from it ends the read), `take` each piece in order. False (errno
// set: EINVAL for anything that is no regular file) when it could not be read whole.
bool ReadOpenFileInPieces(int fd, FileStamp* stamp, const std::function<bool(std::int64_t)>& size,
                          const std::function<void(std::string_view)>& take);
// The same for one of the program's own files, opened as OpenOwnFileAt opens it for reading
// (ELOOP for a symbolic link, EINVAL for a pipe, never opened; a second name is no refusal).
std::optional<std::string> ReadOwnFileAt(int dirfd, const std::string& name,
                                         FileStamp* stamp = nullptr);

// ---- other machines ----
//
// Locks (flock) may not reach from one machine to another through a shared folder (sshfs, NFS
// without its lock service, two FUSE mounts of one folder). So the files that tell who holds
// something (owner files, the turn file) name the machine and process that made them, in one
// line "<host> <boot id> <process id>@<PID namespace> machine=<machine id> start=<start time>"
// (see sys::MachineId, sys::BootId, sys::ProcessStartTime; earlier versions wrote the first
// three words alone, and read no more), and the holder renews their modification time (its sign
// of life) while it holds them: when one is taken, when a temporary name is given out, and every
// few minutes from a timer. What the line tells of its holder:
// - this boot of this machine (the same boot id; where either knows none, the same machine id,
//   or for a line without one the same host name): its process, where it shares this process's
//   PID namespace, is dead when no process of its number runs, or one runs that started at
//   another time (the number was given again); elsewhere its lock tells;
// - an earlier boot of this machine (the same machine id, another boot id): dead, once its last
//   sign of life came before this boot began (a system image copied with its machine id to
//   other machines that run now could otherwise be taken for this one);
// - another machine: left over only after its holder has shown no sign of life for
//   kSilentHolderLimit.
inline constexpr std::int64_t kSilentHolderLimit = 24 * 60 * 60; // seconds
// How often a holder renews its sign of life.
inline constexpr std::int64_t kSignOfLifeEvery = 5 * 60; // seconds
// A turn file of another machine is taken for left over (its holder died in the middle of a
// save) once it has shown no sign of life for this long: its holder renews it every
// kSignOfLifeEvery while it saves, so a crash on one machine does not stop the others' saves
// for as long as its temporary files are kept.
inline constexpr std::int64_t kTurnSilentLimit = 30 * 60; // seconds
// How long a save waits for the turn of another machine (see FolderLock).
inline constexpr std::int64_t kTurnWaitLimit = 2 * 60; // seconds

// The name of the hidden file of a folder that FolderLock locks.
inline constexpr std::string_view kFolderLockFile = ".zubo.lock";
// The name of the hidden file that FolderLock makes by exclusive create for its turn.
inline constexpr std::string_view kFolderTurnFile = ".zubo.turn";

class TemporaryClaim;

// The exclusive advisory lock (flock) that processes saving into a folder take turns with. It
// is taken on a hidden regular file of the folder (kFolderLockFile), opened for reading and
// writing: NFS carries locks between machines only for regular files, and an exclusive one
// only on a file open for writing, while a lock on the folder's own descriptor would stay local
// to each machine. The file is made once and never removed (no clean-up of temporary files
// takes it: it is no card, nor named like a temporary file); anything else under its name (a
// symbolic link, a folder, a pipe, a second name of another file) is refused. The lock is asked
// for in short slices; between them `waiting` is called, and when it returns true the wait is
// given up. A lock the file system refuses (see LockRefused) fails at once.
//
// Where flock does not reach from one machine to another, saves on two machines take turns
// through the turn file (kFolderTurnFile), holding its maker's line (see "other machines") and
// the time it was made: once the lock is held, it is written whole and flushed under a
// temporary name of this process's claim on the folder (see TemporaryClaim), and then given its
// name without replacing one there (rename without replacing, or a hard link where the kernel
// refuses rename flags; where the file system has neither, an exclusive create written at once):
// no reader finds it half made, and one a crash left under its temporary name goes with its
// owner's other files. An exclusive create refused with EPERM (sshfs, when another machine made
// the file first) is one that found the turn taken when the name is there, and is tried again
// when it is not. The turn file is kept alive while held and removed on Release while it is still
// the one made. One already there is left over when it names this boot of this machine and its
// maker is dead or cannot be asked (it would hold the lock), an earlier boot of this machine,
// when it has shown no sign of life for kTurnSilentLimit, or when it is empty (made by an earlier
// version, which filled it after making it) and older than kTurnWaitLimit. A turn file is taken
// away, left over or released, by moving it to a temporary name of this process first: only
// the version judged is removed, and any other is put back, never over a turn file made since,
// so a live turn file never goes. One of another machine, or of a process that runs, is waited
// for in the same slices, at most kTurnWaitLimit; the take then fails (EBUSY) and LastRefusal
// names that machine. One whose text is none that Zubo writes is neither waited for nor removed:
// the take fails at once (EBADMSG) and LastRefusal names the file. Where the folder refuses
// exclusive create, the lock alone decides.
class FolderLock
{
public:
    enum class Outcome { Taken, GivenUp, Failed };
    using Waiting = std::function<bool()>;

    // Why the last Take of this thread failed, when that was one of the folder's own files
    // (`file`, the name in the folder, refused by OpenOwnFileAt with `error`, or a turn file
    // holding text that Zubo does not write, with EBADMSG; see OwnFileRefusal) or another
    // machine's turn (`host`, with `error` EBUSY); empty otherwise.
    struct Refusal
    {
        int error = 0;
        std::string file;
        std::string host;
    };
    static Refusal LastRefusal();

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of the open folder `dirfd`; the lock file is held open while the lock is.
    // Failed, with errno set, when the lock file cannot be opened (ELOOP for a symbolic link,
    // EISDIR for a folder, EINVAL for anything else that is no regular file; a second name is
    // no refusal, as it is never written into), the system cannot lock it (ENOLCK, say, see
    // LockRefused), the turn file cannot be made, holds what Zubo does not write (EBADMSG), or
    // another machine's turn lasts too long (EBUSY): nothing is then held.
    Outcome Take(int dirfd, const Waiting& waiting);
    bool Held() const { return m_fd >= 0; }
    void Release();

private:
    Outcome TakeTurn(int dirfd, const Waiting& waiting);
    int m_fd = -1;
    int m_dirfd = -1;                        // the folder, while the turn file is held
    int m_turnFd = -1;                       // the turn file made
    std::string m_turn;                      // what it holds
    std::shared_ptr<TemporaryClaim> m_claim; // for its temporary names, while it is held
};

// ---- temporary files ----
//
// Every temporary file of the program is named ".zubo-<owner>-<anything>", where <owner> is a
// random name of 13 letters and digits that a process takes for a folder while it has
// temporary files there. The process holds an exclusive advisory lock (flock) on the folder's
// file ".zubo-<owner>.owner" all that time; the lock goes with the process, however it ends
// (on another machine sharing the folder too, where the file system's lock manager carries it).
// So a temporary file is dead, and may be removed by anybody, only when its owner's lock can be
// taken, or its owner file is gone; and where the owner file tells that its owner may still run
// (see "other machines" above: another machine's, or a process of this boot that runs), only once
// that owner has also shown no sign of life for kSilentHolderLimit.

// This process's claim on a folder for temporary files: the owner file and its lock, shared
// by every user of the folder in this process, released (the owner file removed) when the
// last one lets it go. Whoever holds a claim removes its temporary files before letting go.
class TemporaryClaim
{
public:
    ~TemporaryClaim();
    TemporaryClaim(const TemporaryClaim&) = delete;
    TemporaryClaim& operator=(const TemporaryClaim&) = delete;

    // A temporary file's name: ".zubo-<owner>-<suffix>"; a suffix of letters, digits and '.',
    // '-' or '+' keeps it within the folder entry for any file system.
    std::string Name(std::string_view suffix) const;
    // A new name no other call of this process gave: ".zubo-<owner>-<number>".
    std::string UniqueName() const;

private:
    friend std::shared_ptr<TemporaryClaim> ClaimTemporaryFiles(int dirfd);
    TemporaryClaim() = default;
    int m_dirfd = -1;                        // the folder (a descriptor of its own)
    int m_lockFd = -1;                       // the owner file, locked
    std::uint64_t m_device = 0, m_inode = 0; // the folder's
    std::uint64_t m_generation = 0;          // of the process that made it (see fork)
    std::string m_owner;
};

// This process's claim on the open folder, made when it has none; nothing (errno set) when
// the owner file cannot be made or locked there. An owner file whose lock the file system
// refuses (see LockRefused) is removed again at once, and errno tells the lock's error.
std::shared_ptr<TemporaryClaim> ClaimTemporaryFiles(int dirfd);

// True for the errors with which a file system that has no advisory locks refuses flock (a
// network mount without its lock service): ENOLCK, ENOSYS, EOPNOTSUPP.
bool LockRefused(int error);

// The name of a temporary file of a save that needs no claim (a file written and renamed over
// its target in one process's call) where none can be had because the file system refuses
// locks: ".zubo-<suffix>" with a suffix that starts with no owner's name (such as 12 random hex
// digits and ".tmp"), so that TemporaryOwner gives "" and no clean-up takes it for a dead
// owner's while it is written. Nothing removes one that a crash left.
std::string UnclaimedTemporaryName(std::string_view suffix);

// The owner named by a temporary file's or an owner file's name; "" for any other name.
std::string_view TemporaryOwner(std::string_view name);
// The temporary file ".zubo-<owner>-<suffix>" of `owner` (see TemporaryClaim::Name).
std::string TemporaryName(std::string_view owner, std::string_view suffix);

// Tells which temporary files of one open folder are dead, asking each owner's lock once.
// What it says may be out of date when acted on (an owner file just made is not locked yet):
// RemoveDeadTemporaries asks again before it removes anything.
class TemporaryOwners
{
public:
    explicit TemporaryOwners(int dirfd) : m_dirfd(dirfd) {}
    // True for a temporary file or an owner file whose owner holds no lock.
    bool IsDead(std::string_view name);

private:
    int m_dirfd;
    std::vector<std::pair<std::string, bool>> m_known; // owner, dead
};

// Called with each dead owner while its lock is held for the caller (or its owner file is
// gone), before any of its files is removed, to finish what the owner left undone; false leaves
// that owner's files, its owner file included, for a later try.
using DeadOwner = std::function<bool(std::string_view owner)>;
// Removes those of `names` (files of the open folder) that are dead temporary files, and
// their owners' files: each owner's lock is taken for it and held while `settle` (when given)
// runs and its files go.
void RemoveDeadTemporaries(int dirfd, const std::vector<std::string>& names,
                           const DeadOwner& settle = {});
// The same for every dead temporary file of the folder.
void RemoveDeadTemporaries(int dirfd, const DeadOwner& settle = {});

// ---- tests only ----

// Exchange: the swap itself, after the Rename seam that it also counts for (EINVAL there makes a
// file system that cannot swap). Lock: the folder's lock (FolderLock); OwnerLock: each lock on
// an owner file, taken for a claim or to ask whether its owner is dead (ENOLCK for both makes a
// file system without locks). Link: a second name (EPERM there makes a file system without hard
// links), also the one RenameAt makes where rename flags are refused. RenameFlags: each renameat2
// call with a flag, a swap or a rename that replaces nothing, after the Rename seam (EINVAL there
// makes a kernel that refuses rename flags, as on NFS or a FUSE mount). TurnCreate: the exclusive
// create of the folder's turn file, the step that gives the turn file written whole its name
// (EOPNOTSUPP there makes a folder that refuses it; EPERM, sshfs's word for a name another
// machine made first); the turn file's other steps have no seam.
enum class FileOp {
    Write,
    Flush,
    Rename,
    Lock,
    Exchange,
    OwnerLock,
    Link,
    RenameFlags,
    TurnCreate
};
// Makes the operations of kind `op` fail with `error`: the `skip` next ones succeed, then
// `count` fail (0: all of them from then on). Set by one test at a time.
void InjectFaultForTesting(FileOp op, int error, int skip = 0, int count = 0);
// Makes every read of the folder's file `name` (ReadFileAt, ReadOwnFileAt, DigestAt) fail with
// `error` until the faults are cleared.
void InjectReadFaultForTesting(std::string name, int error);
void ClearFaultsForTesting();
// True (errno set) when a read of `name` is to fail (see InjectReadFaultForTesting).
bool ReadFaultInjected(const std::string& name);

// Called, when set, with each flush (SyncDescriptor, SyncFileAt, SyncFolder, SyncFileSystem)
// and each rename or swap of a folder's files, in order, on the thread that makes it: "flush
// <name>" (the folder itself is "."; the whole file system "*"), "rename <from> <to>",
// "exchange <from> <to>". Set by one test at a time; empty removes it.
void SetFileOpRecorderForTesting(std::function<void(const std::string&)> recorder);
// Called alike, when set, with each step of the folder's turn file (see FolderLock), which the
// recorder above is not told of: "flush <temporary name>" once it is written there, "rename
// <temporary name> .zubo.turn" before it is given its name (each try), "rename .zubo.turn
// <temporary name>" before it is moved away to be taken away (left over, or released), and the
// same back when what was moved is put back.
void SetTurnRecorderForTesting(std::function<void(const std::string&)> recorder);

// Makes this process's machine the one named, as if it ran on another: its host name, boot id
// and machine id (empty: not known) and when that boot began (0: not known); an empty host name
// gives back the real one. The process's number, PID namespace and start time stay its own.
// Set by one test at a time.
void SetThisMachineForTesting(std::string host, std::string boot = {}, std::string machine = {},
                              std::int64_t booted = 0);
// Makes the clock that signs of life and the wait for another machine's turn are measured with
// give the seconds since 1970 that `now` returns; empty gives back the system's clock.
void SetClockForTesting(std::function<std::int64_t()> now);

} // namespace sys
