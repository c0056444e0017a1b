// The conversation's side of deletions and pins: what a deletion takes from the composer and the
// selection, when pinning is offered, and the pin dialog's toasts.

#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer.h"
#include "conversation/ui/composer_seams.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "widgets/controls/text_fields.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "pins/ui/pin_bar.h"
#include "pins/ui/pin_dialog.h"

#include <QAbstractScrollArea>
#include <QPushButton>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace chat_screen_pins_test {

using namespace doz;
using doz::test::account;

namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
// A group's id is negative: its own number, here 5, is subtracted from minus kGroupIdBase.
constexpr qint64 kGroup = -kGroupIdBase - 5;

// The default role is empty; the group cases pass "member", "admin" or "owner", since that is what
// decides pinning there. The stored name, "Chat 11" for id 11, is the text the dialog tests expect
// as the sender.
BotInfo chat(qint64 id, bool group = false, const QString &role = {})
{
    BotInfo info;
    info.id = id;
    info.username = QStringLiteral("c%1").arg(id);
    info.storedName = QStringLiteral("Chat %1").arg(id);
    info.isGroup = group;
    info.myRole = role;
    return info;
}

ChatMessage message(qint64 chatId, qint64 id, bool fromBot = false)
{
    ChatMessage m;
    m.id = id;
    m.botId = chatId;
    m.fromBot = fromBot;
    m.text = QStringLiteral("tin %1").arg(id);
    return m;
}

QCoro::Task<bool> answer(bool pinned)
{
    co_return pinned;
}

