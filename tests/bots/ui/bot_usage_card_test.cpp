// The bot usage card against the stand-in: its rules (shown percent and colour, ages, countdowns,
// server texts), what the card shows of fresh, stale and failed reads, the windows it keeps, and
// loads that fail or the 30 s redraws that ask nothing. Saves fresh, stale and error cards under
// review/bots.

#include "appearance/doz_palette.h"
#include "bots/ui/bot_usage_card.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_bots.h"
#include "state/state_fixture.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

namespace bot_usage_card_test {

constexpr qint64 kChat = 200;
// The 200 in the path is kChat; the two must change together or the replies and request counts
// would miss the card's reads.
const QString kUsagePath = QStringLiteral("/api/v1/chats/200/usage");

// Member order matters: the clock is in place before the server and state are built, and the state
// needs the server's origin. The card refers to the state, so it is declared last and dropped
// first.
struct UsageCardTest : ::testing::Test {
    ManualClock clock{1'800'000'000'000};
    ScopedClock scoped{clock};
    StandIn server;
    StandInBots bots{server};
    StateParts parts{server.origin()};
    std::unique_ptr<BotUsageCard> card;

    // The server's times are in seconds, the clock's in milliseconds.
    qint64 now() const { return clock.nowMs() / 1000; }
    void SetUp() override
    {
        // With reduced motion the card takes its final height at once, so most tests need not
        // wait; the height test turns it off again.
        setReducedMotion(true);
        parts.state->setUser(account(1));
    }
    void TearDown() override
    {
        card.reset();
        setReducedMotion(false);
        DozPalette::setCurrent(DozPalette::dark());
    }
    // The reply has to be set before the card is built, because the card starts reading by itself.
    // The height of 10 is just a start, as the card sets its own.
    BotUsageCard &load(const QJsonValue &usage)
    {
        bots.setUsage(kChat, usage);
        card = std::make_unique<BotUsageCard>(*parts.state, kChat);
        card->resize(420, 10);
        card->show();
        // An ASSERT would not compile here, since it returns without a value and this function
        // returns a reference.
        EXPECT_TRUE(spinUntil([this] { return !card->loading(); }));
        settle();
        return *card;
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }
    // Goes through the card's own button, so it needs a card that is showing a usage.
    void refresh()
    {
        auto *button = find<QAbstractButton>("usage-refresh");
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([this] { return !card->loading(); }));
        settle();
    }
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return card->findChild<T *>(key);
    }
    QString text(const QString &key) const
    {
        const QLabel *label = find<QLabel>(key);
        // A missing label gives a marker text, so it can't be mistaken for a label that is there
        // but empty.
        return label ? label->text() : QStringLiteral("<none>");
    }
    QColor ink(const QString &key) const { return find<QLabel>(key)->palette().color(QPalette::WindowText); }
    // The update time is counted back from the manual clock; a negative age puts it in the future.
    QJsonObject usage(const QJsonArray &windows = {}, qint64 ageSeconds = 60) const
    {
        return QJsonObject{{"provider", "claude"}, {"updated_at", now() - ageSeconds}, {"windows", windows}};
    }
};

QJsonObject window(const QString &label, const QJsonValue &used, const QJsonObject &extra = {})
{
    QJsonObject w{{"label", label}, {"used_percent", used}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        w.insert(it.key(), it.value());
    return w;
}

} // namespace bot_usage_card_test

using namespace bot_usage_card_test;

