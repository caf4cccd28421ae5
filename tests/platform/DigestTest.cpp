/*
 * Tests the digest code: digests of equal bytes are equal and of different bytes are not, the text
 * form parses back, malformed text is refused, and a Hasher fed in pieces matches the one-shot
 * digest. A file's digest, taken through a folder descriptor, matches the digest of its contents
 * and records its size in the stamp. Symbolic links, pipes, folders and missing names give no
 * digest and set errno.
 */
#include "platform/system/Digest.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(DigestTest, TellsBytesApartAndReadsItsTextBack)
{
    const sys::Digest a = sys::DigestOf("BEGIN:VCARD\r\nEND:VCARD\r\n");
    // 24 is the byte count of the text: 13 for the first line and 11 for the second.
    EXPECT_EQ(a.size, 24u);
    EXPECT_EQ(a, sys::DigestOf("BEGIN:VCARD\r\nEND:VCARD\r\n"));
    // Swapping the last two bytes keeps the size, so only the content tells these two apart.
    EXPECT_NE(a, sys::DigestOf("BEGIN:VCARD\r\nEND:VCARD\n\r"));
    EXPECT_EQ(sys::Digest::Parse(a.Text()), a);
    for (const char* bad :
         {"", ":", "24:", "x:0123456789abcdef0123456789abcdef",
          "24:0123456789abcdef0123456789abcde", "24:0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(sys::Digest::Parse(bad)) << bad;
    // Piece by piece, as one.
    sys::Hasher hasher;
    hasher.Add("BEGIN:VCARD\r\n");
    hasher.Add("END:VCARD\r\n");
    EXPECT_EQ(hasher.Done(), a);
}

TEST(DigestTest, OfAFileFollowsNoLinkAndWaitsOnNoPipe)
{
    TempFolder dir("digest");
    const std::string big(300 * 1024, 'x'); // more than one piece
    TempFolder::Write(dir.Path() / "card.vcf", big);
    const int dirfd = sys::OpenFolder(dir.Path());
    ASSERT_GE(dirfd, 0);
    sys::FileStamp stamp;
    EXPECT_EQ(sys::DigestAt(dirfd, "card.vcf", &stamp), sys::DigestOf(big));
    EXPECT_EQ(stamp.size, static_cast<std::int64_t>(big.size()));

    ASSERT_EQ(::symlinkat("card.vcf", dirfd, "link.vcf"), 0);
    ASSERT_EQ(::mkfifoat(dirfd, "pipe.vcf", 0600), 0);
    ASSERT_EQ(::mkdirat(dirfd, "folder.vcf", 0700), 0);
    const struct
    {
        const char* name;
        int error;
    } refused[] = {
        {"link.vcf", ELOOP}, {"pipe.vcf", EINVAL}, {"folder.vcf", EINVAL}, {"none.vcf", ENOENT}};
    for (const auto& row : refused) {
        // Cleared first, so an errno left over from an earlier call cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_FALSE(sys::DigestAt(dirfd, row.name)) << row.name;
        EXPECT_EQ(errno, row.error) << row.name;
    }
    ::close(dirfd);
}

} // namespace
