// Reading a bot's usage: what makes a usage, which windows are kept, the clamped percentages, and
// times no date can hold failing the whole report rather than falling back to the device clock.

#include "api/api_endpoints.h"
#include "api/bot_usage.h"
#include "engine/clock.h"
#include "support/print_qstring.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace doz::test {

namespace bot_usage_test {

// Feeds hand-built JSON to the usage and report readers and checks what is kept, defaulted,
// dropped or refused. A usage without a text provider or a whole-number update time is no usage at
// all, while a bad optional field falls back and a bad window is left out alone. A time too large
// for a date is harsher: it throws and fails the entire report. This helper supplies a valid base,
// and since inserting an existing key replaces it, a test can override a default such as
// updated_at.
QJsonObject usageWith(const QJsonObject &extra)
{
    QJsonObject o{{"provider", "claude"}, {"updated_at", 1'700'000'000}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

} // namespace bot_usage_test

using namespace bot_usage_test;

TEST(BotUsageRead, NeedsATextProviderAndAnIntegerUpdateTime)
{
    const QJsonValue cases[] = {
        QJsonValue(),
        QJsonValue("usage"),
        QJsonObject{{"updated_at", 1}},
        QJsonObject{{"provider", 5}, {"updated_at", 1}},
        QJsonObject{{"provider", "x"}, {"updated_at", "1"}},
        QJsonObject{{"provider", "x"}, {"updated_at", 1.5}},
    };
    // A JSON document holds just an array or an object at its root, so the value is wrapped in an
    // array to be printed on failure.
    for (const QJsonValue &value : cases)
        EXPECT_FALSE(BotUsage::fromJson(value)) << QJsonDocument(QJsonArray{value}).toJson().constData();

    // With just the two required fields, status defaults to "ok" and the texts are empty. Times
    // arrive in seconds: 10 becomes 10,000 ms.
    const std::optional<BotUsage> bare = BotUsage::fromJson(QJsonObject{{"provider", "x"}, {"updated_at", 10}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, "ok");
    EXPECT_EQ(bare->plan, "");
    EXPECT_TRUE(bare->windows.isEmpty());
    EXPECT_EQ(bare->updatedAt.toMSecsSinceEpoch(), 10'000);

    // Optional fields of the wrong type do not spoil the usage: the numeric account reads as empty
    // and the text in place of windows gives an empty list. The status is kept as sent, even
    // "paused".
    const std::optional<BotUsage> full = BotUsage::fromJson(
        usageWith({{"plan", "Max"}, {"account", 7}, {"status", "paused"}, {"note", "n"}, {"windows", "x"}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->plan, "Max");
    EXPECT_EQ(full->account, ""); // not a text
    EXPECT_EQ(full->status, "paused");
    EXPECT_EQ(full->note, "n");
    EXPECT_TRUE(full->windows.isEmpty());
}

TEST(BotUsageRead, KeepsWellFormedWindowsInOrderWithClampedPercentages)
{
    // Entries 0, 4 and 5 survive and become 0, 1 and 2. 120 is clamped to 100 and -5 to 0, while
    // 79.6 keeps its fraction. The unreadable "soon" costs its window the reset time, not its
    // place.
    const QJsonArray windows{
        QJsonObject{{"label", "5h"}, {"used_percent", 120}, {"resets_at", 1'700'003'600}, {"note", "a"}},
        QJsonObject{{"used_percent", 10}},                   // no label
        QJsonObject{{"label", "x"}, {"used_percent", "50"}}, // a text percentage
        "not an object",
        QJsonObject{{"label", "week"}, {"used_percent", -5}, {"resets_at", "soon"}},
        QJsonObject{{"label", "month"}, {"used_percent", 79.6}},
    };
    const std::optional<BotUsage> usage = BotUsage::fromJson(usageWith({{"windows", windows}}));
    ASSERT_TRUE(usage);
    ASSERT_EQ(usage->windows.size(), 3);
    EXPECT_EQ(usage->windows[0].label, "5h");
    EXPECT_EQ(usage->windows[0].usedPercent, 100);
    ASSERT_TRUE(usage->windows[0].resetsAt);
    EXPECT_EQ(usage->windows[0].resetsAt->toMSecsSinceEpoch(), 1'700'003'600'000);
    EXPECT_EQ(usage->windows[0].note, "a");
    EXPECT_EQ(usage->windows[1].label, "week");
    EXPECT_EQ(usage->windows[1].usedPercent, 0);
    EXPECT_FALSE(usage->windows[1].resetsAt);
    EXPECT_DOUBLE_EQ(usage->windows[2].usedPercent, 79.6);
}

TEST(BotUsageRead, ATimeNoDateCanHoldFailsTheReport)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    // This fits in a signed 64-bit integer, whose limit is about 9.22e18, but not once seconds are
    // multiplied by 1000 for milliseconds.
    const qint64 huge = 9'000'000'000'000'000'000;
    // The same huge time is tried in each place a report carries one: the update time, a window's
    // reset and the server's now.
    const QJsonObject replies[] = {
        QJsonObject{{"now", 1}, {"usage", usageWith({{"updated_at", huge}})}},
        QJsonObject{{"now", 1},
                    {"usage",
                     usageWith({{"windows",
                                 QJsonArray{QJsonObject{{"label", "w"}, {"used_percent", 1}, {"resets_at", huge}}}}})}},
        QJsonObject{{"now", huge}, {"usage", usageWith({})}},
    };
    for (const QJsonObject &reply : replies)
        EXPECT_THROW(UsageReport::fromJson(reply), TypeError);

    // A report carries its parsed usage and the server's time.
    const UsageReport report = UsageReport::fromJson(QJsonObject{{"now", 1'700'000'100}, {"usage", usageWith({})}});
    ASSERT_TRUE(report.usage);
    EXPECT_EQ(report.usage->provider, "claude");
    EXPECT_EQ(report.now().toMSecsSinceEpoch(), 1'700'000'100'000);
}

} // namespace doz::test