TEST(UsageRules, PercentColourAgeAndCountdown)
{
    // 99.5 shows as 99, since 100 is kept for a limit fully used, yet 79.6 rounds to 80. The
    // colour goes by the unrounded value, so 79.6 is still teal and amber starts at 80 exactly.
    const DozPalette &palette = DozPalette::dark();
    const struct {
        double used;
        int shown;
        QRgb colour;
    } percents[] = {{120, 100, palette.rose},  {100, 100, palette.rose},  {-5, 0, palette.teal},
                    {99.5, 99, palette.amber}, {99.4, 99, palette.amber}, {79.6, 80, palette.teal},
                    {80, 80, palette.amber},   {0.5, 1, palette.teal}};
    for (const auto &c : percents) {
        // Clamped here because these rules expect a value from 0 to 100, as the reader delivers
        // it.
        EXPECT_EQ(_shownPercent(std::clamp(c.used, 0.0, 100.0)), c.shown) << c.used;
        EXPECT_EQ(usageColor(std::clamp(c.used, 0.0, 100.0), palette), c.colour) << c.used;
    }
    // Ages are rounded down to the largest whole unit: 3599 s is 59 minutes and 86399 s is 23
    // hours. Below a minute, and for a time in the future, the text is "vừa xong".
    const std::pair<qint64, const char *> ages[] = {
        {-30, "vừa xong"},       {59, "vừa xong"},      {60, "1 phút trước"},    {1800, "30 phút trước"},
        {3599, "59 phút trước"}, {3600, "1 giờ trước"}, {86399, "23 giờ trước"}, {86400, "1 ngày trước"}};
    for (const auto &[seconds, expected] : ages)
        EXPECT_EQ(updatedAgo(seconds), QString::fromUtf8(expected)) << seconds;
    // Countdowns show two units at most and drop the rest: 3 h 5 min 9 s loses its seconds. A
    // whole day still names its 0 hours.
    const std::pair<qint64, const char *> resets[] = {
        {59, "dưới 1 phút"},         {60, "1 phút"},         {3599, "59 phút"}, {3 * 3600 + 5 * 60 + 9, "3 giờ 5 phút"},
        {26 * 3600, "1 ngày 2 giờ"}, {86400, "1 ngày 0 giờ"}};
    for (const auto &[seconds, expected] : resets)
        EXPECT_EQ(resetsIn(seconds), QString::fromUtf8(expected)) << seconds;
    // An unknown provider gets a general label, icon and muted colour, and the name the server
    // sent is not shown.
    const UsageLook other = _provider("someone-else", palette);
    EXPECT_EQ(other.label, "Nhà cung cấp khác");
    EXPECT_EQ(other.icon, "memory");
    EXPECT_EQ(other.colour, QColor::fromRgba(palette.muted));
    EXPECT_EQ(_provider("claude", palette).label, "Claude");
    EXPECT_EQ(_status("exhausted", palette).label, "Đã hết");
    EXPECT_EQ(_status("warning", palette).colour, QColor::fromRgba(palette.amber));
}

TEST(UsageRules, ServerTextsTranslatePieceByPiece)
{
    setAppLanguage(QStringLiteral("en"));
    // The text is split at " · " and each piece is looked up alone, so a piece without a
    // translation stays as it is between two that have one.
    EXPECT_EQ(_said(QString::fromUtf8("Tuần · chưa dịch · Tuần")),
              doz::tr("Tuần") + " · chưa dịch · " + doz::tr("Tuần"));
    // The language holds for the whole application, so going back to Vietnamese also serves the
    // tests after this one.
    setAppLanguage(QStringLiteral("vi"));
    EXPECT_EQ(_said(QString::fromUtf8("a · b")), "a · b");
}

TEST_F(UsageCardTest, FreshAtThirtyMinutesStaleOneSecondLater)
{
    // 1800 s is the last age that counts as fresh.
    load(usage({}, 1800));
    EXPECT_EQ(text("usage-updated"), "Cập nhật 30 phút trước");
    EXPECT_FALSE(find("usage-stale"));
    EXPECT_FALSE(find("usage-body")->graphicsEffect());

    // One second more turns the card stale, though the text still says 30 minutes because 1801 s
    // rounds down to that.
    load(usage({}, 1801));
    EXPECT_EQ(text("usage-stale"), "Số liệu cũ · cập nhật 30 phút trước");
    EXPECT_EQ(ink("usage-stale"), QColor::fromRgba(DozPalette::current().amber));
    auto *dim = qobject_cast<QGraphicsOpacityEffect *>(find("usage-body")->graphicsEffect());
    // A fresh body has no effect at all, so the cast gives null there; the check guards the read
    // of the opacity.
    ASSERT_TRUE(dim);
    EXPECT_DOUBLE_EQ(dim->opacity(), 0.55);

    load(usage({}, -120)); // read after the report's "now"
    EXPECT_EQ(text("usage-updated"), "Cập nhật vừa xong");
}

