// The storage records and texts: sizes read alike everywhere, and answers read in the modes the
// server's contract gives (lenient where a figure is optional, strict where it is required).
#include "storage/storage_api.h"
#include "storage/storage_format.h"

#include "l10n/l10n.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace doz;

namespace {

// Sets the language for one scope and puts the earlier one back at its end, also when an ASSERT
// leaves the test early, so that texts in other tests are not affected.
class LanguageScope {
public:
    // The earlier language is saved in the initializer, before the body changes it.
    explicit LanguageScope(const QString &language) : _previous(appLanguage()) { setAppLanguage(language); }
    ~LanguageScope() { setAppLanguage(_previous); }

private:
    QString _previous;
};

// An answer as the client reads it off the wire (fractions written as such stay fractions).
QJsonObject wire(const char *text)
{
    return json::parse(QByteArray(text))->toObject();
}

// A category with its required figures only. The kept figures are left out, as they are optional.
QJsonObject category(const QString &key, qint64 bytes)
{
    return {{"key", key}, {"bytes", bytes}, {"count", 1}};
}

// A chat that reads without error; its 10 bytes are the 4 by me and the 6 by the bot.
QJsonObject chatRow()
{
    return {{"chat_id", 200}, {"type", "bot"}, {"bytes", 10}, {"count", 1}, {"by_me", 4}, {"by_bot", 6}};
}

// A file that reads without error as it stands, so a test that spoils one key knows that this key
// caused the failure.
QJsonObject item()
{
    return {{"file_id", "f1"}, {"chat_id", 200},     {"category", "photo"}, {"name", "a.jpg"},
            {"size", 2048},    {"date", 1700000000}, {"sender", "me"}};
}

} // namespace

