// The pin bar under the conversation header: what it shows while the chat's pins load, fail or
// are hidden, the cycle of clicks through the pins, the position indicator, the previews, the
// plan row's decision and done strip, on the manual clock and against the stand-in.
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "controls/fixture.h"
#include "state/chats_state.h"
#include "state/state_fixture.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_deletions.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "pins/ui/pin_bar.h"
#include "pins/ui/pin_menu.h"
#include "state/plans_state.h"

#include <QAccessible>
#include <QJsonArray>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

constexpr qint64 kBot = 11;
// The signed-in user's own id, which makes the chat with this id the saved chat.
constexpr qint64 kSelf = 1;
// Group chats have negative ids below -kGroupIdBase, so this is group 5.
constexpr qint64 kGroup = -kGroupIdBase - 5;

// A negative total means as many as n. A larger total makes a snapshot that carries only part of
// the chat's pins, as pins(3, "e1", 12) does.
PinSnapshot pins(int n, const QString &etag = QStringLiteral("e1"), qint64 total = -1)
{
    PinSnapshot s;
    s.total = total < 0 ? n : total;
    s.etag = etag;
    // Ids start at 101 and the second pin alone is remembered: pins(3) gives 101, 102 and 103,
    // with remember set on 102.
    for (int i = 1; i <= n; ++i)
        s.pins.append(PinEntry{100 + i, i == 2, QStringLiteral("tin %1").arg(i), QStringLiteral("text")});
    return s;
}

class PinBarTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        auto *column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        // The stretch takes the spare height, so a bar above it keeps the height it asks for.
        column->addStretch(1);
        state->setUser(account(kSelf));
    }
    void TearDown() override
    {
        // These are guarded pointers, so clearing the list deletes no bar; the bars are children
        // of the window.
        bars.clear();
        WindowTest::TearDown();
    }
    // The plan rules and row the bars are handed (none: the plan state's own).
    const PinBarPlans *barPlans = nullptr;
    PinBar *bar(qint64 chat)
    {
        // barPlans is handed over here, so a test that wants its own plans must set it before
        // making the bar.
        auto *made = new PinBar(*state, chat, barPlans, nullptr, window.get());
        QObject::connect(made, &PinBar::jumpRequested, made, [this](qint64 id) { jumps.append(id); });
        QObject::connect(made, &PinBar::allPinsRequested, made, [this] { ++allPins; });
        // Each new bar goes in at the top, above the ones made before it.
        static_cast<QVBoxLayout *>(window->layout())->insertWidget(0, made);
        made->show();
        bars.append(made);
        return made;
    }
    void hold(qint64 chat, const PinSnapshot &snapshot)
    {
        // Puts the snapshot straight into the state without a request; the bars hear of it through
        // the notification that follows.
        state->chatsState().putPins(chat, snapshot);
        state->notifyListeners();
    }

    // Saves the bar that make builds, settled, in the dark and the light palette under review/pins.
    void shoot(const QString &name, const std::function<void()> &make)
    {
        const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pins");
        QDir().mkpath(folder);
        for (const bool light : {false, true}) {
            DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
            QPalette palette = window->palette();
            palette.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
            window->setPalette(palette);
            window->setAutoFillBackground(true);
            // Runs once for each palette, after the palette is set, so the bar is built in the
            // colours it is shot in. What is passed as make must therefore bear being run twice.
            make();
            // The skeleton comes after 300 ms and the size change then takes kSizeMs, so even the
            // slowest bar has settled when the picture is taken.
            clock.advance(PinBar::kSizeMs + 300);
            window->grab(QRect(0, 0, window->width(), 140))
                .save(folder + QStringLiteral("/%1-%2.png").arg(name, light ? "light" : "dark"));
            // The bars must go before the next palette, or the old one would still be in the
            // window beside the new.
            for (const QPointer<PinBar> &made : std::as_const(bars))
                delete made.data();
            bars.clear();
        }
        // The current palette is shared by the whole program, so it is put back for the tests that
        // follow.
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Declared before parts, which needs its origin to be built; members are destroyed in reverse,
    // so the server also outlives the state.
    StandIn server;
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QList<QPointer<PinBar>> bars;
    QList<qint64> jumps;
    int allPins = 0;
};

