// The video of a message against the stand-in: the bubble's size rule, its still card and learned
// lengths, one playing video in the whole application, failures and retry, the player's controls
// and keys on the manual clock, and the full-screen page over the window. Engines are scripted
// through the engine factory; the files' checks and addresses go to the stand-in.
#include "api/api_exception.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/swipe_route.h"
#include "media/ui/video_bubble.h"
#include "media/ui/video_player.h"

#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>

namespace doz::test {
namespace {

using namespace std::chrono_literals;

// One id serves as both chat and bot: video() writes it into each file and message, and
// markedGone() searches the same chat's window.
constexpr qint64 kChat = 21;

// What the engines, the window and the pages did, in order.
QStringList &events()
{
    // A process-wide list lets engines, the full-screen hook and the tests write into one
    // sequence, so order across them can be compared. It outlives a single test, which is why
    // SetUp clears it.
    static QStringList list;
    return list;
}

// An engine whose status the test sets; play, pause, seek and mute act on it as a player would.
class ScriptedEngine final : public VideoEngine {
public:
    // A given openFailure makes open() throw; without one it succeeds. The number n goes into each
    // logged event and into the picture's object name, so a test can tell one engine from the
    // next.
    explicit ScriptedEngine(int n, std::optional<ApiException> openFailure)
        : n(n), _openFailure(std::move(openFailure)), _status(new VideoStatusValue(this))
    {
    }
    QCoro::Task<> open(QString, HeaderList, Micros start, bool play) override
    {
        // Positions arrive in microseconds and are logged in milliseconds. The line is written
        // before a possible throw, so start() sees "open 1 at 0 play" even for an engine whose
        // open fails.
        events() << QStringLiteral("open %1 at %2 %3").arg(n).arg(start.count() / 1000).arg(play ? "play" : "paused");
        // Thrown inside a coroutine, the exception is stored in the task and reaches whoever
        // awaits open(), not the code that merely calls it. On success the status is left as it
        // was, so a test must set playing, length and picture size itself.
        if (_openFailure)
            throw *_openFailure;
        co_return;
    }
    QCoro::Task<> play() override
    {
        // Playing again also clears completed, and the other fields stay as they are. The event is
        // logged and the status changed without suspending, so both are visible as soon as the
        // call returns.
        events() << QStringLiteral("play %1").arg(n);
        set({.playing = true, .completed = false});
        co_return;
    }
    QCoro::Task<> pause() override
    {
        events() << QStringLiteral("pause %1").arg(n);
        set({.playing = false});
        co_return;
    }
    QCoro::Task<> seek(Micros position) override
    {
        // The drag test reads this number back as the fourth word: "seek 1 to 25000" means 25 s.
        // Parts of a millisecond are cut off in the log while the status keeps the exact position.
        events() << QStringLiteral("seek %1 to %2").arg(n).arg(position.count() / 1000);
        set({.position = position});
        co_return;
    }
    QCoro::Task<> setMuted(bool muted) override
    {
        events() << QStringLiteral("mute %1 %2").arg(n).arg(muted ? "on" : "off");
        set({.muted = muted});
        co_return;
    }
    QWidget *view() override
    {
        // A plain widget stands for the picture. Tests search the window for "picture-1" to learn
        // whether the bubble has taken the view out, separately from whether the engine was
        // disposed.
        auto *view = new QWidget;
        view->setObjectName(QStringLiteral("picture-%1").arg(n));
        return view;
    }
    VideoStatusValue &status() override { return *_status; }
    QCoro::Task<> dispose() override
    {
        // Logged before the status is disposed, so the event's place in the list marks when the
        // engine goes. Tests must not read the status of an engine after this.
        events() << QStringLiteral("dispose %1").arg(n);
        _status->dispose();
        co_return;
    }
    // Merges a partial change into the current status: setting only the position leaves playing
    // and duration alone. Tests use it to report what a real player would find out by itself.
    void set(const VideoStatusChange &change) { _status->set(_status->value().copyWith(change)); }

    const int n;

private:
    std::optional<ApiException> _openFailure;
    VideoStatusValue *_status;
};

// Bubbles sit in a column on the first page of a navigator, so full screen can push a second page.
// A test usually calls video(), then bubble(), then start(), and drives the returned engine. The
// members are public because the failure table's lambdas reach them through a VideoBubbleTest
// reference, which a derived test class could not do with protected ones.
class VideoBubbleTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The events and the learned lengths are both static. Left over from an earlier test, a
        // length would put a time such as "1:05" before the size on a chip that should show only
        // the size.
        events().clear();
        VideoBubble::_durations().clear();
        state->setUser(account(1));
        VideoEngine::setFactory([this] {
            // Engines are numbered from 1 in the order they are made. The exchange empties
            // openFailure, so only the next engine fails and the one made by a retry opens
            // normally.
            auto engine = std::make_unique<ScriptedEngine>(++made, std::exchange(openFailure, std::nullopt));
            // Only a plain pointer is kept, as ownership goes to the caller with the return. An
            // entry is usable only until its engine is freed, so tests touch just the engine they
            // have running.
            engines.append(engine.get());
            return engine;
        });
        setVideoFullScreenHook([](QWidget *, bool on, bool landscape) {
            events()
                << QStringLiteral("full screen %1%2").arg(on ? "on" : "off").arg(on && !landscape ? " portrait" : "");
        });
        window.resize(700, 900);
        navigator = new RouteNavigator(&window);
        navigator->resize(window.size());
        page = new QWidget;
        column = new QVBoxLayout(page);
        // Aligned to the top left, a bubble keeps its own size instead of being stretched over the
        // page, which the size checks and click positions rely on.
        column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        // This page makes the navigator's depth 1, the value tests compare with to see that a
        // full-screen page has been taken off again.
        navigator->push(new doz::Route(page));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // Bubbles go first, while the state, the clock and the navigator still exist. Deleting one
        // only schedules the disposal of its engine, so the frames below have to come after this
        // loop.
        for (VideoBubble *b : page->findChildren<VideoBubble *>())
            delete b;
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        // Widgets released with deleteLater would otherwise wait for an event loop that this test
        // no longer runs. Sending the deferred deletions here keeps them from reaching into the
        // next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The factory's lambda holds this fixture's address and is global, so it must be cleared
        // before the fixture is destroyed. The hook is reset with it so that later tests don't log
        // into the list.
        VideoEngine::setFactory({});
        setVideoFullScreenHook({});
        setAppLanguage(QStringLiteral("vi"));
    }

