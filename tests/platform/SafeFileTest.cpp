#include "platform/system/SafeFile.h"
#include "FileSizeLimit.h"
#include "PeakMemory.h"

#include "TempFolder.h"
#include "UnprivilegedChild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SafeFileTest : public ::testing::Test
{
protected:
    static std::string Read(const fs::path& p) { return TempFolder::Read(p); }
    static void Write(const fs::path& p, const std::string& text) { TempFolder::Write(p, text); }
    // Every entry of the folder, so a forgotten temporary file shows up.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder m_temp{"zubo-safefile"};
    const fs::path m_dir = m_temp.Path();
};

TEST_F(SafeFileTest, WritesNewFileAndReplacesOldOne)
{
    fs::path file = m_dir / "Zubo.prefs";
    ASSERT_TRUE(sys::WriteFileAtomically(file, "first"));
    EXPECT_EQ(Read(file), "first");

    ASSERT_TRUE(sys::WriteFileAtomically(file, std::string("second\0with nul", 15)));
    EXPECT_EQ(Read(file), std::string("second\0with nul", 15));

    ASSERT_TRUE(sys::WriteFileAtomically(file, ""));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Zubo.prefs"});
}

TEST_F(SafeFileTest, KeepsPermissionsOfReplacedFile)
{
    fs::path file = m_dir / "a.map";
    Write(file, "old");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(sys::WriteFileAtomically(file, "new"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SafeFileTest, NewFileGetsTheUsualModeWithoutTouchingTheUmask)
{
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        fs::path file = m_dir / "new.map";
        fs::remove(file);
        const bool ok = sys::WriteFileAtomically(file, "x");
        const mode_t after = ::umask(saved);
        ASSERT_TRUE(ok);
        EXPECT_EQ(after, mask);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
}

TEST_F(SafeFileTest, ReadFileGivesTheBytesOfRegularFilesOnly)
{
    const std::string bytes("\xEF\xBB\xBF<Map/>\0\r\n", 11);
    Write(m_dir / "a.map", bytes);
    Write(m_dir / "empty.map", "");
    EXPECT_EQ(sys::ReadFile(m_dir / "a.map"), bytes);
    EXPECT_EQ(sys::ReadFile(m_dir / "empty.map"), std::string());

    const std::string large(300000, 'z');
    Write(m_dir / "large.map", large);
    EXPECT_EQ(sys::ReadFile(m_dir / "large.map"), large);

    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    for (const fs::path& p : {m_dir / "missing.map", m_dir, m_dir / "pipe", fs::path()}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(sys::ReadFile(p), std::nullopt);
    }
}

// A file read in pieces: regular files only, and no more than the size found on opening,
// whether the file grows or shrinks after that.
TEST_F(SafeFileTest, FileReaderReadsPiecesOfTheSizeFoundOnOpening)
{
    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    for (const fs::path& p : {m_dir / "missing.csv", m_dir, m_dir / "pipe", fs::path()}) {
        SCOPED_TRACE(p);
        sys::FileReader reader(p);
        EXPECT_FALSE(reader.IsOpen());
        char byte;
        EXPECT_EQ(reader.Read(&byte, 1), std::nullopt);
    }

    const fs::path file = m_dir / "contacts.csv";
    Write(file, "0123456789");
    sys::FileReader grows(file);
    ASSERT_TRUE(grows.IsOpen());
    EXPECT_EQ(grows.Size(), 10u);
    Write(file, "0123456789 and more");
    std::string read(8, '\0');
    EXPECT_EQ(grows.Read(read.data(), 4), 4u);
    EXPECT_EQ(grows.Read(read.data() + 4, 4), 4u);
    EXPECT_EQ(read, "01234567");
    EXPECT_EQ(grows.Read(read.data(), 8), 2u);
    EXPECT_EQ(grows.Read(read.data(), 8), 0u);

    sys::FileReader shrinks(file);
    fs::resize_file(file, 3);
    EXPECT_EQ(shrinks.Read(read.data(), 8), 3u);
    EXPECT_EQ(shrinks.Read(read.data(), 8), 0u);
}

// Another program makes the file longer, starting the moment it is opened and going on
// without end: the read stops at the length the file had when it was opened.
TEST_F(SafeFileTest, ReadFileDoesNotFollowAFileThatGrowsWhileRead)
{
    // ReadFile is a FileReader read to the size found on opening; the file grows between the
    // opening and the reads, by far more than a piece.
    const fs::path file = m_dir / "growing.log";
    const std::string start(1 << 20, 'a');
    Write(file, start);
    sys::FileReader reader(file);
    ASSERT_TRUE(reader.IsOpen());
    ASSERT_EQ(reader.Size(), start.size());
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string more(3 << 20, 'b');
    ASSERT_EQ(::write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(writer);
    std::string bytes;
    std::vector<char> piece(1 << 16);
    for (;;) {
        const std::optional<size_t> got = reader.Read(piece.data(), piece.size());
        ASSERT_TRUE(got.has_value());
        if (*got == 0)
            break;
        bytes.append(piece.data(), *got);
    }
    EXPECT_EQ(bytes, start) << "the read followed the growth";
}

TEST_F(SafeFileTest, ReplacesTheFileBehindALink)
{
    fs::path real = m_dir / "real.map";
    fs::path link = m_dir / "link.map";
    Write(real, "old");
    fs::create_symlink(real, link);
    ASSERT_TRUE(sys::WriteFileAtomically(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(real), "new");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"link.map", "real.map"}));
}

// The temporary file's name does not grow with the target's: names up to the file system's
// limit of 255 bytes save like short ones.
TEST_F(SafeFileTest, NamesAsLongAsTheFileSystemAllows)
{
    std::string cjk249;
    for (int i = 0; i < 83; ++i)
        cjk249 += "\xE9\x80\xA3"; // one CJK character, three bytes
    const std::string cjk255 = cjk249 + "\xE9\x80\xA3\xE9\x80\xA3";
    for (const std::string& name :
         {std::string("a.map"), std::string(247, 'a'), std::string(248, 'b'),
          std::string(251, 'c') + ".map", cjk249, cjk255}) {
        SCOPED_TRACE(name.size());
        const fs::path file = m_dir / name;
        ASSERT_TRUE(sys::WriteFileAtomically(file, "first"));
        ASSERT_TRUE(sys::WriteFileAtomically(file, "second"));
        EXPECT_EQ(Read(file), "second");
        EXPECT_EQ(Entries(), std::vector<std::string>{name});
        fs::remove(file);
    }
}

// Whether an existing file is replaced, and the mode the new one gets. A file whose owner may
// not write it stays as it is, also for the super-user; one its owner cannot read gets the mode
// of a new file, so that the saved text can be opened again.
TEST_F(SafeFileTest, ProtectionDecidesWhetherAndHowAFileIsReplaced)
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const struct
    {
        mode_t before;
        bool replaced;
        mode_t after;
    } cases[] = {
        {0644, true, 0644},         {0600, true, 0600},         {0444, false, 0444},
        {0400, false, 0400},        {0000, false, 0000},        {0555, false, 0555},
        {0200, true, 0666 & ~mask}, {0220, true, 0666 & ~mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before);
        const fs::path file = m_dir / "a.map";
        fs::remove(file);
        Write(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        EXPECT_EQ(sys::WriteFileAtomically(file, "new"), c.replaced);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(Read(file), c.replaced ? "new" : "old");
        EXPECT_EQ(Entries(), std::vector<std::string>{"a.map"});
    }
}

// Another user's file that this user may not write stays as it is, even though the folder
// would let the save put a new file in its place.
TEST_F(SafeFileTest, AnotherUsersFileIsNotTakenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making another user's file takes the super-user";
    const fs::path file = m_dir / "theirs.map";
    Write(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    EXPECT_TRUE(InUnprivilegedChild([&] { return !sys::WriteFileAtomically(file, "new"); }));
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"theirs.map"});

    // Where that user may write, the same save goes through.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_TRUE(InUnprivilegedChild([&] { return sys::WriteFileAtomically(file, "new"); }));
    EXPECT_EQ(Read(file), "new");
}