TEST_F(PinBarTest, AFirstOpenWaits300msThenShimmersFor10sAndAHeldSnapshotShowsAtOnce)
{
    PinBar *b = bar(kBot);
    // targetHeight() is the height the bar is heading for, so it can be checked without waiting
    // for the size animation; height() follows within kSizeMs.
    EXPECT_EQ(b->targetHeight(), 0);
    // The boundary is exact: nothing at 299 ms, the skeleton at 300 ms.
    clock.advance(299);
    EXPECT_FALSE(b->findChild<QWidget *>("pinbar-skeleton"));
    clock.advance(1);
    PinSkeleton *skeleton = b->skeleton();
    ASSERT_TRUE(skeleton);
    EXPECT_EQ(skeleton->objectName(), "pinbar-skeleton");
    EXPECT_EQ(b->targetHeight(), PinSkeleton::kHeight + 2);
    for (PinShimmer *block : skeleton->blocks())
        EXPECT_FALSE(block->stopped());
    // The blocks share one sweep, which must run while they shimmer and stop once they have all
    // stopped, or it would keep animating for nothing.
    EXPECT_TRUE(PinShimmer::sweep().isLive());
    clock.advance(PinSkeleton::kShimmerMs);
    for (PinShimmer *block : skeleton->blocks()) {
        EXPECT_TRUE(block->stopped());
        EXPECT_EQ(block->phase(), 0);
    }
    EXPECT_FALSE(PinShimmer::sweep().isLive()) << "nothing moves on the shared sweep any more";

    hold(kBot, pins(2));
    ASSERT_TRUE(b->pinRow());
    EXPECT_FALSE(b->skeleton());

    // Here the snapshot is in the state before the bar is made, so there is neither a wait nor a
    // skeleton.
    hold(12, pins(1));
    PinBar *held = bar(12);
    ASSERT_TRUE(held->pinRow()) << "a held snapshot shows its pin at once";
    EXPECT_EQ(held->pinRow()->title(), "TIN GHIM #1");
}

