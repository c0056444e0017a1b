/*
 * Checks how messages get selected on a real chat screen: by menu, click, Shift-click, keyboard
 * and mouse drag. The fixture seeds one bot chat, opens the screen and then compares the set of
 * selected ids, the anchor row and the current notice. Selection is kept as message ids, while the
 * anchor is a row index, so rowOf translates between the two. Two rules run through the tests: a
 * row is taken or dropped with its whole unit, such as an album, and no more than 100 ids are held
 * at once.
 */
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/message_selection.h"
#include "selection/ui/drag_select.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/jump_list.h"
#include "support/print_qstring.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace selection_screen_test {

using namespace doz;

using doz::test::account;

namespace {

constexpr qint64 kBot = 11;
constexpr qint64 kSelf = 1;

ChatSummary botRow()
{
    ChatSummary summary;
    summary.chat.id = kBot;
    summary.chat.username = QStringLiteral("alpha");
    summary.chat.storedName = QStringLiteral("Alpha");
    return summary;
}

// Even ids come from the bot and odd ids from the user, so a test that needs an own message with
// an even id must change fromBot itself. Dates rise by one minute per id, and an empty text
// becomes "tin" with the id.
ChatMessage message(qint64 id, const QString &text = {})
{
    ChatMessage m;
    m.id = id;
    m.botId = kBot;
    m.fromBot = id % 2 == 0;
    m.text = text.isEmpty() ? QStringLiteral("tin %1").arg(id) : text;
    m.date = json::timeFromMs(1'772'500'000'000 + id * 60'000);
    return m;
}

// Takes a first id and a count, not an end: range(150, 100) is 150 to 249.
QList<qint64> range(qint64 from, qint64 count)
{
    QList<qint64> list(count);
    std::iota(list.begin(), list.end(), from);
    return list;
}

QSet<qint64> setOf(const QList<qint64> &ids)
{
    return QSet<qint64>(ids.cbegin(), ids.cend());
}

class SelectionScreenTest : public ::testing::Test {
protected:
    // The socket is not marked up here, so a delete action ends in the offline notice instead of a
    // dialog; the key test uses that as its sign that the action ran.
    void SetUp() override
    {
        state->setUser(account(kSelf));
        state->chatsState().setChats({botRow()});
    }
    // The buttons are released first, while the screen exists, so that a drag test which stopped
    // halfway does not leave a press behind for the next one. The language is set back because the
    // expected notices are Vietnamese.
    void TearDown() override
    {
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton})
            if (screen)
                QTest::mouseRelease(screen.get(), button);
        screen.reset();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        resetPacedClockForTests();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Messages 1..count, the chat's whole history.
    void seed(QList<ChatMessage> window) { state->chatsState().putWindow(kBot, std::move(window), true); }
    void seed(int count)
    {
        QList<ChatMessage> window;
        for (int i = 1; i <= count; ++i)
            window.append(message(i));
        seed(window);
    }
    // Also waits until the window is active, since focus and key presses depend on it.
    ChatScreen &open(QSize size = {700, 640})
    {
        screen = std::make_unique<ChatScreen>(*state, kBot, false);
        screen->resize(size);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        screen->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        pump();
        return *screen;
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    MessageSelection &selection() const { return screen->selection(); }
    QSet<qint64> ids() const { return selection().ids.value(); }
    const QList<MessageRow> &rows() const { return screen->messageList()->rows(); }
    // Gives the first row that holds the id. Members of an album share one row, so they give the
    // same index, and a long message gives its first segment. An unknown id gives -1.
    int rowOf(qint64 id) const
    {
        for (int i = 0; i < rows().size(); ++i)
            if (rows()[i].holds(id))
                return i;
        return -1;
    }
    // Clicks a row as the user does, when it is built; else through the screen's own tap.
    void click(qint64 id, Qt::KeyboardModifiers modifiers = {}, int seg = 0)
    {
        int index = -1;
        // The segment has to match as well, because a long message is spread over several rows
        // with the same id.
        for (int i = 0; i < rows().size(); ++i)
            if (rows()[i].holds(id) && rows()[i].segment == seg)
                index = i;
        ASSERT_GE(index, 0) << id;
        const MessageRow row = rows()[index];
        // A real mouse click is possible only on a row that is built and in sight.
        if (const std::optional<QRect> box = boxOf(row)) {
            QTest::mouseClick(viewport(), Qt::LeftButton, modifiers, box->center());
            return;
        }
        // For other rows the tap handler is called directly, with the row's whole unit and the
        // Shift state that a click would have given it.
        screen->_tapRow(row.messages.first().id, row.segment, screen->messageList()->_rowUnit(row),
                        modifiers.testFlag(Qt::ShiftModifier));
    }
    QWidget *viewport() const { return screen->messageList()->view()->viewport(); }
    // A painted row's box on the list's viewport while it is built and in sight.
    std::optional<QRect> boxOf(const MessageRow &row) const
    {
        // Goes from message and segment to row position, then to the list's own index, and then to
        // the mounted item. If any of these is missing, there is no box.
        ChatMessageList *list = screen->messageList();
        const int position = list->_rowIndex(row.messages.first().id, row.segment);
        const JumpItemRef item = position < 0 ? JumpItemRef() : list->view()->itemAt(list->indexOfRow(position));
        const std::optional<QRectF> global = item && item->mounted ? list->view()->globalRectOf(*item) : std::nullopt;
        if (!global)
            return std::nullopt;
        const QRect box(viewport()->mapFromGlobal(global->topLeft().toPoint()), global->size().toSize());
        // Clicks and drags aim at the centre, so a row whose centre is scrolled out counts as not
        // in sight even if an edge shows.
        if (!viewport()->rect().contains(box.center()))
            return std::nullopt;
        return box;
    }
    // The cast is to a reference, so a list with another kind of painter throws here instead of
    // giving a null pointer.
    const ElementRowPainter &painter() const
    {
        return dynamic_cast<const ElementRowPainter &>(screen->messageList()->rowPainter());
    }
    static QString notice()
    {
        TopNoticeView *view = TopNotice::current();
        return view && !view->isLeaving() ? view->message() : QString();
    }
    // Keys go to the focused widget, as they would for a user, so a text field gets the chance to
    // keep them before the screen does.
    void key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : screen.get();
        QTest::keyClick(target, Qt::Key(key), modifiers);
    }

    doz::test::StandIn server;
    doz::test::StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<ChatScreen> screen;
    const QString cap = QStringLiteral("Chỉ chọn được tối đa 100 tin mỗi lần.");
};

} // namespace

