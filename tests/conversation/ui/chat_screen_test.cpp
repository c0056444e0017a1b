#include "appearance/doz_palette.h"
#include "appearance/theme_controller.h"
#include "appearance/wallpapers.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/row_reply_hover.h"
#include "state/message_selection.h"
#include "conversation/ui/composer.h"
#include "widgets/controls/text_fields.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/blocks_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/plans_state.h"
#include "state/prefs_state.h"
#include "state/chat_find.h"
#include "search/ui/chat_find_bar.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/paint_count.h"
#include "support/stand_in_plans.h"
#include "support/stand_in_search.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "appearance/paced.h"
#include "engine/clock.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "conversation/ui/composer_dock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/jump_list.h"
#include "support/test_desk.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QTemporaryDir>
#include <QMimeData>
#include <QGuiApplication>
#include <QFile>
#include <QClipboard>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

namespace chat_screen_test {

using namespace doz;
using doz::test::account;

namespace {

constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;
// The 5 is the group's number on the server: the requests below go to /api/v1/groups/5.
constexpr qint64 kGroup = -kGroupIdBase - 5;
// Absent from the chats SetUp lists, so a screen for it has no name to show.
constexpr qint64 kUnknown = 77;
constexpr qint64 kSelf = 1;

// The person flag also fills `person`, which the deleted-account cases write to. The "help"
// command feeds both the "/he" suggestion and the intro card's command row, and the group's
// description appears on its start page.
ChatSummary row(qint64 id, const QString &name, bool person, bool group = false)
{
    ChatSummary summary;
    summary.chat.id = id;
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    summary.chat.isGroup = group;
    summary.chat.description = group ? QStringLiteral("Nhóm đọc sách mỗi tuần") : QString();
    summary.chat.commands = {{QStringLiteral("help"), QStringLiteral("Trợ giúp")}};
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        summary.chat.person = info;
    }
    return summary;
}

// Ids run from 1 to count, oldest first, with odd ids from the user and even ones from the other
// side. Every text contains "tin", which the find test searches for.
QList<ChatMessage> messages(qint64 chatId, int count)
{
    QList<ChatMessage> list;
    for (int i = 1; i <= count; ++i) {
        ChatMessage message;
        message.id = i;
        message.botId = chatId;
        message.fromBot = i % 2 == 0;
        message.text = QStringLiteral("tin %1").arg(i);
        list.append(message);
    }
    return list;
}

class ChatScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->setUser(account(kSelf));
        // The order matters: the dock test reaches the person as chats[1].
        state->chatsState().setChats(
            {row(kBot, "Alpha", false), row(kPerson, "An", true), row(kGroup, "Đọc sách", false, true)});
    }
    // Screens go first, and their queued deletions run while the state is alive. The display
    // settings, paced clock, language and palette are shared by the whole process, so each is put
    // back for the next test.
    void TearDown() override
    {
        screens.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        resetPacedClockForTests();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // A loaded window (reaching the chat's start, so the screen asks the server nothing).
    void seed(qint64 chatId, int count) { state->chatsState().putWindow(chatId, messages(chatId, count), true); }
    // Screens pile up in `screens`, so several can be open at once. A returned reference stays
    // valid when the vector grows, since only the owning pointers move; it ends when its entry is
    // erased or cleared.
    ChatScreen &open(qint64 chatId, bool embedded = false, std::function<void()> onGone = {})
    {
        auto screen = std::make_unique<ChatScreen>(*state, chatId, embedded);
        // Connected before the screen is shown, so a signal sent while it opens is counted too.
        if (onGone)
            QObject::connect(screen.get(), &ChatScreen::chatGone, screen.get(), std::move(onGone));
        screen->resize(600, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        pump();
        screens.push_back(std::move(screen));
        return *screens.back();
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    // Looks a widget up by its object name and gives null when there is none.
    template<typename T = QWidget>
    static T *find(const QWidget &screen, const QString &key)
    {
        return screen.findChild<T *>(key);
    }
    // Visibility is judged relative to the screen, so this also works for a screen that was itself
    // not shown, as in the progress case. A missing widget counts as hidden.
    static bool shown(const QWidget &screen, const QString &key)
    {
        const QWidget *widget = find(screen, key);
        return widget && widget->isVisibleTo(&screen);
    }
    // Calls the handler directly and returns whether it used the key; nothing is passed on to a
    // parent this way.
    static bool escape(ChatScreen &screen)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        return screen.escapeKey(press);
    }
    // The write alone is followed by a notification by hand, which is what makes open screens
    // compare the draft with their text.
    void setDraft(qint64 chatId, const QString &text)
    {
        state->preferences()._setDraft(chatId, text);
        state->notifyListeners();
    }
    // Adds to the list instead of replacing it, so a chat blocked earlier in the test stays
    // blocked.
    void block(qint64 id)
    {
        Member member;
        member.id = id;
        state->blocks().putBlockList(state->blocks().blockList() + QList<Member>{member});
        state->notifyListeners();
    }

    // Declared before `parts`, which needs its origin, and so destroyed after it. `screens` comes
    // last for the same reason: it is destroyed before the state.
    doz::test::StandIn server;
    doz::test::StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::vector<std::unique_ptr<ChatScreen>> screens;
};

} // namespace

TEST_F(ChatScreenTest, ClosingOneOfTwoScreensKeepsTheWindowAndClosingTheLastTrimsIt)
{
    // 130 messages are ten more than the 120 that stay after the last screen closes, so the trim
    // can be seen.
    seed(kBot, 130);
    open(kBot);
    open(kBot);
    EXPECT_TRUE(state->chatsState().hasOpenChat(kBot));
    // One screen is left, so the chat still counts as open and its window is untouched.
    screens.erase(screens.begin());
    EXPECT_EQ(state->chatsState().window(kBot).size(), 130);
    screens.clear();
    EXPECT_FALSE(state->chatsState().hasOpenChat(kBot));
    // Ids 1 to 10 are dropped and 11 to 130 stay; checking the last id shows that the trim works
    // from the old end.
    const QList<ChatMessage> kept = state->chatsState().window(kBot);
    ASSERT_EQ(kept.size(), 120);
    EXPECT_EQ(kept.last().id, 130); // the newest stay
}

// A draft from elsewhere replaces the text only while the field still holds the draft last shown.
// Here "b" replaces "a", but after the user changes it to "ax" the new "c" is not taken over.
TEST_F(ChatScreenTest, ADraftFromElsewhereShowsOnlyUntilTheUserTypes)
{
    seed(kBot, 3);
    setDraft(kBot, "a");
    ChatScreen &screen = open(kBot);
    ASSERT_EQ(screen.composer()->text(), "a");

    setDraft(kBot, "b");
    EXPECT_EQ(screen.composer()->text(), "b");
    // The cursor lands behind the one-letter draft and not at its start.
    EXPECT_EQ(screen.composer()->value().cursor, 1);

    screen.composer()->setText("ax");
    setDraft(kBot, "c");
    EXPECT_EQ(screen.composer()->text(), "ax");

    // While editing, the new draft waits in the kept value and shows when the edit ends.
    screen.composer()->setText("b"); // back to the draft last shown
    // The edit fills the field with the message's own text, "tin 1". The draft "d" that arrives
    // meanwhile must not overwrite it, and appears in the field once the edit is cancelled.
    screen.startEdit(state->chatsState().window(kBot).first());
    setDraft(kBot, "d");
    EXPECT_EQ(screen.composer()->text(), "tin 1");
    screen.cancelEdit();
    EXPECT_EQ(screen.composer()->text(), "d");
    EXPECT_EQ(screen.composer()->value().cursor, 1);
}