TEST_F(UsageCardTest, WindowsShowPercentBarAndTheLineUnderIt)
{
    // Each window stands for one case: a reset under a minute away, one hours away, one with a
    // note, one already past, a note without a reset, and neither.
    const QJsonArray windows{
        window("a", 120, {{"resets_at", now() + 59}}),
        window("b", -5, {{"resets_at", now() + 3 * 3600 + 5 * 60}}),
        window("c", 99.5, {{"resets_at", now() + 26 * 3600}, {"note", "Opus"}}),
        window("d", 79.6, {{"resets_at", now() - 1}}),
        window("e", 80, {{"note", "Tính theo lịch"}}),
        window("f", 10),
    };
    load(usage(windows));
    const DozPalette &palette = DozPalette::current();
    EXPECT_EQ(text("usage-percent-0"), "100%");
    EXPECT_EQ(ink("usage-percent-0"), QColor::fromRgba(palette.rose));
    // The bar is filled from the clamped value, so 120 % does not run past its end.
    EXPECT_DOUBLE_EQ(find<UsageBar>("usage-bar-0")->fraction(), 1.0);
    EXPECT_EQ(text("usage-reset-0"), "Đặt lại sau dưới 1 phút");
    EXPECT_EQ(text("usage-percent-1"), "0%");
    EXPECT_EQ(ink("usage-percent-1"), QColor::fromRgba(palette.teal));
    EXPECT_DOUBLE_EQ(find<UsageBar>("usage-bar-1")->fraction(), 0.0);
    EXPECT_EQ(text("usage-reset-1"), "Đặt lại sau 3 giờ 5 phút");
    EXPECT_EQ(text("usage-percent-2"), "99%");
    EXPECT_EQ(ink("usage-percent-2"), QColor::fromRgba(palette.amber));
    // When there is a reset time, the note joins its line after the countdown.
    EXPECT_EQ(text("usage-reset-2"), "Đặt lại sau 1 ngày 2 giờ · Opus");
    EXPECT_EQ(text("usage-percent-3"), "80%");
    // The label reads 80% but the value is 79.6, so it keeps the colour from below the threshold.
    EXPECT_EQ(ink("usage-percent-3"), QColor::fromRgba(palette.teal));
    EXPECT_EQ(text("usage-reset-3"), "Đã tới giờ đặt lại");
    EXPECT_EQ(ink("usage-percent-4"), QColor::fromRgba(palette.amber));
    // Without a reset time the note gets a line and a name of its own.
    EXPECT_FALSE(find("usage-reset-4"));
    EXPECT_EQ(text("usage-note-4"), "Tính theo lịch");
    EXPECT_FALSE(find("usage-reset-5"));
    EXPECT_FALSE(find("usage-note-5"));
}

TEST_F(UsageCardTest, StatusProviderAndSkippedWindows)
{
    // The second window has no label and the third has its percentage as text, so both are left
    // out.
    QJsonObject errored = usage(
        {window("a", 10), QJsonObject{{"used_percent", 5}}, window("b", "50"), window("c", 30)});
    errored.insert("status", "error");
    errored.insert("note", "Hết phiên đăng nhập");
    errored.insert("plan", "Max");
    errored.insert("account", "tro-ly@doz.example");
    load(errored);
    EXPECT_TRUE(find("usage-read-error"));
    // For an error status the note explains the failure inside the error block, so the ordinary
    // note line is absent.
    EXPECT_EQ(text("usage-read-error-note"), "Hết phiên đăng nhập");
    EXPECT_FALSE(find("usage-note"));
    EXPECT_EQ(text("usage-status-text"), "Lỗi đọc");
    EXPECT_EQ(text("usage-provider"), "Claude");
    EXPECT_TRUE(find("usage-plan"));
    EXPECT_TRUE(find("usage-account"));
    // The windows kept count their own indexes.
    EXPECT_EQ(text("usage-label-0"), "a");
    // "c" was sent fourth but is numbered 1, because the numbering follows the kept windows.
    EXPECT_EQ(text("usage-label-1"), "c");
    EXPECT_FALSE(find("usage-label-2"));

    QJsonObject paused = usage();
    paused.insert("status", "paused");
    paused.insert("provider", "someone-else");
    paused.insert("note", "Ghi chú");
    load(paused);
    // A status the card does not know is shown as the normal one.
    EXPECT_EQ(text("usage-status-text"), "Bình thường");
    EXPECT_EQ(text("usage-provider"), "Nhà cung cấp khác");
    // The name is drawn in the ordinary text colour, not in the muted colour that belongs to an
    // unknown provider.
    EXPECT_EQ(ink("usage-provider").rgba(), QColor::fromRgba(DozPalette::current().text).rgba());
    EXPECT_EQ(text("usage-note"), "Ghi chú");
    EXPECT_FALSE(find("usage-read-error"));
    EXPECT_FALSE(find("usage-plan"));
}