TEST_F(SelectionScreenTest, TheMenuEntersWithAtMostAHundredIds)
{
    seed(10);
    open();
    // One id too many refuses the whole request; it is not cut down to 100. The ids have no
    // messages in the window, so the cap counts ids, not rows.
    screen->_enterSelection(range(1000, 101), 3, 0);
    EXPECT_EQ(notice(), cap);
    EXPECT_FALSE(screen->selectionMode());

    screen->_enterSelection(range(1000, 100), 3, 0);
    EXPECT_TRUE(screen->selectionMode());
    EXPECT_EQ(ids().size(), 100);
    // The anchor is the row of message 3, the second argument, though that id is not among the
    // selected ones.
    EXPECT_EQ(selection().anchor, rowOf(3));
}

TEST_F(SelectionScreenTest, ClicksToggleWholeUnitsUnderTheCap)
{
    QList<ChatMessage> window;
    for (int i = 1; i <= 8; ++i) {
        ChatMessage m = message(i);
        // All from one sender, so that 4, 5 and 6 can form a single album row.
        m.fromBot = false;
        if (i >= 4 && i <= 6)
            m.album = QStringLiteral("trip");
        window.append(m);
    }
    seed(window);
    open();
    const QSet<qint64> album{4, 5, 6};

    screen->_enterSelection({8}, 8, 0);
    pump();
    // Makes sure the clicks below go through the mouse and not through the direct call.
    ASSERT_TRUE(boxOf(rows()[rowOf(4)]));
    click(4);
    EXPECT_EQ(ids(), (QSet<qint64>{8, 4, 5, 6}));
    EXPECT_EQ(selection().anchor, rowOf(4));
    // Message 5 is in the same row as 4, so this second click takes the whole album off again.
    click(5);
    EXPECT_EQ(ids(), QSet<qint64>{8});

    // A partly selected album is completed, then removed whole; the only row off ends the mode.
    selection().enter({5});
    click(4);
    EXPECT_EQ(ids(), album);
    click(4);
    EXPECT_FALSE(screen->selectionMode());
    EXPECT_TRUE(ids().isEmpty());

    // 98 + 3 = 101 would pass the cap, so the album is refused whole rather than taken in part.
    // Starting from 97 it lands on exactly 100 and is accepted.
    selection().enter(range(1000, 98));
    pump();
    click(4);
    EXPECT_EQ(notice(), cap);
    EXPECT_EQ(ids().size(), 98);
    selection().enter(range(1000, 97));
    click(4);
    EXPECT_EQ(ids().size(), 100);
    EXPECT_TRUE(ids().contains(album));
}

