// The composer dock keeps what the user leaves in it as the chat's draft, 800 ms after the last
// change, on the stand-in and the manual clock.

#include "send/send_fixture.h"

#include "conversation/ui/chat_screen.h"
#include "state/prefs_state.h"
#include "conversation/ui/composer_dock.h"
#include "widgets/controls/text_fields.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

class ComposerDraftTest : public SendTest {
protected:
    ~ComposerDraftTest() override
    {
        screen.reset();
        // Runs deletions still queued while the base fixture's members exist, since those go only
        // after this body.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QWidget *open(qint64 chat)
    {
        screen = std::make_unique<ChatScreen>(*state, chat, false);
        screen->resize(700, 600);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        settle();
        QWidget *field = screen->composer()->editor();
        field->setFocus();
        return field;
    }
    static void clear(QWidget *field)
    {
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
    }
    QList<RecordedRequest> puts() const { return server.requests("PUT", "/api/v1/drafts/5"); }

    std::unique_ptr<ChatScreen> screen;
};

} // namespace

TEST_F(ComposerDraftTest, TypingThenClearingWithinTheDelayUploadsNothing)
{
    signIn();
    QWidget *field = open(kBot);
    QTest::keyClicks(field, "abc");
    // At 500 ms the 800 ms delay is still running; the later 2,000 ms would expose an upload that
    // clearing had not stopped.
    advance(500);
    clear(field);
    advance(2'000);
    EXPECT_TRUE(puts().isEmpty());
    EXPECT_EQ(state->preferences().draftFor(kBot), "");
}

TEST_F(ComposerDraftTest, ADraftGoesUpAfterTheDelayAndClearingItTakesItAway)
{
    signIn();
    QWidget *field = open(kBot);
    QTest::keyClicks(field, "nhap");
    advance(750);
    EXPECT_TRUE(puts().isEmpty()) << "not before 800 ms of quiet";
    // 750 + 250 = 1,000 ms since the last key, past the 800.
    advance(250);
    ASSERT_EQ(puts().size(), 1);
    EXPECT_EQ(puts()[0].json().toObject().value("text"), "nhap");

    clear(field);
    advance(1'000);
    // The server already holds "nhap", so clearing needs a second upload with empty text.
    ASSERT_EQ(puts().size(), 2);
    EXPECT_EQ(puts()[1].json().toObject().value("text"), "");
    EXPECT_EQ(state->preferences().draftFor(kBot), "");
}

} // namespace doz::test