TEST_F(ChatScreenTest, RowsAreMarkedByTheOpenFindElseByTheSearchHitThatOpenedTheChat)
{
    seed(kBot, 3);
    // The find waits for a quiet time after typing; with a manual clock the test passes that time
    // itself instead of sleeping.
    ManualClock clock;
    ScopedClock scoped{clock};
    QList<doz::test::SearchableMessage> found;
    for (const ChatMessage &message : state->chatsState().window(kBot))
        found.append({kBot, "bot", message.toJson()});
    doz::test::StandInSearch search{[&] { return found; }};
    server.on("GET", doz::test::StandInSearch::path).handle(search.handler());
    ChatScreen &screen = open(kBot);
    const QList<ChatMessage> window = state->chatsState().window(kBot);
    EXPECT_EQ(screen._lightFor({window[1]}), std::nullopt);
    // Stands for opening the chat from a search hit on message 2. Its row is marked with the word
    // but not as the current hit, hence the false.
    screen.messageList()->setOpenHighlight(2, {QStringLiteral("tin")});
    EXPECT_EQ(screen._lightFor({window[1]}), FindHighlight({QStringLiteral("tin")}, false));
    EXPECT_EQ(screen._lightFor({window[0]}), std::nullopt);

    screen.openFind();
    EXPECT_EQ(screen._lightFor({window[1]}), std::nullopt) << "an open find without words marks nothing";
    QTest::keyClicks(find(screen, "chat-find-field"), QStringLiteral("tin"));
    // Passing the quiet time lets the typed word go out as a search.
    clock.advance(ChatFindController::kQuietMs);
    // The newest hit is jumped to and marked current; the other rows show the words.
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen.findController()->currentId() == 3; }));
    pump();
    const QStringList words = screen.findController()->words();
    EXPECT_EQ(screen._lightFor({window[2]}), FindHighlight(words, true));
    EXPECT_EQ(screen._lightFor({window[0]}), FindHighlight(words, false));
    // All three messages contain the word, and counting starts at the newest, so message 3 is hit
    // 1 of 3.
    EXPECT_EQ(find<FindCountLine>(screen, "chat-find-count")->text(), "1/3 · kết quả");
    // The painted rows are given it.
    screen.scroller()->viewport()->repaint();
    const auto &painter = dynamic_cast<const ElementRowPainter &>(screen.messageList()->rowPainter());
    const MessageElement *row = painter.elementOf(screen.messageList()->rows().last().key());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->facts().highlight, FindHighlight(words, true));

    // Enter in the field steps to the older hit, and its row becomes the current one.
    QTest::keyClick(find(screen, "chat-find-field"), Qt::Key_Return);
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen.findController()->currentId() == 2; }));
    EXPECT_EQ(screen._lightFor({window[1]}), FindHighlight(words, true));
    EXPECT_EQ(screen._lightFor({window[2]}), FindHighlight(words, false));
    screens.clear();
}

// Each press undoes one layer: first the selection, then the find, and later the edit and the
// command suggestions. The handler reports false once nothing is left, which lets the key travel
// on to the surrounding widget.
TEST_F(ChatScreenTest, EscapeClosesOneThingAtATimeAndPassesOnWhenNothingApplies)
{
    seed(kBot, 3);
    ChatScreen &screen = open(kBot);
    screen.setSelectionMode(true);
    screen.openFind();
    EXPECT_TRUE(escape(screen));
    EXPECT_FALSE(screen.selectionMode());
    EXPECT_TRUE(screen.findOpen());
    EXPECT_TRUE(escape(screen));
    EXPECT_FALSE(screen.findOpen());

    screen.composer()->setText("draft");
    // The edit covers "draft" in the field; ending it with Escape must bring that text back.
    screen.startEdit(state->chatsState().window(kBot).first());
    EXPECT_TRUE(escape(screen));
    EXPECT_FALSE(screen.editing());
    EXPECT_EQ(screen.composer()->text(), "draft");

    screen.composer()->setText("/he"); // the bot's /help is suggested
    EXPECT_TRUE(escape(screen));
    EXPECT_EQ(screen.composer()->text(), "");

    EXPECT_FALSE(escape(screen));
    // From the keyboard the unhandled key reaches the widget around the screen.
    struct Sink : QWidget {
        int escapes = 0;
        void keyPressEvent(QKeyEvent *event) override { escapes += event->key() == Qt::Key_Escape; }
    } sink;
    // Qt passes a key the child ignores to its parent, so the screen is placed inside a widget
    // that counts the Escapes reaching it.
    screens.back()->setParent(&sink);
    sink.resize(600, 640);
    sink.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sink));
    QTest::keyClick(screen.composer()->editor(), Qt::Key_Escape);
    EXPECT_EQ(sink.escapes, 1);
    // With a selection to end, the screen uses up the key, so the sink's count stays at 1.
    screen.setSelectionMode(true);
    QTest::keyClick(screen.composer()->editor(), Qt::Key_Escape);
    EXPECT_EQ(sink.escapes, 1);
    EXPECT_FALSE(screen.selectionMode());
    // The screen is owned by `screens`. Left as a child of the local `sink`, it would be deleted
    // by that as well.
    screens.back()->setParent(nullptr);
}

TEST_F(ChatScreenTest, TheMessageAreaShowsWhatTheChatsStateCallsFor)
{
    // No window and a failed first page: the retry line.
    EXPECT_ANY_THROW(doz::test::await(state->chatsState().openChat(kBot)));
    ASSERT_TRUE(state->chatsState().historyFailed(kBot));
    {
        ChatScreen &screen = open(kBot);
        EXPECT_TRUE(shown(screen, "retry-history"));
        EXPECT_EQ(find<QPushButton>(screen, "retry-history")->text(), "Không tải được tin nhắn · Thử lại");
    }
    // The stages reuse the same chat, so the old screen is closed before the state is changed for
    // the next one.
    screens.clear();
    state->chatsState()._forgetPinsAndWindow(kBot);

    // A clearing that runs wins over the window.
    seed(kBot, 3);
    // The window holds three messages, yet the pending clear decides what is shown. Passing
    // nullopt ends it, and the same screen turns back to the list after a notification.
    state->chatsState().notePendingClear(kBot, 3);
    {
        ChatScreen &screen = open(kBot);
        EXPECT_TRUE(shown(screen, "clear-pending"));
        EXPECT_EQ(find<QLabel>(screen, "clear-pending")->text(), "Đang xoá lịch sử…");
        state->chatsState().notePendingClear(kBot, std::nullopt);
        state->notifyListeners();
        EXPECT_TRUE(shown(screen, "chat-scroller"));
        EXPECT_FALSE(shown(screen, "retry-history-over"));
        EXPECT_EQ(screen.scroller()->findChildren<QWidget *>().isEmpty(), false);
    }
    screens.clear();

    // No window yet: progress.
    {
        // Built without open(), so it is neither shown nor pumped and stays in the stage before a
        // first page has come.
        auto screen = std::make_unique<ChatScreen>(*state, kUnknown, false);
        screen->resize(600, 640);
        EXPECT_TRUE(shown(*screen, "chat-progress"));
        screen.reset();
        // Waits until the state no longer counts the chat as open before the next stage begins.
        doz::test::spinUntil([this] { return !state->chatsState().hasOpenChat(kUnknown); });
    }

    // An empty person chat greets; an empty bot chat and the Saved chat show their cards.
    state->chatsState().putWindow(kPerson, {}, true);
    EXPECT_EQ(find<QLabel>(open(kPerson), QStringLiteral("person-empty-%1").arg(kPerson))->text(),
              "Chưa có tin nhắn nào với An. Gửi lời chào nhé!");
    state->chatsState().putWindow(kBot, {}, true);
    EXPECT_TRUE(shown(open(kBot), QStringLiteral("bot-intro-%1").arg(kBot)));
    state->chatsState().putWindow(kSelf, {}, true);
    EXPECT_TRUE(shown(open(kSelf), "saved-empty"));
    screens.clear();

    // An empty group: its description and the start button, which sends "/start" through the
    // composer's send flow: the group's consent check comes first, and a second press meanwhile
    // is dropped.
    state->chatsState().putWindow(kGroup, {}, true);
    ChatScreen &group = open(kGroup);
    EXPECT_EQ(find<QLabel>(group, "start-description")->text(), "Nhóm đọc sách mỗi tuần");
    auto *start = find<QPushButton>(group, "start-chat");
    ASSERT_TRUE(shown(group, "start-chat"));
    EXPECT_TRUE(start->isEnabled());
    const QString consents = QStringLiteral("/api/v1/groups/5/consents");
    const QString texts = QStringLiteral("/api/v1/groups/5/messages");
    // Both answers are held, so the test can look at the button during the consent check and again
    // during the send.
    server.on("GET", consents).stall();
    server.on("POST", texts).stall();
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_TRUE(group.composerFlow().consenting());
    // Pressed while the check runs. This press must queue no second "/start"; the request count at
    // the end would show it.
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_TRUE(group.composerFlow().consenting());
    ASSERT_TRUE(server.waitForRequests("GET", consents, 1));
    // Lets the consent answer through. The POST it leads to is then held by its own stall until
    // the next release.
    server.release();
    // No bot needs consent: "/start" goes out once, and the button takes no press while it is on its way.
    ASSERT_TRUE(server.waitForRequests("POST", texts, 1));
    EXPECT_EQ(server.requests("POST", texts).first().json()["text"].toString(), "/start");
    ASSERT_TRUE(doz::test::spinUntil([&] { return group.composerFlow().sending(); }));
    EXPECT_FALSE(start->isEnabled());
    // Qt gives a disabled button no clicks, so of the three presses only the first leads to a
    // request.
    QTest::mouseClick(start, Qt::LeftButton);
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return !group.composerFlow().sending(); }));
    EXPECT_EQ(server.requests("POST", texts).size(), 1);
}

