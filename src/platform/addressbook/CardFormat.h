#pragma once
// How persons and groups are written as vCard 3.0 cards and read back.
//
// Person properties map onto standard vCard properties where vCard has one (N, FN, NICKNAME,
// ORG, TITLE, TEL, EMAIL, URL, BDAY, ADR, NOTE) and onto the common extensions otherwise
// (X-PHONETIC-*-NAME, X-MAIDENNAME, X-ABDATE, X-ABRELATEDNAMES, X-AIM, X-ICQ, X-JABBER,
// X-MSN, X-YAHOO, X-ABShowAs). Built-in labels become TYPE parameters where the property
// has a matching type; every other label is written as "itemN.X-ABLabel" beside its value, a
// built-in one in words ("home page", "other"), which read back as the built-in label.
// A group is a card with X-ADDRESSBOOKSERVER-KIND:group that lists its members as
// X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:<uid>; members carry the group's name in CATEGORIES.
#include "platform/addressbook/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ab::card {

using Properties = std::vector<std::pair<std::string, Value>>;

inline constexpr std::string_view kEndLine = "END:VCARD\r\n";

// True when `value` may be stored under `key` on a person (or a group): the key is known,
// the value has the key's type, texts are UTF-8 (control characters other than tab and line
// breaks, NUL among them, are left out when the card is written), dates lie in the years 1 to 9999,
// address dictionaries use only the five address keys, and flags only the show-as bits.
bool IsValidPersonValue(std::string_view key, const Value& value);
bool IsValidGroupValue(std::string_view key, const Value& value);

// The card of a person without its CATEGORIES line and without the END line.
std::string WritePersonHead(std::string_view uid, const Properties& properties);
// The card of a new group without member lines and without the END line.
std::string WriteGroupHead(std::string_view uid, std::string_view name);
// Appends "CATEGORIES:" with the names (nothing when there are none).
void AppendCategories(std::string& out, const std::vector<std::string>& names);
// Appends one member line (`propertyName`:urn:uuid:<uid>).
void AppendMember(std::string& out, std::string_view propertyName, std::string_view uid);

// The typed properties of the first card in `text` (unknown properties are left out).
Properties ReadPerson(std::string_view text);
// The CATEGORIES of the first card in `text`.
std::vector<std::string> ReadCategories(std::string_view text);

struct GroupCard
{
    std::string uid;
    std::string name;
    std::vector<std::string> members; // member UIDs, "urn:uuid:" removed
    std::string memberProperty;       // the property name the card uses for members
};

// The group described by `text`, or nothing when it is not one single group card (as
// GroupCardRecogniser tells).
std::optional<GroupCard> ReadGroup(std::string_view text);

// Local calendar date of a date, and back (noon on the local clock). The local clock is the
// present offset from GMT (sys::GmtOffsetSeconds), the one the import counts its dates on, so
// a date and its calendar date correspond alike in every time zone and every year.
struct CivilDate
{
    int year = 0, month = 0, day = 0;
};
CivilDate ToLocalDate(Date date);
Date FromLocalDate(CivilDate date);

} // namespace ab::card
