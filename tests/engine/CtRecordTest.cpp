#include "engine/CtRecord.h"

#include <gtest/gtest.h>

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

} // namespace