    // A video served by the stand-in, held in the chat's loaded window.
    ChatFile video(const QString &id, qint64 width = 1280, qint64 height = 720)
    {
        files.add(id, QByteArray("not really a video"), "video/mp4");
        ChatFile f;
        f.botId = kChat;
        f.id = id;
        f.kind = QStringLiteral("video");
        f.mime = QStringLiteral("video/mp4");
        f.name = id + QStringLiteral(".mp4");
        // 3.2 × 1,048,576 bytes, rounded down, which agrees with the "3.2 MB" label that bubble()
        // passes in.
        f.size = 3'355'443;
        f.width = width;
        f.height = height;
        ChatMessage m;
        m.id = ++nextId;
        m.botId = kChat;
        m.fromBot = true;
        m.file = f;
        // Appends to what the window already holds, so several files can live in one chat. The
        // message matters because a file found gone is marked there, where markedGone() looks.
        state->chatsState().putWindow(kChat, state->chatsState().window(kChat) + QList<ChatMessage>{m}, true);
        return f;
    }
    bool markedGone(const QString &id)
    {
        // The first message carrying the file decides. A file that is in no message also gives
        // false, so the answer means something only for files made through video().
        for (const ChatMessage &m : state->chatsState().window(kChat))
            if (m.file && m.file->id == id)
                return m.file->gone;
        return false;
    }
    VideoBubble *bubble(const ChatFile &file, int width = 420)
    {
        VideoBubbleInputs in;
        in.file = file;
        in.app = state.get();
        in.width = width;
        in.sizeLabel = QStringLiteral("3.2 MB");
        in.download = [this] { ++downloads; };
        // This local hides the fixture's engine counter of the same name. No engine is made here;
        // that waits for a tap on the still card.
        auto *made = new VideoBubble(in);
        column->addWidget(made);
        made->show();
        // Lets the layout place the new bubble before a test measures it or clicks on it.
        QApplication::processEvents();
        return made;
    }
    // Taps the still card and waits for the engine to be opened.
    ScriptedEngine *start(VideoBubble *b)
    {
        // Remembering the count ties the wait to the engine this tap makes: with one engine
        // already made, only "open 2 at 0 play" will do. The wait is needed because the bubble
        // asks the server about the file before it makes an engine.
        const int before = made;
        QWidget *card = b->findChild<QWidget *>(QStringLiteral("video-play"));
        EXPECT_TRUE(card);
        if (!card)
            return nullptr;
        QTest::mouseClick(card, Qt::LeftButton);
        const bool opened = spinUntil(
            [&] { return made > before && events().contains(QStringLiteral("open %1 at 0 play").arg(before + 1)); });
        EXPECT_TRUE(opened);
        // On a timeout the result is null, so callers assert on it before using the engine. An
        // engine whose open throws is returned too, but the bubble may free it soon after.
        return opened ? engines.last() : nullptr;
    }
    static void key(QWidget *to, int key, bool repeat = false)
    {
        // Built by hand so that a press can be marked as auto-repeat, as a held key sends it.
        // sendEvent delivers it at once, so results can be checked on the next line.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(to, &press);
    }
    // The full-screen page on show (a closed one may still wait for its deletion).
    QWidget *shownFullPage() const
    {
        // A closed page stays among the window's children until its deletion runs, so a lookup by
        // name alone could return the old one. Only a visible page counts.
        for (QWidget *page : window.findChildren<QWidget *>(QStringLiteral("video-full")))
            if (page->isVisible())
                return page;
        return nullptr;
    }
    static void settle()
    {
        // Disposal of an engine and refreshes of the full-screen page wait for a frame. Pumping
        // frames by hand makes that moment exact, so tests can check the state both before and
        // after it.
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    static QString review(const QString &name)
    {
        // The pictures are written to the build directory for a person to look at; no test
        // compares them, and a failed save does not fail a test.
        const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/video");
        QDir().mkpath(dir);
        return dir + QLatin1Char('/') + name + QStringLiteral(".png");
    }

    // Declaration order matters here. The clock comes before the scope that uses it and the server
    // before the parts that take its address. Members are destroyed in reverse, so the window and
    // its widgets go while the state and the server still exist.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInFiles files{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    RouteNavigator *navigator = nullptr;
    QWidget *page = nullptr;
    QVBoxLayout *column = nullptr;
    QList<ScriptedEngine *> engines;
    std::optional<ApiException> openFailure;
    // Both the count of engines made and the number of the latest one, which is why a test can
    // build "open %1 at 0 play" from it.
    int made = 0;
    int downloads = 0;
    qint64 nextId = 100;
};

TEST(VideoSizeTest, TheColumnWidthAndTheAspectGiveTheSize)
{
    // With a 420 column, 9:16 gives 420 × 9 / 16 = 236.25 wide at the full height of 420. A 4:1
    // picture would be 105 high and is raised to 120; 1:10 would be 42 wide and is raised to 160.
    // If either side is 0 the shape falls back to 16:9.
    const struct {
        const char *name;
        qint64 width, height;
        QSizeF size;
    } cases[] = {
        {"portrait 9:16", 1080, 1920, {236.25, 420}},
        {"landscape 16:9", 1920, 1080, {420, 236.25}},
        {"very wide 4:1, letterboxed", 4000, 1000, {420, 120}},
        {"no picture size", 0, 0, {420, 236.25}},
        {"one side missing", 640, 0, {420, 236.25}},
        {"tall and narrow keeps 160", 100, 1000, {160, 420}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoBubble::sizeFor(420, c.width, c.height), c.size);
    }
}

TEST(VideoTimeTest, Lengths)
{
    // Fractions of a second are dropped, not rounded: 5,900 ms reads 0:05 and 3,599,999 ms stays
    // 59:59. From an hour on, the minutes get two digits: 3,723 s is 1 h, 2 min and 3 s.
    const struct {
        qint64 ms;
        const char *text;
    } cases[] = {{0, "0:00"}, {5'900, "0:05"}, {754'000, "12:34"}, {3'599'999, "59:59"}, {3'723'000, "1:02:03"}};
    for (const auto &c : cases)
        EXPECT_EQ(videoTime(Micros(c.ms * 1000)), c.text) << c.ms;
}

TEST_F(VideoBubbleTest, ThePortraitBubbleAndTheStillCardWithItsLearnedLength)
{
    const ChatFile clip = video(QStringLiteral("v1"), 1080, 1920);
    VideoBubble *first = bubble(clip);
    // The rule gives 236.25 by 420; a widget has whole pixels, so the width becomes 236.
    EXPECT_EQ(first->size(), QSize(236, 420));
    EXPECT_EQ(first->state(), VideoBubble::State::still);
    EXPECT_EQ(first->chipText(), "3.2 MB");
    EXPECT_EQ(first->findChild<QWidget *>("video-play")->accessibleName(), "Phát video");
    EXPECT_TRUE(first->findChild<QWidget *>("video-download"));
    first->grab().save(review(QStringLiteral("still-card")));
    // The still card's corners are painted smooth: pixels on the arc are partly covered.
    QImage shot(first->size(), QImage::Format_ARGB32_Premultiplied);
    // Starting from a transparent image and drawing only the children, without the window
    // background, leaves the area outside the rounded corner at alpha 0. A painted background
    // would hide the edge being measured.
    shot.fill(Qt::transparent);
    first->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(shot.pixel(0, 0)), 0);
    int blended = 0;
    // Counts partly covered pixels in the 6 by 6 corner. A corner cut with a hard mask has only
    // alpha 0 or 255 and would count none; the margins of 10 and 245 ignore pixels that are almost
    // empty or almost full.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            blended += qAlpha(shot.pixel(x, y)) > 10 && qAlpha(shot.pixel(x, y)) < 245;
    EXPECT_GE(blended, 3);

