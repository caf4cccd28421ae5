/*
 * Checks three readers of a group card against one another: MergeGroupCard, which adds member
 * lines to a card's text and returns the text, the number added and the card's head;
 * card::ReadGroup, which reads a whole card into UID, name and members; and GroupHeadReader, which
 * is fed the card in pieces and gives the head or nothing from Finish. The cases vary line
 * endings, folding, letter case, byte-order marks, quoted parameters and vCard versions, so all
 * three must agree on each form.
 */
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/CardFormat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ab;

namespace {

// The lines of a version 3 group card before its members and END; X-OTHER:keep is there to show
// that lines the merge does not care about come out unchanged.
const std::string kHead = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g-1\r\nFN:Work Team\r\n"
                          "X-ADDRESSBOOKSERVER-KIND:group\r\nX-OTHER:keep\r\n";
const std::string kEnd = "END:VCARD\r\n";

// The member line the merge is expected to write for a version 3 card. It always ends in CRLF, and
// the expected texts use it even for cards with bare LF or bare CR endings.
std::string Member(const std::string& uid)
{
    return "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + uid + "\r\n";
}

// Feeds `card` to `reader` in pieces of `piece` bytes.
void FeedInPieces(GroupHeadReader& reader, std::string_view card, std::size_t piece)
{
    // substr clamps the last piece, so a size that does not divide the card still feeds every byte
    // exactly once.
    for (std::size_t at = 0; at < card.size(); at += piece)
        reader.Feed(card.substr(at, piece));
}

} // namespace

