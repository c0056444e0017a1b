#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/message_selection.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "conversation/ui/clear_history.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/delete_actions.h"
#include "selection/ui/selection_bar.h"
#include "selection/ui/selection_header.h"
#include "support/print_qstring.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <memory>

namespace selection_actions_test {

using namespace doz;
using doz::test::account;

namespace {

// The id of the signed-in account. The explanation test also uses it as a chat id, for the user's
// chat with themselves.
constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;
// Group chats have negative ids below -kGroupIdBase, so this one cannot collide with the positive
// ids above.
constexpr qint64 kGroup = -kGroupIdBase - 5;

// The username is the lowercased name, while storedName keeps the case that the expected texts
// show. PersonInfo is filled in only for a person, so the other rows leave it unset.
ChatSummary chatRow(qint64 id, const QString &name, bool person = false, bool group = false)
{
    ChatSummary summary;
    summary.chat.id = id;
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    summary.chat.isGroup = group;
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        summary.chat.person = info;
    }
    return summary;
}

// The date is derived from the id so that messages sort in id order: id 10 gives 09:10 and id 59
// gives 09:59. The remainder wraps at 60, so id 60 is back at 09:00; keep ids below that where
// order by date matters.
ChatMessage message(qint64 chat, qint64 id, bool fromBot, const QString &text = QStringLiteral("tin"))
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.fromBot = fromBot;
    m.text = text;
    m.date = QDateTime(QDate(2026, 3, 3), QTime(9, 0).addSecs(60 * (id % 60)), Qt::LocalTime);
    return m;
}

class SelectionActionsTest : public ::testing::Test {
protected:
    // The user is set before the chats, with the peopleChat feature on because the forward button
    // depends on it. The person is also entered in the API's people set, and the tests expect that
    // chat's requests under the people path. The socket is marked up because deleting and clearing
    // refuse to start offline.
    void SetUp() override
    {
        Account me = account(kSelf);
        me.name = QStringLiteral("A");
        me.features.peopleChat = true;
        state->setUser(me);
        const QList<ChatSummary> rows{chatRow(kBot, "B"), chatRow(kPerson, "An", true),
                                      chatRow(kGroup, "Nhóm", false, true)};
        state->chatsState().setChats(rows);
        for (const ChatSummary &row : rows)
            state->chatsState().learnPartner(row.chat);
        state->api->people->insert(kPerson);
        state->origins().setSocketUp(true);
    }
    // The screen goes first because it was built on a reference to the state. Deferred deletes are
    // then flushed so that no widget lives on into the next test, and the global display settings,
    // paced clock and palette are put back, since tests switch the palette to light.
    void TearDown() override
    {
        screen.reset();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        resetPacedClockForTests();
        DozPalette::setCurrent(DozPalette::dark());
    }
    void seed(qint64 chat, QList<ChatMessage> window) { state->chatsState().putWindow(chat, std::move(window), true); }
    // Replaces any earlier screen, so a reference from a previous call is dead afterwards. The
    // window is activated so that key presses reach it, and frames are pumped so that the first
    // layout is done before a test looks at it.
    ChatScreen &open(qint64 chat, int width = 700)
    {
        screen = std::make_unique<ChatScreen>(*state, chat, false);
        screen->resize(width, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        screen->activateWindow();
        pump();
        return *screen;
    }
    // Frames are advanced by hand rather than by waiting for the real clock, which keeps the
    // checks independent of the machine's speed.
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    // Puts the ids straight into the selection without clicking rows, so ids that have no message
    // in the window can be selected too.
    void select(QList<qint64> ids)
    {
        screen->selection().enter(ids);
        pump();
    }
    SelectionBar &bar() const { return *screen->selectionBar(); }
    // A notice that is already leaving counts as none. An empty result therefore means that no
    // toast is up, which is what the waiting loops and the checks for silence rely on.
    static QString notice()
    {
        TopNoticeView *view = TopNotice::current();
        return view && !view->isLeaving() ? view->message() : QString();
    }
    // Answered dialogs are skipped because one may still be a child of the window after its button
    // was pressed; without this a second question could be mistaken for the first. It needs an
    // open screen.
    ConfirmDialog *dialog() const
    {
        for (ConfirmDialog *d : screen->window()->findChildren<ConfirmDialog *>())
            if (!d->hasAnswered())
                return d;
        return nullptr;
    }
    // Labels may hold rich text, so the markup is stripped before comparing. A missing label gives
    // an empty string, which fails the comparison instead of crashing.
    static QString textOf(ConfirmDialog *d, const char *key)
    {
        auto *label = d->findChild<QLabel *>(QString::fromLatin1(key));
        return label ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : QString();
    }
    bool waitDialog()
    {
        return test::spinUntil([&] { return dialog() != nullptr; });
    }
    // People and other chats have separate endpoints: 21 gives /api/v1/people/21/messages/delete,
    // and 11 gives /api/v1/chats/11/messages/delete.
    QString deletePath(qint64 chat) const
    {
        return (chat == kPerson ? QStringLiteral("/api/v1/people/%1") : QStringLiteral("/api/v1/chats/%1")).arg(chat)
               + QStringLiteral("/messages/delete");
    }
    static QJsonObject bodyOf(const doz::test::RecordedRequest &request)
    {
        return QJsonDocument::fromJson(request.body).object();
    }

    // The order of these members matters. The state parts are built from the server's origin, so
    // the server comes first, and destruction runs backwards, so the screen goes before the state
    // and the state before the server.
    doz::test::StandIn server;
    doz::test::StateParts parts{server.origin()};
    // A reference to the pointer inside parts, which stays the owner.
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<ChatScreen> screen;
};

} // namespace