class ChatScreenPinsTest : public ::testing::Test {
protected:
    // Two tests replace the state and then call this again by hand, so it must depend on nothing
    // but `state` and must fill it completely: the user, the chats and the message windows.
    void SetUp() override
    {
        state->setUser(account(kSelf));
        QList<ChatSummary> rows;
        for (const BotInfo &info : {chat(kBot), chat(kGroup, true)}) {
            ChatSummary row;
            row.chat = info;
            rows.append(row);
            state->chatsState().learnPartner(info);
        }
        state->chatsState().setChats(rows);
        // The group gets no window, because its test asks only about permission. In the other two
        // chats ids 2 and 4 come from the chat partner and 1, 3 and 5 from the user.
        for (qint64 id : {kBot, kSelf}) {
            QList<ChatMessage> window;
            for (qint64 i = 1; i <= 5; ++i)
                window.append(message(id, i, i % 2 == 0));
            state->chatsState().putWindow(id, window, true);
        }
    }
    // The screen holds a reference to the state, so it goes first; deletions it left in the event
    // queue are then run while the state still exists.
    void TearDown() override
    {
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The new screen is built before the assignment destroys the old one. A reference from an
    // earlier call is therefore dangling once this returns.
    ChatScreen &open(qint64 chatId)
    {
        screen = std::make_unique<ChatScreen>(*state, chatId, false);
        screen->resize(600, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        return *screen;
    }
    // An empty string means no notice is up, so comparing with QString() checks that nothing was
    // toasted.
    static QString toastShown()
    {
        TopNoticeView *notice = TopNotice::current();
        return notice ? notice->message() : QString();
    }

    doz::test::StateParts parts;
    // A reference into `parts`, so assigning a new state through it also replaces the one the
    // parts own.
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<ChatScreen> screen;
};

TEST_F(ChatScreenPinsTest, ADeletionDropsTheReplyTargetPicksAndEditAndAClearEndsSelection)
{
    ChatScreen &s = open(kBot);
    Composer &composer = s.composerFlow();
    // Message 4 is both the reply target and the first pick, while the edit is on message 3.
    // Deleting 4 must therefore change two things at once and leave the edit alone.
    composer._startReply(message(kBot, 4, true));
    ASSERT_TRUE(composer.replyTo());
    // Typed before the edit begins: the edit takes over the field, and this text has to come back
    // when the edited message is deleted.
    s.composer()->setText("nháp");
    s.startEdit(message(kBot, 3));
    ASSERT_TRUE(s.editing());
    // Set directly: an edit would otherwise drop the picks.
    composer._setChoices({ComposerPick{message(kBot, 4, true), ChatButton{"Có", QString("yes"), {}}},
                          ComposerPick{message(kBot, 2, true), ChatButton{"Không", QString("no"), {}}}});

    state->chatsState()._applyDeleted(kBot, {4});
    EXPECT_FALSE(composer.replyTo());
    ASSERT_EQ(composer._choices().size(), 1);
    EXPECT_EQ(composer._choices()[0].message.id, 2);
    EXPECT_TRUE(s.editing()) << "another message's edit stays";

    state->chatsState()._applyDeleted(kBot, {3});
    EXPECT_FALSE(s.editing());
    EXPECT_EQ(composer.text(), "nháp");
    EXPECT_EQ(state->preferences().draftFor(kBot), "nháp") << "what was typed before the edit is kept as the draft";

    s.setSelectionMode(true);
    // 5 is the newest id in the window. The pick of message 2, which outlived both deletions, has
    // to go with this clear.
    state->chatsState()._clearChatLocal(kBot, 5);
    EXPECT_FALSE(s.selectionMode());
    // One clear gives generation 1, so the two single deletions before it did not count as clears.
    EXPECT_EQ(s.clearedGeneration(), 1) << "the emptied chat shows its intro again";
    EXPECT_TRUE(composer._choices().isEmpty());
}

TEST_F(ChatScreenPinsTest, PinningIsOfferedOnceLoadedAndInAGroupOnlyToItsManagers)
{
    ChatScreen &s = open(kBot);
    EXPECT_FALSE(s._canPin(chat(kBot))) << "pins not loaded";
    PinSnapshot pins;
    pins.pins = {PinEntry{4, false, "tin 4", "text"}};
    state->chatsState().putPins(kBot, pins);
    EXPECT_TRUE(s._canPin(chat(kBot)));
    EXPECT_FALSE(s._canPin(std::nullopt));
    // Message 4 is the only pin, so a row holding 3, 4 and 5 answers 4, and a row holding just 3
    // answers nothing.
    EXPECT_EQ(s._pinnedIn({message(kBot, 3), message(kBot, 4), message(kBot, 5)}), 4);
    EXPECT_EQ(s._pinnedIn({message(kBot, 3)}), std::nullopt);
    state->chatsState().hidePins(kBot);
    EXPECT_FALSE(s._canPin(chat(kBot)));

    // This replaces the bot chat's screen; `s` must not be used from here on.
    ChatScreen &g = open(kGroup);
    // An empty snapshot still counts as loaded, so the member's refusal below comes from the role
    // and not from missing pins.
    state->chatsState().putPins(kGroup, PinSnapshot::empty());
    EXPECT_FALSE(g._canPin(chat(kGroup, true, "member")));
    EXPECT_TRUE(g._canPin(chat(kGroup, true, "admin")));
    EXPECT_TRUE(g._canPin(chat(kGroup, true, "owner")));
}

TEST_F(ChatScreenPinsTest, ThePinDialogsOutcomeIsToasted)
{
    ChatScreen &s = open(kBot);
    // Stays empty if the screen does not call the hook, which the ASSERT after the pin turns into
    // a clear failure.
    std::optional<ChatScreen::PinDialogArgs> given;
    s.showPinDialog = [&given](ChatScreen::PinDialogArgs args) {
        given = args;
        return answer(true);
    };
    doz::test::await(s._pin(message(kBot, 2, true)));
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->canRemember) << "a bot chat offers the remember option";
    EXPECT_TRUE(given->request);
    EXPECT_EQ(given->senderName, "Chat 11");
    EXPECT_FALSE(given->visibilityText);
    EXPECT_EQ(toastShown(), "Đã ghim");

    // The remember request fails here (no server answers): the failure is toasted.
    s.showPinDialog = [](ChatScreen::PinDialogArgs args) -> QCoro::Task<bool> {
        auto remember = args.request->remember(true);
        co_await std::move(remember);
        co_return true;
    };
    doz::test::await(s._pin(message(kBot, 2, true)));
    EXPECT_EQ(toastShown(), "Không ghim được — thử lại");

    // Unpinning is given just the message id, and its failure has a text of its own.
    doz::test::await(s._unpin(2));
    EXPECT_EQ(toastShown(), "Không bỏ ghim được — thử lại");
}

TEST_F(ChatScreenPinsTest, ARememberTheServerTookIsToastedAsRemembered)
{
    doz::test::StandIn server;
    // The path carries the chat's id, 11, and the message's id, 2. An empty object with status 200
    // is enough for success.
    server.on("PUT", "/api/v1/chats/11/pins/2").json(200, QJsonObject{});
    server.on("GET", "/api/v1/chats/11/pinbar").json(200, QJsonObject{{"pins", QJsonObject{}}});
    parts.api = std::make_unique<Api>(QUrl(server.origin()));
    state = std::make_unique<AppState>(parts.api.get(), &parts.store, nullptr);
    // The new state starts without user, chats or windows, so the fixture's setup runs a second
    // time.
    SetUp();
    ChatScreen &s = open(kBot);
    s.showPinDialog = [](ChatScreen::PinDialogArgs args) -> QCoro::Task<bool> {
        auto remember = args.request->remember(true);
        co_await std::move(remember);
        co_return true;
    };
    doz::test::await(s._pin(message(kBot, 2, true)));
    EXPECT_EQ(toastShown(), "Đã ghim · Bot luôn nhớ");
    // The body is exactly the remember flag. value(0) gives a default request when none was
    // recorded, so the comparison fails instead of reading past the list.
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/11/pins/2").value(0).json().toObject(),
              (QJsonObject{{"remember", true}}));
    // `server` is a local and dies before TearDown runs, so the screen is closed while the server
    // is still there.
    screen.reset();
}

