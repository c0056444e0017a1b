// The job detail: the estimate in words, the detail's lines and copied numbers, and the overlay
// (popover beside its anchor or sheet, Escape, mouse back, the sheet's drag, the live job). The
// clock is fixed; review pictures go under review/jobs.

#include "engine/clock.h"
#include "l10n/l10n.h"
#include "support/print_qstring.h"
#include "support/shown_words.h"
#include "models/plan.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/job_eta_block.h"
#include "widgets/display_settings.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace doz::test {

namespace job_detail_test {

// 14:00:00 local time on a fixed day.
QDateTime clockAt(int h = 14, int m = 0, int s = 0)
{
    return QDateTime(QDate(2026, 3, 10), QTime(h, m, s));
}

// Parses an estimate the way the app would. When parsing fails the JSON is recorded with the
// failure, and an empty estimate is returned so that the calling test goes on instead of reading
// an empty optional.
JobEta etaOf(const QJsonObject &json)
{
    const std::optional<JobEta> eta = JobEta::fromJson(json);
    EXPECT_TRUE(eta) << QJsonDocument(json).toJson().toStdString();
    return eta.value_or(JobEta{});
}

// Gap lines are dropped, so the indexes in the tests count the remaining lines only. A line of
// another kind stays even when its text is empty, which is why the waiting estimate below has an
// empty string in its list.
QStringList textsOf(const JobEtaView &view)
{
    QStringList out;
    for (const JobEtaLine &line : view.lines)
        if (line.kind != JobEtaLine::Kind::gap)
            out << line.text;
    return out;
}

// The optional counts stay unset unless given, which is not the same as zero: the copied text
// leaves an unset count out. The count time is not set here; a test that needs it sets countedAt
// itself.
JobTokens tokens(qint64 i, qint64 o, std::optional<qint64> cr = {}, std::optional<qint64> cw = {},
                 std::optional<qint64> r = {})
{
    JobTokens tok;
    tok.input = i;
    tok.output = o;
    tok.cacheRead = cr;
    tok.cacheWrite = cw;
    tok.reasoning = r;
    return tok;
}

// A shown window with a focused field, the way a chat screen holds the focus in its composer.
struct Window {
    QWidget window;
    QLineEdit *field = nullptr;
    explicit Window(QSize size)
    {
        // The size is set before the window shows, because the width decides whether the detail
        // opens as a popover or as a sheet.
        window.resize(size);
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addStretch();
        window.show();
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor. The wait comes before setFocus() so that the field takes the focus in a
        // window that is really up.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        field->setFocus();
    }
    // Looks the overlay up anew on each call, so it gives null when no detail is open in this
    // window.
    JobOverlay *overlay() const { return window.findChild<JobOverlay *>(); }
};

// A running job that started 600 seconds before the given time, so the detail says 10 minutes.
// There is no estimate, end time or plan button until a test adds one. The clock function holds
// its own copy of the time, so time stands still for the detail.
JobDetailInputs inputsAt(const QDateTime &now)
{
    JobDetailInputs in;
    in.id = QStringLiteral("j7");
    in.title = QStringLiteral("Sửa lỗi đăng nhập");
    in.kind = QStringLiteral("claude");
    in.model = QStringLiteral("opus");
    in.fam = QStringLiteral("claude");
    in.tok = tokens(120'000, 8'000, 90'000, 10'000, 2'000);
    in.startedAt = now.toSecsSinceEpoch() - 600;
    in.now = [now] { return now; };
    return in;
}

} // namespace job_detail_test

using namespace job_detail_test;

// The estimate is made at 14:00:00 with its bounds 400 and 900 seconds later and the likely time
// at 500 seconds. These read 14:06, 14:15 and 14:08, as the seconds are cut off and not rounded.
TEST(JobEstimate, ARangeReadsItsLikelyTimeUntilFiveMinutesBeforeAndGoesStaleAfterFive)
{
    const QDateTime base = clockAt();
    const qint64 t = base.toSecsSinceEpoch();
    const JobEta eta = etaOf({{"m", "range"}, {"at", t}, {"a", t + 400}, {"c", t + 500}, {"b", t + 900}});
    const JobEtaView early = jobEtaView(eta, t - 60, base.addSecs(100));
    ASSERT_TRUE(early.boxed);
    EXPECT_EQ(textsOf(early).mid(0, 2), (QStringList{"Dự kiến xong khoảng 14:08", QString::fromUtf8("(14:06–14:15)")}));
    EXPECT_EQ(textsOf(early).last(), "Là khoảng, không phải số chắc.");
    // At 250 seconds the likely time is another 250 seconds away, under the five minutes, so the
    // clock time gives way to "sắp xong". In the early view above it was still 400 seconds away.
    EXPECT_EQ(textsOf(jobEtaView(eta, t - 60, base.addSecs(250))).first(), "sắp xong");
    // One second past five minutes since the estimate was made, its box is gone and only the
    // running time stays. The job started 60 seconds before the estimate, so it has run 361
    // seconds, which reads 6 minutes.
    const JobEtaView stale = jobEtaView(eta, t - 60, base.addSecs(301));
    EXPECT_FALSE(stale.boxed);
    EXPECT_TRUE(stale.shown);
    EXPECT_EQ(stale.runLine, "Đang chạy 6 phút");
    // With no estimate at all nothing is shown, even though the start time is known.
    EXPECT_FALSE(jobEtaView(std::nullopt, t, base).shown);
}

// Three kinds of estimate that give no finishing time. Each falls back on what it does know: the
// length of the wait and the step, the usual time against the time spent, or just that the job is
// running.
TEST(JobEstimate, WaitStepAndLateLines)
{
    const QDateTime now = clockAt();
    const qint64 t = now.toSecsSinceEpoch();
    const JobEtaView wait = jobEtaView(etaOf({{"m", "wait"}, {"at", t}, {"wait", 60}, {"step", QJsonArray{2, 3}}}),
                                       std::nullopt, now);
    EXPECT_EQ(textsOf(wait), (QStringList{"Đang chờ · ~1 phút", "", "Bước 2/3", "Là khoảng, không phải số chắc."}));
    // The job has run 3660 seconds against a usual 600, which gives "1 giờ 1 ph" against "10 ph".
    // The n of 4 becomes the count of similar jobs the comparison rests on.
    const JobEtaView late = jobEtaView(etaOf({{"m", "late"}, {"at", t}, {"typ", 600}, {"n", 4}}), t - 3660, now);
    EXPECT_TRUE(late.late);
    EXPECT_EQ(textsOf(late).mid(0, 3),
              (QStringList{"Lâu hơn thường lệ", "thường 10 ph, đã 1 giờ 1 ph", "theo 4 việc giống trước đây"}));
    const JobEtaView run = jobEtaView(etaOf({{"m", "run"}, {"at", t}}), std::nullopt, now);
    EXPECT_EQ(textsOf(run), (QStringList{"Đang chạy", "chưa đủ việc giống để đoán giờ"}));
}

// Anything under a minute reads the same, negative lengths included, so a start time slightly
// ahead of the clock gives no odd text. The second argument picks the short form, and a whole hour
// drops its zero minutes.
TEST(JobEstimate, DurationsAndTimes)
{
    EXPECT_EQ(job_eta::_duration(59), "dưới 1 phút");
    EXPECT_EQ(job_eta::_duration(-5), "dưới 1 phút");
    EXPECT_EQ(job_eta::_duration(3600), "1 giờ");
    EXPECT_EQ(job_eta::_duration(3660, true), "1 giờ 1 ph");
    EXPECT_EQ(job_eta::_duration(59, true), "< 1 ph");
    // Ten minutes before midnight, so the cases show that the calendar day decides and not the
    // hours between. 09:05 the next morning is little more than nine hours away and still reads
    // "mai"; the day after that gets its full date.
    const QDateTime now = clockAt(23, 50);
    const auto at = [](const QDateTime &d) { return d.toSecsSinceEpoch(); };
    EXPECT_EQ(job_eta::_time(at(clockAt(23, 55)), now), "23:55");
    EXPECT_EQ(job_eta::_time(at(QDateTime(QDate(2026, 3, 11), QTime(9, 5))), now), "mai 09:05");
    EXPECT_EQ(job_eta::_time(at(QDateTime(QDate(2026, 3, 12), QTime(9, 5))), now), "12/03/2026 09:05");
}

// The job's own kind wins over the model family, so "codex" with the family "claude" is still
// Codex. The family decides only when the kind is empty.
TEST(JobDetailLines, KindTimingAndFreshness)
{
    EXPECT_EQ(job_detail::_kindLabel(job_detail::_kind("", "gpt")), "Codex");
    EXPECT_EQ(job_detail::_kindLabel(job_detail::_kind("codex", "claude")), "Codex");
    EXPECT_EQ(job_detail::_kindLabel(job_detail::_kind("shell", "")), "việc lệnh");
    const qint64 now = clockAt(14, 5).toSecsSinceEpoch();
    // A running job shows whole minutes only, so 90 seconds read as 1 minute. A finished one adds
    // the seconds.
    EXPECT_EQ(job_detail::_timing(now - 90, std::nullopt, now), "chạy 1 phút");
    // The length runs from start to end and not to the present: the clock is 600 seconds further
    // on, and the text still says 1 minute 30 seconds.
    EXPECT_EQ(job_detail::_timing(now - 90, now, now + 600), "xong 14:05 sau 1 phút 30 giây");
    // A start later than the end is held at a length of 0 seconds instead of going negative.
    EXPECT_EQ(job_detail::_timing(now + 30, now, now), "xong 14:05 sau 0 giây");
    EXPECT_EQ(job_detail::_timing(std::nullopt, std::nullopt, now), "");

    JobTokens tok = tokens(10, 1);
    // Counts under 60 seconds old are "just updated", and from 60 on the age is told in minutes.
    // Both sides of that edge are checked here.
    tok.countedAt = now - 59;
    EXPECT_EQ(job_detail::_freshness(tok, std::nullopt, false, now).text, "vừa cập nhật");
    EXPECT_TRUE(job_detail::_freshness(tok, std::nullopt, false, now).accent);
    tok.countedAt = now - 60;
    EXPECT_EQ(job_detail::_freshness(tok, std::nullopt, false, now).text, "cập nhật 1 phút trước");
    // A count time ahead of the clock counts as fresh rather than giving a negative age.
    tok.countedAt = now + 100;
    EXPECT_EQ(job_detail::_freshness(tok, std::nullopt, false, now).text, "vừa cập nhật");
    // The final flag goes before the count time: the same tokens now say the numbers were settled
    // at the end.
    EXPECT_EQ(job_detail::_freshness(tok, std::nullopt, true, now).text, "số chốt lúc xong");
}

// The cache parts are shares of the input, so together with the fresh part they must add up to it
// and none may be negative.
TEST(JobDetailLines, TheCacheSplitAndTheCopiedNumbers)
{
    // Reported reads of 500 are capped at the input of 100. That uses up the input, so the 20
    // written and the fresh part both come out as 0.
    const job_detail::CacheSplit over = job_detail::_cacheSplit(tokens(100, 5, 500, 20));
    EXPECT_EQ(std::tuple(over.read, over.write, over.fresh), std::tuple(100, 0, 0));
    // Here the parts fit: 100 less 60 read and 30 written leaves 10 fresh.
    const job_detail::CacheSplit some = job_detail::_cacheSplit(tokens(100, 5, 60, 30));
    EXPECT_EQ(std::tuple(some.read, some.write, some.fresh), std::tuple(60, 30, 10));
    // The total is input plus output, 120000 + 8000 = 128000, given both in short and in full. The
    // fresh part is what the cache leaves of the input: 120000 - 90000 - 10000 = 20000.
    EXPECT_EQ(job_detail::_copyText("j7", "T", "opus", tokens(120'000, 8'000, 90'000, 10'000, 2'000)),
              "j7 · T · opus\n"
              "Tổng: 128 nghìn token (128000)\n"
              "↑ Vào: 120000; ↓ Ra: 8000\n"
              "mới: 20000; ghi cache: 10000; đọc cache: 90000; suy nghĩ: 2000");
    // Counts that are unset get no entry, and the whole input of 5 then counts as fresh.
    EXPECT_EQ(job_detail::_copyText("j", "T", "m", tokens(5, 1)),
              "j · T · m\nTổng: 6 token (6)\n↑ Vào: 5; ↓ Ra: 1\nmới: 5; ");
}

TEST(JobDetailOverlay, ThePopoverOpensBesideItsAnchorInsideTheMargins)
{
    // Right of the anchor the popover would end at 800 + 12 + 390 = 1202, past the width of 900,
    // so it goes to the left side. Centred on a height of 5 it would start at -145, and the margin
    // holds it at 12.
    const QRect right = job_detail::_position(QSize(900, 700), QPoint(800, 5), 300);
    EXPECT_EQ(right, QRect(800 - 390 - 12, 12, 390, 300));
    // Here it fits on the right, at 100 + 12 = 112, and is centred on the anchor: 400 - 300 / 2 =
    // 250.
    EXPECT_EQ(job_detail::_position(QSize(900, 700), QPoint(100, 400), 300).topLeft(), QPoint(112, 250));
    // A popover taller than the window is cut to the height between the margins, 200 - 2 * 12 =
    // 176. There is no anchor here.
    EXPECT_EQ(job_detail::_position(QSize(900, 200), std::nullopt, 500).height(), 176);
}

// The limit is a width of 900: that width still gets the popover, and 899 gets the sheet.
TEST(JobDetailOverlay, WideIsAPopoverNarrowASheetAndCopyPutsTheNumbers)
{
    const QDateTime now = clockAt();
    Window wide(QSize(900, 700));
    auto close = showJobDetail(wide.field, inputsAt(now));
    ASSERT_TRUE(wide.overlay());
    EXPECT_TRUE(wide.overlay()->findChild<QWidget *>("job-detail-pop"));
    QPushButton *copy = wide.overlay()->findChild<QPushButton *>("job-detail-copy");
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(),
              job_detail::_copyText("j7", "Sửa lỗi đăng nhập", "opus", *inputsAt(now).tok));
    EXPECT_EQ(wide.overlay()->findChild<QLabel *>("job-detail-kind")->text().contains("chạy 10 phút"), true);
    close();
    // The returned closer may be called again once the detail has been closed, so a caller need
    // not keep track of whether it already went.
    close();
    Window narrow(QSize(899, 700));
    showJobDetail(narrow.field, inputsAt(now));
    EXPECT_TRUE(narrow.overlay()->findChild<QWidget *>("job-detail-sheet"));
}

// Opens the detail in both shapes with its optional parts filled in and looks for Vietnamese left
// among the words shown. The title is replaced because the one from inputsAt() is itself
// Vietnamese and would be found.
TEST(JobDetailOverlay, InEnglishEveryLineSpeaksEnglish)
{
    setAppLanguage(QStringLiteral("en"));
    const QDateTime now = clockAt();
    const qint64 t = now.toSecsSinceEpoch();
    JobDetailInputs in = inputsAt(now);
    in.title = QStringLiteral("Fix the sign-in");
    in.eta = etaOf({{"m", "range"},
                    {"at", t},
                    {"a", t + 400},
                    {"c", t + 700},
                    {"b", t + 900},
                    {"n", 6},
                    {"step", QJsonArray{2, 3}}});
    // Optional counts and the plan action are given so that whatever text they add is on screen
    // when the words are gathered.
    in.tok->subAgents = 2;
    in.tok->calls = 3;
    in.onOpenPlan = [] {};
    for (const QSize size : {QSize(1000, 760), QSize(600, 760)}) {
        Window w(size);
        const auto close = showJobDetail(w.field, in);
        const QStringList words = shownWords(w.window);
        EXPECT_EQ(vietnameseAmong(words), QStringList()) << size.width();
        // The legend is rich text, so its source is searched here, where the names hold "&nbsp;"
        // in place of plain spaces.
        const QString legend = w.window.findChild<QLabel *>("job-token-legend")->text();
        for (const char *part : {"new", "cache&nbsp;write", "cache&nbsp;read"})
            EXPECT_TRUE(legend.contains(QLatin1String(part))) << part;
        close();
    }
    // Puts the language back for later tests. An ASSERT added above would return before this line
    // and leave them in English.
    setAppLanguage(QStringLiteral("vi"));
}

// The focus moves to the overlay while it is open, which is how Escape reaches it, and goes back
// to the field that had it before.
TEST(JobDetailOverlay, EscapeClosesAndGivesTheFocusBack)
{
    Window w(QSize(1000, 700));
    ASSERT_TRUE(w.field->hasFocus());
    showJobDetail(w.field, inputsAt(clockAt()));
    // A QPointer turns null when its object is deleted, so it can be tested safely after the
    // overlay has gone.
    QPointer<JobOverlay> overlay = w.overlay();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->hasFocus());
    QTest::keyClick(overlay, Qt::Key_Escape);
    // The overlay is deleted later and not at once, and no event loop runs here to do it, so the
    // deferred deletes are sent by hand. Without this the pointer would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlay);
    EXPECT_TRUE(w.field->hasFocus());
}

// The press is delivered to the overlay alone. One press must close the detail and not also pop
// the route under it, so a first route is pushed below the second to make such a pop possible.
TEST(JobDetailOverlay, OneMouseBackClosesOnlyTheDetail)
{
    Window w(QSize(1000, 700));
    QWidget page;
    RouteNavigator navigator(&w.window);
    navigator.resize(w.window.size());
    navigator.show();
    navigator.push(new Route(new QWidget));
    auto *second = new Route(&page);
    navigator.push(second);
    // The detail is opened from a widget inside the second route's page, as it would be from a
    // real page.
    QWidget *inside = new QWidget(&page);
    showJobDetail(inside, inputsAt(clockAt()));
    QPointer<JobOverlay> overlay = w.overlay();
    ASSERT_TRUE(overlay);
    QMouseEvent back(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), overlay->mapToGlobal(QPointF(5, 5)),
                     Qt::BackButton, Qt::BackButton, Qt::NoModifier);
    back.setTimestamp(4242);
    QApplication::sendEvent(overlay, &back);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlay);
    EXPECT_EQ(navigator.top(), second);
    // The page lives on the stack, but the route it was given to is its parent by now. Taking it
    // out keeps the navigator, which is destroyed first, from deleting it.
    page.setParent(nullptr);
}