// An empty bot chat shows the bot's intro card: its start button sends "/start" once, a command
// row puts the command in front of what the composer holds, and the card follows the send's
// busy state.
TEST_F(ChatScreenTest, AnEmptyBotChatIntroducesTheBotAndItsCardDrivesTheComposer)
{
    state->chatsState().putWindow(kBot, {}, true);
    ChatScreen &screen = open(kBot);
    ASSERT_TRUE(shown(screen, QStringLiteral("bot-intro-%1").arg(kBot)));
    // The field already starts with a command. Pressing the help row swaps "/start" for "/help"
    // and keeps "xin chào", instead of putting a second command in front.
    screen.composer()->setText("/start xin chào");
    auto *command = find<QAbstractButton>(screen, "bot-intro-cmd-help");
    ASSERT_TRUE(command);
    QTest::mouseClick(command, Qt::LeftButton);
    EXPECT_EQ(screen.composer()->text(), "/help xin chào");
    // The cursor goes to the end of the whole text, so typing continues after the kept words.
    EXPECT_EQ(screen.composer()->textEdit()->textCursor().position(), QString("/help xin chào").size());
    EXPECT_TRUE(screen.composer()->editor()->hasFocus());
    screen.composer()->setText(QString());

    const QString texts = QStringLiteral("/api/v1/chats/%1/messages").arg(kBot);
    // Holding the answer keeps the send running long enough to look at the disabled button.
    server.on("POST", texts).stall();
    auto *start = find<QAbstractButton>(screen, "bot-intro-start");
    ASSERT_TRUE(start);
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("POST", texts, 1));
    EXPECT_EQ(server.requests("POST", texts).first().json()["text"].toString(), "/start");
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen.composerFlow().sending(); }));
    pump();
    // Looked up again, because the card may have been rebuilt when the send began and the earlier
    // pointer could be stale.
    start = find<QAbstractButton>(screen, "bot-intro-start");
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen.composerFlow().sending(); }));
    EXPECT_EQ(server.requests("POST", texts).size(), 1);
}

// Pasting copied files stages them and types nothing: the clipboard's file:// text never becomes
// a caption. Copied text still pastes as text.
TEST_F(ChatScreenTest, PastingCopiedFilesStagesThemWithoutTheirPathsAsText)
{
    seed(kBot, 1);
    ChatScreen &screen = open(kBot);
    QTemporaryDir dir;
    QFile copied(dir.filePath(QStringLiteral("biên bản.txt")));
    ASSERT_TRUE(copied.open(QIODevice::WriteOnly));
    copied.write("nội dung");
    // Closing writes the content out, so the file is complete on disk before it is pasted.
    copied.close();
    QWidget *editor = screen.composer()->editor();
    editor->setFocus();
    // The clipboard takes ownership of the mime data, so it is allocated here and not deleted by
    // the test.
    auto *files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(copied.fileName())}); // also sets the text/uri-list as text
    files->setText(QUrl::fromLocalFile(copied.fileName()).toString());
    QGuiApplication::clipboard()->setMimeData(files);
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    // The file is staged some time after the key press, so events are run until it is there;
    // pasted text, below, is in the field at once.
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen.composerFlow().staged().size() == 1; }));
    EXPECT_EQ(screen.composerFlow().staged().first()->name(), "biên bản.txt");
    EXPECT_EQ(screen.composer()->text(), "");

    auto *text = new QMimeData;
    text->setText(QStringLiteral("chào"));
    QGuiApplication::clipboard()->setMimeData(text);
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(screen.composer()->text(), "chào");
    EXPECT_EQ(screen.composerFlow().staged().size(), 1);
}

// Enter while a text's consent check stalls queues the next text: each text has its own check, in
// order, and no text runs into another.
TEST_F(ChatScreenTest, TextsSentWhileAConsentCheckStallsLeaveOneByOneInTheirOrder)
{
    state->chatsState().putWindow(kGroup, {}, true);
    ChatScreen &group = open(kGroup);
    const QString consents = QStringLiteral("/api/v1/groups/5/consents");
    const QString texts = QStringLiteral("/api/v1/groups/5/messages");
    // With no answer to the first check, the second text has to be taken while the first is still
    // waiting.
    server.on("GET", consents).stall();
    // Numbers the created messages, giving 101 and 102, so each reply carries an id of its own.
    int made = 0;
    server.on("POST", texts).handle([&made](const doz::test::RecordedRequest &request) {
        return doz::test::Reply::json(200, QJsonObject{{"message", QJsonObject{{"id", 100 + ++made},
                                                                               {"bot_id", kGroup},
                                                                               {"sender", "user"},
                                                                               {"text", request.json()["text"]},
                                                                               {"date", 1}}}});
    });
    QWidget *editor = group.composer()->editor();
    group.composer()->setText(QStringLiteral("một"));
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(server.waitForRequests("GET", consents, 1));
    EXPECT_TRUE(group.composerFlow().consenting());
    group.composer()->setText(QStringLiteral("hai"));
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(group.composer()->text(), "") << "the second Enter is taken too";
    // Both texts already stand in the window as staged copies, in typing order, although neither
    // has been posted.
    QStringList staged;
    for (const ChatMessage &m : state->chatsState().window(kGroup))
        staged << m.text;
    EXPECT_EQ(staged, QStringList({"một", "hai"}));

    // Released in every turn of the wait: the second text starts its own check after the first is
    // through, and that one stalls afresh. A single release would free just the first.
    ASSERT_TRUE(doz::test::spinUntil([&] {
        server.release();
        return server.requests("POST", texts).size() == 2 && !group.composerFlow().consenting();
    }));
    // A few more turns of the event loop give an unwanted third POST time to arrive before the
    // count is taken.
    for (int i = 0; i < 10; ++i)
        doz::test::spinOnce();
    const auto posts = server.requests("POST", texts);
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[0].json()["text"].toString(), "một");
    EXPECT_EQ(posts[1].json()["text"].toString(), "hai");
}

