/*
 * These tests check text::DecodeToUtf8, which turns bytes in single-byte encodings, UTF-8 or
 * UTF-16 into UTF-8, with each ill-formed unit becoming U+FFFD and each result checked by
 * IsValidUtf8. A parameterized suite covers short cases. Long inputs check that nothing is lost
 * where the decoders cut their input internally. PieceDecoder and CopyReplacingIllFormedUtf8 are
 * held to DecodeToUtf8's output on the whole input, so a change to how DecodeToUtf8 replaces bytes
 * changes what those tests expect too.
 */
#include "platform/text/Encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// The UTF-8 form of U+FFFD, three bytes; expected strings join one copy per replaced unit, so the
// number of copies is the number of replacements.
const std::string kFFFD = "\xEF\xBF\xBD";

// One parameter of DecodeTest: name gives the generated test name, and bytes and expected may hold
// NUL, so cases that need it build them with the s suffix.
struct DecodeCase
{
    const char* name;
    TextEncoding encoding;
    std::string bytes;
    std::string expected;
};

// Found by gtest through argument-dependent lookup, so a failure prints the case name rather than
// a dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(DecodeTest, DecodesToUtf8)
{
    const DecodeCase& c = GetParam();
    const std::string out = text::DecodeToUtf8(c.bytes, c.encoding);
    EXPECT_EQ(out, c.expected);
    // Checked apart from the equality so that output with replacements is also shown to be
    // well-formed UTF-8.
    EXPECT_TRUE(text::IsValidUtf8(out));
}

using std::string_literals::operator""s;

// The cases show the replacement rule: a cut but otherwise valid prefix such as E2 82 becomes one
// U+FFFD, while each byte that can never begin a valid sequence (overlong, surrogate, beyond
// U+10FFFF) becomes its own, so C0 AF gives two. The last argument names each test from
// DecodeCase::name; gtest needs those names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeTest,
    ::testing::Values(
        // Windows Latin 1: the 80-9F range holds typographic characters; its five unassigned
        // bytes pass through as C1 controls.
        DecodeCase{"WindowsLatin1Letters", TextEncoding::WindowsLatin1, "Zo\xEB M\xFCller",
                   "Zoë Müller"},
        DecodeCase{"WindowsLatin1Euro", TextEncoding::WindowsLatin1, "\x80\x93x\x94", "€“x”"},
        DecodeCase{"WindowsLatin1Unassigned", TextEncoding::WindowsLatin1, "\x81", "\xC2\x81"},
        DecodeCase{"ISOLatin1", TextEncoding::ISOLatin1, "\xE9\x80\xFF", "é\xC2\x80ÿ"},
        DecodeCase{"MacRoman", TextEncoding::MacRoman, "\x8E\xA5\x91\xF0", "é•ë\xEF\xA3\xBF"},
        DecodeCase{"NulKept", TextEncoding::WindowsLatin1, "a\0b"s, "a\0b"s},
        DecodeCase{"Utf8Valid", TextEncoding::UTF8, "Zoë, 😀", "Zoë, 😀"},
        DecodeCase{"Utf8BomDropped", TextEncoding::UTF8,
                   "\xEF\xBB\xBF"
                   "a,b",
                   "a,b"},
        DecodeCase{"Utf8BomOnlyAtStart", TextEncoding::UTF8, "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        DecodeCase{"Utf8InvalidByte", TextEncoding::UTF8,
                   "a\xFF"
                   "b",
                   "a" + kFFFD + "b"},
        DecodeCase{"Utf8LoneTrail", TextEncoding::UTF8, "\x80", kFFFD},
        DecodeCase{"Utf8Overlong", TextEncoding::UTF8, "\xC0\xAF", kFFFD + kFFFD},
        DecodeCase{"Utf8Surrogate", TextEncoding::UTF8, "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        DecodeCase{"Utf8BeyondMax", TextEncoding::UTF8, "\xF4\x90\x80\x80",
                   kFFFD + kFFFD + kFFFD + kFFFD},
        DecodeCase{"Utf8TruncatedAtEnd", TextEncoding::UTF8, "ab\xE2\x82", "ab" + kFFFD},
        DecodeCase{"Utf8TruncatedInside", TextEncoding::UTF8, "\xE2\x82z", kFFFD + "z"},
        DecodeCase{"Utf8InvalidAfterLongAscii", TextEncoding::UTF8,
                   std::string(40, 'a') + "\xFE" + std::string(20, 'b'),
                   std::string(40, 'a') + kFFFD + std::string(20, 'b')},
        DecodeCase{"SystemDefaultIsUtf8", TextEncoding::SystemDefault, "Köln", "Köln"},
        DecodeCase{"Utf16BigEndianWithoutMark", TextEncoding::UTF16, "\0A\0B"s, "AB"},
        DecodeCase{"Utf16BigEndianMark", TextEncoding::UTF16, "\xFE\xFF\0A\0\xE9"s, "Aé"},
        DecodeCase{"Utf16LittleEndianMark", TextEncoding::UTF16,
                   "\xFF\xFE"
                   "A\0\xE9\0"s,
                   "Aé"},
        DecodeCase{"Utf16MarkOnly", TextEncoding::UTF16, "\xFF\xFE", ""},
        DecodeCase{"Utf16Empty", TextEncoding::UTF16, "", ""},
        DecodeCase{"Utf16SurrogatePair", TextEncoding::UTF16, "\xD8\x3D\xDE\x00"s, "😀"},
        DecodeCase{"Utf16LoneSurrogate", TextEncoding::UTF16, "\xD8\x3D\0x"s, kFFFD + "x"},
        DecodeCase{"Utf16LoneSurrogateAtEnd", TextEncoding::UTF16, "\0x\xD8\x3D"s, "x" + kFFFD},
        DecodeCase{"Utf16OddLastByte", TextEncoding::UTF16, "\0x\0"s, "x" + kFFFD},
        DecodeCase{"Utf16SingleByte", TextEncoding::UTF16, "x", kFFFD}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

// Long inputs cross the decoders' internal chunks; nothing may be lost or split there.
TEST(DecodeLongTest, SurrogatePairsAcrossChunkBoundaries)
{
    // An odd number of ASCII units first shifts every pair across any even chunk boundary.
    std::string bytes = "\xFE\xFF";
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        bytes += "\0a"s;
        expected += "a";
    }
    // 50000 pairs make 200000 bytes after the mark and three ASCII units, far more than one decode
    // call would take in one piece, so many cut points fall inside the text.
    for (int i = 0; i < 50000; ++i) {
        bytes += "\xD8\x3D\xDE\x00"s;
        expected += "😀";
    }
    EXPECT_EQ(text::DecodeToUtf8(bytes, TextEncoding::UTF16), expected);
}