// Going back through the navigator, with no mouse involved, gives the open detail the first turn.
// maybePop() returns true because the request was handled, although the route on top stays the
// same.
TEST(JobDetailOverlay, BackOnTheRouteClosesTheDetailBeforeThePage)
{
    Window w(QSize(1000, 700));
    RouteNavigator navigator(&w.window);
    navigator.resize(w.window.size());
    navigator.show();
    navigator.push(new Route(new QWidget));
    auto *page = new QWidget;
    auto *second = new Route(page);
    navigator.push(second);
    showJobDetail(page, inputsAt(clockAt()));
    QPointer<JobOverlay> overlay = w.overlay();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(navigator.maybePop());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlay);
    EXPECT_EQ(navigator.top(), second);
}

// A downward drag of 71 pixels closes the sheet when its content stands at the top. Once the
// content is scrolled, the same drag leaves the sheet open.
TEST(JobDetailOverlay, TheSheetClosesOnADragFromTheTopNotAfterScrolling)
{
    for (const bool scrolled : {false, true}) {
        // The window is this low so that the sheet's content does not fit and can be scrolled.
        Window w(QSize(600, 260));
        showJobDetail(w.field, inputsAt(clockAt()));
        QPointer<JobOverlay> overlay = w.overlay();
        auto *scroll = overlay->findChild<QScrollArea *>();
        if (scrolled) {
            // Without room to scroll, setValue(40) would be held at 0, and the scrolled case would
            // be the same as the other one.
            ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
            scroll->verticalScrollBar()->setValue(40);
        }
        QWidget *viewport = scroll->viewport();
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(50, 10));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(50, 10 + 71));
        QCoreApplication::processEvents();
        // processEvents() does not deliver deferred deletes, so a closed sheet would still be
        // there without this call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(bool(overlay), scrolled) << scrolled;
    }
}

