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
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// Opens a folder (read only, for the *at calls and the lock); -1 when it is not there.
int OpenFolder(const std::filesystem::path& folder);

// Writes all of `bytes` to the open descriptor, retrying after interruptions and short
// writes; false on the first error.
bool WriteAll(int fd, std::string_view bytes);
// Writes a new file (that must not exist yet) in the folder; no file remains on failure.
bool WriteNewFile(int dirfd, const std::string& name, std::string_view bytes, unsigned mode);
// Puts an open file's data on disk (fsync).
bool SyncDescriptor(int fd);
// Puts the data of one file of the folder on disk; false otherwise (errno set: ENOENT when
// there is no such file).
bool SyncFileAt(int dirfd, const std::string& name);
// Puts the folder's own entries (its new names) on disk.
bool SyncFolder(int dirfd);
// Puts everything of the folder's file system on disk (syncfs).
bool SyncFileSystem(int dirfd);
// Renames `from` over `to`, both in the folder. With `noReplace`, fails (EEXIST) when `to`
// exists, and nothing changes.
bool RenameAt(int dirfd, const std::string& from, const std::string& to, bool noReplace = false);
// Same as rename(2), through the same seam.
bool RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file of the folder; true also when it was not there.
bool RemoveAt(int dirfd, const std::string& name);

// What tells one version of a file from another: an atomic replacement gives a new inode, a
// write in place a new size or modification time.
struct FileStamp
{
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, seconds = 0, nanoseconds = 0;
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

// The exclusive advisory lock (flock) on a folder that processes saving into it take turns
// with. The lock is asked for in short slices; between them `waiting` is called, and when it
// returns true the wait is given up.
class FolderLock
{
public:
    enum class Outcome { Taken, GivenUp, Failed };
    using Waiting = std::function<bool()>;

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock on the open folder `dirfd` (which must stay open while it is held).
    // Failed when the system cannot lock it (ENOLCK, say): nothing is then held.
    Outcome Take(int dirfd, const Waiting& waiting);
    bool Held() const { return m_fd >= 0; }
    void Release();

private:
    int m_fd = -1;
};

// A short name for this process that no other process running now has, and that no later
// process will have, as long as it is running: the boot, the process number and the moment
// the process started, in letters and digits.
std::string ProcessTag();
// True when the process that `tag` names is still running (a tag of another boot, or whose
// process is gone or was started at another moment, is not). False for what is no tag.
bool TagIsRunning(std::string_view tag);

// ---- tests only ----

enum class FileOp { Write, Flush, Rename, Lock };
// Makes the operations of kind `op` fail with `error`: the `skip` next ones succeed, then
// `count` fail (0: all of them from then on). Set by one test at a time.
void InjectFaultForTesting(FileOp op, int error, int skip = 0, int count = 0);
void ClearFaultsForTesting();

} // namespace sys