// A consent the user refuses sends back the text it was asked for and those queued behind it, in
// the order they were typed and ahead of what was typed since; the user is asked once and nothing
// reaches the bot.
TEST_F(ChatScreenTest, TextsQueuedBehindARefusedConsentComeBackInTheirOrder)
{
    seed(kBot, 1);
    const QString consent = QStringLiteral("/api/v1/consents/%1").arg(kBot);
    // The stalled answer says consent is needed, so on release the user is asked instead of the
    // texts being sent.
    server.on("GET", consent).stall(doz::test::Reply::json(200, QJsonObject{{"needed", true}}));
    ChatScreen &screen = open(kBot);
    QWidget *editor = screen.composer()->editor();
    for (const QString text : {"một", "hai"}) {
        screen.composer()->setText(text);
        QTest::keyClick(editor, Qt::Key_Return);
    }
    ASSERT_TRUE(server.waitForRequests("GET", consent, 1));
    // Typed while the check is still open, so it belongs behind the two returned texts.
    screen.composer()->setText(QStringLiteral("ba"));
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([] { return qobject_cast<ConfirmDialog *>(topPopup()) != nullptr; }));
    // Refusing settles the text being checked and the one queued behind it together.
    qobject_cast<ConfirmDialog *>(topPopup())->findChild<QPushButton *>("confirm-cancel")->click();
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen.composerFlow().consenting(); }));
    // Time for a second dialog to appear, had the queued text asked for consent on its own.
    for (int i = 0; i < 10; ++i)
        doz::test::spinOnce();
    EXPECT_EQ(topPopup(), nullptr) << "asked once";
    // The returned texts are joined line by line in front of the newer one, so nothing the user
    // typed is lost.
    EXPECT_EQ(screen.composer()->text(), "một\nhai\nba");
    EXPECT_EQ(server.requests("POST", QStringLiteral("/api/v1/chats/%1/messages").arg(kBot)).size(), 0);
    EXPECT_EQ(state->chatsState().window(kBot).size(), 1) << "the staged copies left";
}

TEST_F(ChatScreenTest, TheDockShowsTheBlockedBarOverTheDeletedBarAndHidesWhileSelecting)
{
    seed(kPerson, 2);
    ChatScreen &screen = open(kPerson);
    EXPECT_TRUE(shown(screen, "chat-composer"));
    EXPECT_FALSE(shown(screen, "blocked-bar"));
    EXPECT_FALSE(shown(screen, "deleted-bar"));

    // The list is a copy: the flag takes effect for the screen after setChats and the
    // notification. Index 1 is the person.
    QList<ChatSummary> chats = state->chatsState().chats();
    chats[1].chat.person->deleted = true;
    state->chatsState().setChats(chats);
    state->notifyListeners();
    EXPECT_TRUE(shown(screen, "deleted-bar"));
    EXPECT_FALSE(shown(screen, "chat-composer"));

    // The person is now both deleted and blocked. The blocked bar wins, as it carries the way to
    // unblock.
    block(kPerson);
    EXPECT_TRUE(shown(screen, "blocked-bar"));
    EXPECT_FALSE(shown(screen, "deleted-bar"));
    EXPECT_EQ(find<QLabel>(screen, "blocked-bar-text")->text(), "Anh/chị đã chặn người này.");
    EXPECT_TRUE(shown(screen, "blocked-bar-unblock"));

    seed(kBot, 2);
    block(kBot);
    ChatScreen &bot = open(kBot);
    EXPECT_EQ(find<QLabel>(bot, "blocked-bar-text")->text(), "Anh/chị đã chặn bot này.");

    seed(kGroup, 2);
    ChatScreen &group = open(kGroup);
    group.composer()->setText("giữ lại");
    // Selecting hides the dock without emptying the composer, so the text typed before is there
    // again afterwards.
    group.setSelectionMode(true);
    EXPECT_FALSE(shown(group, "chat-dock"));
    EXPECT_TRUE(shown(group, "selection-bar"));
    group.setSelectionMode(false);
    EXPECT_TRUE(shown(group, "chat-composer"));
    EXPECT_EQ(group.composer()->text(), "giữ lại");
}

// The message area shows the wallpaper in use under its rows and follows a new choice; the texts
// drawn straight on it take the ink that stands out on it, also after a palette switch.
TEST_F(ChatScreenTest, TheWallpaperInUseShowsUnderTheRowsAndTheTextsOnItTakeItsInk)
{
    seed(kBot, 3);
    ChatScreen &screen = open(kBot);
    QWidget *area = find(screen, "chat-message-area");
    // Renders the area and returns the part of its pixels that have exactly this colour, from 0 to
    // 1. The conversion to ARGB32 makes each pixel comparable with a QRgb. Rows cover some of the
    // background, hence the loose limits below.
    const auto share = [area](QRgb colour) {
        const QImage image = area->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        qint64 same = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                same += image.pixel(x, y) == colour;
        return double(same) / double(image.width() * image.height());
    };
    EXPECT_GT(share(DozPalette::current().chatBack), 0.6);
    const struct {
        const char *id;
        // The drawing of "doodle" covers more of its base colour than the plain "graphite" does,
        // so it needs only 0.3.
        double least; // of the area in the wallpaper's base colour
    } cases[] = {{"graphite", 0.6}, {"doodle", 0.3}, {"", 0.6}};
    for (const auto &c : cases) {
        // Detached, since the test needs the choice as the screen shows it and does not wait for
        // the task to finish.
        detach(state->preferences().setWallpaper(QString::fromLatin1(c.id)), "wallpaper");
        pump();
        EXPECT_GT(share(wallpaperFor(c.id).base()), c.least) << c.id;
    }
    detach(state->preferences().setWallpaper(QStringLiteral("leaves")), "wallpaper");
    // With a picture under the rows, the palette's own chat background should be almost gone:
    // below one pixel in a hundred.
    EXPECT_LT(share(DozPalette::current().chatBack), 0.01);

    state->chatsState().putWindow(kPerson, {}, true);
    ChatScreen &empty = open(kPerson);
    auto *greeting = find<QLabel>(empty, QStringLiteral("person-empty-%1").arg(kPerson));
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->palette().color(QPalette::WindowText), QColor::fromRgba(wallInk("leaves").muted));
    DozPalette::setCurrent(DozPalette::light());
    // The same label pointer is read after the rebuild, so the colour must change in place.
    // wallInk follows the palette: under the light one its muted ink equals the light palette's,
    // which the last check pins down.
    rebuildAllElements();
    EXPECT_EQ(greeting->palette().color(QPalette::WindowText), QColor::fromRgba(wallInk("leaves").muted));
    EXPECT_EQ(greeting->palette().color(QPalette::WindowText), QColor::fromRgba(DozPalette::light().muted));
}

// Pictures for a person to look at: a conversation over a tiled wallpaper, in both palettes.
TEST_F(ChatScreenTest, ReviewPicturesOverATiledWallpaper)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pickers");
    ASSERT_TRUE(QDir().mkpath(folder));
    detach(state->preferences().setWallpaper(QStringLiteral("doodle")), "wallpaper");
    seed(kBot, 12);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        ChatScreen &screen = open(kBot);
        // Compares addresses, which works because dark() and light() hand out references and the
        // loop keeps pointers to those same objects.
        const QString look = palette == &DozPalette::dark() ? "dark" : "light";
        EXPECT_TRUE(screen.grab().save(QStringLiteral("%1/conversation-doodle-%2.png").arg(folder, look)));
    }
}

