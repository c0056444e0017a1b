// The glass card's entry and exit, and the composer's resting caret.

#include "fixture.h"

#include "widgets/frame_clock.h"
#include "conversation/ui/composer_cursor.h"
#include "conversation/ui/composer_glass_transition.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QStyleHints>

using namespace doz;
using doz::test::WindowTest;

namespace {

using GlassTest = WindowTest;

TEST_F(GlassTest, TheCardFadesInFromSixPixelsAbove)
{
    Motion motion(300);
    auto *card = new QWidget;
    // The transition is on the stack although the window is its parent. It is destroyed when the
    // test body ends, before TearDown() deletes the window, so Qt does not delete it again. The
    // motion is declared first and outlives it.
    ComposerGlassTransition glass(&motion, {}, card, window.get());
    glass.resize(120, 40);
    // The transition fades the card through an opacity effect that it installs on the card, which
    // must be there right after construction.
    auto *fade = qobject_cast<QGraphicsOpacityEffect *>(card->graphicsEffect());
    ASSERT_TRUE(fade);
    struct Case {
        double v;
        double opacity;
        int top; // the card's top inside the transition; at rest it is the lift band's height
    };
    // offset() counts from the resting place, so with a 6 px lift the tops 0, 3 and 6 give -6, -3
    // and 0. setValue() moves the motion directly, without the clock.
    const Case cases[] = {{0.0, 0.0, 0}, {0.5, 0.5, 3}, {1.0, 1.0, 6}};
    for (const Case &c : cases) {
        motion.setValue(c.v);
        EXPECT_DOUBLE_EQ(fade->opacity(), c.opacity) << c.v;
        EXPECT_EQ(card->y(), c.top) << c.v;
        EXPECT_DOUBLE_EQ(glass.offset(), c.top - ComposerGlassTransition::kLift) << c.v;
    }
}

TEST_F(GlassTest, BoundsAreNotifiedOnceAfterTheFrameOfEachStatusChange)
{
    Motion motion(300);
    int notified = 0;
    // Created on the heap because the test deletes it halfway to see the last notification. That
    // also detaches it before either motion goes out of scope.
    auto *glass = new ComposerGlassTransition(
        &motion, [&notified] { ++notified; }, new QWidget, window.get());
    EXPECT_EQ(notified, 0); // after the frame, not at once
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 1);

    // Starting and completing are two status changes, each followed by its own frame, so the count
    // goes from 1 to 3.
    motion.forward();
    FrameClock::pumpFrame();
    clock.advance(300);
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 3); // forward, then completed

    // Both changes fall before the next frame and share one notification, so the count goes from 3
    // to 4 and not to 5.
    motion.reverse();
    motion.forward(); // two changes within one frame
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 4);

    Motion other(300);
    // Swapping the motion counts as a change in itself, even though the new one has not started.
    glass->setAnimation(&other);
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 5);
    motion.reverse(); // the old motion is no longer heard
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 5);
    other.forward();
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 6);

    // The last notification arrives on the frame after the delete, so whatever is queued must not
    // reach back into the deleted transition.
    delete glass;
    FrameClock::pumpFrame();
    EXPECT_EQ(notified, 7); // gone
    // Lets the motion started by other.forward() run out its 300 ms before it is destroyed.
    clock.advance(300);
}

// Puts the composer field on a page inside a real navigator, so a test can push another page over
// it. The timer count is taken before the field gets the focus, which lets the tests measure just
// the timers that the caret adds.
class CaretTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        auto *layout = new QHBoxLayout(window.get());
        navigator = new RouteNavigator;
        layout->addWidget(navigator);
        auto *page = new QWidget;
        auto *pageLayout = new QHBoxLayout(page);
        field = new AppTextField({.fieldKey = QStringLiteral("composer"), .maxLines = 5});
        cursor = new ComposerCursor(field);
        pageLayout->addWidget(cursor);
        navigator->push(new Route(page));
        QCoreApplication::processEvents();
        edit = field->textEdit();
        // Has to come before setFocus(), because a focused caret arms timers of its own.
        idleTimers = clock.armedCount();
        edit->setFocus();
        ASSERT_TRUE(edit->hasFocus());
        flashMs = QGuiApplication::styleHints()->cursorFlashTime();
        // The flash time is a full on-and-off period, and a platform may report 0 for no blinking.
        // The tests step by half of it, so it must be at least 2 for that step not to be zero.
        ASSERT_GE(flashMs, 2);
    }

    RouteNavigator *navigator = nullptr;
    AppTextField *field = nullptr;
    ComposerCursor *cursor = nullptr;
    QPlainTextEdit *edit = nullptr;
    int idleTimers = 0;
    int flashMs = 0;
};