// Units step by 1024, with one decimal that is dropped when it is zero: 1536 / 1024 = 1.5, written
// with a comma in Vietnamese. The unit is chosen before rounding, so 1'048'575 bytes, one short of
// 1 MB, is 1023.999 KB and shows as "1024 KB". A negative figure stays in bytes.
TEST(StorageText, SizesReadAlikeInBothLanguages)
{
    struct Case {
        qint64 bytes;
        const char *en;
        const char *vi;
    };
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1 KB", "1 KB"},
        {1536, "1.5 KB", "1,5 KB"},
        {1'048'575, "1024 KB", "1024 KB"},
        {157'286'400, "150 MB", "150 MB"},
        {1'073'741'824, "1 GB", "1 GB"},
        {107'374'182'400, "100 GB", "100 GB"},
        {-5, "-5 B", "-5 B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        {
            // This scope closes before the Vietnamese one opens, so the two never overlap.
            LanguageScope en("en");
            EXPECT_EQ(gbText(c.bytes), QString::fromUtf8(c.en));
        }
        LanguageScope vi("vi");
        EXPECT_EQ(gbText(c.bytes), QString::fromUtf8(c.vi));
    }
}

// An empty or unknown category gets the name for "other" instead of its raw key. The text for a
// deleted file joins its kind and its size.
TEST(StorageText, CategoryNamesAndGoneFiles)
{
    LanguageScope vi("vi");
    EXPECT_EQ(storageName(""), "Khác");
    EXPECT_EQ(storageName("sticker"), "Khác");
    EXPECT_EQ(storageName("voice"), "Tin thoại");
    EXPECT_EQ(goneFileText("photo", 2048), "Ảnh đã xoá · 2 KB");
    EXPECT_EQ(goneFileText("document", 512), "Tệp đã xoá · 512 B");
}

// A wrong type in an optional figure reads as its empty value and does not fail the answer.
TEST(StorageRecords, OptionalFiguresAreReadLeniently)
{
    QJsonObject cat = category("photo", 100);
    cat.insert("kept_bytes", QJsonValue::Null);
    // Text is not converted to a number: "3" reads as 0, not 3.
    cat.insert("kept_count", "3");
    QJsonObject chat = chatRow();
    chat.insert("chat_kind", 5);
    const StorageSummary summary = StorageSummary::fromJson({{"used", 100},
                                                             {"quota", 1000},
                                                             {"free", 900},
                                                             {"pct", 10},
                                                             {"categories", QJsonArray{cat, category("video", 50)}},
                                                             {"chats", QJsonArray{chat}}});
    EXPECT_TRUE(summary.partial.isEmpty());
    EXPECT_EQ(summary.categories[0].keptBytes, 0);
    EXPECT_EQ(summary.categories[0].keptCount, 0);
    EXPECT_EQ(summary.chats[0].chatKind, "");
    EXPECT_FALSE(summary.chats[0].isPerson());
    // Summed from the categories, 100 + 50, and therefore not the 100 given as used.
    EXPECT_EQ(summary.filteredBytes(), 150);
    EXPECT_EQ(summary.count(), 2);

    // A single text under "missed" is taken as a list of one, and an entry of "kept" that is no
    // text, here the 3, is skipped. With both keys absent the lists are empty.
    const StorageDeleteResult single = StorageDeleteResult::fromJson(
        {{"deleted", 1}, {"freed", 10}, {"missed", "a1"}, {"kept", QJsonArray{"a1", 3}}});
    EXPECT_EQ(single.missed, QJsonArray{"a1"});
    EXPECT_EQ(single.kept, QStringList{"a1"});
    const StorageDeleteResult none = StorageDeleteResult::fromJson({{"deleted", 0}, {"freed", 0}});
    EXPECT_TRUE(none.missed.isEmpty());
    EXPECT_TRUE(none.kept.isEmpty());

    const StoragePage last = StoragePage::fromJson({{"items", QJsonArray{item()}}, {"next", QJsonValue::Null}});
    EXPECT_FALSE(last.next.has_value());
    // The server gives seconds and the client holds milliseconds: 1'700'000'000 × 1000.
    EXPECT_EQ(last.items[0].date, json::timeFromMs(1'700'000'000'000));
    EXPECT_FALSE(last.items[0].heldBy);
    const StoragePage more = StoragePage::fromJson(
        {{"items", QJsonArray()}, {"next", "60"}, {"partial", QJsonArray{2}}});
    EXPECT_EQ(more.next, QString("60"));
    EXPECT_EQ(more.partial, QList<qint64>{2});
}

// The fraction .1236 s is 123.6 ms, which is rounded to 124 and not cut to 123.
TEST(StorageRecords, AFractionalDateIsKeptToTheMillisecond)
{
    const QJsonObject json = wire(R"({"file_id":"f","chat_id":1,"category":"file","name":"n","size":1,)"
                                  R"("date":1700000000.1236,"sender":"bot","held_by":1,"dropped":true})");
    const StorageItem parsed = StorageItem::fromJson(json);
    EXPECT_EQ(parsed.date, json::timeFromMs(1'700'000'000'124));
    // Only a JSON true sets the flag; the number 1 does not.
    EXPECT_FALSE(parsed.heldBy);
    EXPECT_TRUE(parsed.dropped);
}

// Each case starts from an answer in good order and spoils one thing, and the whole answer has to
// be refused, not just the record concerned.
TEST(StorageRecords, AMissingOrMistypedRequiredValueFailsTheWholeAnswer)
{
    // An undefined value means that the key is left out; anything else replaces the value or adds
    // the key.
    const auto summaryWith = [](const char *key, QJsonValue value) {
        QJsonObject json{{"used", 1},
                         {"quota", 2},
                         {"free", 1},
                         {"pct", 50.5},
                         {"categories", QJsonArray{category("photo", 1)}},
                         {"chats", QJsonArray{chatRow()}}};
        if (value.isUndefined())
            json.remove(key);
        else
            json.insert(key, value);
        return json;
    };
    const auto itemWith = [](const char *key, QJsonValue value) {
        QJsonObject json = item();
        if (value.isUndefined())
            json.remove(key);
        else
            json.insert(key, value);
        return QJsonObject{{"items", QJsonArray{json}}};
    };
    struct Case {
        const char *name;
        // The parsing is wrapped in a function so that it runs inside EXPECT_THROW and not while
        // the table is built.
        std::function<void()> parse;
    };
    // Being optional does not make a key lenient: "partial" and "width" may be absent, but with
    // the wrong type they fail the answer. Likewise "next" may be null or a text such as "60", but
    // not the number 60.
    const Case cases[] = {
        {"no used", [&] { StorageSummary::fromJson(summaryWith("used", QJsonValue::Undefined)); }},
        {"pct as text", [&] { StorageSummary::fromJson(summaryWith("pct", "5")); }},
        {"partial of texts", [&] { StorageSummary::fromJson(summaryWith("partial", QJsonArray{"x"})); }},
        {"chat without by_bot",
         [&] {
             QJsonObject chat = chatRow();
             chat.remove("by_bot");
             StorageSummary::fromJson(summaryWith("chats", QJsonArray{chat}));
         }},
        {"no date", [&] { StoragePage::fromJson(itemWith("date", QJsonValue::Undefined)); }},
        {"date as text", [&] { StoragePage::fromJson(itemWith("date", "1700000000")); }},
        {"date no time can hold",
         [&] {
             // 1e300 is a proper JSON number, so the type check passes it. It fails because that
             // many seconds do not fit a 64-bit count of milliseconds.
             StoragePage::fromJson(wire(R"({"items":[{"file_id":"f","chat_id":1,)"
                                        R"("category":"file","name":"n","size":1,)"
                                        R"("date":1e300,"sender":"me"}]})"));
         }},
        {"no sender", [&] { StoragePage::fromJson(itemWith("sender", QJsonValue::Undefined)); }},
        {"width as text", [&] { StoragePage::fromJson(itemWith("width", "10")); }},
        {"no items",
         [&] {
             StoragePage::fromJson({{"next", QJsonValue::Null}});
         }},
        {"next as number",
         [&] {
             StoragePage::fromJson({{"items", QJsonArray()}, {"next", 60}});
         }},
        {"no freed",
         [&] {
             StorageDeleteResult::fromJson({{"deleted", 1}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.parse(), TypeError);
    }
}

// An unset category or chat is left out of the filter, whereas older_than is written even when it
// is 0, so the empty filter is still an object with one key.
TEST(StorageRecords, AFilterSendsOnlyWhatItSelects)
{
    EXPECT_EQ(StorageFilter{}.toJson(), (QJsonObject{{"older_than", 0}}));
    EXPECT_EQ((StorageFilter{QStringLiteral("photo"), 200, 86400}.toJson()),
              (QJsonObject{{"category", "photo"}, {"chat", 200}, {"older_than", 86400}}));
}
