#pragma once
// Saving files so that a failure never costs the user the previous version, and stamping
// saved files with the Mac file type and creator code where the file system can hold them.
#include "platform/system/FolderFiles.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sys {

// The whole content of `file`, read as bytes; nothing when it does not exist, is no regular
// file (a folder, a pipe, a device: these are refused at once, never waited on) or cannot be
// read. At most the size the file had when it was opened is read, so a file that keeps
// growing is not followed.  Every part of the program reads its files through this.
std::optional<std::string> ReadFile(const std::filesystem::path& file);
// The same, reading nothing from a file of more than `maxBytes` bytes (EFBIG), and telling in
// `error` why nothing came back (ENOENT for a missing file, EACCES, EISDIR for a folder, EINVAL
// for anything else that is no regular file...); cleared on success.
std::optional<std::string> ReadFile(const std::filesystem::path& file, uint64_t maxBytes,
                                    std::error_code& error);

// A file read in pieces, under the rules of ReadFile: anything but a regular file does not
// open, and at most the size the file had on opening is read.
class FileReader
{
public:
    explicit FileReader(const std::filesystem::path& file);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // The size the file had on opening.
    uint64_t Size() const { return m_size; }
    // Reads up to `count` bytes into `to` (which the read does not clear first); the number
    // read, 0 at the end of the file, nothing when reading fails.
    std::optional<size_t> Read(char* to, size_t count);
    // Why the file did not open or the last read failed (ENOENT for a missing file, EACCES,
    // EISDIR for a folder, EINVAL for anything else that is no regular file...).
    std::error_code Error() const { return m_error; }
    // Whether `path` names the file opened (after symbolic links), not another one.
    bool Names(const std::filesystem::path& path) const;

private:
    std::error_code m_error;
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_left = 0;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};

// Keeps what `file` holds now under the new name `kept`, which must not exist yet (EEXIST),
// without holding the file in memory: `kept` becomes a second name of the same file (a hard
// link) where the file system allows it, or else a copy (mode 0600) written in pieces, with
// the holes of a sparse file left as holes, and flushed. A symbolic link as `file` is
// followed. A file that ReadFile would not read (missing, unreadable, no regular file) is
// refused. Returns false on any failure, with the reason in `error`; no `kept` is left then.
//
// A second name shares the file: a save through WriteFileAtomically puts a new file under
// the old name and leaves the one kept as it was.
bool KeepFileAs(const std::filesystem::path& file, const std::filesystem::path& kept,
                std::error_code& error);

// Writes `bytes` to `target` through a temporary file in the same folder: the temporary file
// (hidden, named after this process's claim on the folder, see TemporaryClaim, or where the file
// system refuses the claim's lock by UnclaimedTemporaryName, and the same length whatever the
// target is called) is written, flushed and synced, then renamed over the target, so readers see
// either the old file or the whole new one. A symbolic link as target is followed and the file it
// points to is replaced, or created when the link points to nothing yet. An existing file keeps its
// permissions, except one its owner could not read, which gets those of a new file. A
// write-protected file, one that this process may not write or whose owner has no write permission
// (also for the super-user), is refused. Returns false on any failure; the old file is then left
// exactly as it was and no temporary file remains.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);
// The same, telling in `error` why it failed (the system's error, such as ENAMETOOLONG for a
// name the file system refuses or ENOENT for a missing folder); cleared on success.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::error_code& error);

// Records the four-character Mac file type and creator code of `file` as extended attributes
// (user.zubo.type, user.zubo.creator) together with a 32-byte Finder-info value
// (user.com.apple.FinderInfo) that file-sharing tools carry over to a Mac. Where the file
// system takes no extended attributes, or anything else goes wrong, nothing happens: a save
// never fails over these codes. Codes are padded with blanks or cut to four bytes.
void SetFileTypeAndCreator(const std::filesystem::path& file, std::string_view type,
                           std::string_view creator);

// Reads back what SetFileTypeAndCreator stored; empty texts when nothing is stored.
std::string FileType(const std::filesystem::path& file);
std::string FileCreator(const std::filesystem::path& file);

// The creator code of the application's own file, a setting of the build.
std::string CreatorCode();

// ---- tests only ----

// Makes KeepFileAs copy where it would link (true), or link again (false).
void RefuseHardLinksForTesting(bool refuse);

} // namespace sys