// The merge adds a line for each member the card does not list yet, once, before the END
// line, and leaves every line it had as it was.
TEST(GroupMerge, AddsOnlyMembersNotListedYet)
{
    struct Case
    {
        const char* what;
        std::string card;
        std::vector<std::string_view> add;
        std::string expected;
    };
    // Each expected text is the input with the new member lines inserted just before END, in the
    // order first given, with repeated ids written once.
    const std::vector<Case> cases{
        {"new members",
         kHead + Member("a") + kEnd,
         {"b", "c"},
         kHead + Member("a") + Member("b") + Member("c") + kEnd},
        {"one already listed",
         kHead + Member("a") + kEnd,
         {"a", "b"},
         kHead + Member("a") + Member("b") + kEnd},
        {"listed in upper case urn and a group prefix",
         kHead + "item1.X-ADDRESSBOOKSERVER-MEMBER:URN:UUID:a\r\n" + kEnd,
         {"a"},
         kHead + "item1.X-ADDRESSBOOKSERVER-MEMBER:URN:UUID:a\r\n" + kEnd},
        {"listed on a folded line",
         kHead + "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:abc\r\n def\r\n" + kEnd,
         {"abcdef", "x"},
         kHead + "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:abc\r\n def\r\n" + Member("x") + kEnd},
        {"given twice", kHead + kEnd, {"a", "b", "a"}, kHead + Member("a") + Member("b") + kEnd},
        {"given twice and listed",
         kHead + Member("b") + Member("a") + kEnd,
         {"c", "a", "b", "a", "c"},
         kHead + Member("b") + Member("a") + Member("c") + kEnd},
        {"nothing to add", kHead + Member("a") + kEnd, {"a"}, kHead + Member("a") + kEnd},
        {"line feeds alone",
         "BEGIN:VCARD\nVERSION:3.0\nUID:g\nFN:T\nX-ADDRESSBOOKSERVER-KIND:group\nEND:VCARD\n",
         {"a"},
         "BEGIN:VCARD\nVERSION:3.0\nUID:g\nFN:T\nX-ADDRESSBOOKSERVER-KIND:group\n" + Member("a") +
             "END:VCARD\n"},
        {"carriage returns alone",
         "BEGIN:VCARD\rVERSION:3.0\rUID:g\rFN:T\rX-ADDRESSBOOKSERVER-KIND:group\rEND:VCARD\r",
         {"a"},
         "BEGIN:VCARD\rVERSION:3.0\rUID:g\rFN:T\rX-ADDRESSBOOKSERVER-KIND:group\r" + Member("a") +
             "END:VCARD\r"},
        {"a byte-order mark before BEGIN",
         "\xEF\xBB\xBF" + kHead + Member("a") + kEnd,
         {"a", "b"},
         "\xEF\xBB\xBF" + kHead + Member("a") + Member("b") + kEnd},
        {"listed with a quoted colon in a parameter",
         kHead + "X-ADDRESSBOOKSERVER-MEMBER;X-NOTE=\"a:b\":urn:uuid:p1\r\n" + kEnd,
         {"p1", "p2"},
         kHead + "X-ADDRESSBOOKSERVER-MEMBER;X-NOTE=\"a:b\":urn:uuid:p1\r\n" + Member("p2") + kEnd},
        {"listed on a line folded with a tab",
         kHead + "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:abc\r\n\tdef\r\n" + kEnd,
         {"abcdef"},
         kHead + "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:abc\r\n\tdef\r\n" + kEnd},
        {"vCard 4 members",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g\r\nFN:T\r\nKIND:group\r\nMEMBER:urn:uuid:a\r\nEND:"
         "VCARD",
         {"a", "b"},
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g\r\nFN:T\r\nKIND:group\r\nMEMBER:urn:uuid:a\r\n"
         "MEMBER:urn:uuid:b\r\nEND:VCARD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case here is a single group card, so the merge must succeed.
        const std::optional<MergedGroupCard> merged = MergeGroupCard(c.card, c.add);
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->text, c.expected);
        // "X-ADDRESSBOOKSERVER-" is 20 characters, so the first "KIND:group" sits 20 past the X-
        // form only in version 3 cards. In the vCard 4 card, find of the X- form gives npos, npos
        // + 20 wraps to 19, and KIND:group is at 39, so MEMBER lines are assumed.
        const std::string_view property =
            c.card.find("KIND:group") == c.card.find("X-ADDRESSBOOKSERVER-KIND:group") + 20
                ? "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:x\r\n"
                : "MEMBER:urn:uuid:x\r\n";
        // The count of added lines is recovered from the growth in length. This works because
        // every id the cases add is one character long, like the "x" in the model line. For
        // example, "new members" grows by 2 × 39 bytes, giving 2.
        EXPECT_EQ(merged->added, (c.expected.size() - c.card.size()) / property.size());
    }
    // Even with nothing to add, the merge returns the head, and the name is the one in the card
    // rather than one passed in.
    const auto merged = MergeGroupCard(kHead + kEnd, {});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->head.uid, "g-1");
    EXPECT_EQ(merged->head.name, "Work Team") << "the name on disk is kept";
}