TEST(JobDetailOverlay, TheSheetSlidesUpOver180MsOfTheClock)
{
    // The clock is set by hand, so the offsets are exact and do not depend on how fast the test
    // runs. It is declared before the windows and so outlives them.
    ManualClock clock(1'000'000);
    ScopedClock scoped(clock);
    const JobDetailInputs in = inputsAt(clockAt());
    Window w(QSize(600, 700));
    showJobDetail(w.field, in);
    JobOverlay *overlay = w.overlay();
    EXPECT_EQ(overlay->slideOffset(), 80);
    clock.setNow(1'000'090);
    // Halfway through the 180 ms, half of the 80 pixels is left.
    EXPECT_EQ(overlay->slideOffset(), 40); // at a constant rate
    clock.setNow(1'000'180);
    EXPECT_EQ(overlay->slideOffset(), 0);
    setReducedMotion(true);
    Window still(QSize(600, 700));
    showJobDetail(still.field, in);
    // With reduced motion the sheet is in place at once; the clock has not moved since it opened.
    EXPECT_EQ(still.overlay()->slideOffset(), 0);
    // Turned off before the wide window opens, so that the 0 there comes from the popover itself
    // and not from reduced motion.
    setReducedMotion(false);
    Window wide(QSize(1000, 700));
    showJobDetail(wide.field, in);
    EXPECT_EQ(wide.overlay()->slideOffset(), 0); // the popover does not slide
}