// A link that points to nothing yet: the save creates the file it names and keeps the link.
TEST_F(SafeFileTest, CreatesTheFileADanglingLinkNames)
{
    fs::create_directory(m_dir / "sub");
    const struct
    {
        const char* link;
        std::string pointsTo; // "@name" makes a second link in between
        const char* created;
    } cases[] = {
        {"relative.map", "real.map", "real.map"},
        {"into-folder.map", "sub/inner.map", "sub/inner.map"},
        {"sub/up.map", "../above.map", "above.map"},
        {"absolute.map", (m_dir / "abs.map").string(), "abs.map"},
        {"chain.map", "@hop.map", "end.map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = m_dir / c.link;
        if (c.pointsTo.front() == '@') {
            fs::create_symlink(c.pointsTo.substr(1), link);
            fs::create_symlink(c.created, m_dir / c.pointsTo.substr(1));
        } else {
            fs::create_symlink(c.pointsTo, link);
        }
        ASSERT_TRUE(sys::WriteFileAtomically(link, "new"));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_dir / c.created)));
        EXPECT_EQ(Read(m_dir / c.created), "new");
    }
    // Nothing else appeared: the links, the files they name and the folder.
    EXPECT_EQ(Entries(), (std::vector<std::string>{
                             "above.map", "abs.map", "absolute.map", "chain.map", "end.map",
                             "hop.map", "into-folder.map", "real.map", "relative.map", "sub"}));
}