TEST(DecodeLongTest, SingleByteEncodingsOverManyChunks)
{
    std::string bytes, expected;
    for (int i = 0; i < 20000; ++i) {
        // Each 12-byte group grows to 15 output bytes (é takes two, € three); 20000 groups give
        // 240000 input bytes.
        bytes += "abcdefghij\xE9\x80";
        expected += "abcdefghijé€";
    }
    EXPECT_EQ(text::DecodeToUtf8(bytes, TextEncoding::WindowsLatin1), expected);
}

TEST(DecodeLongTest, EveryByteOfTheSingleByteEncodingsDecodes)
{
    std::string all;
    // All 256 byte values in order, so the output's first 128 bytes can be compared with the ASCII
    // half of the input.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    for (TextEncoding e :
         {TextEncoding::WindowsLatin1, TextEncoding::ISOLatin1, TextEncoding::MacRoman}) {
        const std::string out = text::DecodeToUtf8(all, e);
        EXPECT_TRUE(text::IsValidUtf8(out));
        EXPECT_EQ(out.substr(0, 128), all.substr(0, 128)); // ASCII stands for itself
        // 128 ASCII bytes stay one byte each, and each of the 128 high bytes needs at least two in
        // UTF-8: 128 + 2 × 128 = 384.
        EXPECT_GE(out.size(), 256u + 128u);                // each high byte is one character
    }
}

TEST(IsValidUtf8Test, AcceptsWellFormedAndRejectsIllFormed)
{
    EXPECT_TRUE(text::IsValidUtf8(""));
    EXPECT_TRUE(text::IsValidUtf8("plain ascii"));
    EXPECT_TRUE(text::IsValidUtf8("\xF4\x8F\xBF\xBF")); // U+10FFFF
    EXPECT_TRUE(text::IsValidUtf8("\xEF\xBB\xBF"));
    // The three rejected inputs are overlong forms of a two-, three- and four-byte sequence.
    EXPECT_FALSE(text::IsValidUtf8("\xC1\xBF"));
    EXPECT_FALSE(text::IsValidUtf8("\xE0\x9F\xBF"));
    EXPECT_FALSE(text::IsValidUtf8("\xF0\x8F\xBF\xBF"));
    // A lead byte with no trail at the very end is rejected even after a long ASCII run.
    EXPECT_FALSE(text::IsValidUtf8(std::string(100, 'x') + "\xC3"));
}