TEST_F(ChatScreenPinsTest, TheSavedChatsDialogSaysOnlyTheUserSeesItAndOffersNoRemember)
{
    ChatScreen &s = open(kSelf);
    std::optional<ChatScreen::PinDialogArgs> given;
    s.showPinDialog = [&given](ChatScreen::PinDialogArgs args) {
        given = args;
        // The user's refusal is enough here, since the checks look at what the dialog was given
        // and not at the outcome.
        return answer(false);
    };
    doz::test::await(s._pin(message(kSelf, 1)));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->visibilityText, "Chỉ mình anh/chị thấy");
    EXPECT_FALSE(given->canRemember);
    EXPECT_TRUE(given->request) << "the dialog still pins";
}

TEST_F(ChatScreenPinsTest, ThePinBarSitsUnderTheHeaderAndThePinnedRowOffersUnpinAndRemember)
{
    PinSnapshot pins;
    pins.etag = QStringLiteral("e");
    pins.total = 2;
    // Message 4 is remembered and message 2 is not, which separates "pinned" from "remembered" in
    // the menu checks below.
    pins.pins = {PinEntry{4, true, "tin 4", "text"}, PinEntry{2, false, "tin 2", "text"}};
    state->chatsState().putPins(kBot, pins);
    ChatScreen &s = open(kBot);
    PinBar *bar = s.pinBar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(bar->pinRow());
    EXPECT_EQ(bar->pinRow()->title(), "TIN GHIM #1");
    EXPECT_EQ(bar->pinRow()->preview(), "tin 4");
    EXPECT_GT(bar->height(), 0);
    // Both positions are mapped to the screen's coordinates, as the bar and the scroller need not
    // share a parent. The bar must start below the top bar and end at or above the list.
    const int barTop = bar->mapTo(&s, QPoint()).y();
    EXPECT_GE(barTop, ChatScreen::kTopBarHeight);
    EXPECT_LE(barTop + bar->height(), s.scroller()->mapTo(&s, QPoint()).y());

    // Every row on screen offers pinning; the pinned rows offer unpinning and remembering, checked
    // where the pin is remembered.
    const auto &rows = dynamic_cast<const ElementRowPainter &>(s.messageList()->rowPainter());
    // Counts the rows that had a menu; without the check after the loop, a list with no menus
    // would pass unnoticed.
    int checked = 0;
    for (const MessageRow &row : s.messageList()->rows()) {
        const QList<BubbleMenuEntry> menu = rows.menuOf(row.key());
        if (menu.isEmpty())
            continue;
        const qint64 id = row.messages.first().id;
        const auto entry = [&menu](const QString &value) {
            const auto found = std::find_if(menu.cbegin(), menu.cend(),
                                            [&value](const BubbleMenuEntry &e) { return e.value == value; });
            return found == menu.cend() ? std::optional<BubbleMenuEntry>() : std::optional(*found);
        };
        const bool pinned = id == 4 || id == 2;
        EXPECT_TRUE(entry(pinned ? "unpin" : "pin")) << id;
        EXPECT_EQ(bool(entry("unpin")), pinned) << id;
        const std::optional<BubbleMenuEntry> remember = entry("remember");
        EXPECT_EQ(bool(remember), pinned) << "a bot chat's pinned rows offer remembering";
        // Message 4 has the entry and it is checked; message 2 has it unchecked; the others have
        // no entry, so the left side is false for them as well.
        EXPECT_EQ(remember && remember->checked == true, id == 4) << id;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(ChatScreenPinsTest, TurningRememberOnAsksInTheEditingDialogAndOffToastsItsFailure)
{
    ChatScreen &s = open(kBot);
    std::optional<ChatScreen::PinDialogArgs> given;
    s.showPinDialog = [&given](ChatScreen::PinDialogArgs args) {
        given = args;
        return answer(true);
    };
    // Turning remembering on goes through the same dialog hook as pinning, with `editing` set.
    doz::test::await(s._remember(message(kBot, 4, true), true));
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->editing);
    EXPECT_TRUE(given->canRemember);
    EXPECT_EQ(given->senderName, "Chat 11");
    EXPECT_EQ(toastShown(), "Đã ghim · Bot luôn nhớ");

    // No server answers here: forgetting fails and says so.
    doz::test::await(s._remember(message(kBot, 4, true), false));
    EXPECT_EQ(toastShown(), "Không bỏ nhớ được — thử lại");
}

TEST_F(ChatScreenPinsTest, TheRealDialogsOtherFailureReachesTheScreensToast)
{
    // No server answers here: the pin request fails for another reason than a refusal.
    ChatScreen &s = open(kBot);
    // Detached, because the task waits for the dialog: awaiting it here would block before the
    // button could be pressed.
    doz::detach(s._pin(message(kBot, 2, true)), "pin");
    PinDialog *dialog = nullptr;
    // The dialog is looked up from the screen's window, and events are run until it exists, since
    // the detached task may open it later.
    ASSERT_TRUE(doz::test::spinUntil([&] { return (dialog = s.window()->findChild<PinDialog *>()) != nullptr; }));
    EXPECT_EQ(dialog->canRemember(), true);
    QTest::mouseClick(dialog->findChild<QPushButton *>("pin-dialog-ok"), Qt::LeftButton);
    ASSERT_TRUE(doz::test::spinUntil([&] { return toastShown() == "Không ghim được — thử lại"; }));
}

TEST_F(ChatScreenPinsTest, ASecondUnpinOfTheSameMessageWhileOneRunsIsIgnored)
{
    doz::test::StandIn server;
    // The reply is held until release(), which keeps the first unpin running while the second is
    // asked for.
    server.on("DELETE", "/api/v1/chats/11/pins/2").stall(doz::test::Reply::json(200, QJsonObject{{"ok", true}}));
    server.on("GET", "/api/v1/chats/11/pinbar").json(200, QJsonObject{{"pins", QJsonObject{}}});
    parts.api = std::make_unique<Api>(QUrl(server.origin()));
    state = std::make_unique<AppState>(parts.api.get(), &parts.store, nullptr);
    SetUp();
    ChatScreen &s = open(kBot);
    // The current notice is shared by the whole process, so one left by another test would spoil
    // the final check for no toast.
    TopNotice::clear();
    doz::detach(s._unpin(2), "first unpin");
    // Only once the first DELETE has reached the server is the second call sure to overlap it.
    ASSERT_TRUE(server.waitForRequests("DELETE", "/api/v1/chats/11/pins/2", 1));
    doz::detach(s._unpin(2), "second unpin");
    // Gives a wrongly sent second request the chance to leave before the first is answered.
    QCoreApplication::processEvents();
    server.release();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats/11/pinbar", 1));
    doz::test::spinOnce();
    EXPECT_EQ(server.requests("DELETE", "/api/v1/chats/11/pins/2").size(), 1);
    EXPECT_EQ(toastShown(), QString()) << "nothing failed";
    screen.reset();
}

} // namespace

} // namespace chat_screen_pins_test