    ScriptedEngine *engine = start(first);
    ASSERT_TRUE(engine);
    EXPECT_EQ(first->state(), VideoBubble::State::inlinePlaying);
    EXPECT_EQ(VideoBubble::active(), first);
    // The address and the session's headers of the file's own server.
    EXPECT_EQ(server.requests("GET", "/api/v1/files/v1").size(), 1); // the presence check only
    // The length becomes known only through the engine's status. The bubble keeps it per file,
    // beyond its own life as a player, so 65 s shows as "1:05" on any still card of the same file.
    engine->set({.duration = 65s});

    // Another bubble of the same file shows the length too, and so does the first once stopped.
    VideoBubble *second = bubble(clip);
    EXPECT_EQ(second->chipText(), "1:05 · 3.2 MB");
    first->_stop();
    EXPECT_EQ(first->chipText(), "1:05 · 3.2 MB");
    EXPECT_EQ(first->state(), VideoBubble::State::still);
}

TEST_F(VideoBubbleTest, ASecondVideoStopsTheFirstWhoseEngineGoesAfterTheFrame)
{
    VideoBubble *first = bubble(video(QStringLiteral("a")));
    VideoBubble *second = bubble(video(QStringLiteral("b")));
    ASSERT_TRUE(start(first));
    ASSERT_TRUE(start(second));
    // The first bubble gives way at once, as part of the second one's start. Only the disposal of
    // its engine waits for the frame that settle() pumps.
    EXPECT_EQ(first->state(), VideoBubble::State::still);
    EXPECT_EQ(second->state(), VideoBubble::State::inlinePlaying);
    EXPECT_EQ(VideoBubble::active(), second);
    settle();
    EXPECT_TRUE(events().contains("dispose 1"));
    EXPECT_FALSE(window.findChild<QWidget *>("picture-1"));
    EXPECT_FALSE(events().contains("dispose 2"));

    // A bubble that leaves the screen frees its engine too, after the frame in which its view went.
    delete second;
    // Deleting a playing bubble clears the active one and removes the picture immediately, while
    // the engine lives on until a frame has passed. The view must go first because it shows what
    // the engine draws.
    EXPECT_EQ(VideoBubble::active(), nullptr);
    EXPECT_FALSE(window.findChild<QWidget *>("picture-2"));
    EXPECT_FALSE(events().contains("dispose 2"));
    settle();
    EXPECT_TRUE(events().contains("dispose 2"));
}

