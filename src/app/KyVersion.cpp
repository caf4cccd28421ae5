#include "app/KyVersion.h"

#include <limits>

namespace {

// The decimal number at the start of `part`: its leading digits, 0 when it begins with none.
// A number too large for 32 bits reads as the largest one.
int32_t ReadNumber(std::string_view part)
{
    int64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

struct StageLetter
{
    size_t position;
    int32_t stage;
};

// The stage letter of `text`: "b", then "a", then "d" are tried in that order, in either
// case; the first letter that occurs anywhere is taken, at its first occurrence.
StageLetter FindStageLetter(std::string_view text)
{
    static constexpr struct
    {
        std::string_view letters;
        int32_t stage;
    } kLetters[] = {
        {"bB", KyVersion::kBeta}, {"aA", KyVersion::kAlpha}, {"dD", KyVersion::kDevelopment}};
    for (const auto& letter : kLetters) {
        size_t at = text.find_first_of(letter.letters);
        if (at != std::string_view::npos)
            return {at, letter.stage};
    }
    return {std::string_view::npos, KyVersion::kFinal};
}

int Sign(int32_t a, int32_t b)
{
    return a > b ? 1 : (a < b ? -1 : 0);
}

} // namespace

// Reads the last part of a version text, after the first point when there is only one and
// after the second one otherwise: the number before any stage letter into `number`, and the
// stage with the prerelease number after the letter.
void KyVersion::ReadLastPart(std::string_view part, int32_t& number)
{
    StageLetter letter = FindStageLetter(part);
    number = ReadNumber(part.substr(0, letter.position));
    if (letter.position == std::string_view::npos)
        return;
    StageCode = letter.stage;
    NonReleaseVersion = ReadNumber(part.substr(letter.position + 1));
}

KyVersion::KyVersion(std::string_view text)
{
    size_t firstPoint = text.find('.');
    if (firstPoint == std::string_view::npos) {
        MajorVersion = ReadNumber(text);
        return;
    }
    MajorVersion = ReadNumber(text.substr(0, firstPoint));

    std::string_view afterFirst = text.substr(firstPoint + 1);
    size_t secondPoint = afterFirst.find('.');
    if (secondPoint == std::string_view::npos) {
        ReadLastPart(afterFirst, MinorVersion);
    } else {
        // Letters between the two points are not looked for.
        MinorVersion = ReadNumber(afterFirst.substr(0, secondPoint));
        ReadLastPart(afterFirst.substr(secondPoint + 1), BugVersion);
    }
}

KyVersion::KyVersion(int32_t major, int32_t minor, int32_t bug, int32_t stage, int32_t nonRelease)
    : BugVersion(bug), MinorVersion(minor), MajorVersion(major), NonReleaseVersion(nonRelease),
      StageCode(stage)
{
}

std::string KyVersion::ToString() const
{
    std::string text = std::to_string(MajorVersion);
    text += '.';
    text += std::to_string(MinorVersion);
    if (BugVersion > 0) {
        text += '.';
        text += std::to_string(BugVersion);
    }
    if (NonReleaseVersion > 0 && StageCode != kFinal) {
        switch (StageCode) {
        case kDevelopment:
            text += 'd';
            break;
        case kAlpha:
            text += 'a';
            break;
        case kBeta:
            text += 'b';
            break;
        default:
            break;
        }
        text += std::to_string(NonReleaseVersion);
    }
    return text;
}

int KyVersion::Compare(const KyVersion& other) const
{
    if (int s = Sign(MajorVersion, other.MajorVersion))
        return s;
    if (int s = Sign(MinorVersion, other.MinorVersion))
        return s;
    if (int s = Sign(BugVersion, other.BugVersion))
        return s;
    if (int s = Sign(StageCode, other.StageCode))
        return s;
    return Sign(NonReleaseVersion, other.NonReleaseVersion);
}

int KyVersion::Compare(const KyVersion* other) const
{
    return other ? Compare(*other) : 1;
}

std::strong_ordering KyVersion::operator<=>(const KyVersion& other) const
{
    return Compare(other) <=> 0;
}

bool KyVersion::operator==(const KyVersion& other) const
{
    return Compare(other) == 0;
}