TEST_F(SelectionActionsTest, CopyPutsReadableTextOnTheClipboardAndEndsTheSelection)
{
    ChatMessage own = message(kBot, 10, false, QStringLiteral("Chào"));
    own.date = QDateTime(QDate(2026, 3, 3), QTime(9, 5), Qt::LocalTime);
    ChatMessage picture = message(kBot, 11, true, QString());
    picture.date = QDateTime(QDate(2026, 3, 3), QTime(9, 6), Qt::LocalTime);
    ChatFile photo;
    photo.kind = QStringLiteral("photo");
    picture.file = photo;
    seed(kBot, {own, picture});
    open(kBot);
    // The ids are given newest first on purpose: the copied text still starts with message 10, so
    // the order comes from the chat and not from the selection.
    select({11, 10});
    bar().copyButton()->click();
    // The own message takes its name from the account and the other from the chat. A photo without
    // text is copied as a bracketed label, and a blank line separates the messages.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "A, [03/03/2026 09:05]\nChào\n\nB, [03/03/2026 09:06]\n[Ảnh]");
    EXPECT_EQ(notice(), "Đã sao chép 2 tin");
    EXPECT_FALSE(screen->selectionMode());

    // An id whose message is no longer held counts in the header but not in the copy.
    select({10, 11, 999});
    EXPECT_EQ(screen->selectionHeader()->countText(), "Đã chọn 3");
    QTest::keyClick(screen.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(notice(), "Đã sao chép 2 tin");
}

TEST_F(SelectionActionsTest, TheBarFollowsTheFeatureThePendingMessagesAndTheBusyFlag)
{
    ChatMessage staged = message(kBot, 3, false);
    staged.pending = true;
    seed(kBot, {message(kBot, 1, true), message(kBot, 2, false), staged});
    // 900 is the narrowest width that still shows the header's hint; the resize to 899 further
    // down hides it.
    open(kBot, 900);
    select({1, 2});
    EXPECT_TRUE(bar().forwardButton()->isVisibleTo(&bar()));
    EXPECT_TRUE(bar().forwardButton()->isEnabled());
    EXPECT_TRUE(screen->selectionHeader()->hint()->isVisibleTo(screen->selectionHeader()));
    // QPixmap::save does not create folders, so the path has to exist before the screenshots are
    // written.
    QDir().mkpath(DOZ_BINARY_DIR "/review/selection");
    screen->grab().save(DOZ_BINARY_DIR "/review/selection/header-wide-dark.png");
    // One pending message among the selected is enough to disable forwarding, though message 1
    // alone could be forwarded.
    select({1, 3});
    EXPECT_FALSE(bar().forwardButton()->isEnabled());
    screen->window()->resize(899, 640);
    pump();
    EXPECT_FALSE(screen->selectionHeader()->hint()->isVisibleTo(screen->selectionHeader()));

    // While a deletion runs every button rests, the spinner turns and the keys do nothing.
    select({1, 2});
    // A known text is placed on the clipboard first, so finding it unchanged proves that Ctrl+C
    // copied nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("trước"));
    // The flag is set by hand, so the busy look can be checked without a request in flight.
    screen->selectionBusy().setValue(true);
    for (QPushButton *button : {bar().copyButton(), bar().forwardButton(), bar().deleteButton()})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_TRUE(bar().spinner()->isVisibleTo(&bar()));
    QTest::keyClick(screen.get(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(screen.get(), Qt::Key_Backspace);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "trước");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(screen->selectionMode());

    // Without the feature there is no forward button.
    screen->selectionBusy().setValue(false);
    // Works on a copy of the current account, so that the feature is the only thing that changes.
    Account plain = *state->user();
    plain.features.peopleChat = false;
    state->setUser(plain);
    select({1});
    EXPECT_FALSE(bar().forwardButton()->isVisibleTo(&bar()));

    QDir().mkpath(DOZ_BINARY_DIR "/review/selection");
    // The flag is switched off at the end of each round, so the light theme's plain screenshot
    // shows an idle bar again.
    for (bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        screen->update();
        pump();
        const QString theme = light ? QStringLiteral("light") : QStringLiteral("dark");
        screen->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/selection/bar-narrow-%1.png").arg(theme));
        screen->selectionBusy().setValue(true);
        pump();
        bar().grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/selection/bar-busy-%1.png").arg(theme));
        screen->selectionBusy().setValue(false);
    }
}

TEST_F(SelectionActionsTest, ABlockedDeletionDisablesDeleteWithItsReasonAsTooltip)
{
    // A bar on its own, without a screen; it hides the fixture's bar(). As it is never shown,
    // isVisible would be false for every child, so the spinner is checked with isVisibleTo.
    SelectionBar bar;
    bar.setInputs({.count = 2, .blockedReason = QStringLiteral("Tin thoại đang gửi, chờ gửi xong rồi xoá.")});
    EXPECT_FALSE(bar.deleteButton()->isEnabled());
    EXPECT_EQ(bar.deleteButton()->toolTip(), "Tin thoại đang gửi, chờ gửi xong rồi xoá.");
    EXPECT_TRUE(bar.copyButton()->isEnabled());
    EXPECT_FALSE(bar.spinner()->isVisibleTo(&bar));
}

TEST_F(SelectionActionsTest, APersonChatAsksForBothSidesOrOnlyHere)
{
    seed(kPerson, {message(kPerson, 5, true), message(kPerson, 6, false)});
    open(kPerson);
    server.on("POST", deletePath(kPerson)).json(200, QJsonObject{{"deleted", QJsonArray{6}}, {"gone", QJsonArray{}}});

    // Offline: the notice and no dialog.
    state->origins().setSocketUp(false);
    select({6});
    QTest::keyClick(screen.get(), Qt::Key_Delete);
    EXPECT_EQ(notice(), "Cần có mạng để xoá tin.");
    EXPECT_EQ(dialog(), nullptr);
    state->origins().setSocketUp(true);
    TopNotice::clear();

    // Cancel deletes nothing and never sets the busy flag.
    int busyChanges = 0;
    // Counts changes instead of reading the flag at the end, so a brief switch on and off would be
    // noticed too.
    QObject::connect(&screen->selectionBusy(), &ValueSignal::changed, [&] { ++busyChanges; });
    bar().deleteButton()->click();
    ASSERT_TRUE(waitDialog());
    dialog()->findChild<QPushButton *>(QStringLiteral("confirm-cancel"))->click();
    // Lets the code waiting on the dialog take in the answer, as the checks below would otherwise
    // pass before it had run.
    test::spinOnce();
    EXPECT_EQ(busyChanges, 0);
    EXPECT_TRUE(server.requests("POST", deletePath(kPerson)).isEmpty());

    // Works without selecting again because cancelling left message 6 selected.
    bar().deleteButton()->click();
    ASSERT_TRUE(waitDialog());
    ConfirmDialog *asked = dialog();
    EXPECT_EQ(textOf(asked, "confirm-title"), "Xoá 1 tin?");
    auto *both = asked->findChild<QRadioButton *>(QStringLiteral("delete-for-both"));
    auto *me = asked->findChild<QRadioButton *>(QStringLiteral("delete-for-me"));
    ASSERT_TRUE(both && me);
    // Deleting for both sides is preselected, and the explanation is rewritten as soon as the
    // other choice is clicked.
    EXPECT_TRUE(both->isChecked());
    EXPECT_EQ(textOf(asked, "confirm-message"),
              "Tin sẽ biến mất ở cả anh/chị và An, và được xoá khỏi máy chủ. Không hoàn tác được.");
    me->click();
    EXPECT_EQ(textOf(asked, "confirm-message"), "Tin chỉ biến mất trên các thiết bị của anh/chị; An vẫn thấy.");
    QDir().mkpath(DOZ_BINARY_DIR "/review/selection");
    screen->grab().save(DOZ_BINARY_DIR "/review/selection/person-dialog-dark.png");
    asked->findChild<QPushButton *>(QStringLiteral("confirm-ok"))->click();
    ASSERT_TRUE(server.waitForRequests("POST", deletePath(kPerson), 1));
    // The choice made in the dialog travels in the "for" field of the request body.
    EXPECT_EQ(bodyOf(server.requests("POST", deletePath(kPerson)).first()).value("for").toString(), "me");
    ASSERT_TRUE(test::spinUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Đã xoá 1 tin");
    EXPECT_FALSE(screen->selectionMode());
    EXPECT_FALSE(screen->selectionBusy().value());
}

TEST_F(SelectionActionsTest, OutcomesEndInOneToastAndNothingOnceTheScreenIsGone)
{
    QList<ChatMessage> window;
    for (int i = 1; i <= 6; ++i)
        window.append(message(kBot, i, i % 2 == 0));
    seed(kBot, window);
    open(kBot);
    // The replies are used up in order: the first attempt gets the 429 and the second the success.
    server.on("POST", deletePath(kBot))
        .json(429, QJsonObject{{"retry_after", 12}})
        .json(200, QJsonObject{{"deleted", QJsonArray{1, 2, 3, 4}}, {"gone", QJsonArray{}}});
    const auto confirm = [&] {
        bar().deleteButton()->click();
        ASSERT_TRUE(waitDialog());
        dialog()->findChild<QPushButton *>(QStringLiteral("confirm-ok"))->click();
    };
    select({1, 2, 3, 4});
    confirm();
    ASSERT_TRUE(test::spinUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Xoá nhanh quá, thử lại sau 12 giây.");
    EXPECT_TRUE(screen->selectionMode());
    TopNotice::clear();
    // The refused attempt kept the mode and its four ids, so the same deletion can be confirmed
    // again at once.
    confirm();
    ASSERT_TRUE(test::spinUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Đã xoá 4 tin");
    EXPECT_FALSE(screen->selectionMode());

    // The other outcomes' words.
    struct Case {
        DeleteOutcome outcome;
        QString text;
    };
    // DeleteFailed carries its own text, which is shown as it is; the other outcomes have fixed
    // words, with the count filled in for DeleteDone.
    const Case cases[] = {
        {DeleteUnsupported{}, "Máy chủ của chat này chưa hỗ trợ xoá tin của bot, thử lại sau."},
        {DeleteNotAllowed{}, "Có tin anh/chị không được xoá."},
        {DeleteFailed{QStringLiteral("Lỗi máy chủ")}, "Lỗi máy chủ"},
        {DeleteOffline{}, "Cần có mạng để xoá tin."},
        {DeleteDone{1}, "Đã xoá 1 tin"},
    };
    // Clearing before each call keeps the previous toast from satisfying the next check.
    for (const Case &c : cases) {
        TopNotice::clear();
        deleteOutcomeToast(screen.get(), c.outcome, false);
        EXPECT_EQ(notice(), c.text);
    }
    TopNotice::clear();
    deleteOutcomeToast(screen.get(), DeleteDone{0}, true);
    EXPECT_EQ(notice(), QString());

    // The screen goes while the server answers: no toast.
    TopNotice::clear();
    server.on("POST", deletePath(kBot)).stall();
    select({5});
    confirm();
    // Two deletions were already recorded above, so the stalled one is the third. Waiting for it
    // makes sure the screen is destroyed while its request is open.
    ASSERT_TRUE(server.waitForRequests("POST", deletePath(kBot), 3));
    screen.reset();
    server.release();
    // Gives the released answer time to arrive; checking for silence right after the release would
    // prove nothing.
    test::spinUntilQuiet([&] { return int(server.requests().size()); }, 100);
    EXPECT_EQ(notice(), QString());
}

TEST_F(SelectionActionsTest, TheExplanationFitsTheChat)
{
    // fromBot is true here although Lan is a person: in a group it marks a message from someone
    // else, and the sender's isBot tells a bot from a member.
    ChatMessage member = message(kGroup, 3, true);
    MessageSender other;
    other.id = 77;
    other.name = QStringLiteral("Lan");
    member.from = other;
    ChatMessage own = message(kGroup, 4, false);
    MessageSender self;
    self.id = kSelf;
    own.from = self;
    ChatMessage bot = message(kGroup, 5, true);
    MessageSender helper;
    helper.id = 88;
    helper.name = QStringLiteral("Trợ lý");
    helper.isBot = true;
    bot.from = helper;
    const QString general = QStringLiteral(
        "Tin sẽ biến mất khỏi chat này trên mọi thiết bị của anh/chị. Không hoàn tác được.");
    const QString group = QStringLiteral("Tin sẽ bị xoá cho mọi người trong nhóm.");
    struct Case {
        qint64 chat;
        QList<ChatMessage> messages;
        QString body;
    };
    // The parts add up by case. Three messages with two from the bot give "2 tin của B", while the
    // user's own chat gets no count even for a message marked fromBot. In the group, own messages
    // alone need only the general text, a member's message adds the group line, and a bot's
    // message adds both, under the sender's name.
    const Case cases[] = {
        {kBot,
         {message(kBot, 1, true), message(kBot, 2, false), message(kBot, 3, true)},
         general + "\n\nCó 2 tin của B. Tin đã xoá sẽ không hiện lại, kể cả khi B đang làm việc."},
        {kSelf, {message(kSelf, 1, false), message(kSelf, 2, true)}, general},
        {kGroup, {own}, general},
        {kGroup, {own, member}, general + "\n\n" + group},
        {kGroup,
         {bot},
         general + "\n\nCó 1 tin của Trợ lý. Tin đã xoá sẽ không hiện lại, kể cả khi Trợ lý đang làm việc.\n\n"
             + group},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_body(*state, c.chat, c.messages), c.body) << c.chat;
}

TEST_F(SelectionActionsTest, ClearingAPersonChatAsksInItsWordsAndASuccessSaysNothing)
{
    seed(kPerson, {message(kPerson, 5, true)});
    open(kPerson);
    server.onMatch("POST", QRegularExpression("^/api/v1/people/21/clear$"))
        .json(200, QJsonObject{{"pending", false}, {"upto", 5}});
    // Detached, because the call waits for the dialog's answer and that answer is given further
    // down in this same test.
    detach(confirmAndClear(screen.get(), *state, kPerson), "clear");
    ASSERT_TRUE(waitDialog());
    ConfirmDialog *asked = dialog();
    EXPECT_EQ(textOf(asked, "confirm-title"), "Xoá lịch sử chat với An?");
    EXPECT_EQ(asked->findChild<QPushButton *>(QStringLiteral("confirm-ok"))->text(), "Xoá lịch sử");
    asked->findChild<QPushButton *>(QStringLiteral("confirm-ok"))->click();
    ASSERT_TRUE(server.waitForRequests(1));
    test::spinUntilQuiet([&] { return int(server.requests().size()); }, 100);
    EXPECT_EQ(notice(), QString());

    state->origins().setSocketUp(false);
    detach(confirmAndClear(screen.get(), *state, kPerson), "clear");
    // Checked without spinning: the offline refusal comes before the call waits for anything.
    EXPECT_EQ(notice(), "Cần có mạng để xoá tin.");
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(SelectionActionsTest, SavingToSavedToastsWhatTheServerSays)
{
    seed(kBot, {message(kBot, 1, true), message(kBot, 2, true)});
    open(kBot);
    const QString path = QStringLiteral("/api/v1/saved/save");
    // One reply for each of the four saves below, in this order.
    server.on("POST", path)
        .json(200, QJsonObject{{"messages", QJsonArray{}}, {"copying", 2}})
        .json(200, QJsonObject{{"messages", QJsonArray{}}})
        .json(404, QJsonObject{{"code", "message_gone"}, {"error", "gone"}})
        .json(404, QJsonObject{{"code", "message_gone"}, {"error", "gone"}});
    const QList<ChatMessage> one{state->chatsState().window(kBot).first()};

    test::await(screen->_saveToSaved(one));
    // The 2 comes from "copying" in the reply, not from the single message that was saved.
    EXPECT_EQ(notice(), "Đang chép 2 tệp…, tin sẽ hiện khi xong");
    EXPECT_EQ(TopNotice::current()->findChild<QWidget *>(QStringLiteral("top-notice-action")), nullptr);

    TopNotice::clear();
    test::await(screen->_saveToSaved(one));
    EXPECT_EQ(notice(), "Đã lưu vào Tin nhắn lưu trữ");
    auto *open = TopNotice::current()->findChild<QPushButton *>(QStringLiteral("top-notice-action"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), "Mở");

    TopNotice::clear();
    test::await(screen->_saveToSaved(one));
    EXPECT_EQ(notice(), "Tin gốc không còn");

    // Another account meanwhile: nothing.
    TopNotice::clear();
    auto task = screen->_saveToSaved(one);
    state->setUser(account(kSelf + 1));
    test::await(std::move(task));
    // The fourth reply is the same 404 that raised a notice just above, so the silence here is due
    // to the change of account.
    EXPECT_EQ(notice(), QString());
}

} // namespace selection_actions_test