TEST_F(SafeFileTest, LinkLoopIsRefused)
{
    fs::create_symlink("b.map", m_dir / "a.map");
    fs::create_symlink("a.map", m_dir / "b.map");
    EXPECT_FALSE(sys::WriteFileAtomically(m_dir / "a.map", "new"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a.map", "b.map"}));
}

TEST_F(SafeFileTest, FailuresLeaveEverythingAsItWas)
{
    // A folder standing where the file should go.
    fs::path folderTarget = m_dir / "taken";
    fs::create_directory(folderTarget);
    Write(folderTarget / "inside", "keep");
    EXPECT_FALSE(sys::WriteFileAtomically(folderTarget, "text"));
    EXPECT_TRUE(fs::is_directory(folderTarget));
    EXPECT_EQ(Read(folderTarget / "inside"), "keep");

    // A folder that does not exist.
    EXPECT_FALSE(sys::WriteFileAtomically(m_dir / "missing" / "file", "text"));
    EXPECT_FALSE(fs::exists(m_dir / "missing"));

    EXPECT_FALSE(sys::WriteFileAtomically(fs::path(), "text"));
    EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
}

TEST_F(SafeFileTest, FailuresTellWhy)
{
    fs::create_directory(m_dir / "taken");
    const struct
    {
        const char* name;
        fs::path target;
        std::errc why;
    } cases[] = {
        {"missing folder", m_dir / "missing" / "file.map", std::errc::no_such_file_or_directory},
        {"folder in the file's place", m_dir / "taken", std::errc::is_a_directory},
        {"name the file system refuses", m_dir / (std::string(300, 'a') + ".map"),
         std::errc::filename_too_long},
        {"no name", fs::path(), std::errc::no_such_file_or_directory},
    };
    for (const auto& test : cases) {
        std::error_code error = std::make_error_code(std::errc::interrupted);
        EXPECT_FALSE(sys::WriteFileAtomically(test.target, "text", error)) << test.name;
        EXPECT_EQ(error, test.why) << test.name << ": " << error.message();
    }
    std::error_code error = std::make_error_code(std::errc::interrupted);
    EXPECT_TRUE(sys::WriteFileAtomically(m_dir / (std::string(200, 'b') + ".map"), "x", error));
    EXPECT_FALSE(error) << "cleared on success";
    EXPECT_EQ(Entries(), (std::vector<std::string>{std::string(200, 'b') + ".map", "taken"}));
}

// The save runs as a user whom the folder's permissions bind (they do not bind the super-user).
TEST_F(SafeFileTest, UnwritableFolderKeepsOldFile)
{
    fs::path file = m_dir / "Zubo.prefs";
    Write(file, "old");
    HandToUnprivilegedUser(m_dir);
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    // The user reaches the file (reads it) and still cannot save.
    EXPECT_TRUE(InUnprivilegedChild(
        [&] { return Read(file) == "old" && !sys::WriteFileAtomically(file, "new"); }));
    fs::permissions(m_dir, fs::perms::owner_all);
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Zubo.prefs"});
}

TEST_F(SafeFileTest, WriteErrorHalfwayKeepsOldFile)
{
    // A file-size limit makes the write itself fail after the temporary file exists.
    fs::path file = m_dir / "big.map";
    Write(file, "old");
    bool ok = true;
    {
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.Active());
        ok = sys::WriteFileAtomically(file, std::string(4096, 'x'));
    }

    EXPECT_FALSE(ok);
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"big.map"});
}

