// The typing and working indicators: elapsed-time texts, the label of headers and tiles, the dots
// on the shared loop, and the bubble with its job list and clocks.
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "messages/ui/typing.h"
#include "messages/ui/work_time.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace doz::test {
namespace {

// Fixture for the widget tests: time stands still on a manual clock until a test advances it, so
// every elapsed text is exact. Each widget goes through shown(), which puts it in a real window,
// because visibility and listening depend on being on screen. The windows live until TearDown, so
// references returned by shown() hold for the whole test.
class TypingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paced clock is shared by the whole process, so it is reset before and after each
        // test; a beat left armed would upset the beatArmed() checks.
        resetPacedClockForTests();
        clock.setNow(QDateTime(QDate(2026, 12, 1), QTime(10, 0)).toMSecsSinceEpoch());
    }
    void TearDown() override
    {
        // Widgets go first, while the manual clock is still installed, so none is alive to react
        // when settings, paced clock and palette are put back.
        windows.clear();
        resetDisplaySettings();
        setAnimationsDisabled(false);
        resetPacedClockForTests();
        DozPalette::setCurrent(DozPalette::dark());
    }

    QDateTime now() const { return clock.now(); }
    QDateTime ago(int seconds) const { return now().addSecs(-seconds); }

    // Takes over a widget without a parent: the layout reparents it to the window, and the window
    // is kept in windows. The caller must not delete it.
    template<typename W>
    W &shown(W *widget, int width = 420)
    {
        auto window = std::make_unique<QWidget>();
        window->resize(width, 600);
        auto *layout = new QVBoxLayout(window.get());
        // The alignment keeps the widget at its own preferred size in the top left corner instead
        // of stretching it over the column.
        layout->addWidget(widget, 0, Qt::AlignTop | Qt::AlignLeft);
        layout->addStretch(1);
        window->show();
        // An EXPECT because the ASSERT macros return without a value and this function returns a
        // reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::processEvents();
        windows.push_back(std::move(window));
        return *widget;
    }

    // Leaves since unset, so a test that wants the bubble's own running time sets it afterwards.
    TypingBubble::Inputs work(QList<WorkJob> jobs, bool running = true, const QString &status = QString())
    {
        TypingBubble::Inputs in;
        in.kind = QStringLiteral("typing");
        in.status = status;
        in.jobs = std::move(jobs);
        in.running = running;
        return in;
    }

    // Start times are staggered by a second: job 1 began 30 s ago, job 2 31 s ago, and so on,
    // which lets the expected texts tell the rows apart.
    QList<WorkJob> jobs(int n, const QString &status = QStringLiteral("đọc tệp"))
    {
        QList<WorkJob> out;
        for (int i = 0; i < n; ++i) {
            WorkJob job;
            job.title = QStringLiteral("Việc %1").arg(i + 1);
            job.status = status;
            job.startedAt = ago(30 + i);
            out.append(job);
        }
        return out;
    }

    // The order of these members matters: scoped refers to clock, so clock must be built before it
    // and destroyed after it, and windows, declared last, is destroyed first.
    ManualClock clock;
    ScopedClock scoped{clock};
    std::vector<std::unique_ptr<QWidget>> windows;
};