TEST_F(VideoBubbleTest, ASecondVideoClosesTheFirstsFullScreenPageBeforeItsEngineGoes)
{
    VideoBubble *first = bubble(video(QStringLiteral("a"), 1080, 1920));
    VideoBubble *second = bubble(video(QStringLiteral("b")));
    ASSERT_TRUE(start(first));
    // The video is 1080 by 1920, so the hook is told it is not landscape and the event ends in
    // "portrait".
    key(first->player(), Qt::Key_F);
    ASSERT_EQ(first->state(), VideoBubble::State::fullScreen);
    EXPECT_TRUE(events().contains("full screen on portrait"));
    doz::Route *route = first->fullScreenRoute();
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->mediaEscape());
    // The route's finished signal is logged in the same list as the hook and the engine, which
    // makes the three steps of closing comparable in order.
    QObject::connect(route, &doz::Route::finished, [] { events() << QStringLiteral("page removed"); });
    EXPECT_EQ(first->findChild<QLabel *>("video-full-note")->text(), "Đang phát toàn màn hình");

    // Dropping the events of opening leaves just those caused by the second start. It has to
    // happen before start(), which waits for its own "open 2" line in this list.
    events().clear();
    ASSERT_TRUE(start(second));
    EXPECT_EQ(first->state(), VideoBubble::State::still);
    settle();
    const QStringList order{"page removed", "full screen off", "dispose 1"};
    QStringList seen;
    // Unrelated events such as "open 2 at 0 play" are left out and the rest keep their order. The
    // page has to be gone before the engine, or it would still be showing a picture whose engine
    // was freed.
    for (const QString &e : events())
        if (order.contains(e))
            seen << e;
    EXPECT_EQ(seen, order);
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_FALSE(shownFullPage());
}

TEST_F(VideoBubbleTest, FailuresShowTheCardExceptForAGoneFile)
{
    // A case acts at one of two moments: before the tap, to arm the failure of the next open, or
    // after it, on an engine that is already running.
    struct Case {
        const char *name;
        std::function<void(VideoBubbleTest &, const QString &id)> before;
        std::function<void(ScriptedEngine *)> after;
        const char *card; // null: no card, the still card stays and the file is marked gone
    };
    const Case cases[] = {
        {"the player fails", nullptr, [](ScriptedEngine *e) { e->set({.error = QStringLiteral("Failed to open x")}); },
         "Không phát được video này."},
        {"the server refuses the open",
         [](VideoBubbleTest &t, const QString &) { t.openFailure = ApiException(503, QStringLiteral("Máy chủ bận.")); },
         nullptr, "Máy chủ bận."},
        {"the open finds the file gone",
         [](VideoBubbleTest &t, const QString &) {
             // The body's gone flag comes with the 410. This case expects the bubble to return to
             // its still card and mark the file in the message, with nothing to retry.
             t.openFailure = ApiException(410, QStringLiteral("Gone"), {}, {}, std::nullopt, false,
                                          QJsonObject{{"gone", true}});
         },
         nullptr, nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round uses its own file, so one that was marked gone or has a learned state cannot
        // influence the next case.
        const QString id = QStringLiteral("f%1").arg(++n);
        VideoBubble *b = bubble(video(id));
        if (c.before)
            c.before(*this, id);
        ScriptedEngine *engine = start(b);
        ASSERT_TRUE(engine);
        if (c.after)
            c.after(engine);
        // start() returns once the open is logged, and the failure may reach the bubble later,
        // after the awaited open throws or the status changes.
        ASSERT_TRUE(spinUntil([&] { return b->state() != VideoBubble::State::inlinePlaying; }));
        if (!c.card) {
            EXPECT_EQ(b->state(), VideoBubble::State::still);
            EXPECT_FALSE(b->findChild<VideoFailureCard *>());
            EXPECT_TRUE(markedGone(id));
            continue;
        }
        EXPECT_EQ(b->state(), VideoBubble::State::failed);
        auto *card = b->findChild<VideoFailureCard *>();
        ASSERT_TRUE(card);
        EXPECT_EQ(card->text(), c.card);
        EXPECT_EQ(b->findChild<QWidget *>("video-retry")->accessibleName(), "Thử lại");
        EXPECT_EQ(b->findChild<QWidget *>("video-save")->accessibleName(), "Tải về");
        EXPECT_TRUE(b->findChild<QWidget *>("video-download"));
        EXPECT_EQ(VideoBubble::active(), nullptr);
        if (n == 1)
            b->grab().save(review(QStringLiteral("failure-card")));
        QTest::mouseClick(b->findChild<QWidget *>("video-save"), Qt::LeftButton);
        EXPECT_EQ(downloads, 1);
        // Reset so that the next case again expects exactly one download.
        downloads = 0;

        // "Thử lại" makes a new engine that starts from the beginning.
        events().clear();
        QTest::mouseClick(b->findChild<QWidget *>("video-retry"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return b->state() == VideoBubble::State::inlinePlaying; }));
        // The lambda reads made again on every check, so it follows the engine the retry creates
        // even if that happens after the click. The failure was used up by the first engine, so
        // this open succeeds.
        EXPECT_TRUE(spinUntil([&] { return events().contains(QStringLiteral("open %1 at 0 play").arg(made)); }));
        // Frees the place of the one playing video, so the next case starts with none active.
        b->_stop();
    }
}

TEST_F(VideoBubbleTest, AFileGoneBeforeTheStartNeverMakesAnEngine)
{
    VideoBubble *b = bubble(video(QStringLiteral("gone")));
    // Declared gone after the message was built, so the chat still believes the file exists and
    // only the check on tapping can find out.
    files.gone({"gone"});
    QTest::mouseClick(b->findChild<QWidget *>("video-play"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return markedGone(QStringLiteral("gone")); }));
    // A condition that is never true keeps the event loop running for the whole wait, giving an
    // engine made too late the chance to show up in the count.
    spinUntil([] { return false; }, 30);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(b->state(), VideoBubble::State::still);
}