// The errors with which a file system without advisory locks (a network mount without its lock
// service) refuses flock.
constexpr int kLockRefusals[] = {ENOLCK, ENOSYS, EOPNOTSUPP};

// Faults and the file-operation recorder set by a test go with it.
struct FileSeamsReset
{
    ~FileSeamsReset()
    {
        sys::ClearFaultsForTesting();
        sys::SetFileOpRecorderForTesting({});
    }
};

// Where the file system refuses flock, no claim on the folder can be had; the owner file made
// for it goes at once, and the lock's error is told.
TEST_F(SafeFileTest, AClaimWhereLocksAreRefusedLeavesNoOwnerFile)
{
    FileSeamsReset reset;
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    for (const int refusal : kLockRefusals) {
        SCOPED_TRACE(refusal);
        sys::InjectFaultForTesting(sys::FileOp::OwnerLock, refusal);
        errno = 0;
        EXPECT_FALSE(sys::ClaimTemporaryFiles(dirfd));
        EXPECT_EQ(errno, refusal);
        EXPECT_TRUE(sys::LockRefused(refusal));
        EXPECT_EQ(Entries(), std::vector<std::string>{});
    }
    sys::ClearFaultsForTesting();
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(dirfd);
    ASSERT_TRUE(claim) << "a file system with locks";
    EXPECT_EQ(Entries().size(), 1u) << "its owner file";
    ::close(dirfd);
}

// A file saved by write and rename needs no owner's lock: where the file system refuses locks
// it is saved all the same, and leaves no owner file. Its temporary file names no owner, so
// that the clean-up of another process (run here just before the rename) leaves it alone; a
// save that fails removes it.
TEST_F(SafeFileTest, SavesWhereTheFileSystemRefusesLocks)
{
    FileSeamsReset reset;
    const fs::path file = m_dir / "Untitled.map";
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    std::vector<std::string> temporaries;
    sys::SetFileOpRecorderForTesting([&](const std::string& what) {
        if (what.rfind("rename ", 0) != 0)
            return;
        temporaries.push_back(what.substr(7, what.find(' ', 7) - 7));
        sys::RemoveDeadTemporaries(dirfd);
    });
    for (const int refusal : kLockRefusals) {
        SCOPED_TRACE(refusal);
        sys::InjectFaultForTesting(sys::FileOp::Lock, refusal);
        sys::InjectFaultForTesting(sys::FileOp::OwnerLock, refusal);
        temporaries.clear();
        std::error_code error;
        EXPECT_TRUE(sys::WriteFileAtomically(file, "new", error)) << error.message();
        EXPECT_EQ(Read(file), "new");
        EXPECT_TRUE(sys::WriteFileAtomically(file, "again", error)) << error.message();
        EXPECT_EQ(Read(file), "again");
        ASSERT_EQ(temporaries.size(), 2u);
        for (const std::string& temporary : temporaries)
            EXPECT_EQ(sys::TemporaryOwner(temporary), "") << temporary;

        sys::InjectFaultForTesting(sys::FileOp::Write, EIO, 0, 1);
        EXPECT_FALSE(sys::WriteFileAtomically(file, "lost", error));
        EXPECT_EQ(error, std::errc::io_error);
        EXPECT_EQ(Read(file), "again");
        EXPECT_EQ(Entries(), std::vector<std::string>{"Untitled.map"});
        fs::remove(file);
    }
    ::close(dirfd);
}