TEST(JobDetailOverlay, TheLiveJobIsFollowedAndItsLastSnapshotStays)
{
    const QDateTime now = clockAt();
    Window w(QSize(1000, 700));
    // The job is handed out through a function that reads this variable at each call, so resetting
    // it later is how the job disappears for the detail.
    std::optional<WorkJob> live = WorkJob{};
    live->title = QStringLiteral("Bước hai");
    live->model = QStringLiteral("sonnet");
    live->tok = tokens(1000, 10);
    JobDetailInputs in = inputsAt(now);
    in.live = [&live] { return live; };
    showJobDetail(w.field, in);
    JobOverlay *overlay = w.overlay();
    ASSERT_TRUE(overlay->lastLive());
    EXPECT_EQ(overlay->lastLive()->kind, "claude"); // the opening value where the live job has none
    EXPECT_EQ(overlay->findChild<QLabel *>("job-detail-title")->text(), "Bước hai");
    // The live job is gone from here on. _changed() is called directly in place of a notification,
    // and the title and model of the last snapshot have to stay instead of falling back to the
    // opening values.
    live.reset();
    overlay->_changed();
    EXPECT_EQ(overlay->findChild<QLabel *>("job-detail-title")->text(), "Bước hai");
    EXPECT_EQ(overlay->lastLive()->model, "sonnet");
    EXPECT_TRUE(overlay->ticking());
}