// The merge, the group read and the head reader read a card alike: the same head, and the
// members that the merge takes as listed are the ones the group read lists.
TEST(GroupMerge, EveryReaderReadsACardAlike)
{
    const struct
    {
        const char* what;
        std::string card;
        std::string name;
        // The members ReadGroup must list, taken without the urn:uuid: prefix. A member line after
        // END is not counted.
        std::vector<std::string> members;
    } cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + kHead + Member("a") + kEnd, "Work Team", {"a"}},
        {"a quoted colon in a member's parameter",
         kHead + "X-ADDRESSBOOKSERVER-MEMBER;X-NOTE=\"a:b\":urn:uuid:p1\r\n" + kEnd,
         "Work Team",
         {"p1"}},
        {"the name folded with a tab",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g-1\r\nFN:Family and \r\n\tFriends\r\n"
         "X-ADDRESSBOOKSERVER-KIND:group\r\n" +
             Member("a") + kEnd,
         "Family and Friends",
         {"a"}},
        {"line feeds alone and lower case",
         "begin:vcard\nversion:3.0\nuid:g-1\nx-addressbookserver-kind:GROUP\nfn:Work Team\n"
         "x-addressbookserver-member:URN:UUID:a\nend:vcard\n",
         "Work Team",
         {"a"}},
        {"a member line outside the card", kHead + kEnd + Member("outside"), "Work Team", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<card::GroupCard> read = card::ReadGroup(c.card);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->uid, "g-1");
        EXPECT_EQ(read->name, c.name);
        EXPECT_EQ(read->members, c.members);
        // Feeding the card one byte at a time, two bytes at a time and all at once must give the
        // same head as the whole-card read.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, c.card.size()}) {
            GroupHeadReader reader;
            FeedInPieces(reader, c.card, piece);
            const std::optional<GroupHead> head = reader.Finish();
            ASSERT_TRUE(head);
            EXPECT_EQ(head->uid, "g-1");
            EXPECT_EQ(head->name, c.name);
        }
        // The card's own members plus one new id: exactly one added line shows that the merge
        // takes as listed the same members ReadGroup found.
        std::vector<std::string_view> add(c.members.begin(), c.members.end());
        add.push_back("new");
        const std::optional<MergedGroupCard> merged = MergeGroupCard(c.card, add);
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->added, 1u) << "only the new member is added";
        EXPECT_EQ(merged->head.name, c.name);
    }
}

// A person card, a card with no END, two cards in one text and an empty text are each refused, by
// both the merge and the head reader.
TEST(GroupMerge, RefusesWhatIsNotOneGroupCard)
{
    for (const std::string& text : {
             std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p\r\nFN:Person\r\nEND:VCARD\r\n"),
             kHead, // cut short: no END line
             kHead + kEnd + kHead + kEnd,
             std::string(),
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(MergeGroupCard(text, {"a"}));
        GroupHeadReader reader;
        reader.Feed(text);
        EXPECT_FALSE(reader.Finish());
    }
}

// The head reader gives the same answer however the card is cut into pieces, and keeps only
// the lines that tell what the card is.
TEST(GroupMerge, HeadReaderTakesTheCardInAnyPieces)
{
    // The 200000-byte NOTE spans many 4096-byte pieces. Its folded continuation "
    // X-ADDRESSBOOKSERVER-KIND:no" is part of NOTE, not a KIND line. Unfolding "FN:Chess" with "
    // Club" drops only the first space, giving "Chess Club".
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g-1\r\nN:Club;;;;\r\nNOTE:" + std::string(200000, 'n') +
        "\r\n X-ADDRESSBOOKSERVER-KIND:no\r\n" +
        "X-ADDRESSBOOKSERVER-KIND:group\r\nFN:Chess\r\n  Club\r\n" + Member("a") + kEnd;
    // A piece size of 7 cuts lines at odd places, and 4096 cuts the long note.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, card.size()}) {
        SCOPED_TRACE(piece);
        GroupHeadReader reader;
        FeedInPieces(reader, card, piece);
        const std::optional<GroupHead> head = reader.Finish();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->uid, "g-1");
        EXPECT_EQ(head->name, "Chess Club");
        // Once the whole card up to END has been fed, the reader reports it as complete.
        EXPECT_TRUE(reader.Complete());
    }
}

// A UID or name longer than any that matters is left out, however the card comes in pieces;
// a carriage return alone ends its line, and what follows it is a line of its own.
TEST(GroupMerge, HeadReaderLeavesOutLinesTooLongToMatter)
{
    // The 70000-byte UID is left out, so the UID comes back empty. A piece size of 5000 cuts that
    // UID across many pieces. The bare CR in "Ch\ress" ends the FN line at "Ch", and "ess" becomes
    // a line of its own.
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(70000, 'u') +
                             "\r\nFN:Ch\ress\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n" + kEnd;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5000}, card.size()}) {
        SCOPED_TRACE(piece);
        GroupHeadReader reader;
        FeedInPieces(reader, card, piece);
        const std::optional<GroupHead> head = reader.Finish();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->uid, "");
        EXPECT_EQ(head->name, "Ch");
    }
}