// A save's temporary file is named after this process's claim on the folder where locks work,
// so that the files of a save killed before its rename are taken for dead and removed later.
TEST_F(SafeFileTest, ASavesTemporaryFileIsNamedAfterTheClaim)
{
    FileSeamsReset reset;
    std::vector<std::string> renames;
    sys::SetFileOpRecorderForTesting([&](const std::string& what) {
        if (what.rfind("rename ", 0) == 0)
            renames.push_back(what.substr(7, what.find(' ', 7) - 7));
    });
    ASSERT_TRUE(sys::WriteFileAtomically(m_dir / "Untitled.map", "new"));
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_NE(sys::TemporaryOwner(renames[0]), "") << renames[0];
    EXPECT_EQ(Entries(), std::vector<std::string>{"Untitled.map"}) << "the claim let go";
}

// Two processes claiming a folder at once: the owner file one of them makes may be locked by
// the other for a moment (taken for a dead owner's); the claim then makes another, and succeeds.
TEST_F(SafeFileTest, AClaimWhoseOwnerFileIsLockedByAnotherMakesAnother)
{
    FileSeamsReset reset;
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    sys::InjectFaultForTesting(sys::FileOp::OwnerLock, EWOULDBLOCK, 0, 1);
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(dirfd);
    EXPECT_TRUE(claim) << std::strerror(errno);
    ::close(dirfd);
}

// A rename that replaces nothing: where the kernel takes RENAME_NOREPLACE, where it refuses rename
// flags (NFS, sshfs, FUSE: a hard link then), and where there are no hard links either (a look
// just before a plain rename). An existing target stays as it is (EEXIST) and so does the file to
// be renamed; a missing one is made, and the file leaves its first name. A swap is refused with
// the flags too (EINVAL, told as a file system that cannot swap), and a save by write and rename
// needs no flag.
TEST_F(SafeFileTest, RenameWithoutReplacingNeverReplacesAFile)
{
    FileSeamsReset reset;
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
    const int dirfd = sys::OpenFolder(m_dir);
    ASSERT_GE(dirfd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : Entries())
            fs::remove(m_dir / name);
        if (c.noFlags)
            sys::InjectFaultForTesting(sys::FileOp::RenameFlags, EINVAL);
        if (c.noLinks)
            sys::InjectFaultForTesting(sys::FileOp::Link, EPERM);
        Write(m_dir / "new", "new");
        Write(m_dir / "there", "there");
        errno = 0;
        EXPECT_FALSE(sys::RenameAt(dirfd, "new", "there", true));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(Read(m_dir / "there"), "there");
        EXPECT_EQ(Read(m_dir / "new"), "new");

        EXPECT_TRUE(sys::RenameAt(dirfd, "new", "made", true)) << std::strerror(errno);
        EXPECT_EQ(Read(m_dir / "made"), "new");
        EXPECT_EQ(Entries(), (std::vector<std::string>{"made", "there"}));
        struct stat info
        {
        };
        ASSERT_EQ(::stat((m_dir / "made").c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u) << "one name";

        errno = 0;
        const bool swapped = sys::ExchangeAt(dirfd, "made", "there");
        EXPECT_EQ(swapped, !c.noFlags);
        if (c.noFlags) {
            EXPECT_TRUE(sys::ExchangeUnsupported(errno));
            EXPECT_EQ(Read(m_dir / "made"), "new");
        }
        EXPECT_TRUE(sys::WriteFileAtomically(m_dir / "Untitled.map", "saved"));
        EXPECT_EQ(Read(m_dir / "Untitled.map"), "saved");
        sys::ClearFaultsForTesting();
    }
    ::close(dirfd);
}

