/*
 * Checks how pins are read from JSON at three levels: one entry, a snapshot of entries, and the
 * pin bar's answer around a snapshot. The lower two are lenient, refusing a bad entry or using a
 * default, while the bar's answer throws without a pins object. Ids and totals must be written as
 * integers; times may have a fraction.
 */
#include "models/json_fixture.h"
#include "pins/pins.h"

using namespace doz;
using doz::test::obj;
using doz::test::val;

namespace {

TEST(PinEntry, KeepsOnlyEntriesWithAnIntegerIdAndANumericTime)
{
    struct Case {
        const char *json;
        bool kept;
    };
    // The written form counts: 5.0 equals 5 but is refused as an id.
    const Case cases[] = {
        {R"({"message_id":5,"pinned_at":10})", true},    {R"({"message_id":5,"pinned_at":10.25})", true},
        {R"({"message_id":5.0,"pinned_at":10})", false}, {R"({"message_id":5.5,"pinned_at":10})", false},
        {R"({"message_id":"5","pinned_at":10})", false}, {R"({"message_id":5})", false},
        {R"({"message_id":5,"pinned_at":"10"})", false}, {R"([5])", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PinEntry::tryParse(val(c.json)).has_value(), c.kept) << c.json;
}

TEST(PinEntry, RememberOnlyForTheLiteralTrueAndDefaultsForTheRest)
{
    for (const char *remember : {R"("true")", "1", "null"})
        EXPECT_FALSE(PinEntry::tryParse(
                         val((QByteArray(R"({"message_id":1,"pinned_at":1,"remember":)") + remember + "}").constData()))
                         ->remember)
            << remember;
    // The number given as kind is replaced by "text" and the missing preview by an empty string,
    // yet the entry is kept.
    const PinEntry entry = *PinEntry::tryParse(val(R"({"message_id":1,"pinned_at":1,"remember":true,"kind":3})"));
    EXPECT_TRUE(entry.remember);
    EXPECT_EQ(entry.kind, "text");
    EXPECT_EQ(entry.preview, "");
}

TEST(PinSnapshot, MistypedFieldsTakeTheirDefaultsAndBadEntriesAreDropped)
{
    // Of three entries two stay: "x" is no id, and both entries of id 4 are held. A lookup finds
    // the first, which is not remembered.
    const PinSnapshot s = PinSnapshot::fromJson(obj(
        R"({"total":1.0,"remember":[1],"pins":[{"message_id":4,"pinned_at":1},{"message_id":"x"},{"message_id":4,"pinned_at":2,"remember":true}]})"));
    EXPECT_EQ(s.total, 0) << "a total written with a fraction";
    EXPECT_EQ(s.etag, "");
    EXPECT_EQ(s.rememberCount, 0);
    ASSERT_EQ(s.pins.size(), 2) << "the same id twice is held twice";
    EXPECT_TRUE(s.isPinned(4));
    EXPECT_FALSE(s.entry(4)->remember) << "the first entry of the id";
    EXPECT_FALSE(s.isPinned(5));

    // An object where the list of pins belongs gives no pins and no error.
    const PinSnapshot small = PinSnapshot::fromJson(
        obj(R"({"total":1,"etag":"e","remember":{"count":2,"chars":30},"pins":{}})"));
    EXPECT_EQ(small.total, 1);
    EXPECT_EQ(small.rememberChars, 30);
    EXPECT_TRUE(small.pins.isEmpty());
    EXPECT_EQ(PinSnapshot::empty(), PinSnapshot::fromJson({}));
}

TEST(PinBarData, NeedsAPinsObjectAndKeepsHiddenAtAsWritten)
{
    EXPECT_THROW(PinBarData::fromJson(obj(R"({"pins":[]})")), TypeError);
    EXPECT_THROW(PinBarData::fromJson(obj(R"({})")), TypeError);
    const PinBarData bar = PinBarData::fromJson(obj(R"({"pins":{"total":2},"hidden_at":12.75,"plan":{"v":9}})"));
    EXPECT_EQ(bar.total, 2);
    EXPECT_DOUBLE_EQ(bar.hiddenAt, 12.75);
    EXPECT_FALSE(bar.plan);
    // Text falls back to 0, but 5.0 is accepted here, unlike in an id.
    EXPECT_EQ(PinBarData::fromJson(obj(R"({"pins":{},"hidden_at":"5"})")).hiddenAt, 0);
    EXPECT_EQ(PinBarData::fromJson(obj(R"({"pins":{},"hidden_at":5.0})")).hiddenAt, 5);
}

} // namespace
