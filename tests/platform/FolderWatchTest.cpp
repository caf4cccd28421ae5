#include "platform/addressbook/FolderWatch.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A card renamed into the folder from a file of the caller's own does not count as come; one
// from any other name does, and so does one written under its own name. A file that is no card
// never counts.
TEST(FolderWatchTest, TellsTheCallersOwnCardsFromOthers)
{
    const struct
    {
        const char* from; // "" for a card written under its name
        const char* to;
        bool came;
    } rows[] = {
        {".zubo-own-1-7", "A.vcf", false},
        {".zubo-own-10-7", "B.vcf", true}, // another change set's file of the same process
        {".zubo-other-1-7", "C.vcf", true},
        {"", "D.vcf", true},
        {".zubo-other-1-8", ".zubo-other-1-9", false},
    };
    {
        TempFolder dir("watch");
        if (!ab::FolderWatch(dir.Path()).NoCardCameBut())
            GTEST_SKIP() << "the kernel tells nothing of this file system's changes";
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        TempFolder dir("watch");
        ab::FolderWatch watch(dir.Path());
        watch.SetOwnPrefixes({".zubo-own-1-"});
        if (*row.from) {
            TempFolder::Write(dir.Path() / row.from, "BEGIN:VCARD\r\nEND:VCARD\r\n");
            ASSERT_EQ(std::rename((dir.Path() / row.from).c_str(), (dir.Path() / row.to).c_str()),
                      0);
        } else {
            TempFolder::Write(dir.Path() / row.to, "BEGIN:VCARD\r\nEND:VCARD\r\n");
        }
        EXPECT_EQ(watch.NoCardCameBut(), !row.came);
    }
}

} // namespace