TEST_F(ChatScreenTest, AGoneChatShowsOnlyItsNoticeAndTellsTheHomeOnceAfterTheFrame)
{
    // For a group the notice depends on the reason given when the chat was left.
    const QList<std::pair<QString, QString>> groupTexts{{"removed", "Anh/chị đã bị mời ra khỏi nhóm"},
                                                        {"left", "Anh/chị đã rời nhóm"},
                                                        {"", "Nhóm đã bị xoá"}};
    for (const auto &[reason, text] : groupTexts) {
        seed(kGroup, 2);
        ChatScreen &screen = open(kGroup);
        state->chatsState()._tellLeft(kGroup, reason);
        state->notifyListeners();
        EXPECT_TRUE(shown(screen, "chat-gone")) << reason.toStdString();
        EXPECT_EQ(find<QLabel>(screen, "chat-gone")->text(), text);
        EXPECT_FALSE(shown(screen, "chat-composer"));
        screens.clear();
        // Without this the next round would open the group with the last round's reason still
        // recorded.
        state->chatsState().forgetGoneRecord(kGroup);
    }

    seed(kPerson, 2);
    int told = 0;
    // Embedded in the home, the screen reports through chatGone instead of leaving by itself; the
    // counter shows how often.
    ChatScreen &screen = open(kPerson, true, [&told] { ++told; });
    state->chatsState()._tellLeft(kPerson, "removed");
    EXPECT_EQ(told, 0); // not before the frame
    // Several notifications before one frame must still lead to a single report, and none may send
    // it early.
    for (int i = 0; i < 5; ++i)
        state->notifyListeners();
    EXPECT_EQ(told, 0);
    // The reason is "removed", as in the first group case, but a person's chat gets the general
    // text.
    EXPECT_EQ(find<QLabel>(screen, "chat-gone")->text(), "Chat này không còn");
    EXPECT_FALSE(shown(screen, "chat-gone-back")); // embedded: no back button
    pump();
    // A further notification and frame with the chat still gone must not report it again.
    state->notifyListeners();
    pump();
    EXPECT_EQ(told, 1);
}

TEST_F(ChatScreenTest, AChatGoneUnderItsRouteWarnsLeavesAndKeepsNoDraft)
{
    seed(kPerson, 2);
    RouteNavigator navigator;
    navigator.resize(600, 640);
    // A plain route at the bottom gives the screen something to return to, as it has in use.
    navigator.push(new Route(new QWidget));
    auto *screen = new ChatScreen(*state, kPerson, false);
    auto *route = new SwipeBackRoute(screen);
    int leaves = 0;
    QObject::connect(screen, &ChatScreen::leaveRequested, screen,
                     [&] { ++leaves; }); // the screen stays: its queued draft save must not run
    navigator.push(route);
    navigator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    // Typing starts the delayed draft save, which is what has to be stopped when the chat goes.
    screen->composer()->setText("chưa kịp lưu");

    state->chatsState()._tellLeft(kPerson, "removed");
    // Outside the embedded form the request to leave comes at once, with no notification or frame
    // in between.
    EXPECT_EQ(leaves, 1);
    TopNoticeView *notice = TopNotice::current();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message(), "Chat này không còn");
    EXPECT_TRUE(notice->warning());
    // Real time passes here: the draft delay plus 200 ms, so a save that was still queued would
    // have run before the check.
    QTest::qWait(int(ComposerDock::kDraftSaveMs) + 200);
    EXPECT_EQ(state->preferences().draftFor(kPerson), "") << "a gone chat keeps no draft";
    // The notice is shared between tests and would otherwise still be up in the next one.
    TopNotice::clear();
}

TEST_F(ChatScreenTest, BackMouseBackAndSwipesEndTheSelectionOrTheEditFirst)
{
    seed(kBot, 3);
    // Drives the route's transition by hand.
    ManualClock clock;
    ScopedClock scoped{clock};
    RouteNavigator navigator;
    navigator.resize(600, 640);
    navigator.push(new Route(new QWidget));
    auto *screen = new ChatScreen(*state, kBot, false);
    auto *route = new SwipeBackRoute(screen);
    navigator.push(route);
    navigator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    // The pushed route becomes current only when its transition is over.
    clock.advance(Route::kTransitionMs);
    ASSERT_TRUE(route->isCurrent());
    // Turns null if a pop deletes the screen, so the end of the test can tell that it survived
    // every gesture.
    QPointer<ChatScreen> alive(screen);

    // A pop is refused while selecting or editing, and the refusal ends that.
    screen->setSelectionMode(true);
    navigator.maybePop();
    // Depth 2 is the plain route plus this screen: the pop was refused, and it ended the selection
    // instead.
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_FALSE(screen->selectionMode());
    screen->startEdit(state->chatsState().window(kBot).first());
    navigator.maybePop();
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_FALSE(screen->editing());

    // The mouse's back button: selection, else the edit, else find.
    QWidget *list = screen->scroller()->viewport();
    screen->setSelectionMode(true);
    // Selection and edit are both active, so the first back press shows which one goes first: it
    // ends the selection and leaves the edit.
    screen->startEdit(state->chatsState().window(kBot).first());
    QTest::mouseClick(list, Qt::BackButton);
    EXPECT_FALSE(screen->selectionMode());
    EXPECT_TRUE(screen->editing());
    QTest::mouseClick(list, Qt::BackButton);
    EXPECT_FALSE(screen->editing());
    screen->openFind();
    QTest::mouseClick(list, Qt::BackButton);
    EXPECT_FALSE(screen->findOpen());

    // A touch swipe over half the window's width ends the selection; a mouse drag never does.
    screen->setSelectionMode(true);
    // The drag covers 480 of the 600 pixels, more than the swipe needs, so only the kind of device
    // keeps the selection alive.
    QTest::mousePress(list, Qt::LeftButton, {}, QPoint(20, 100));
    QTest::mouseMove(list, QPoint(500, 100));
    QTest::mouseRelease(list, Qt::LeftButton, {}, QPoint(500, 100));
    EXPECT_TRUE(screen->selectionMode());
    QPointingDevice *finger = QTest::createTouchDevice();
    QTest::touchEvent(&navigator, finger).press(0, QPoint(20, 300));
    // 130 pixels from the start at x = 20, well under half the width of 600.
    QTest::touchEvent(&navigator, finger).move(0, QPoint(150, 300));
    EXPECT_TRUE(screen->selectionMode());
    // Now 320 pixels from the start, past the half at 300, so letting go ends the selection.
    QTest::touchEvent(&navigator, finger).move(0, QPoint(340, 300));
    QTest::touchEvent(&navigator, finger).release(0, QPoint(340, 300));
    EXPECT_FALSE(screen->selectionMode());
    ASSERT_TRUE(alive);
    EXPECT_EQ(navigator.depth(), 2);
    // Requests the screen started keep their deadlines on this test's clock: they end before it.
    state->api->abortRequests();
    // Lets the aborted requests finish while the manual clock still exists.
    QCoreApplication::processEvents();
}