TEST_F(UsageCardTest, WithoutAValidUsageTheCardHasNoHeight)
{
    // An update time sent as text makes the whole usage invalid, which the card treats just like
    // no usage.
    QJsonObject textTime = usage();
    textTime.insert("updated_at", "yesterday");
    load(textTime);
    EXPECT_FALSE(find("bot-usage"));
    EXPECT_EQ(card->height(), 0);
    load(QJsonValue());
    EXPECT_FALSE(find("bot-usage"));

    // A later report without a usage hides a card that showed.
    load(usage());
    EXPECT_GT(card->height(), 0);
    bots.setUsage(kChat, QJsonValue());
    refresh();
    // This read succeeded and said there is no usage, so the old numbers go, unlike after a failed
    // read.
    EXPECT_FALSE(find("bot-usage"));
    EXPECT_EQ(card->height(), 0);
}

TEST_F(UsageCardTest, FailedRefreshesKeepTheNumbersAndRedrawsAskNothing)
{
    load(usage({window("a", 42, {{"resets_at", now() + 3600}})}, 60));
    ASSERT_EQ(text("usage-percent-0"), "42%");
    // The reply is well formed and comes with status 200, but its server time can't become a date,
    // so reading the report fails.
    const QJsonObject huge{{"now", QJsonValue(qint64(9'000'000'000'000'000'000))}, {"usage", usage()}};
    const QJsonObject hugeReset{
        {"now", now()},
        {"usage", usage({window("a", 1, {{"resets_at", QJsonValue(qint64(9'000'000'000'000'000'000))}})})}};
    // One reply for each refresh below, in this order: two HTTP errors, then two reports that
    // can't be read.
    server.on("GET", kUsagePath)
        .json(500, QJsonObject{{"error", "x"}})
        .json(421, QJsonObject{{"error", "moved"}})
        .json(200, huge)
        .json(200, hugeReset);
    for (int i = 0; i < 4; ++i) {
        refresh();
        EXPECT_EQ(text("usage-percent-0"), "42%") << i;
    }
    const qsizetype asked = server.requests("GET", kUsagePath).size();
    // One read when the card loaded and one for each of the four refreshes.
    EXPECT_EQ(asked, 5);
    // Ten redraws: the footer and the countdown age, nothing is asked.
    for (int i = 0; i < 10; ++i)
        clock.advance(BotUsageCard::kRedrawMs);
    settle();
    EXPECT_EQ(server.requests("GET", kUsagePath).size(), asked);
    // Ten redraws of 30 s make 300 s: the age goes from 60 to 360 s, or 6 minutes, and the reset
    // from 3600 to 3300 s, or 55 minutes. The failed refreshes did not restart either count.
    EXPECT_EQ(text("usage-updated"), "Cập nhật 6 phút trước");
    EXPECT_EQ(text("usage-reset-0"), "Đặt lại sau 55 phút");
}

TEST_F(UsageCardTest, TheHeightChangeTakes180Ms)
{
    // SetUp() turned motion down, so it has to be allowed again before the card loads and begins
    // to grow.
    setReducedMotion(false);
    load(usage());
    clock.advance(BotUsageCard::kHeightMs / 2);
    settle();
    const int halfway = card->height();
    // One and a half times the duration has now passed, so the height read below is the final one.
    clock.advance(BotUsageCard::kHeightMs);
    settle();
    EXPECT_GT(halfway, 0);
    EXPECT_LT(halfway, card->height());
}

TEST_F(UsageCardTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/bots");
    QDir().mkpath(folder);
    QJsonObject fresh = StandInBots::demoUsage(now());
    QJsonObject stale = fresh;
    // Three hours is well past the 30 minutes of a fresh reading.
    stale.insert("updated_at", now() - 3 * 3600);
    QJsonObject failed = fresh;
    failed.insert("status", "error");
    failed.insert("note", "Phiên đăng nhập của nhà cung cấp đã hết hạn");
    const std::pair<const char *, QJsonObject> cards[] = {{"usage-fresh", fresh},
                                                          {"usage-stale", stale},
                                                          {"usage-error", failed}};
    for (const auto &[name, u] : cards) {
        load(u);
        card->resize(420, card->height());
        settle();
        QPalette back = card->palette();
        // The card is grabbed without a parent behind it, so it is given the panel colour to fill
        // its own background with.
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().panel));
        card->setPalette(back);
        card->setAutoFillBackground(true);
        EXPECT_TRUE(card->grab().save(folder + "/" + name + ".png")) << name;
    }
}

} // namespace doz::test