TEST_F(SelectionScreenTest, ShiftRangesFromTheAnchorSkipTheStartRowAndStopAtTheCap)
{
    QList<ChatMessage> window;
    for (int i = 1; i <= 8; ++i)
        window.append(message(i));
    // Index 3 is message 4. It counts as the start row only as the user's own command, and its
    // even id would make it the bot's.
    window[3].fromBot = false;
    window[3].text = QStringLiteral("/start");
    seed(window);
    open();
    ASSERT_TRUE(screen->messageList()->_isStartRow(rows()[rowOf(4)]));

    selection().enter({8});
    selection().anchor.reset();
    pump();
    click(2, Qt::ShiftModifier); // no anchor: a plain click that sets it
    EXPECT_EQ(ids(), (QSet<qint64>{8, 2}));
    EXPECT_EQ(selection().anchor, rowOf(2));

    // Rows 2 to 6 are added without the start row 4, and 8 stays selected although it lies outside
    // the range. The anchor remains at 2, so the next Shift-click measures from there again.
    click(6, Qt::ShiftModifier);
    EXPECT_EQ(ids(), (QSet<qint64>{8, 2, 3, 5, 6}));
    EXPECT_EQ(selection().anchor, rowOf(2));
    // The new range covers only 1 and 2, yet 3, 5 and 6 stay: a Shift-click adds and does not
    // replace.
    click(1, Qt::ShiftModifier);
    EXPECT_EQ(ids(), (QSet<qint64>{8, 1, 2, 3, 5, 6}));

    // An anchor past the rows: a plain click.
    selection().anchor = 50;
    click(7, Qt::ShiftModifier);
    EXPECT_EQ(ids(), (QSet<qint64>{8, 1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(selection().anchor, rowOf(7));
}

TEST_F(SelectionScreenTest, AShiftRangePastTheCapKeepsTheUnitsFromTheAnchor)
{
    seed(150);
    open();
    selection().enter({1});
    selection().anchor = rowOf(1);
    // Row 150 need not be in sight, so the tap is called directly. The range holds 150 messages
    // and is filled from the anchor, which leaves 1 to 100 and drops the clicked row itself.
    screen->_tapRow(150, 0, {150}, true);
    EXPECT_EQ(ids(), setOf(range(1, 100)));
    EXPECT_EQ(notice(), cap);
}

TEST_F(SelectionScreenTest, SelectAllTakesTheNewestHundredAndLeavesTheOwnStartCommand)
{
    QList<ChatMessage> window;
    for (int i = 1; i <= 250; ++i)
        window.append(message(i));
    window[249].fromBot = false;
    window[249].text = QStringLiteral("/start");
    seed(window);
    open();
    selection().enter({1});
    key(Qt::Key_A, Qt::ControlModifier);
    // The newest message, 250, is the own start command and takes no place in the hundred, so the
    // result runs from 249 down to 150. Message 1 is dropped, as selecting all replaces the
    // earlier selection, and reaching the limit this way raises no notice.
    EXPECT_EQ(ids(), setOf(range(150, 100)));
    EXPECT_EQ(notice(), QString());
}

TEST_F(SelectionScreenTest, KeysLeaveTypingFieldsAndDialogsAlone)
{
    seed(20);
    open();
    auto *field = new QLineEdit(QStringLiteral("abc"), screen.get());
    auto *readOnly = new QLineEdit(QStringLiteral("chữ"), screen.get());
    readOnly->setReadOnly(true);
    field->show();
    readOnly->show();
    screen->composer()->setFocus();
    ASSERT_TRUE(screen->composer()->hasFocus());
    screen->_enterSelection({20}, 20, 0);
    EXPECT_FALSE(screen->composer()->hasFocus()); // the mode takes the focus from the composer

    // Backspace edits a field that takes typing and deletes nothing.
    field->setFocus();
    // Moves the cursor to the end without marking text, so that Backspace removes just the "c".
    field->end(false);
    key(Qt::Key_Backspace);
    EXPECT_EQ(field->text(), "ab");
    EXPECT_EQ(notice(), QString());

    // A read-only text does not keep the keys.
    readOnly->setFocus();
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(ids().size(), 20);
    key(Qt::Key_Delete, Qt::ShiftModifier); // offline here: the delete action says so
    EXPECT_EQ(notice(), "Cần có mạng để xoá tin.");

    // A dialog over the screen keeps every key.
    TopNotice::clear();
    selection().enter({20});
    // Opened while message 20 is selected, so a leaked Ctrl+A would show as 20 ids and a leaked
    // Backspace as the offline notice.
    ConfirmDialog *dialog = ConfirmDialog::open(screen.get(), QStringLiteral("?"), QString(), QStringLiteral("OK"), {});
    ASSERT_NE(dialog, nullptr);
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_Backspace);
    EXPECT_EQ(ids(), QSet<qint64>{20});
    EXPECT_EQ(notice(), QString());
    dialog->dismiss();
    pump();

    // Out of the mode the keys are nobody's business here.
    selection().exit();
    readOnly->setFocus();
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(screen->selectionMode());
}

TEST_F(SelectionScreenTest, TheSegmentRowsOfALongMessageSelectTogether)
{
    // Nine characters repeated 500 times make 4500, long enough to be split over several rows.
    QList<ChatMessage> window{message(1), message(2, QStringLiteral("xin chào ").repeated(500))};
    seed(window);
    open();
    QList<int> segments;
    for (int i = 0; i < rows().size(); ++i)
        if (rows()[i].holds(2))
            segments.append(i);
    ASSERT_GE(segments.size(), 2);

    screen->_enterSelection({1}, 1, 0);
    pump();
    click(2, {}, 1);
    pump();
    int built = 0;
    for (int index : segments) {
        // Rows out of sight may have no element and so no look to check. The count of built ones
        // keeps the loop from passing without having checked anything.
        if (!painter().elementOf(rows()[index].key()))
            continue;
        ++built;
        const std::optional<RowActions::SelectionLook> look = painter().selectionOf(rows()[index]);
        ASSERT_TRUE(look) << index;
        EXPECT_TRUE(look->washed) << index;
        EXPECT_TRUE(look->checked) << index;
    }
    EXPECT_GE(built, 2);
    // Clicking the first segment takes off what the second one selected, since both stand for the
    // same message.
    click(2, {}, 0);
    EXPECT_EQ(ids(), QSet<qint64>{1});
}

TEST_F(SelectionScreenTest, DraggingAcrossRowsTurnsTheModeOnAndTheBadgeGoesOnRelease)
{
    seed(12);
    open();
    const MessageRow from = rows()[rowOf(11)];
    const MessageRow to = rows()[rowOf(9)];
    const std::optional<QRect> a = boxOf(from);
    const std::optional<QRect> b = boxOf(to);
    ASSERT_TRUE(a && b);
    QWidget *viewport = this->viewport();
    const QPoint start = a->center();
    const QPoint end = b->center();

    // A press and release on one row selects nothing.
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, start);
    EXPECT_FALSE(screen->selectionMode());

    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    // A single jump from row 11 to row 9; row 10 is selected because the range is worked out from
    // the rows, not from the points the mouse passed.
    QTest::mouseMove(viewport, end);
    EXPECT_TRUE(screen->selectionMode());
    EXPECT_EQ(ids(), (QSet<qint64>{9, 10, 11}));
    ASSERT_TRUE(screen->dragSelect()->badgePosition().has_value());
    EXPECT_EQ(screen->dragSelect()->badgeText(), "3 tin");

    QDir().mkpath(DOZ_BINARY_DIR "/review/selection");
    QTest::qWait(int(ChatScreen::kSelectionSlideMs) + 50); // the marks slid in
    for (bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        screen->update();
        pump();
        screen->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/selection/rows-%1.png")
                                .arg(light ? QStringLiteral("light") : QStringLiteral("dark")));
    }

    // Back onto the start row: only its unit stays added to what was there before.
    QTest::mouseMove(viewport, start);
    // The range is worked out anew on each move, so going back drops 9 and 10 again.
    EXPECT_EQ(ids(), QSet<qint64>{11});
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, start);
    EXPECT_FALSE(screen->dragSelect()->badgePosition().has_value());
}