TEST_F(PinBarTest, AFailedFirstLoadOffersARetryAndAFailedReloadKeepsThePin)
{
    StandInDeletions deletions(server, StandInDeletions::Messages{[](qint64, qint64) { return true; }, {}, {}});
    deletions.pin(kBot, 7, false, QStringLiteral("họp lúc 3 giờ"));
    // Holds back the first answer, so that the load can run into the client's time limit.
    deletions.stallPinBar(kBot);
    PinBar *b = bar(kBot);
    bool done = false;
    // The state and the flag are parameters and not captures: a coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object.
    auto load = [](AppState *s, bool *flag) -> QCoro::Task<> {
        co_await s->chatsState().loadPinBar(kBot);
        *flag = true;
    };
    // Started without waiting for it, because the test has to move the clock while the request
    // hangs.
    detach(load(state.get(), &done), "load");
    // The request must have reached the server before the clock moves, or the time limit would not
    // be running against it.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats/11/pinbar", 1));
    clock.advance(15'000); // the client gives up
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // The error row shows because no pin is held yet; further down, a failed load with a pin held
    // leaves the pin in place.
    ASSERT_TRUE(b->errorRow());
    EXPECT_TRUE(b->findChild<QLabel *>("pinbar-error-text")->text() == "Không tải được tin ghim và kế hoạch.");
    auto *retry = b->findChild<QPushButton *>("pinbar-retry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), "Thử lại");
    retry->click();
    ASSERT_TRUE(spinUntil([&] { return b->pinRow() != nullptr; }));
    EXPECT_EQ(b->pinRow()->preview(), "họp lúc 3 giờ");
    clock.advance(1'000); // the stalled first answer comes late and changes nothing
    // Two requests in all: the one that was stalled and the one from the retry button.
    EXPECT_EQ(server.requests("GET", "/api/v1/chats/11/pinbar").size(), 2);

    // A reply whose "pins" is not an object fails the load as a whole.
    server.on("GET", "/api/v1/chats/11/pinbar").json(200, QJsonObject{{"pins", QJsonArray{}}});
    await(state->chatsState().loadPinBar(kBot));
    EXPECT_TRUE(state->chatsState().pinBarFailed(kBot));
    ASSERT_TRUE(b->pinRow()) << "a failed reload keeps the held pin";
    EXPECT_FALSE(b->errorRow());

    // Unlike the failures above, a 404 takes the held pin away and the bar closes.
    server.replace("GET", "/api/v1/chats/11/pinbar").json(404, QJsonObject{{"error", "Not found"}});
    await(state->chatsState().loadPinBar(kBot));
    EXPECT_EQ(b->targetHeight(), 0);
    clock.advance(PinBar::kSizeMs);
    EXPECT_EQ(b->height(), 0) << "404: the bar has no height";
}

TEST_F(PinBarTest, ClicksJumpThroughThePinsAndANewSetStartsAgain)
{
    hold(kBot, pins(3));
    PinBar *b = bar(kBot);
    QStringList titles;
    for (int i = 0; i < 4; ++i) {
        // The title is read before the click, since a click jumps to the pin on show and then
        // moves on to the next. Four clicks over three pins give 101, 102, 103 and 101 again,
        // which leaves #2 showing.
        titles << b->pinRow()->title();
        QTest::mouseClick(b->findChild<QWidget *>("pinbar-pin"), Qt::LeftButton);
    }
    EXPECT_EQ(jumps, (QList<qint64>{101, 102, 103, 101}));
    EXPECT_EQ(titles, (QStringList{"TIN GHIM #1", "TIN GHIM #2", "TIN GHIM #3", "TIN GHIM #1"}));
    EXPECT_EQ(b->pinRow()->title(), "TIN GHIM #2");

    // A new pin set while the third pin shows: the first one again.
    b->tap();
    ASSERT_EQ(b->pinRow()->title(), "TIN GHIM #3");
    // The same three ids under a new etag: it is the etag that sends the bar back to the first
    // pin.
    hold(kBot, pins(3, "e2"));
    EXPECT_EQ(b->pinRow()->title(), "TIN GHIM #1");

    // The list shrank under the held position without a new etag: the first entry, and the next
    // click starts from it.
    b->tap();
    b->tap();
    // Two taps have put the bar on the third pin, a position that a list of two no longer has.
    hold(kBot, pins(2, "e2"));
    EXPECT_EQ(b->pinRow()->title(), "TIN GHIM #1");
    jumps.clear();
    b->tap();
    EXPECT_EQ(jumps, QList<qint64>{101});

    // One pin: every click jumps to it.
    hold(kBot, pins(1, "e3"));
    jumps.clear();
    b->tap();
    b->tap();
    EXPECT_EQ(jumps, (QList<qint64>{101, 101}));
    EXPECT_EQ(b->pinRow()->title(), "TIN GHIM #1");

    QTest::mouseClick(b->findChild<QWidget *>("pinbar-all"), Qt::LeftButton);
    EXPECT_EQ(allPins, 1);
}

TEST_F(PinBarTest, TheIndicatorKeepsTheShownPinInAWindowOfFour)
{
    struct Case {
        int count;
        int shown; // from 0
        int first;
        int lit; // segment index
    };
    // The lit segment is shown minus first. With 6 pins and shown 4, the window starts at 1 and
    // segment 3 is lit; with shown 5 it starts at 2, the last start that still fills four
    // segments. Up to four pins the window stays at 0.
    const Case cases[] = {{6, 4, 1, 3}, {6, 0, 0, 0}, {6, 5, 2, 3}, {3, 2, 0, 2}, {1, 0, 0, 0}};
    PinIndicator indicator(window.get());
    for (const Case &c : cases) {
        // One indicator serves all the cases, so its segments must also shrink, from four to three
        // to one.
        indicator.setState(c.count, c.shown);
        EXPECT_EQ(indicator.first(), c.first) << c.count << " " << c.shown;
        ASSERT_EQ(indicator.segments().size(), std::min(c.count, 4));
        for (int i = 0; i < indicator.segments().size(); ++i) {
            EXPECT_EQ(indicator.segments()[i]->lit(), i == c.lit) << c.count << " " << c.shown << " " << i;
            EXPECT_EQ(indicator.segments()[i]->objectName(), QStringLiteral("pin-seg-%1").arg(i));
        }
    }

    // A snapshot of 12 pins that carries 3: the label counts against 12, the indicator has 3.
    hold(kBot, pins(3, "e1", 12));
    PinBar *b = bar(kBot);
    EXPECT_EQ(b->pinRow()->indicator()->segments().size(), 3);
    EXPECT_EQ(b->findChild<QWidget *>("pinbar-pin")->accessibleName(), "Tin ghim 1 trên 12: tin 1. Bấm để đi tới tin.");
    b->tap();
    // The second pin is the remembered one in pins(), which adds the words about the bot to the
    // label and shows the mark.
    EXPECT_EQ(b->findChild<QWidget *>("pinbar-pin")->accessibleName(),
              "Tin ghim 2 trên 12, bot luôn nhớ: tin 2. Bấm để đi tới tin.");
    EXPECT_TRUE(b->findChild<QWidget *>("pinbar-remember")->isVisible());
}

TEST_F(PinBarTest, PreviewsNameTheKindAndTakeVoiceLabels)
{
    // Stands in for the real voice labels: one lookup works from the held message, the other from
    // the file name kept in the entry. An empty result means it is not a voice message.
    struct VoiceLabels : PinVoiceLabels {
        std::optional<QString> voiceShort(const ChatMessage &m) const override
        {
            if (m.file && m.file->isVoice())
                return QStringLiteral("🎤 0:07");
            return std::nullopt;
        }
        std::optional<QString> voiceFromSavedName(const QString &name) const override
        {
            if (name == QStringLiteral("Tin nhắn thoại 5 giây.ogg"))
                return QStringLiteral("🎤 0:05");
            return std::nullopt;
        }
    } voices;
    ChatMessage voice;
    voice.id = 9;
    ChatFile clip;
    clip.kind = QStringLiteral("voice");
    voice.file = clip;
    const auto entry = [](const QString &kind, const QString &preview) { return PinEntry{9, false, preview, kind}; };
    struct Case {
        PinEntry entry;
        bool held;
        QString shown;
    };
    // A held voice message decides first, then a file name that is known as a voice message, then
    // the label of the kind. With a label, spaces at the end go but those in front of the preview
    // stay: " biển " becomes "[Ảnh]  biển". Plain text keeps its spaces, and a kind without a
    // label shows the bare preview.
    const Case cases[] = {
        {entry("document", "x"), true, "🎤 0:07"},
        {entry("document", "Tin nhắn thoại 5 giây.ogg"), false, "🎤 0:05"},
        {entry("document", "bao-cao.pdf"), false, "[Tệp] bao-cao.pdf"},
        {entry("photo", " biển "), false, "[Ảnh]  biển"},
        {entry("photo", ""), false, "[Ảnh]"},
        {entry("video", "clip"), false, "[Video] clip"},
        {entry("text", "  chào  "), false, "  chào  "},
        {entry("sticker", "hi"), false, "hi"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PinRow::previewOf(c.entry, c.held ? std::optional(voice) : std::nullopt, voices), c.shown)
            << qPrintable(c.shown);
}

// A plan that stand-in plans hand out, with a row that records its inputs.
class PinBarPlanTest : public PinBarTest {
protected:
    // The answers are read from the test's fields at every call, so a test changes open or emptied
    // and then emits plansChanged to make the bar ask again. The plan is the same for every chat.
    struct StandInPlans : PinBarPlans {
        explicit StandInPlans(PinBarPlanTest &test) : test(test) { board.planId = QStringLiteral("p1"); }
        std::optional<ChatPlan> plan(AppState &, qint64) const override { return board; }
        std::optional<QDateTime> emptiedAt(AppState &, qint64) const override { return test.emptied; }
        bool needsRow(const ChatPlan &, const QDateTime &) const override { return test.open; }
        bool shown(AppState &, qint64, const QDateTime &) const override { return test.open; }
        QWidget *row(const RowInputs &inputs) const override
        {
            // Records what the bar asked for, so that tests can check the inputs of the latest
            // row.
            test.rows.append(inputs);
            auto *row = new QLabel(inputs.doneStrip ? QStringLiteral("  ✓ Xong hết việc")
                                                    : QStringLiteral("  Kế hoạch · 2/5 việc"));
            row->setObjectName(QStringLiteral("pinbar-plan"));
            row->setMinimumHeight(inputs.minHeight);
            return row;
        }
        PinBarPlanTest &test;
        ChatPlan board;
    };

    void SetUp() override
    {
        PinBarTest::SetUp();
        // Must be set before the first bar(), which passes the pointer on to the bar.
        barPlans = &plans;
    }

    // Built before the fields below it, so its constructor may keep the reference to the test but
    // must not read those fields.
    StandInPlans plans{*this};
    bool open = true;
    // Empty as long as the work has not ended.
    std::optional<QDateTime> emptied;
    QList<PinBarPlans::RowInputs> rows;
};

TEST_F(PinBarPlanTest, ThePlanRowIsNeverInTheSavedChatOrAGroupAndSitsAboveThePin)
{
    hold(kBot, pins(2));
    hold(kSelf, pins(2));
    hold(kGroup, pins(2));
    int opened = 0;
    PinBar *b = bar(kBot);
    QObject::connect(b, &PinBar::planRequested, b, [&opened] { ++opened; });
    ASSERT_TRUE(b->planRow());
    EXPECT_LT(b->planRow()->y(), b->pinRow()->y());
    // Just one bar exists at this point, so the last recorded inputs are those of the bot chat.
    rows.last().bar->openPlan();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(bar(kSelf)->planRow());
    EXPECT_FALSE(bar(kGroup)->planRow());
    EXPECT_TRUE(bar(12)->planRow()) << "a chat without pins may still show its plan";
}

TEST_F(PinBarPlanTest, ThePlanRowTakesItsWideOrNarrowFormAsTheBarIsResized)
{
    hold(kBot, pins(1));
    PinBar *b = bar(kBot);
    // Goes wide, narrow and wide again, so the row has to change its form in both directions
    // around a width of 600.
    for (const auto &[width, wide] : {std::pair(900, true), std::pair(400, false), std::pair(900, true)}) {
        window->resize(width, window->height());
        // A resize posts its layout requests; they are delivered here so that the bar has its new
        // width before it is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        ASSERT_EQ(b->width() >= 600, wide) << width;
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows.last().wide, wide) << width;
        ASSERT_TRUE(b->planRow());
    }
}

TEST_F(PinBarPlanTest, ReviewPictures)
{
    shoot("with-plan", [&] {
        hold(kBot, pins(3));
        bar(kBot);
    });
}

TEST_F(PinBarPlanTest, TheDoneStripLastsFiveSecondsAfterTheWorkEndedAndOnlyOnce)
{
    PinBar *b = bar(kBot);
    ASSERT_TRUE(b->planRow());
    EXPECT_FALSE(b->doneStrip());

    // The work ends 1 s before the state tells of it: 4 s of strip are left.
    open = false;
    emptied = clock.now().addMSecs(-1000);
    emit state->plans().plansChanged(kBot);
    ASSERT_TRUE(b->planRow());
    EXPECT_TRUE(b->doneStrip());
    EXPECT_TRUE(rows.last().doneStrip);
    // Five seconds from the end, one of them already gone: the strip is still there after 3,999 ms
    // and gone at 4,000.
    clock.advance(3'999);
    EXPECT_TRUE(b->doneStrip());
    clock.advance(1);
    EXPECT_FALSE(b->doneStrip());
    EXPECT_FALSE(b->planRow());

    // The same end time does not bring the strip back; a new one does.
    clock.setNow(clock.nowMs() - 2'000);
    emit state->plans().plansChanged(kBot);
    EXPECT_FALSE(b->planRow());
    emptied = clock.now();
    emit state->plans().plansChanged(kBot);
    EXPECT_TRUE(b->doneStrip());
}

TEST_F(PinBarTest, ReviewPictures)
{
    shoot("pin-row", [&] {
        hold(kBot, pins(3));
        bar(kBot);
    });
    shoot("remembered", [&] {
        hold(12, pins(6));
        // The tap moves to the second pin, the remembered one, so the picture shows its mark.
        bar(12)->tap();
    });
    // Each of these pictures has a chat of its own: this one must have no pins held from an
    // earlier picture, or the bar would show a pin in place of the skeleton.
    shoot("skeleton", [&] { bar(13); });
    shoot("error-row", [&] {
        // Notes the failure directly in the state, which gives the error row without a request.
        state->chatsState().notePinBarFailed(14);
        bar(14);
    });
}

} // namespace
} // namespace doz::test
