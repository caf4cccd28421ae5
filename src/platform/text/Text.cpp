#include "platform/text/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace text {
namespace {

bool IsAscii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string FoldCase(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    if (IsAscii(s)) {
        for (char c : s)
            out.push_back(AsciiLower(c));
        return out;
    }
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) { // invalid sequence: keep the bytes as they are
            out.append(s.substr(start, i - start));
            continue;
        }
        UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char buf[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, f);
        out.append(buf, n);
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() == b.size()) {
        // ASCII letters compared at once; from the first other byte on, whole code points.
        // (An ASCII code point folds to one ASCII code point: texts that differ in one before
        // any other byte differ folded too.)
        std::size_t i = 0;
        for (; i < a.size(); ++i) {
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            if ((x | y) >= 0x80)
                break;
            if (AsciiLower(a[i]) != AsciiLower(b[i]))
                return false;
        }
        if (i == a.size())
            return true;
    } else if (IsAscii(a) && IsAscii(b)) {
        return false;
    }
    return FoldCase(a) == FoldCase(b);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix)
{
    // Compare whole code points: take the tail with as many code points as the suffix.
    if (IsAscii(suffix)) {
        if (text.size() < suffix.size())
            return false;
        return EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
    }
    std::string ft = FoldCase(text), fs = FoldCase(suffix);
    return ft.size() >= fs.size() && ft.compare(ft.size() - fs.size(), fs.size(), fs) == 0;
}

std::string ToNfc(std::string_view s)
{
    if (IsAscii(s))
        return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(s);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string check;
    text.toUTF8String(check);
    if (check != s)
        return std::string(s); // not valid UTF-8: left as it is
    const icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_FAILURE(status))
        return std::string(s);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

bool EqualsInNfc(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    if (IsAscii(a) && IsAscii(b))
        return false;
    return ToNfc(a) == ToNfc(b);
}

} // namespace text
