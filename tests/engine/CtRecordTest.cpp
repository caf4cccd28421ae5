#include "engine/CtRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CtRecordTest, NewRecordIsEmpty)
{
    const CtRecord record;
    EXPECT_EQ(record.FieldCount(), 0);
    EXPECT_EQ(record.Field(0), "");
}

TEST(CtRecordTest, FieldsOutsideTheRecordAreEmpty)
{
    CtRecord record;
    record.AppendField("a");
    record.AppendField("b");
    EXPECT_EQ(record.Field(-1), "");
    EXPECT_EQ(record.Field(2), "");
    EXPECT_EQ(record.Field(1), "b");
}

TEST(CtRecordTest, EmptyTextIsAField)
{
    CtRecord record;
    record.AppendField("");
    record.AppendField("x");
    EXPECT_EQ(record.FieldCount(), 2);
    EXPECT_EQ(record.Field(0), "");
    EXPECT_EQ(record.Field(1), "x");
}

TEST(CtRecordTest, ConstructedFromFields)
{
    const CtRecord record({"Zoë", "", "Köln"});
    EXPECT_EQ(record.FieldCount(), 3);
    EXPECT_EQ(record.Field(0), "Zoë");
    EXPECT_EQ(record.Field(2), "Köln");
}

std::vector<std::string> Fields(const CtRecord& record)
{
    std::vector<std::string> fields;
    for (int32_t i = 0; i < record.FieldCount(); ++i)
        fields.emplace_back(record.Field(i));
    return fields;
}

TEST(CtRecordTest, ConstructedFromTextsAndEnds)
{
    const std::vector<uint32_t> ends = {4, 4, 9, 9}; // ë and ö take two bytes each
    const CtRecord record(std::string_view("ZoëKöln"), ends);
    EXPECT_EQ(Fields(record), (std::vector<std::string>{"Zoë", "", "Köln", ""}));
    EXPECT_EQ(record.Field(4), "");

    const CtRecord none(std::string_view(), std::vector<uint32_t>{});
    EXPECT_EQ(none.FieldCount(), 0);
    const CtRecord oneEmpty(std::string_view(), std::vector<uint32_t>{0});
    EXPECT_EQ(Fields(oneEmpty), (std::vector<std::string>{""}));
}

TEST(CtRecordTest, EndsThatDoNotFitTheTextAreRefused)
{
    struct Case
    {
        const char* name;
        std::string_view texts;
        std::vector<uint32_t> ends;
    };
    const Case cases[] = {
        {"decreasing", "abc", {2, 1, 3}},
        {"short of the text", "abc", {1, 2}},
        {"past the text", "abc", {1, 4}},
        {"text without fields", "abc", {}},
    };
    for (const Case& c : cases)
        EXPECT_THROW(CtRecord(c.texts, c.ends), std::invalid_argument) << c.name;
}

TEST(CtRecordTest, ManyAppendedFieldsKeepTheirTexts)
{
    // Appending grows the one buffer many times over; every earlier field must survive.
    CtRecord record;
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        expected.push_back(i % 7 == 0 ? std::string() : std::string(i % 13, 'a' + i % 26));
        record.AppendField(expected.back());
    }
    EXPECT_EQ(Fields(record), expected);

    CtRecord packed(std::string_view("ab"), std::vector<uint32_t>{1, 2});
    packed.AppendField("cd"); // a record made in one piece takes more fields too
    EXPECT_EQ(Fields(packed), (std::vector<std::string>{"a", "b", "cd"}));
}

TEST(CtRecordTest, CopiesAndMovesKeepTheFields)
{
    CtRecord original({"one", "", "three"});
    CtRecord copy(original);
    original.AppendField("four");
    EXPECT_EQ(Fields(copy), (std::vector<std::string>{"one", "", "three"}));
    copy.AppendField("x"); // a copy holds no spare room, and grows on its own
    EXPECT_EQ(Fields(original), (std::vector<std::string>{"one", "", "three", "four"}));

    CtRecord assigned;
    assigned = original;
    EXPECT_EQ(Fields(assigned), Fields(original));
    assigned = assigned; // self-assignment keeps the record
    EXPECT_EQ(assigned.FieldCount(), 4);

    CtRecord moved(std::move(assigned));
    EXPECT_EQ(Fields(moved), Fields(original));
    EXPECT_EQ(assigned.FieldCount(), 0); // NOLINT: a moved-from record is empty and usable
    assigned.AppendField("again");
    EXPECT_EQ(assigned.Field(0), "again");
    moved = std::move(assigned);
    EXPECT_EQ(Fields(moved), (std::vector<std::string>{"again"}));
}