// A minute timer is needed only while some text on the detail changes with time. The running job
// has a start time to count from; the two cases after it do not need one.
TEST(JobDetailOverlay, AnEndedJobArmsNoMinuteTimer)
{
    JobDetailInputs in = inputsAt(clockAt());
    {
        // The block closes the running job's window before the next case opens its own.
        Window running(QSize(1000, 700));
        showJobDetail(running.field, in);
        EXPECT_TRUE(running.overlay()->minuteListening());
    }
    in.endedAt = clockAt().toSecsSinceEpoch();
    in.finalSnapshot = true;
    Window w(QSize(1000, 700));
    showJobDetail(w.field, in);
    EXPECT_FALSE(w.overlay()->ticking());
    EXPECT_FALSE(w.overlay()->minuteListening());
    // No start, end or count time is left, so there is no age or length to keep up to date. The
    // final flag is still set from the case before.
    in.endedAt.reset();
    in.startedAt.reset();
    in.tok->countedAt.reset();
    Window w2(QSize(1000, 700));
    showJobDetail(w2.field, in);
    EXPECT_FALSE(w2.overlay()->ticking());
    EXPECT_FALSE(w2.overlay()->minuteListening());
}

// Draws the detail as popover and as sheet into picture files for a person to look at. Only the
// saving is checked, not what the pictures show.
TEST(JobDetailOverlay, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/jobs");
    QDir().mkpath(folder);
    const QDateTime now = clockAt();
    const qint64 t = now.toSecsSinceEpoch();
    JobDetailInputs in = inputsAt(now);
    in.eta = etaOf({{"m", "range"},
                    {"at", t},
                    {"a", t + 400},
                    {"c", t + 700},
                    {"b", t + 900},
                    {"n", 6},
                    {"step", QJsonArray{2, 3}}});
    in.onOpenPlan = [] {};
    setReducedMotion(true); // the sheet in its place, without its slide
    for (const QSize size : {QSize(1000, 760), QSize(600, 760)}) {
        Window w(size);
        // The anchor is in screen coordinates, so it is worked out again for each window.
        in.anchor = w.window.mapToGlobal(QPoint(300, 300));
        showJobDetail(w.field, in);
        EXPECT_TRUE(w.window.grab().save(folder + QStringLiteral("/detail-%1.png").arg(size.width())));
    }
    setReducedMotion(false);
}

} // namespace doz::test
