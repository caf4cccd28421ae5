#pragma once
// A program's version number: major, minor and third ("bug") numbers, a release stage and a
// prerelease number. Parsed from and written as text ("1.2", "1.2.3", "2.0b4") and compared
// field by field.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

class KyVersion
{
public:
    // Release stages, in ascending order.
    static constexpr int32_t kDevelopment = 0;
    static constexpr int32_t kAlpha = 1;
    static constexpr int32_t kBeta = 2;
    static constexpr int32_t kFinal = 3;

    int32_t BugVersion = 0;
    int32_t MinorVersion = 0;
    int32_t MajorVersion = 1;
    int32_t NonReleaseVersion = 0;
    int32_t StageCode = kFinal;

    // Version 1.0, final.
    KyVersion() = default;

    // Parses a version text. Never fails: every text, the empty one included, gives a
    // version. Parts the text does not give keep the values of 1.0 final, except the major
    // number, which is always read (0 when the text does not begin with a digit).
    explicit KyVersion(std::string_view text);

    // Stores the numbers as given, without checking them.
    KyVersion(int32_t major, int32_t minor, int32_t bug, int32_t stage, int32_t nonRelease);

    // The text form: "major.minor", then ".bug" when the bug number is above 0, then the stage
    // letter (d, a or b) and the prerelease number when the stage is not final and the
    // prerelease number is above 0.
    std::string ToString() const;
    explicit operator std::string() const { return ToString(); }

    // 1 when this version is greater than `other`, -1 when smaller, 0 when equal, comparing
    // major, minor, bug, stage and prerelease numbers in that order. Any version is greater
    // than no version (a null pointer).
    int Compare(const KyVersion& other) const;
    int Compare(const KyVersion* other) const;

    std::strong_ordering operator<=>(const KyVersion& other) const;
    bool operator==(const KyVersion& other) const;

    // True for a development, alpha or beta version, whatever its prerelease number.
    bool Prerelease() const { return StageCode != kFinal; }

private:
    void ReadLastPart(std::string_view part, int32_t& number);
};