TEST(CtRecordTest, RecordMadeInOneAllocation)
{
    const std::vector<uint32_t> ends = {2, 2, 7};
    auto made = CtRecord::Make(std::string_view("abcdefg"), ends);
    ASSERT_TRUE(made);
    EXPECT_EQ(Fields(*made), (std::vector<std::string>{"ab", "", "cdefg"}));
    EXPECT_THROW(CtRecord::Make(std::string_view("ab"), ends), std::invalid_argument);
    EXPECT_EQ(CtRecord::Make({}, std::vector<uint32_t>{})->FieldCount(), 0);

    // Its fields outlive the shared pointer when copied or moved out of it.
    CtRecord copy(*made);
    CtRecord moved(std::move(*made));
    made.reset();
    EXPECT_EQ(Fields(copy), (std::vector<std::string>{"ab", "", "cdefg"}));
    EXPECT_EQ(Fields(moved), Fields(copy));

    auto grown = CtRecord::Make(std::string_view("x"), std::vector<uint32_t>{1});
    grown->AppendField("more");
    EXPECT_EQ(Fields(*grown), (std::vector<std::string>{"x", "more"}));
}

// A record's own field appended again, whether or not the append has to move the record's
// texts to a larger block: the copy is of the field as it was.
TEST(CtRecordTest, OwnFieldAppendedAgain)
{
    const std::vector<std::string> fields = {"first", "", "a longer third field", "4"};
    struct Case
    {
        const char* name;
        std::shared_ptr<CtRecord> record;
    };
    const std::string joined = "firsta longer third field4";
    const std::vector<uint32_t> ends = {5, 5, 25, 26};
    const Case cases[] = {
        {"exact fit", std::make_shared<CtRecord>(fields)},
        {"one allocation", CtRecord::Make(joined, ends)},
        {"appended",
         [&] {
             auto record = std::make_shared<CtRecord>();
             for (const std::string& field : fields)
                 record->AppendField(field);
             return record;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected = fields;
        // Every field in turn, and then the fields appended so far, many times over, so that
        // the block grows again and again.
        for (int round = 0; round < 40; ++round) {
            const int32_t index = round % c.record->FieldCount();
            expected.push_back(expected[static_cast<size_t>(index)]);
            c.record->AppendField(c.record->Field(index));
        }
        EXPECT_EQ(Fields(*c.record), expected);
    }
}

} // namespace

namespace {

// Makes a record in `store` of `fields`, as a loader does.
CtRecord* AddTo(CtRecordStore& store, const std::vector<std::string>& fields)
{
    std::string texts;
    std::vector<uint32_t> ends;
    for (const std::string& field : fields) {
        texts += field;
        ends.push_back(static_cast<uint32_t>(texts.size()));
    }
    char* room = store.Room(texts.size());
    std::copy(texts.begin(), texts.end(), room);
    return store.Add(texts.size(), ends);
}

// Records kept in a store: short ones and one of more than 64 KiB of text, records that fill
// the store's blocks to their ends, and records copied, moved and grown out of the store.
TEST(CtRecordStoreTest, RecordsKeepTheirFields)
{
    auto store = std::make_shared<CtRecordStore>();
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < 40000; ++i) {
        std::vector<std::string> fields;
        const int count = i % 7 == 0 ? 0 : 1 + i % 23;
        for (int f = 0; f < count; ++f)
            fields.push_back(std::string(static_cast<size_t>((i * 7 + f) % 300), 'a' + f % 26));
        if (i == 1000)
            fields = {"first", std::string(70000, 'w'), "", "last"};
        expected.push_back(fields);
        AddTo(*store, fields);
    }
    ASSERT_EQ(store->Count(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(Fields(*store->At(i)), expected[i]) << "record " << i;

    std::shared_ptr<CtRecord> shared = CtRecordStore::Share(store, store->At(1000));
    store.reset(); // the shared record keeps the store
    EXPECT_EQ(Fields(*shared), expected[1000]);
    EXPECT_EQ(shared->Field(4), "");
    EXPECT_EQ(shared->Field(-1), "");

    CtRecord copy(*shared);
    CtRecord moved(std::move(*shared)); // the store's record is left empty, the texts copied
    EXPECT_EQ(Fields(copy), expected[1000]);
    EXPECT_EQ(Fields(moved), expected[1000]);
    EXPECT_EQ(shared->FieldCount(), 0);

    auto other = std::make_shared<CtRecordStore>();
    CtRecord* grown = AddTo(*other, {"x", "yz"});
    grown->AppendField(grown->Field(1)); // a record of the store takes more fields too
    grown->AppendField("");
    EXPECT_EQ(Fields(*grown), (std::vector<std::string>{"x", "yz", "yz", ""}));
}

// A loader that finds a record too long for the room it asked for asks again for more, and
// writes the record again there. The blocks it outgrew hold no record and are not kept; a
// block that holds records is.
TEST(CtRecordStoreTest, BlocksOutgrownBeforeTheirFirstRecordAreNotKept)
{
    constexpr size_t kMiB = size_t{1} << 20;
    CtRecordStore store;
    for (size_t room = 4096; room <= 32 * kMiB; room *= 2)
        store.Room(room);
    EXPECT_EQ(store.Reserved(), 32 * kMiB);

    const std::string longText(20 * kMiB, 'l');
    char* at = store.Room(longText.size());
    std::copy(longText.begin(), longText.end(), at);
    const uint32_t longEnd[] = {static_cast<uint32_t>(longText.size())};
    store.Add(longText.size(), longEnd);
    AddTo(store, {"short"});
    EXPECT_EQ(store.Reserved(), 32 * kMiB);

    store.Room(16 * kMiB); // the rest of the block holds too little, and the block is kept
    store.Room(40 * kMiB);
    EXPECT_EQ(store.Reserved(), 72 * kMiB);
    EXPECT_EQ(store.At(0)->Field(0), longText);
    EXPECT_EQ(store.At(1)->Field(0), "short");
}

// Texts that fill a block to its end leave no room for their ends, and both move to a new
// block: the one they leave goes too when it holds no other record.
TEST(CtRecordStoreTest, TextsMovedOutOfTheirOnlyBlockLeaveItBehind)
{
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "after a record" : "first record");
        CtRecordStore store;
        if (earlier)
            AddTo(store, {"earlier"});
        store.Room(1);
        const size_t size = store.Left();
        const std::string texts(size, 't');
        std::copy(texts.begin(), texts.end(), store.Room(size));
        const uint32_t end[] = {static_cast<uint32_t>(size)};
        const size_t before = store.Reserved();
        CtRecord* record = store.Add(size, end);
        EXPECT_EQ(record->Field(0), texts);
        const size_t grown = store.Reserved() - (earlier ? before : 0);
        EXPECT_GE(grown, size + sizeof(uint32_t));
        EXPECT_LT(grown, size + 64);
        if (earlier) {
            EXPECT_EQ(store.At(0)->Field(0), "earlier");
        }
    }
}

} // namespace