TEST_F(ChatScreenTest, HeaderTextsAndOneChangeRunPerNotification)
{
    seed(kSelf, 1);
    ChatScreen &saved = open(kSelf);
    EXPECT_EQ(find<QLabel>(saved, "chat-title")->text(), "Tin nhắn lưu trữ");
    EXPECT_EQ(find<QLabel>(saved, "chat-subtitle")->text(), "Chỉ mình anh/chị thấy");

    seed(kUnknown, 1);
    ChatScreen &unknown = open(kUnknown);
    // The chat is in no list, so its title is a placeholder, while the way back is still offered.
    EXPECT_EQ(find<QLabel>(unknown, "chat-title")->text(), "…");
    EXPECT_TRUE(shown(unknown, "chat-back"));

    // Two notifications must give exactly two more runs: a change handler connected twice, or
    // calls merged into one, would break the count.
    const int before = unknown.changedRuns();
    state->notifyListeners();
    state->notifyListeners();
    EXPECT_EQ(unknown.changedRuns(), before + 2);
    screens.clear();
    state->notifyListeners(); // reaches no released screen
}

TEST_F(ChatScreenTest, ALiveMessageAddsItsRowToTheOpenLongChatWithoutRebuildingAndOtherChatsPaintNothing)
{
    // The desk keeps a pointer to this flag and is handed to the state, which outlives the test
    // body; a static stays valid that long.
    static const bool active = true;
    auto desk = std::make_unique<doz::test::TestDesk>();
    desk->active = &active;
    state->live()._useDesk(std::move(desk));
    seed(kBot, 10'000);
    seed(kPerson, 3);
    ChatScreen &screen = open(kBot);
    ChatMessageList &list = *screen.messageList();
    // The opening's own loads (the pin bar) land first.
    doz::test::spinUntilQuiet([&] { return screen.changedRuns() + int(server.requests().size()); }, 100);
    const int rebuilds = screen.rebuildRuns();
    const int changes = screen.changedRuns();
    qint64 next = 10'000;
    // Feeds a message event to the live state as the server would send it, with the next free id,
    // and returns that id.
    const auto arrive = [&](qint64 chat, bool fromBot) {
        const qint64 id = ++next;
        state->live().onEvent(QJsonObject{{"type", "message"},
                                          {"message", QJsonObject{{"id", id},
                                                                  {"bot_id", chat},
                                                                  {"text", QStringLiteral("mới %1").arg(id)},
                                                                  {"sender", fromBot ? "bot" : "user"},
                                                                  {"date", 1'770'000'000 + id}}}});
        return id;
    };
    struct Case {
        const char *name;
        qint64 chat;
        bool fromBot;
        bool paints;
    };
    for (const Case &c : {Case{"the bot answers here", kBot, true, true},
                          Case{"sent from elsewhere", kBot, false, true}, Case{"another chat", kPerson, true, false}}) {
        SCOPED_TRACE(c.name);
        pump();
        QCoreApplication::processEvents();
        // Made after the pump and event run above, so only paints caused by the arriving message
        // are counted.
        doz::test::PaintCount painted(list.view()->viewport());
        const qint64 id = arrive(c.chat, c.fromBot);
        pump();
        QCoreApplication::processEvents();
        // The first two cases add 10,001 and 10,002 to this chat. The third gives 10,003 to
        // another one, so the last row here is still next - 1, which is 10,002.
        EXPECT_EQ(list.rows().last().messages.last().id, c.chat == kBot ? id : next - 1);
        EXPECT_EQ(painted.paints > 0, c.paints);
        EXPECT_EQ(screen.rebuildRuns(), rebuilds) << "no live message builds the screen again";
        // The change count stays as well: a live message reaches the list directly and does not
        // run the screen's change handler.
        EXPECT_EQ(screen.changedRuns(), changes);
    }
}

// A message arriving at the newest end paints its own row and the rows whose look it changed; what
// stood above them moves along without being painted again.
TEST_F(ChatScreenTest, ALiveMessageAtTheNewestEndPaintsOnlyTheRowsItChanged)
{
    static const bool active = true;
    auto desk = std::make_unique<doz::test::TestDesk>();
    desk->active = &active;
    state->live()._useDesk(std::move(desk));
    seed(kBot, 40);
    ChatScreen &screen = open(kBot);
    ChatMessageList &list = *screen.messageList();
    doz::test::spinUntilQuiet([&] { return screen.changedRuns() + int(server.requests().size()); }, 100);
    QWidget *viewport = list.view()->viewport();
    // Gives an item's place in viewport coordinates. Index 0 is the newest. The item is used
    // without a check, so ask only for items the list has built.
    const auto shownRect = [&](int index) {
        const std::optional<QRectF> global = list.view()->globalRectOf(*list.view()->itemAt(index));
        return QRect(viewport->mapFromGlobal(global->topLeft().toPoint()), global->size().toSize());
    };
    qint64 next = 40;
    // Message 40 came from the bot, so the first arrival continues its side, and the other two
    // change sides; the painted part must stay small in both situations.
    for (const bool fromBot : {true, false, true}) {
        SCOPED_TRACE(fromBot ? "from the bot" : "from elsewhere");
        pump();
        QCoreApplication::processEvents();
        doz::test::PaintCount painted(viewport);
        const qint64 id = ++next;
        state->live().onEvent(QJsonObject{{"type", "message"},
                                          {"message", QJsonObject{{"id", id},
                                                                  {"bot_id", kBot},
                                                                  {"text", QStringLiteral("mới %1").arg(id)},
                                                                  {"sender", fromBot ? "bot" : "user"},
                                                                  {"date", 1'770'000'000 + id}}}});
        pump();
        QCoreApplication::processEvents();
        ASSERT_EQ(list.rows().last().messages.last().id, id);
        const QRect arrived = shownRect(0);
        // Taking the painted region away from the row leaves nothing exactly when every part of
        // the row was painted.
        EXPECT_TRUE((QRegion(arrived) - painted.region).isEmpty()) << "the new row is painted whole";
        // The row ahead of it is built again (it may take the message in), and the rows ahead of that
        // change their look when the side changes.
        EXPECT_GE(painted.region.boundingRect().top(), shownRect(3).top()) << "nothing above the rows it changed";
    }
}

// Texts sent from the composer of the open chat reach the rows through the chats' own signals:
// the screen is never built again, and the consent the server confirmed is not asked again.
TEST_F(ChatScreenTest, TextsSentInTheOpenChatRebuildNoScreenAndAskTheConsentOnce)
{
    seed(kBot, 20);
    const QString consent = QStringLiteral("/api/v1/consents/%1").arg(kBot);
    const QString texts = QStringLiteral("/api/v1/chats/%1/messages").arg(kBot);
    // Consent is not needed, and the request count at the end shows that this answer serves all
    // three texts.
    server.addJson("GET", consent, 200, QJsonObject{{"needed", false}});
    int made = 0;
    server.on("POST", texts).handle([&made](const doz::test::RecordedRequest &request) {
        return doz::test::Reply::json(200, QJsonObject{{"message", QJsonObject{{"id", 100 + ++made},
                                                                               {"bot_id", kBot},
                                                                               {"sender", "user"},
                                                                               {"text", request.json()["text"]},
                                                                               {"date", 1'770'000'000 + made}}}});
    });
    ChatScreen &screen = open(kBot);
    // The opening's own loads (the pin bar) land first.
    doz::test::spinUntilQuiet([&] { return screen.changedRuns() + int(server.requests().size()); }, 100);
    const int rebuilds = screen.rebuildRuns();
    const int changes = screen.changedRuns();
    for (const QString text : {"một", "hai", "ba"}) {
        // The count before this text; the wait below needs one more than that.
        const int sent = made;
        screen.composer()->setText(text);
        QTest::keyClick(screen.composer()->editor(), Qt::Key_Return);
        // Waits until the server's copy, with id 100 + made, has replaced the staged one, so each
        // text is finished before the next is typed.
        ASSERT_TRUE(doz::test::spinUntil([&] {
            const QList<ChatMessage> &window = state->chatsState().window(kBot);
            return made == sent + 1 && window.last().id == 100 + made && !window.last().pending;
        }));
        pump();
    }
    EXPECT_EQ(server.requests("GET", consent).size(), 1);
    EXPECT_EQ(screen.messageList()->rows().last().messages.last().text, "ba");
    EXPECT_EQ(screen.rebuildRuns(), rebuilds);
    EXPECT_EQ(screen.changedRuns(), changes);
}

TEST_F(ChatScreenTest, PinsAndPlansOfAnotherChatRepaintNothingOfTheOpenOne)
{
    seed(kBot, 20);
    ChatScreen &screen = open(kBot);
    doz::test::spinUntilQuiet([&] { return screen.changedRuns() + int(server.requests().size()); }, 100);
    ChatMessageList &list = *screen.messageList();
    // Builds a pins event with one pin, on message 3. The etag differs by chat.
    const auto pins = [](qint64 chat) {
        return QJsonObject{
            {"type", "pins"},
            {"bot_id", chat},
            {"total", 1},
            {"etag", QStringLiteral("e%1").arg(chat)},
            {"pins", QJsonArray{QJsonObject{{"message_id", 3}, {"pinned_at", 1.5}, {"preview", "ghim"}}}}};
    };
    // The plan is built from the state's own plan time, so it fits the moment at which the state
    // reads it.
    const auto plan = [&](qint64 chat) {
        return QJsonObject{
            {"type", "plan"},
            {"bot_id", chat},
            {"plan", doz::test::StandInPlans::demoPlan(double(state->plans().planNow().toSecsSinceEpoch()))},
            {"hidden_at", 0}};
    };
    struct Case {
        const char *name;
        QJsonObject event;
        bool ownChat;
    };
    // The chat's own pins come last, because they stay: a case after them would find the bar
    // filled.
    for (const Case &c : {Case{"pins of another chat", pins(kPerson), false},
                          Case{"plan of another chat", plan(kUnknown), false}, Case{"pins here", pins(kBot), true}}) {
        SCOPED_TRACE(c.name);
        pump();
        QCoreApplication::processEvents();
        const int changes = screen.changedRuns();
        doz::test::PaintCount rows(list.view()->viewport());
        // Rows and bar are counted apart, since the chat's own pins may paint the bar but must not
        // paint the rows.
        doz::test::PaintCount bar(screen.pinBar());
        state->live().onEvent(c.event);
        pump();
        QCoreApplication::processEvents();
        EXPECT_EQ(rows.paints, 0);
        if (!c.ownChat)
            EXPECT_EQ(bar.paints, 0);
        EXPECT_EQ(bool(screen.pinBar()->pinRow()), c.ownChat) << "the bar follows its own chat's pins";
        EXPECT_EQ(screen.changedRuns(), changes) << "the screen is not built again";
    }
}

TEST_F(ChatScreenTest, CtrlFOpensFindOnceInPlaceOfTheComposer)
{
    seed(kBot, 3);
    ChatScreen &screen = open(kBot);
    screen.activateWindow();
    // The key press goes to the composer's editor, so the window has to be active first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    screen.composer()->setFocus();
    QTest::keyClick(screen.composer()->editor(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(screen.findOpen());
    EXPECT_TRUE(shown(screen, "chat-find-field"));
    EXPECT_TRUE(shown(screen, "find-bar"));
    EXPECT_FALSE(shown(screen, "chat-composer"));
    EXPECT_FALSE(shown(screen, "chat-header"));
    // Serves as a marker: if a second Ctrl+F opened the find again, the word would be lost.
    find<QLineEdit>(screen, "chat-find-field")->setText("tin");
    QTest::keyClick(find(screen, "chat-find-field"), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(find<QLineEdit>(screen, "chat-find-field")->text(), "tin"); // already open: nothing changes
}

TEST_F(ChatScreenTest, ReviewPicturesOfEachStateAndDock)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/conversation");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString look = palette == &DozPalette::dark() ? "dark" : "light";
        auto save = [&](ChatScreen &screen, const QString &name) {
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, look);
            EXPECT_TRUE(screen.grab().save(path)) << path.toStdString();
        };
        // The order of the stages matters, as each changes the state the next one starts from and
        // the second palette repeats them all. What would carry over, such as the pending clear,
        // the block list, the deleted flag and the gone record, is therefore taken back on the
        // way.
        state->chatsState()._dropWindow(kBot); // the last look's window goes: the first page fails
        EXPECT_ANY_THROW(doz::test::await(state->chatsState().openChat(kBot)));
        save(open(kBot), "retry");
        state->chatsState()._forgetPinsAndWindow(kBot);
        seed(kBot, 12);
        save(open(kBot), "messages");
        state->chatsState().notePendingClear(kBot, 12);
        save(open(kBot), "clearing");
        state->chatsState().notePendingClear(kBot, std::nullopt);
        state->chatsState().putWindow(kPerson, {}, true);
        save(open(kPerson), "person-empty");
        state->chatsState().putWindow(kGroup, {}, true);
        save(open(kGroup), "group-start");
        block(kPerson);
        save(open(kPerson), "blocked");
        // The blocked bar would otherwise cover the deleted bar in a later picture.
        state->blocks().putBlockList({});
        QList<ChatSummary> chats = state->chatsState().chats();
        // Refers into the local copy of the list, so each change to it needs another setChats to
        // reach the state.
        ChatSummary &person = *std::find_if(chats.begin(), chats.end(),
                                            [](const ChatSummary &c) { return c.chat.id == kPerson; });
        person.chat.person->deleted = true;
        state->chatsState().setChats(chats);
        save(open(kPerson), "deleted");
        person.chat.person->deleted = false;
        state->chatsState().setChats(chats);
        state->chatsState().putWindow(kBot, {}, true);
        save(open(kBot), "bot-intro");
        state->chatsState().putWindow(kSelf, {}, true);
        save(open(kSelf), "saved-empty");
        seed(kGroup, 2);
        ChatScreen &gone = open(kGroup);
        state->chatsState()._tellLeft(kGroup, QStringLiteral("left"));
        state->notifyListeners();
        pump();
        save(gone, "gone");
        state->chatsState().forgetGoneRecord(kGroup);
        screens.clear();
        {
            // Not shown, so it stays in its loading stage; grab() renders a hidden widget as well.
            ChatScreen progress(*state, kUnknown, false);
            progress.resize(600, 640);
            save(progress, "progress");
        }
        doz::test::spinUntil([this] { return !state->chatsState().hasOpenChat(kUnknown); });
        screens.clear();
    }
}

TEST_F(ChatScreenTest, ALongChatScrollsThroughWithoutAWidgetPerRow)
{
    // A group chat of several hundred messages: writers with avatars, quotes, pictures, albums,
    // files, a long text and texts of both sides.
    QList<ChatMessage> window;
    // The remainders mix the kinds of row. Every third message is the user's own, and the rest
    // come from four writers. Every seventh has a file, a photo when the id also divides by 14,
    // else a document. Ids divisible by 28 carry an album key as well: 28, 56 and 84 get "al0",
    // 112 gets "al1". Every fifth quotes the message before it.
    for (qint64 id = 1; id <= 600; ++id) {
        ChatMessage m;
        m.id = id;
        m.botId = kGroup;
        m.fromBot = id % 3 != 0;
        m.text = QStringLiteral("tin %1").arg(id);
        if (m.fromBot) {
            MessageSender sender;
            sender.id = 100 + id % 4;
            sender.name = QStringLiteral("Người %1").arg(id % 4);
            m.from = sender;
        }
        if (id % 7 == 0) {
            ChatFile file;
            file.id = QStringLiteral("f%1").arg(id);
            file.kind = id % 14 == 0 ? QStringLiteral("photo") : QStringLiteral("document");
            file.name = QStringLiteral("tep-%1.pdf").arg(id);
            file.width = 640;
            file.height = 480;
            m.file = file;
            if (id % 28 == 0)
                m.album = QStringLiteral("al%1").arg(id / 100);
        }
        if (id % 5 == 0) {
            ReplyRef reply;
            reply.id = id - 1;
            reply.text = QStringLiteral("trước đó");
            m.reply = reply;
        }
        // One very long text, the word repeated 3,000 times, makes a row far taller than the
        // window, which scrolling has to pass as well.
        if (id == 300)
            m.text = QStringLiteral("dài ").repeated(3000);
        window.append(m);
    }
    state->chatsState().putWindow(kGroup, window, true);
    ChatScreen &screen = open(kGroup);
    JumpListView *view = screen.messageList()->view();
    QWidget *viewport = view->viewport();
    viewport->repaint();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/conversation");
    QDir().mkpath(folder);
    screen.grab().save(folder + QStringLiteral("/group-rows-dark.png"));
    // The number of widgets before scrolling; if rows made widgets of their own, it would change
    // on the way.
    const qsizetype widgets = viewport->findChildren<QWidget *>().size();
    const auto &painter = dynamic_cast<const ElementRowPainter &>(screen.messageList()->rowPainter());
    int mostElements = 0;
    int steps = 0;
    // Starts below any position so the loop runs at least once. It ends when a step no longer
    // moves the list, which is at the oldest end.
    double last = -1;
    while (view->pixels() > last) {
        last = view->pixels();
        view->wheelBy(500);
        viewport->repaint();
        mostElements = std::max(mostElements, painter.elementCount());
        EXPECT_EQ(viewport->findChildren<QWidget *>().size(), widgets) << "at " << view->pixels();
        ++steps;
    }
    EXPECT_GT(steps, 20) << "the list scrolled a long way";
    // Items count from the newest, so finding one built at a high index shows that scrolling
    // really reached the old end.
    EXPECT_NE(view->itemAt(screen.messageList()->itemCount() - 2), nullptr) << "up to the oldest row";
    // Elements live only with their rows on screen and in the cache areas.
    EXPECT_GT(mostElements, 0);
    // 60 elements for 600 messages: the number follows what is near the screen and not the length
    // of the chat.
    EXPECT_LE(mostElements, 60);
}

TEST_F(ChatScreenTest, AHoveredBubbleOffersAReplyAndAHeldOneItsMenu)
{
    seed(kBot, 4);
    // The hold that opens the menu is timed by this clock.
    ManualClock clock;
    ScopedClock scoped{clock};
    ChatScreen &screen = open(kBot);
    QWidget *viewport = screen.scroller()->viewport();
    viewport->repaint();
    const auto &painter = dynamic_cast<const ElementRowPainter &>(screen.messageList()->rowPainter());
    // Finds a bubble in viewport coordinates: from message id to row, from row to list item, from
    // the item's global place back to the viewport, then adds the bubble's place inside the row.
    // The result holds until the rows move. ASSERT cannot be used in a lambda that returns a
    // value, hence the check and the empty rectangle.
    const auto bubbleOf = [&](qint64 id) {
        const ChatMessageList &list = *screen.messageList();
        const int position = list._rowIndex(id, 0);
        const JumpItemRef item = list.view()->itemAt(list.indexOfRow(position));
        const MessageElement *element = painter.elementOf(list.rows()[position].key());
        EXPECT_TRUE(item && element) << id;
        if (!item || !element)
            return QRect();
        const QPoint top = viewport->mapFromGlobal(list.view()->globalRectOf(*item)->topLeft().toPoint());
        return element->bubbleRect().translated(top);
    };
    // Sends the move straight to the viewport with no button down, so the real pointer's place
    // plays no part.
    const auto hover = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
    };
    // Others' bubbles get the button on their right, own ones on their left; beside a bubble none.
    RowReplyHover *reply = screen.replyHover();
    ASSERT_TRUE(reply);
    // Message 4 comes from the bot and 3 from the user, one for each side.
    for (const qint64 id : {4, 3}) {
        const QRect bubble = bubbleOf(id);
        hover(bubble.center());
        ASSERT_TRUE(reply->shown()) << id;
        const QRect button = reply->button()->geometry();
        EXPECT_NEAR(button.center().y(), bubble.center().y(), 1) << id;
        // QRect::right() is the last pixel inside, so the + 1 on either side means that button and
        // bubble touch without a gap or overlap.
        if (id % 2 == 0)
            EXPECT_EQ(button.left(), bubble.right() + 1) << "others' message";
        else
            EXPECT_EQ(button.right() + 1, bubble.left()) << "own message";
    }
    // 40 pixels to the right of the user's own bubble: still beside the row, but on no bubble.
    hover(QPoint(bubbleOf(3).right() + 40, bubbleOf(3).center().y() - 20));
    EXPECT_FALSE(reply->shown());
    QRect four = bubbleOf(4);
    hover(four.center());
    QTest::mouseClick(reply->button(), Qt::LeftButton, {}, reply->button()->rect().center());
    ASSERT_TRUE(screen.composerFlow().replyTo());
    EXPECT_EQ(screen.composerFlow().replyTo()->id, 4);
    EXPECT_FALSE(reply->shown());

    // A press held still on a bubble opens its menu, and its release is no tap. (The reply card
    // took room from the list: the rows moved.)
    pump();
    viewport->repaint();
    four = bubbleOf(4);
    QTest::mousePress(viewport, Qt::LeftButton, {}, four.center());
    // Passing the hold time opens the menu while the button is still down.
    clock.advance(ChatMessageList::kHoldMs);
    auto *menu = viewport->findChild<QMenu *>(QStringLiteral("bubble-menu"));
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->findChild<QAction *>(QStringLiteral("bubble-reply")));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, four.center());
    menu->close();
    // No menu in selection mode: a tap there selects.
    screen.setSelectionMode(true);
    // Closing does not promise that the menu is gone, and the lookups below would find it again,
    // so it is deleted here.
    delete menu;
    pump();
    viewport->repaint();
    four = bubbleOf(4);
    QTest::mousePress(viewport, Qt::LeftButton, {}, four.center());
    // The same hold as before, but now selecting: no menu may open, and the release still counts
    // as a tap that selects message 4.
    clock.advance(ChatMessageList::kHoldMs);
    EXPECT_FALSE(viewport->findChild<QMenu *>(QStringLiteral("bubble-menu")));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, four.center());
    EXPECT_TRUE(screen.selection().ids.value().contains(4));
    QTest::mouseClick(viewport, Qt::RightButton, {}, four.center());
    EXPECT_FALSE(viewport->findChild<QMenu *>(QStringLiteral("bubble-menu"))) << "nor on a right click";
    // Running requests are timed by the local clock, so they are ended before it goes out of
    // scope.
    state->api->abortRequests();
    QCoreApplication::processEvents();
}

TEST_F(ChatScreenTest, EnterInTheComposerSendsThroughTheSendFlow)
{
    seed(kBot, 2);
    ChatScreen &screen = open(kBot);
    // The spaces around the word show that the text is trimmed before it is staged.
    screen.composer()->setText(QStringLiteral("  chào  "));
    QTest::keyClick(screen.composer()->editor(), Qt::Key_Return);
    // The text shows at once as a staged copy, before any check of the server.
    const QList<ChatMessage> window = state->chatsState().window(kBot);
    // Two seeded messages plus the staged one. Nothing runs the event loop between the key press
    // and this check, so the copy was added during the press itself.
    ASSERT_EQ(window.size(), 3);
    EXPECT_TRUE(window.last().pending);
    EXPECT_EQ(window.last().text, "chào");
    EXPECT_EQ(screen.composer()->text(), "");
}

} // namespace chat_screen_test