TEST_F(VideoBubbleTest, ControlsHideWhilePlayingAndStayWhilePaused)
{
    VideoBubble *b = bubble(video(QStringLiteral("v")));
    ScriptedEngine *engine = start(b);
    ASSERT_TRUE(engine);
    VideoPlayerView *player = b->player();
    ASSERT_TRUE(player);
    // Before a length the seek bar does nothing and the time reads zero.
    QWidget *seek = player->findChild<QWidget *>("video-seek");
    EXPECT_FALSE(seek->isEnabled());
    EXPECT_EQ(player->timeText(), "0:00 / 0:00");

    // The scripted open leaves the status alone, so playing has to be reported here. The known
    // length is what enables the seek bar and fills in the right half of the time.
    engine->set({.playing = true, .buffering = false, .position = 5s, .duration = 65s, .width = 1280, .height = 720});
    EXPECT_TRUE(seek->isEnabled());
    EXPECT_EQ(player->timeText(), "0:05 / 1:05");
    clock.advance(VideoPlayerView::kHideMs - 1);
    EXPECT_TRUE(player->controlsShown());
    // Moving the mouse restarts the wait.
    QTest::mouseMove(player, QPoint(50, 50));
    // Together the two waits are 2 × kHideMs − 2, well past one period. The controls can still be
    // showing only if the mouse move restarted the timer; one more millisecond then hides them.
    clock.advance(VideoPlayerView::kHideMs - 1);
    EXPECT_TRUE(player->controlsShown());
    clock.advance(1);
    EXPECT_FALSE(player->controlsShown());
    EXPECT_EQ(player->cursor().shape(), Qt::BlankCursor);
    // A hidden bar must not catch clicks, or a tap low in the picture would press an invisible
    // button instead of reaching the player.
    EXPECT_TRUE(player->bar()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Pausing shows them, and they stay.
    QTest::mouseClick(player, Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_TRUE(spinUntil([&] { return events().contains("pause 1"); }));
    EXPECT_TRUE(player->controlsShown());
    EXPECT_EQ(player->cursor().shape(), Qt::PointingHandCursor);
    // Ten full periods with no mouse movement: while paused, no hiding timer may be left running
    // from before.
    clock.advance(10 * VideoPlayerView::kHideMs);
    EXPECT_TRUE(player->controlsShown());
    player->grab().save(review(QStringLiteral("inline-with-bar")));
}

TEST_F(VideoBubbleTest, DraggingTheSeekBarShowsTheTimeAndSeeksOnceOnRelease)
{
    VideoBubble *b = bubble(video(QStringLiteral("v")));
    ScriptedEngine *engine = start(b);
    ASSERT_TRUE(engine);
    engine->set({.playing = true, .buffering = false, .duration = 100s});
    VideoPlayerView *player = b->player();
    QWidget *seek = player->findChild<QWidget *>("video-seek");
    const int y = seek->height() / 2;
    events().clear();
    // The press lands in the middle and the move goes to a quarter, so a seek sent on the press
    // would aim near 50 s and be told apart from the wanted one near 25 s.
    QTest::mousePress(seek, Qt::LeftButton, {}, QPoint(seek->width() / 2, y));
    QTest::mouseMove(seek, QPoint(seek->width() / 4, y));
    ASSERT_TRUE(player->dragValue());
    // The drag value is in seconds, hence the factor 1e6 to microseconds. The left time follows
    // the finger while the engine's own position has not moved yet.
    EXPECT_EQ(player->timeText(), videoTime(Micros(qint64(*player->dragValue() * 1e6))) + " / 1:40");
    // Dragging holds the controls while playing.
    clock.advance(3 * VideoPlayerView::kHideMs);
    EXPECT_TRUE(player->controlsShown());
    EXPECT_TRUE(events().filter("seek").isEmpty());
    QTest::mouseRelease(seek, Qt::LeftButton, {}, QPoint(seek->width() / 4, y));
    // The drag value is dropped only some time after the release, so the test waits for that
    // before counting the seeks.
    ASSERT_TRUE(spinUntil([&] { return !player->dragValue(); }));
    const QStringList seeks = events().filter("seek");
    ASSERT_EQ(seeks.size(), 1);
    // Takes the fourth word of "seek 1 to N" and turns milliseconds back into microseconds. A
    // quarter of 100 s is 25 s; the limits of 15 and 35 leave room for padding at the ends of the
    // bar.
    EXPECT_EQ(engine->status().value().position, Micros(qint64(seeks.first().section(' ', 3).toLongLong()) * 1000));
    EXPECT_GT(engine->status().value().position, 15s);
    EXPECT_LT(engine->status().value().position, 35s);
}

TEST_F(VideoBubbleTest, ATapOnTheBarNeverTogglesAndANarrowBarPutsTheSeekBarOnItsOwnLine)
{
    VideoBubble *wide = bubble(video(QStringLiteral("w")));
    ScriptedEngine *engine = start(wide);
    ASSERT_TRUE(engine);
    VideoPlayerView *player = wide->player();
    QWidget *bar = player->bar();
    QWidget *seek = bar->findChild<QWidget *>("video-seek");
    QWidget *toggle = bar->findChild<QWidget *>("video-toggle");
    EXPECT_EQ(bar->objectName(), "video-bar-shield");
    // The toggle sits inside a container, so the container's geometry is compared: it shares the
    // bar's coordinates with the seek bar, while the button's own would be relative to the
    // container.
    EXPECT_EQ(seek->geometry().center().y(), toggle->parentWidget()->geometry().center().y()); // one row
    events().clear();
    // The time text is the bar's own ground, beyond the buttons' widened squares.
    const QPoint ground = bar->findChild<QWidget *>("video-time")->geometry().center();
    QTest::mouseClick(bar, Qt::LeftButton, {}, ground);
    // A toggle would go through a coroutine, so the loop gets a moment to bring up a late play or
    // pause before their absence is checked.
    spinUntil([] { return false; }, 20);
    EXPECT_TRUE(events().filter(QRegularExpression("^(play|pause)")).isEmpty());
    // The toggle button itself does toggle.
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The scripted engine was never set to playing, so the first toggle asks it to play, not to
    // pause.
    EXPECT_TRUE(spinUntil([&] { return events().contains("play 1"); }));
    wide->_stop();

    VideoBubble *narrow = bubble(video(QStringLiteral("n"), 720, 1280), 300);
    ASSERT_TRUE(start(narrow));
    QWidget *narrowBar = narrow->player()->bar();
    // Guards the test itself: if the bar were wide enough for one row, the checks below would be
    // about the wrong layout.
    ASSERT_LT(narrowBar->width(), VideoPlayerView::kOneRowMin);
    QWidget *line = narrowBar->findChild<QWidget *>("video-seek");
    QWidget *button = narrowBar->findChild<QWidget *>("video-toggle")->parentWidget();
    EXPECT_EQ(line->height(), VideoPlayerView::kSeekLine);
    // The seek line has to end above the row of buttons. It also takes the bar's whole width
    // except 8 pixels, as it no longer shares a row.
    EXPECT_LE(line->geometry().bottom(), button->geometry().top());
    EXPECT_EQ(line->width(), narrowBar->width() - 8);
    narrow->grab().save(review(QStringLiteral("narrow-bar")));
}

TEST_F(VideoBubbleTest, Keys)
{
    VideoBubble *b = bubble(video(QStringLiteral("k")));
    ScriptedEngine *engine = start(b);
    ASSERT_TRUE(engine);
    VideoPlayerView *player = b->player();
    EXPECT_TRUE(player->hasFocus());
    engine->set({.playing = true, .buffering = false, .position = 3s, .duration = 20s});

    // An arrow moves by 5 s and is held within the video: 3 − 5 stops at 0 and 17 + 5 stops at the
    // length of 20. The middle cases show the plain step.
    const struct {
        const char *name;
        Micros from;
        int key;
        Micros to;
    } nudges[] = {
        {"left near the start", 3s, Qt::Key_Left, 0s},
        {"right near the end", 17s, Qt::Key_Right, 20s},
        {"right in the middle", 10s, Qt::Key_Right, 15s},
        {"left in the middle", 10s, Qt::Key_Left, 5s},
    };
    for (const auto &c : nudges) {
        SCOPED_TRACE(c.name);
        engine->set({.position = c.from});
        key(player, c.key);
        // No waiting here: the key handler must reach the engine's seek before it returns, or the
        // position would still be the old one.
        EXPECT_EQ(engine->status().value().position, c.to);
    }
    // Held arrows keep seeking.
    engine->set({.position = 0s});
    key(player, Qt::Key_Right);
    key(player, Qt::Key_Right, true);
    key(player, Qt::Key_Right, true);
    // One press and two repeats of 5 s each, counted from 0. Each step has to start from the
    // position the last one left.
    EXPECT_EQ(engine->status().value().position, 15s);

    // Space, M and F act once when held.
    events().clear();
    // Each key is pressed once and repeated twice. If repeats counted, Space would log three
    // toggles and M three mute changes.
    for (int k : {Qt::Key_Space, Qt::Key_M}) {
        key(player, k);
        key(player, k, true);
        key(player, k, true);
    }
    spinUntil([] { return false; }, 20);
    // The whole list is compared, so an extra seek or a second pause fails as well as a missing
    // event.
    EXPECT_EQ(events(), (QStringList{"pause 1", "mute 1 on"}));
    key(player, Qt::Key_F);
    ASSERT_EQ(b->state(), VideoBubble::State::fullScreen);
    VideoPlayerView *full = shownFullPage()->findChild<VideoPlayerView *>();
    // The held F now reaches the new page, which has taken over the focus. Were repeats accepted
    // there, the page would close as soon as it opened.
    key(full, Qt::Key_F, true);
    EXPECT_EQ(b->state(), VideoBubble::State::fullScreen);
}

TEST_F(VideoBubbleTest, EscapeInlineGoesOnToTheScreen)
{
    VideoBubble *b = bubble(video(QStringLiteral("e")));
    ASSERT_TRUE(start(b));
    // Only counts: returning false lets the event continue as usual. Qt passes a key press that a
    // widget ignores on to its parent, so the page sees Escape only if the inline player did not
    // accept it.
    struct Catcher : QObject {
        int escapes = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
                ++escapes;
            return false;
        }
    } catcher;
    // The catcher is destroyed at the end of the test, before the page; Qt removes a destroyed
    // filter object from what it watched.
    page->installEventFilter(&catcher);
    QTest::keyClick(b->player(), Qt::Key_Escape);
    EXPECT_EQ(catcher.escapes, 1);
    EXPECT_EQ(b->state(), VideoBubble::State::inlinePlaying);
}

TEST_F(VideoBubbleTest, FullScreenAndBackKeepsPlayingWhereItWas)
{
    VideoBubble *b = bubble(video(QStringLiteral("fs")));
    ScriptedEngine *engine = start(b);
    ASSERT_TRUE(engine);
    engine->set({.playing = true, .buffering = false, .position = 12s, .duration = 60s, .width = 1280, .height = 720});

    struct Way {
        const char *name;
        std::function<void(VideoPlayerView *)> close;
    };
    const Way ways[] = {
        {"Escape", [](VideoPlayerView *full) { key(full, Qt::Key_Escape); }},
        {"F", [](VideoPlayerView *full) { key(full, Qt::Key_F); }},
        {"the exit button",
         [](VideoPlayerView *full) {
             QWidget *exit = full->findChild<QWidget *>("video-fullscreen");
             EXPECT_EQ(exit->toolTip(), "Thoát toàn màn hình");
             QTest::mouseClick(exit, Qt::LeftButton);
         }},
        {"the mouse's back button",
         [](VideoPlayerView *full) { QTest::mouseClick(full, Qt::BackButton, {}, QPoint(40, 40)); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        events().clear();
        // The player is looked up in every round, as going full screen and back may have given the
        // bubble a new view.
        QTest::mouseClick(b->player()->findChild<QWidget *>("video-fullscreen"), Qt::LeftButton);
        ASSERT_EQ(b->state(), VideoBubble::State::fullScreen);
        EXPECT_EQ(events(), QStringList{"full screen on"});
        // The fades run on the manual clock and would not end by themselves. Here the page fades
        // in fully; the same is done for fading out after the close.
        clock.advance(VideoBubble::kFadeInMs);
        QWidget *fullPage = shownFullPage();
        ASSERT_TRUE(fullPage);
        EXPECT_TRUE(fullPage->findChild<QWidget *>("video-full-backdrop"));
        EXPECT_TRUE(fullPage->findChild<QWidget *>("video-full-download"));
        auto *full = fullPage->findChild<VideoPlayerView *>();
        ASSERT_TRUE(full);
        EXPECT_TRUE(full->hasFocus());
        if (QString::fromLatin1(way.name) == "Escape")
            window.grab().save(review(QStringLiteral("full-screen")));
        way.close(full);
        clock.advance(VideoBubble::kFadeOutMs);
        ASSERT_TRUE(spinUntil([&] { return b->state() == VideoBubble::State::inlinePlaying; }));
        // Exactly two events: the engine was not opened again, paused or moved to another position
        // on the way there and back.
        EXPECT_EQ(events(), (QStringList{"full screen on", "full screen off"}));
        // Comparing the addresses of the two status objects shows that the bubble still holds the
        // engine it started with.
        EXPECT_EQ(&b->engine()->status(), &engine->status()); // the same engine
        EXPECT_TRUE(engine->status().value().playing);
        EXPECT_EQ(engine->status().value().position, 12s);
        EXPECT_TRUE(b->player()->hasFocus());
        EXPECT_EQ(navigator->depth(), 1);
    }
}

TEST_F(VideoBubbleTest, TheFullScreenPageFollowsNewDownloadInputsOnceAFrame)
{
    VideoBubble *b = bubble(video(QStringLiteral("dl")));
    ASSERT_TRUE(start(b));
    b->setDownload(
        nullptr, 10, [] {}, [] {});
    settle();
    EXPECT_EQ(b->refreshCount(), 0); // nothing to keep current inline
    key(b->player(), Qt::Key_F);
    int taps = 0;
    // Two changes before one frame must cost a single refresh, and that refresh has to use the
    // later one: only the second set of callbacks counts taps.
    b->setDownload(
        nullptr, 10, [] {}, [] {});
    b->setDownload(
        nullptr, 20, [&] { ++taps; }, [] {});
    EXPECT_EQ(b->refreshCount(), 0);
    settle();
    EXPECT_EQ(b->refreshCount(), 1);
    // The page's download button runs the newest action.
    QTest::mouseClick(shownFullPage()->findChild<QWidget *>("video-full-download"), Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

TEST_F(VideoBubbleTest, AVideoMessageGetsItsPlayerInTheMessageBubble)
{
    const ChatFile clip = video(QStringLiteral("in-message"));
    state->chatsState().putWindow(kChat, state->chatsState().window(kChat), true);
    auto *list = new ChatMessageList(*state, kChat, {}, page);
    column->addWidget(list);
    list->setFixedSize(600, 700);
    // The painter draws rows as elements without child widgets, so a bubble has to be created over
    // the viewport when a video is played.
    auto rows = std::make_shared<ElementRowPainter>(*state, kChat, list->view()->viewport());
    list->setRowPainter(rows);
    list->setOpening(false);
    list->show();
    QApplication::processEvents();
    QWidget *viewport = list->view()->viewport();
    viewport->repaint();
    const QString key = list->rows().first().key();
    const MessageElement *element = rows->elementOf(key);
    ASSERT_TRUE(element);
    EXPECT_TRUE(element->look().contains("\nvideo in-message.mp4 still\n")) << element->look().toStdString();
    EXPECT_EQ(element->mediaLive().videoChips, QStringList{"3.2 MB"});
    // The row paints the still card; no player exists before the video plays.
    EXPECT_FALSE(viewport->findChild<VideoBubble *>());
    // Three coordinate systems meet here: the item's rectangle is global and is mapped into the
    // viewport, and the video part is relative to its row, so it is moved by the row's top left
    // corner.
    const JumpItemRef item = list->view()->itemAt(list->indexOfRow(0));
    const QPoint rowTopLeft = viewport->mapFromGlobal(list->view()->globalRectOf(*item)->topLeft().toPoint());
    const QRect still = element->partRect(RowHit::Part::video).translated(rowTopLeft);
    const auto play = [&] {
        QTest::mouseClick(viewport, Qt::LeftButton, {}, still.center());
        // Looked up straight after the click: the row must put its player in place at once, before
        // the server has answered. The name ends in the file's id.
        return viewport->findChild<VideoBubble *>(QStringLiteral("video-in-message"));
    };

    VideoBubble *shown = play();
    ASSERT_TRUE(shown);
    EXPECT_EQ(rows->media().playerOf(key), shown);
    EXPECT_EQ(shown->geometry(), still);
    EXPECT_TRUE(shown->findChild<QWidget *>(QStringLiteral("video-bubble")));
    EXPECT_EQ(shown->chipText(), "3.2 MB");
    ASSERT_TRUE(spinUntil([&] { return events().contains("open 1 at 0 play"); }));
    EXPECT_EQ(shown->state(), VideoBubble::State::inlinePlaying);

    // Stopped, the player goes and the still card shows again.
    shown->_stop();
    // The stopped player is removed by a deferred deletion, which is run here so the search
    // afterwards does not find a widget that is only waiting to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(viewport->findChild<VideoBubble *>());
    EXPECT_EQ(rows->media().playerOf(key), nullptr);

    // A row that leaves takes its player with it, and the engine goes after the frame.
    ASSERT_TRUE(play());
    // The second play makes a new engine, number 2, as the first went with its player.
    ASSERT_TRUE(spinUntil([&] { return events().contains("open 2 at 0 play"); }));
    rows->released(key);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(viewport->findChild<VideoBubble *>());
    settle();
    EXPECT_TRUE(events().contains("dispose 2"));
}

// The demo account's clip through the real player: it plays inline, goes full screen and back, and
// its engine is freed when another start takes its place.
class MpvVideoBubbleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile clip(QStringLiteral(DOZ_SOURCE_DIR "/tests/support/media/demo-clip.mp4"));
        ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
        files.add(QStringLiteral("clip"), clip.readAll(), "video/mp4");
        state->setUser(account(1));
        // Sound goes to mpv's null output, so the test makes no noise and needs no sound device.
        VideoEngine::setFactory([] { return std::make_unique<MpvVideoEngine>(makeMpvPlayer({{"ao", "null"}})); });
        setVideoFullScreenHook([this](QWidget *, bool on, bool) { fullScreen = on; });
        window.resize(600, 500);
        navigator = new RouteNavigator(&window);
        navigator->resize(window.size());
        auto *page = new QWidget;
        auto *column = new QVBoxLayout(page);
        column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        navigator->push(new doz::Route(page));
        // The file is built directly and is in no message, so this fixture covers only playing,
        // not the marking of a gone file.
        ChatFile f;
        f.botId = kChat;
        f.id = QStringLiteral("clip");
        f.kind = QStringLiteral("video");
        f.mime = QStringLiteral("video/mp4");
        f.name = QStringLiteral("dao-bien.mp4");
        f.size = clip.size();
        f.width = 320;
        f.height = 180;
        VideoBubbleInputs in;
        in.file = f;
        in.app = state.get();
        in.width = 420;
        in.sizeLabel = QStringLiteral("54 KB");
        bubble = new VideoBubble(in);
        column->addWidget(bubble);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // If SetUp stopped before the bubble was made, the pointer is still null and the delete
        // does nothing. Otherwise it has to come before the wait, as it is what schedules the
        // engine's disposal.
        delete bubble;
        spinUntil([] { return false; }, 100); // the engine goes after a frame
        VideoEngine::setFactory({});
        setVideoFullScreenHook({});
    }
    static bool drawsSomething(QWidget *view)
    {
        // Looks at every fourth pixel in both directions and is content with one brighter than 60
        // of 255. A view that is still black gives false, so this tells that a frame has really
        // been drawn.
        const QImage shot = view->grab().toImage();
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                if (shot.pixelColor(x, y).lightness() > 60)
                    return true;
        return false;
    }

    StandIn server;
    StandInFiles files{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    RouteNavigator *navigator = nullptr;
    VideoBubble *bubble = nullptr;
    bool fullScreen = false;
};

TEST_F(MpvVideoBubbleTest, TheDemoClipPlaysInlineAndFullScreen)
{
    QTest::mouseClick(bubble->findChild<QWidget *>(QStringLiteral("video-play")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return bubble->engine(); }));
    VideoEngine *engine = bubble->engine();
    ASSERT_TRUE(spinUntil(
        [&] {
            const VideoStatus &s = engine->status().value();
            // An error ends the wait too, so a player that cannot start fails at the next
            // assertion with its message instead of after the full 15 s.
            return !s.error.isEmpty() || (s.playing && s.width > 0 && s.duration > Micros(0));
        },
        15000));
    ASSERT_EQ(bubble->state(), VideoBubble::State::inlinePlaying) << bubble->error().toStdString();
    EXPECT_EQ(engine->status().value().width, 320);
    EXPECT_EQ(bubble->chipText(), "0:06 · 54 KB");
    EXPECT_TRUE(spinUntil([&] { return drawsSomething(bubble->player()->pictureView()); }, 5000));
    // The result is not checked. Playing past the first second just makes the later comparison of
    // positions meaningful, as a restarted video would then be behind.
    spinUntil([&] { return engine->status().value().position > 1s; }, 3000);
    bubble->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/video/real-inline.png"));

    QTest::keyClick(bubble->player(), Qt::Key_F);
    ASSERT_EQ(bubble->state(), VideoBubble::State::fullScreen);
    EXPECT_TRUE(fullScreen);
    QWidget *fullPage = window.findChild<QWidget *>(QStringLiteral("video-full"));
    ASSERT_TRUE(fullPage);
    auto *full = fullPage->findChild<VideoPlayerView *>();
    EXPECT_TRUE(spinUntil([&] { return drawsSomething(full->pictureView()); }, 5000));
    // Taken before leaving full screen. The clip keeps running, so the position afterwards may be
    // higher but not lower; a reopened engine would begin at 0 again.
    const Micros before = engine->status().value().position;
    QTest::keyClick(full, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return bubble->state() == VideoBubble::State::inlinePlaying; }));
    EXPECT_FALSE(fullScreen);
    EXPECT_EQ(bubble->engine(), engine);
    EXPECT_GE(engine->status().value().position, before);
    // The picture moves between the inline view and the page, so it is checked again here: the
    // engine could be playing on while the returned view stays black.
    EXPECT_TRUE(spinUntil([&] { return drawsSomething(bubble->player()->pictureView()); }, 5000));

    bubble->_stop();
    EXPECT_EQ(bubble->state(), VideoBubble::State::still);
}

} // namespace
} // namespace doz::test