namespace {

// A record that outgrows its room keeps what it has written: the block grows when it holds
// nothing else (leaving no block behind), else the record moves to a block of its own and the
// records before it stay where they are.
TEST(CtRecordStoreTest, GrownRoomKeepsWhatWasWritten)
{
    constexpr size_t kMiB = size_t{1} << 20;
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "after a record" : "first record");
        CtRecordStore store;
        if (earlier)
            AddTo(store, {"earlier"});
        const std::string head = "0123456789";
        std::copy(head.begin(), head.end(), store.Room(head.size()));
        const size_t before = store.Reserved();
        char* at = store.Grow(head.size(), 16 * kMiB);
        ASSERT_GE(store.Left(), 16 * kMiB);
        EXPECT_EQ(std::string(at, head.size()), head);
        EXPECT_EQ(store.Reserved(), earlier ? before + 16 * kMiB : 16 * kMiB);
        const std::string text = head + std::string(16 * kMiB - 100, 'g');
        std::fill(at + head.size(), at + text.size(), 'g');
        const uint32_t end[] = {static_cast<uint32_t>(text.size())};
        store.Add(text.size(), end);
        EXPECT_EQ(store.At(earlier ? 1 : 0)->Field(0), text);
        if (earlier) {
            EXPECT_EQ(store.At(0)->Field(0), "earlier");
        }
    }
}

} // namespace