TEST_F(CaretTest, RestsSteadyAfterFiveIdleSecondsAndTypingWakesIt)
{
    EXPECT_EQ(edit->cursorWidth(), 0); // the field's own caret is not drawn
    EXPECT_TRUE(cursor->caretShown());
    clock.advance(flashMs / 2);
    EXPECT_FALSE(cursor->caretShown()); // blinking
    // Together with the half flash above this makes exactly kRestMs since the focus came.
    clock.advance(ComposerCursor::kRestMs - flashMs / 2);
    EXPECT_TRUE(cursor->isResting());
    EXPECT_TRUE(cursor->caretShown());
    // A resting caret needs no timer at all, neither for the blink nor for the count.
    EXPECT_EQ(clock.armedCount(), idleTimers);
    clock.advance(3 * flashMs);
    EXPECT_TRUE(cursor->caretShown()); // steady

    QTest::keyClick(edit, Qt::Key_A);
    EXPECT_FALSE(cursor->isResting());
    EXPECT_EQ(clock.armedCount(), idleTimers + 2); // the blink and the 5 s count
    clock.advance(flashMs / 2);
    EXPECT_FALSE(cursor->caretShown());
    // One millisecond short of kRestMs since the key press, which shows that typing started the
    // count afresh.
    clock.advance(ComposerCursor::kRestMs - flashMs / 2 - 1);
    EXPECT_FALSE(cursor->isResting());
    clock.advance(1);
    EXPECT_TRUE(cursor->isResting());

    QTest::keyClick(edit, Qt::Key_Left); // a caret move without an edit
    EXPECT_FALSE(cursor->isResting());
}

TEST_F(CaretTest, WhatCountsAsActivityAndWhenTheCaretIsNotForced)
{
    QTest::keyClicks(edit, QStringLiteral("chao"));
    clock.advance(ComposerCursor::kRestMs);
    ASSERT_TRUE(cursor->isResting());
    // The signals are sent by hand with nothing changed, so activity has to be judged by the text
    // and selection and not by a signal alone.
    emit edit->cursorPositionChanged(); // same text, same selection
    emit edit->textChanged();
    EXPECT_TRUE(cursor->isResting());

    edit->selectAll();
    clock.advance(ComposerCursor::kRestMs);
    // Resting and being shown are separate: the count runs out with a selection too, but no caret
    // is drawn for it.
    EXPECT_TRUE(cursor->isResting());
    EXPECT_FALSE(cursor->caretShown()); // a range, not a caret

    edit->moveCursor(QTextCursor::End);
    clock.advance(ComposerCursor::kRestMs);
    ASSERT_TRUE(cursor->caretShown());
    navigator->push(new Route(new QWidget)); // another page over the screen takes the focus
    edit->setFocus();                        // even given back while the page slides in
    ASSERT_TRUE(edit->hasFocus());
    // The focus alone is not enough, because the field's page must also be the one on top.
    EXPECT_FALSE(cursor->caretShown());
    clock.advance(Route::kTransitionMs);
    navigator->pop();
    clock.advance(Route::kTransitionMs);

    edit->clearFocus();
    EXPECT_FALSE(cursor->isResting());
    // Losing the focus ends the rest and leaves neither the blink nor the count armed.
    EXPECT_EQ(clock.armedCount(), idleTimers);
    clock.advance(2 * ComposerCursor::kRestMs);
    EXPECT_FALSE(cursor->isResting()); // never rests without the focus
    EXPECT_FALSE(cursor->caretShown());
    edit->setFocus();
    clock.advance(ComposerCursor::kRestMs);
    EXPECT_TRUE(cursor->isResting());
}

} // namespace