TEST_F(SelectionScreenTest, ADragToastsTheCapOnceAndFindsItsAnchorAgainAfterOlderRowsArrive)
{
    QList<ChatMessage> window;
    for (int i = 101; i <= 130; ++i)
        window.append(message(i));
    seed(window);
    open();
    selection().enter(range(1000, 95));
    screen->_dragStart();
    // Rows 130 to 126 are five messages, and 95 + 5 fills the cap exactly, which is still allowed
    // without a notice.
    screen->_dragRange(rowOf(130), rowOf(126));
    EXPECT_EQ(ids().size(), 100);
    EXPECT_EQ(notice(), QString());
    screen->_dragRange(rowOf(130), rowOf(120));
    EXPECT_EQ(notice(), cap);
    TopNotice::clear();
    // The range goes past the cap a second time in the same drag, and the notice is not repeated.
    screen->_dragRange(rowOf(130), rowOf(110));
    EXPECT_EQ(notice(), QString());
    EXPECT_EQ(ids().size(), 100);

    // Older messages join the window: the anchor is found by its message, not its old index.
    selection().exit();
    screen->_dragStart();
    screen->_dragRange(rowOf(128), rowOf(127));
    EXPECT_EQ(ids(), (QSet<qint64>{127, 128}));
    QList<ChatMessage> older;
    for (int i = 91; i <= 100; ++i)
        older.append(message(i));
    // Ten older messages go in front, so the rows of the messages already there move down and an
    // index remembered from before would point at the wrong one.
    state->chatsState().putWindow(kBot, older + state->chatsState().window(kBot), true);
    state->notifyListeners();
    pump();
    // The -1 gives no usable start row, so the range can reach 128 only through the message
    // remembered from the drag's first range.
    screen->_dragRange(-1, rowOf(126));
    EXPECT_EQ(ids(), (QSet<qint64>{126, 127, 128}));
    EXPECT_EQ(selection().anchor, rowOf(128));
}

} // namespace selection_screen_test