// A file kept under a new name, linked or copied: the same bytes (a sparse file's holes stay
// holes), the file itself as it was, and what a later save puts under the old name does not
// reach the one kept. The file is never held in memory, however large it is.
TEST_F(SafeFileTest, KeepFileAsKeepsTheBytesWithoutHoldingThem)
{
    constexpr off_t kSize = 64 * 1024 * 1024;
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "linked" : "copied");
        sys::RefuseHardLinksForTesting(!link);
        const fs::path file = m_dir / "Zubo.prefs";
        const fs::path kept = m_dir / "Zubo.prefs.bad";
        {
            // Data at the start, in the middle and at the end, holes between.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "<Preferences>", 13, 0), 13);
            ASSERT_EQ(::pwrite(fd, "middle", 6, kSize / 2 + 5), 6);
            ASSERT_EQ(::ftruncate(fd, kSize - 3), 0);
            ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
            ::close(fd);
        }
        const auto summary = [](const fs::path& p) {
            sys::FileReader reader(p);
            std::string pieces;
            std::string buffer(1 << 20, '\0');
            while (const std::optional<size_t> got = reader.Read(buffer.data(), buffer.size())) {
                if (*got == 0)
                    break;
                for (size_t i = 0; i < *got; ++i) {
                    if (buffer[i] != '\0')
                        pieces += buffer[i];
                }
            }
            return std::to_string(reader.Size()) + ":" + pieces;
        };
        const std::string before = summary(file);

        PeakMemory peak;
        std::error_code error;
        ASSERT_TRUE(sys::KeepFileAs(file, kept, error)) << error.message();
        if (peak.Available()) {
            EXPECT_LT(peak.Growth(), 16u * 1024 * 1024);
        }
        EXPECT_EQ(summary(kept), before);
        EXPECT_EQ(summary(file), before);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_LT(info.st_blocks * 512, 16 * 1024 * 1024); // no holes filled in
        if (!link) {
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }

        ASSERT_TRUE(sys::WriteFileAtomically(file, "new"));
        EXPECT_EQ(Read(file), "new");
        EXPECT_EQ(summary(kept), before);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"Zubo.prefs", "Zubo.prefs.bad"}));
        fs::remove(kept);
    }
    sys::RefuseHardLinksForTesting(false);
}

// A name that is taken is never written over; a file that cannot be read leaves nothing.
TEST_F(SafeFileTest, KeepFileAsRefuses)
{
    const fs::path file = m_dir / "Zubo.prefs";
    const fs::path kept = m_dir / "Zubo.prefs.bad";
    Write(file, "<Preferences>");
    Write(kept, "earlier");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "linked" : "copied");
        sys::RefuseHardLinksForTesting(!link);
        std::error_code error;
        EXPECT_FALSE(sys::KeepFileAs(file, kept, error));
        EXPECT_EQ(error, std::errc::file_exists);
        EXPECT_EQ(Read(kept), "earlier");

        EXPECT_FALSE(sys::KeepFileAs(m_dir / "missing", m_dir / "missing.bad", error));
        EXPECT_EQ(error, std::errc::no_such_file_or_directory);
        fs::create_directory(m_dir / "folder");
        EXPECT_FALSE(sys::KeepFileAs(m_dir / "folder", m_dir / "folder.bad", error));
        EXPECT_EQ(error, std::errc::is_a_directory);
        EXPECT_FALSE(sys::KeepFileAs(file, m_dir / "no-such-folder" / "x", error));
        EXPECT_EQ(error, std::errc::no_such_file_or_directory);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"Zubo.prefs", "Zubo.prefs.bad", "folder"}));
    }
    sys::RefuseHardLinksForTesting(false);
}

TEST_F(SafeFileTest, TypeAndCreatorNeverFail)
{
    fs::path file = m_dir / "Zubo.prefs";
    Write(file, "x");
    // A missing file and odd code lengths are quietly accepted.
    sys::SetFileTypeAndCreator(m_dir / "missing", "pref", "Zubo");
    sys::SetFileTypeAndCreator(file, "Map", "CreatorTooLong");
    EXPECT_EQ(Read(file), "x");

    if (::setxattr(file.c_str(), "user.zubo.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no extended attributes";
    EXPECT_EQ(sys::FileType(file), "Map ");
    EXPECT_EQ(sys::FileCreator(file), "Crea");

    sys::SetFileTypeAndCreator(file, "pref", sys::CreatorCode());
    EXPECT_EQ(sys::FileType(file), "pref");
    EXPECT_EQ(sys::FileCreator(file), sys::CreatorCode());

    char info[64] = {};
    ASSERT_EQ(::getxattr(file.c_str(), "user.com.apple.FinderInfo", info, sizeof info), 32);
    EXPECT_EQ(std::string(info, 4), "pref");
    EXPECT_EQ(std::string(info + 4, 4), sys::CreatorCode());
}

TEST(CreatorCodeTest, IsFourCharacters)
{
    EXPECT_EQ(sys::CreatorCode().size(), 4u);
}

} // namespace