TEST(WorkedFor, ElapsedTextsAtTheirEdges)
{
    const struct {
        qint64 seconds;
        const char *full;
        const char *brief;
    } cases[] = {
        {59, "59 giây", "59 giây"},
        {60, "1 phút 00 giây", "1 phút"},
        {125, "2 phút 05 giây", "2 phút"},
        {3599, "59 phút 59 giây", "59 phút"},
        {3600, "1 giờ 00 phút", "1 giờ 00 phút"},
        {7200, "2 giờ 00 phút", "2 giờ 00 phút"},
        {30, "30 giây", "30 giây"},
        {-5, "0 giây", "0 giây"},
    };
    for (const auto &c : cases) {
        // The extra 999 ms shows that parts of a second are dropped, not rounded: 59,999 ms is
        // still 59 seconds. For the -5 case the sum is -4001 ms, which is clamped to zero.
        EXPECT_EQ(workedFor(c.seconds * 1000 + 999), QString::fromUtf8(c.full)) << c.seconds;
        // The brief form drops the seconds from one minute up, so 125 s reads as 2 minutes; from
        // one hour up both forms agree.
        EXPECT_EQ(workedForBrief(c.seconds * 1000), QString::fromUtf8(c.brief)) << c.seconds;
    }
    // The minute formatter of a finished turn.
    EXPECT_EQ(minuteDuration(59'000), QStringLiteral("< 1 phút"));
    // Whole hours carry no minutes part here, unlike workedFor, which writes 00 minutes for the
    // same 3600 s.
    EXPECT_EQ(minuteDuration(3'600'000), QStringLiteral("1 giờ"));
    EXPECT_EQ(minuteDuration(3'660'000), QStringLiteral("1 giờ 1 phút"));
    EXPECT_EQ(minuteDuration(-1), QStringLiteral("< 1 phút"));
}

TEST_F(TypingTest, APersonsLabelHasNoDotsAndABotsHasThem)
{
    // The last two inputs are the working flag and the person flag. A person's text carries its
    // own ellipsis.
    auto &person = shown(new TypingLabel({QStringLiteral("record_voice"), 14, true, true}));
    EXPECT_EQ(person.text(), QStringLiteral("đang ghi tin thoại…"));
    EXPECT_FALSE(person.dots()->isVisible());
    EXPECT_EQ(person.accessibleName(), QStringLiteral("đang ghi tin thoại…")) << "the working flag is not used";

    auto &bot = shown(new TypingLabel({QStringLiteral("record_voice"), 14, false, false}));
    EXPECT_EQ(bot.text(), QStringLiteral("đang ghi âm"));
    EXPECT_TRUE(bot.dots()->isVisible());
    // The dot size follows the font size: 0.3 × 14 = 4.2.
    EXPECT_DOUBLE_EQ(bot.dots()->dotSize(), 0.3 * 14);
    // The visible text leaves the ellipsis to the animated dots, so the accessible name has to add
    // it.
    EXPECT_EQ(bot.accessibleName(), QStringLiteral("đang ghi âm…"));
    EXPECT_TRUE(bot.dots()->listening());

    bot.setInputs({QStringLiteral("typing"), 14, true, false});
    EXPECT_EQ(bot.text(), QStringLiteral("đang làm việc"));
    EXPECT_EQ(bot.accessibleName(), QStringLiteral("đang làm việc…"));
}

TEST_F(TypingTest, WithAnimationsOffTheDotsRestAtLowOpacityAndArmNoTimer)
{
    setAnimationsDisabled(true);
    auto &dots = shown(new TypingDots(10, QColor(Qt::white)));
    EXPECT_FALSE(dots.listening());
    EXPECT_FALSE(PacedLoop::beatArmed());
    // No timer may wait on the manual clock either, so resting dots cost no wakeups.
    EXPECT_EQ(clock.armedCount(), 0);

    QImage image(dots.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; cleared to transparent, the alpha read below comes from
    // the dots alone.
    image.fill(Qt::transparent);
    dots.render(&image, QPoint(), QRegion(), QWidget::RenderFlags()); // the dots alone, no background
    // Every dot rests on the bottom line at 45 %.
    for (int i = 0; i < 3; ++i) {
        // With dots of size 10 the centres lie 17 apart, at x = 5, 22 and 39, and half a dot above
        // the bottom edge.
        const QPoint centre(int(5 + i * 17), dots.height() - 5);
        EXPECT_NEAR(qAlpha(image.pixel(centre)), 0.45 * 255, 3) << i;
    }

    setAnimationsDisabled(false);
    // The signal is emitted by hand, and the dots that are already on screen must start listening
    // again without being rebuilt.
    emit DisplaySettings::instance().changed();
    EXPECT_TRUE(dots.listening());
    EXPECT_TRUE(PacedLoop::beatArmed());
}

TEST_F(TypingTest, FiveJobsGiveFullRowsAndSixGiveCompactOnes)
{
    auto &five = shown(new TypingBubble(work(jobs(5))));
    ASSERT_TRUE(five.jobList());
    EXPECT_FALSE(five.jobList()->compact());
    EXPECT_EQ(five.jobList()->header(), QStringLiteral("Làm độc lập"));
    EXPECT_TRUE(five.label().contains(QStringLiteral(". Làm độc lập: Việc 1, đã chạy 30 giây, đọc tệp; Việc 2")))
        << five.label().toStdString();
    // Row names count from zero, so job-4 is the fifth row.
    EXPECT_TRUE(five.findChild<QWidget *>("job-4"));

    auto &six = shown(new TypingBubble(work(jobs(6))));
    EXPECT_TRUE(six.jobList()->compact());
    EXPECT_EQ(six.jobList()->header(), QStringLiteral("Làm độc lập · 6 việc"));
    // The spoken label joins the count with a comma where the visible header uses a middle dot.
    EXPECT_TRUE(six.label().contains(QStringLiteral("Làm độc lập, 6 việc: ")));
    EXPECT_EQ(six.accessibleName(), six.label());
    // Compact rows carry the brief time and one line of title and step.
    EXPECT_EQ(six.jobList()->timeOf(0), QStringLiteral("30 giây"));
    EXPECT_EQ(six.jobList()->fadingOf(0)->lead(), QStringLiteral("Việc 1"));
    EXPECT_EQ(six.jobList()->fadingOf(0)->maxLines(), 1);
}

TEST_F(TypingTest, ThreeJobsShowOneStatusLineAndTwoJobsTwo)
{
    const QString longStatus = QStringLiteral("đang đọc từng tệp trong thư mục dự án để tìm chỗ cần sửa và viết lại "
                                              "phần kiểm tra cho khớp với cách chạy mới");
    // Each pair is a number of jobs and the status lines allowed for it.
    for (const auto &[count, lines] : {std::pair{3, 1}, std::pair{2, 2}, std::pair{1, 2}}) {
        auto &bubble = shown(new TypingBubble(work(jobs(count, longStatus))));
        TypingBubble::Fading *status = bubble.jobList()->fadingOf(0);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->maxLines(), lines) << count;
        // The status is long enough to wrap past the limit at width 200, so the count shows the
        // limit at work and not just a short text.
        EXPECT_EQ(status->linesAt(200), lines) << count << " jobs: the long status fills what it may";
    }
}

TEST_F(TypingTest, AFinishedTurnHidesTheStatusAndCountsInMinutes)
{
    TypingBubble::Inputs in = work({}, true, QStringLiteral("Đang đọc tệp"));
    // 125 s back gives the 2 minutes 05 seconds expected below.
    in.since = ago(125);
    auto &bubble = shown(new TypingBubble(in));
    EXPECT_TRUE(bubble.workMode());
    EXPECT_EQ(bubble.headline(), QStringLiteral("Đang làm việc · 2 phút 05 giây"));
    EXPECT_TRUE(bubble.statusText()->isVisible());
    EXPECT_EQ(bubble.ticker(), TypingBubble::Ticker::second);
    EXPECT_TRUE(SecondClock::instance().hasListeners());
    EXPECT_EQ(bubble.label(), QStringLiteral("Bot đang làm việc · 2 phút 05 giây: Đang đọc tệp"));

    // Each second redraws the running time.
    clock.advance(1000);
    // Reads the child label instead of headline(), so the tick must have reached the widget
    // itself.
    EXPECT_EQ(bubble.findChild<QLabel *>("typing-headline")->text(), QStringLiteral("Đang làm việc · 2 phút 06 giây"));

    // Stopping the turn moves the bubble from the second clock to the minute clock; it must leave
    // the first, or it would go on being woken each second.
    in.running = false;
    bubble.setInputs(in);
    EXPECT_FALSE(bubble.statusText()->isVisible());
    EXPECT_EQ(bubble.headline(), QStringLiteral("Đang làm việc · 2 phút"));
    EXPECT_EQ(bubble.ticker(), TypingBubble::Ticker::minute);
    EXPECT_FALSE(SecondClock::instance().hasListeners());
    EXPECT_TRUE(SecondClock::minute().hasListeners());
    // The turn is now 126 + 60 = 186 s old, which the brief form cuts to 3 minutes.
    clock.advance(60'000);
    EXPECT_EQ(bubble.findChild<QLabel *>("typing-headline")->text(), QStringLiteral("Đang làm việc · 3 phút"));

    // Nothing to time: no clock at all.
    bubble.setInputs(work({}, true));
    EXPECT_FALSE(bubble.workMode());
    EXPECT_EQ(bubble.ticker(), TypingBubble::Ticker::none);
    EXPECT_FALSE(SecondClock::minute().hasListeners());
    EXPECT_EQ(bubble.label(), QStringLiteral("Bot đang soạn…"));
    EXPECT_TRUE(bubble.dots());
}

TEST_F(TypingTest, TappingAJobHandsItOverAndHoverTintsIt)
{
    // Stays empty until the signal arrives, so a tap that is never reported fails the comparison
    // at the end.
    std::optional<QString> opened;
    TypingBubble::Inputs in = work(jobs(2));
    auto &bubble = shown(new TypingBubble(in));
    QObject::connect(&bubble, &TypingBubble::jobTapped,
                     [&](const WorkJob &job, std::optional<QPoint>) { opened = job.title; });
    auto *hit = bubble.findChild<TypingBubble::JobButton *>("job-hit-1");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->accessibleName(), QStringLiteral("Việc 2, 31 giây, đọc tệp"));
    // The enter event is sent directly, so the result does not hang on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(hit, &enter);
    EXPECT_TRUE(hit->highlight()->isVisible());
    EXPECT_EQ(hit->highlight()->objectName(), QStringLiteral("job-highlight-1"));
    QTest::mouseClick(hit, Qt::LeftButton);
    EXPECT_EQ(opened, QStringLiteral("Việc 2"));
}

TEST(StepThatFits, ShortStepsOnlyWholeAndLongOnesWhenTheirStartFits)
{
    QFont title;
    title.setPixelSize(13);
    title.setWeight(QFont::Medium);
    QFont step;
    step.setPixelSize(13);
    // The title and " · " in the title's font, the step in its own.
    const auto width = [&](const QString &s) {
        return QFontMetricsF(title).horizontalAdvance(QStringLiteral("Viết · "))
               + QFontMetricsF(step).horizontalAdvance(s.mid(3));
    };
    const QString t = QStringLiteral("Viết");
    const QString lng = QStringLiteral("đọc mã nguồn của dự án");
    // Each width is one pixel above or below the limit. A short step needs room for all of it; a
    // long one needs room for its start with an ellipsis, and is then returned whole, not
    // shortened.
    const struct {
        QString step;
        qreal width;
        QString expected;
    } cases[] = {
        {QString(), 500, QString()},
        {QStringLiteral("abc"), width(QStringLiteral(" · abc")) + 1, QStringLiteral("abc")},
        {QStringLiteral("abc"), width(QStringLiteral(" · abc")) - 1, QString()},
        {lng, width(QStringLiteral(" · đọc…")) + 1, lng},
        {lng, width(QStringLiteral(" · đọc…")) - 1, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_stepThatFits(t, title, c.step, step, c.width), c.expected) << c.step.toStdString() << c.width;
}

TEST_F(TypingTest, ReviewPictures)
{
    // Writes pictures for a person to look at; nothing compares them, so a change in looks does
    // not fail this test.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/typing");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        // The palette is set before the widgets are built, so they start out with the right
        // colours; TearDown goes back to dark.
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        auto *page = new QWidget;
        page->setObjectName("page");
        page->setAutoFillBackground(true);
        QPalette p = page->palette();
        p.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().chatBack));
        page->setPalette(p);
        auto *column = new QVBoxLayout(page);
        column->addWidget(new TypingLabel({QStringLiteral("typing"), 14, false, false}));
        column->addWidget(new TypingLabel({QStringLiteral("record_voice"), 14, false, true}));
        column->addWidget(new TypingBubble(work({})), 0, Qt::AlignLeft);
        TypingBubble::Inputs two = work(jobs(2), true, QStringLiteral("Đang đọc các tệp của dự án"));
        two.since = ago(95);
        column->addWidget(new TypingBubble(two), 0, Qt::AlignLeft);
        // Six jobs give the compact list, and a stopped turn of 4000 s shows the hour form, 1 hour
        // 06 minutes.
        TypingBubble::Inputs many = work(jobs(6, QStringLiteral("chạy kiểm tra")), false);
        many.since = ago(4000);
        column->addWidget(new TypingBubble(many), 0, Qt::AlignLeft);
        auto &view = shown(page, 480);
        // The window from shown() is 600 high; it is made taller for the whole column, and the
        // events are processed so the new layout is in place before the grab.
        view.window()->resize(480, 900);
        QApplication::processEvents();
        view.grab().save(folder + (light ? "/typing-light.png" : "/typing-dark.png"));
    }
}

} // namespace
} // namespace doz::test