TEST(EncodingNameTest, NamesAConverter)
{
    EXPECT_EQ(text::EncodingName(TextEncoding::WindowsLatin1), "windows-1252");
    EXPECT_EQ(text::EncodingName(TextEncoding::MacRoman), "macintosh");
    // For SystemDefault only a non-empty name is required.
    EXPECT_FALSE(text::EncodingName(TextEncoding::SystemDefault).empty());
}

// A text decoded in pieces, cut at every position and in pieces of every small size, gives
// what the whole text gives decoded at once: characters cut between pieces, a byte-order mark
// cut in two, unpaired surrogates and a last byte without its partner included.
TEST(PieceDecoderTest, PiecesGiveWhatTheWholeTextGives)
{
    struct Case
    {
        const char* name;
        TextEncoding encoding;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf16 little-endian", TextEncoding::UTF16,
         "\xFF\xFE"
         "a\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE\x00\xD8x\0\x00\xDC\r\0\n\0"s},
        {"utf16 big-endian", TextEncoding::UTF16,
         "\xFE\xFF\0a\0\xE9\x20\xAC\xD8\x3D\xDE\x00\xD8\x00\0x\xDC\x00\0\r\0\n"s},
        {"utf16 no mark, odd", TextEncoding::UTF16, "\0a\x01\x00\xD8\x3D\xDE\x00\xDB\xFFz"s},
        {"utf16 lead at the end", TextEncoding::UTF16, "\xFF\xFE\x41\0\x3D\xD8"s},
        {"mark alone", TextEncoding::UTF16, "\xFE\xFF"},
        {"one byte", TextEncoding::UTF16, "A"},
        {"windows latin 1", TextEncoding::WindowsLatin1, "Zo\xEB \x80\x81\x9F M\xFCller\r\n"},
        {"mac roman", TextEncoding::MacRoman, "Zo\x91 Caf\x8E \xFF\xDB abcdefghijklmnop"},
        {"iso latin 1", TextEncoding::ISOLatin1, "\xA0\xFF\x80 plain ascii text of some length"},
    };
    for (const Case& c : cases) {
        const std::string expected = text::DecodeToUtf8(c.bytes, c.encoding);
        // Piece sizes run to one past the input's length, so the last round hands the whole text
        // over in a single call marked last.
        for (size_t piece = 1; piece <= c.bytes.size() + 1; ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            text::PieceDecoder decoder(c.encoding);
            ASSERT_TRUE(decoder.Decodes());
            std::string out;
            size_t at = 0;
            // A do-while, so at least one call is made and it carries last = true.
            do {
                // The final piece may be shorter: 5 bytes in pieces of 2 go as 2, 2 and 1.
                const size_t take = std::min(piece, c.bytes.size() - at);
                const bool last = at + take == c.bytes.size();
                // MaxOutput(take) bounds what Decode may write for that piece; the buffer is then
                // cut to the byte count Decode returns.
                std::string room(decoder.MaxOutput(take), '\0');
                room.resize(
                    decoder.Decode(std::string_view(c.bytes).substr(at, take), last, room.data()));
                out += room;
                at += take;
            } while (at < c.bytes.size());
            EXPECT_EQ(out, expected);
        }
    }
    // The test expects Decodes() to be false for a UTF-8 PieceDecoder.
    EXPECT_FALSE(text::PieceDecoder(TextEncoding::UTF8).Decodes());
}

// Ill-formed UTF-8 copied with U+FFFD in its place, as DecodeToUtf8 gives it.
TEST(PieceDecoderTest, CopyReplacingIllFormedUtf8)
{
    for (const std::string& bytes :
         {"plain"s, "a\xFF"s, "\xC3"s, "\xE2\x82"s + "x", "\xE0\x80\xAF"s,
          "\xF0\x9F\x98\x80\xED\xA0\x80"s, std::string(40, 'x') + "\xC3\xA9\x80"}) {
        // Each input byte yields at most one U+FFFD of three bytes, so three times the input's
        // size bounds the output: "a\xFF" gives 1 + 3 = 4 bytes, within 6.
        std::string out(3 * bytes.size(), '\0');
        out.resize(text::CopyReplacingIllFormedUtf8(bytes, out.data()));
        EXPECT_EQ(out, text::DecodeToUtf8(bytes, TextEncoding::UTF8));
    }
}

} // namespace
