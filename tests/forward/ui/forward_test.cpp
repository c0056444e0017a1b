#include "state/forward_ops.h"
#include "forward/ui/forward_picker.h"
#include "forward/ui/forwarding.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_messages.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/visible_list.h"
#include "support/print_qstring.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace doz;
using doz::test::account;
using doz::test::RecordedRequest;
using doz::test::spinUntil;

namespace {

constexpr qint64 kSelf = 7;
constexpr qint64 kSource = 42; // a person chat the messages come from
constexpr qint64 kAn = 9;      // the usual target
// Group chats have negative ids, set apart from the others by the base: this one lies 5 below
// -kGroupIdBase.
constexpr qint64 kGroup = -kGroupIdBase - 5;
// The 9 in the path is kAn, so the two have to change together.
const QString kForwardPath = QStringLiteral("/api/v1/people/9/forward");
const QString kSavePath = QStringLiteral("/api/v1/saved/save");

// The name and username are stored twice, on the chat and in its person record. Tests that alter
// the person afterwards, such as marking it deleted, work on the record.
BotInfo person(qint64 id, const QString &name, const QString &username)
{
    BotInfo chat;
    chat.id = id;
    chat.storedName = name;
    chat.username = username;
    chat.isPerson = true;
    PersonInfo info;
    info.id = id;
    info.name = name;
    info.username = username;
    chat.person = info;
    return chat;
}

BotInfo group(qint64 id, const QString &title, qint64 members)
{
    BotInfo chat;
    chat.id = id;
    chat.storedName = title;
    chat.isGroup = true;
    chat.myRole = QStringLiteral("member");
    chat.memberCount = members;
    return chat;
}

ChatMessage message(qint64 chat, qint64 id)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.text = QStringLiteral("tin %1").arg(id);
    m.date = QDateTime(QDate(2026, 3, 3), QTime(9, 0), Qt::LocalTime);
    return m;
}

// Keeps the order of the given ids. Tests pass them unsorted on purpose, to show that the forward
// sorts them itself.
QList<ChatMessage> messagesOf(qint64 chat, QList<qint64> ids)
{
    QList<ChatMessage> out;
    for (qint64 id : ids)
        out.append(message(chat, id));
    return out;
}

class ForwardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Account me = account(kSelf);
        // Group targets depend on the groupFiles feature: the picker offers no group without it.
        me.features.peopleChat = true;
        me.features.groupFiles = true;
        state->setUser(me);
        setChats({person(kSource, "Minh", "minh"), person(kAn, "An", "abc"), group(kGroup, "Nhóm Việt", 3)});
        // Reads localNow on each call, so a test ages the stored operations simply by changing
        // that member.
        state->_clock = [this] { return localNow; };
        messages.savedChatId = kSelf;
        messages.sourceOf = [this](qint64 chat, qint64 id) -> std::optional<QJsonObject> {
            if (gone.contains(id))
                return std::nullopt;
            QJsonObject source{{"id", id}, {"bot_id", chat}, {"text", QStringLiteral("tin %1").arg(id)}};
            if (files.contains(id))
                source.insert("file", QJsonObject{{"id", QStringLiteral("f-%1").arg(id)},
                                                  {"name", "a.pdf"},
                                                  {"kind", "document"},
                                                  {"size", 10}});
            return source;
        };
        // The stand-in's live frames reach the state the way the socket hands them over.
        messages.pushFrame = [this](const QJsonObject &frame) { state->live().onEvent(frame); };
        window.resize(800, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        TopNotice::clear();
        // Closed pickers, dialogs and notices may still wait for their deferred deletion. It is
        // carried out here, while the window and the state they use are alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        // The display settings, the paced clock and the palette are shared by the whole process,
        // so each is put back before the next test.
        resetPacedClockForTests();
        DozPalette::setCurrent(DozPalette::dark());
    }
    // Makes each chat known in two places: learnPartner() enters its record in the book and
    // setChats() fills the visible list. The picker test for a left group relies on the two being
    // separate.
    void setChats(const QList<BotInfo> &chats)
    {
        QList<ChatSummary> rows;
        for (const BotInfo &chat : chats) {
            ChatSummary row;
            row.chat = chat;
            rows.append(row);
            state->chatsState().learnPartner(chat);
            if (chat.isPerson)
                state->api->people->insert(chat.id);
        }
        state->chatsState().setChats(rows);
    }

    // One run of the flow, watched from outside.
    struct Flow {
        bool ended = false;
        int done = 0;
    };
    std::shared_ptr<Flow> start(QList<ChatMessage> selected)
    {
        auto flow = std::make_shared<Flow>();
        // The lambda captures nothing and takes everything as parameters, which are kept in the
        // coroutine's own frame. The flow can therefore run on after start() has returned and its
        // locals are gone.
        auto run = [](QWidget *context, AppState *s, QList<ChatMessage> m, std::shared_ptr<Flow> f) -> QCoro::Task<> {
            auto task = forwardMessages(context, *s, std::move(m), [f] { ++f->done; });
            co_await std::move(task);
            f->ended = true;
        };
        detach(run(&window, state.get(), std::move(selected), flow), "test forward");
        return flow;
    }
    ForwardPickerScreen *picker() const
    {
        // A closed picker may remain a child of the window until its deferred delete, so only a
        // visible one counts.
        for (auto *p : window.findChildren<ForwardPickerScreen *>())
            if (p->isVisible())
                return p;
        return nullptr;
    }
    ForwardConfirm *dialog() const
    {
        // A dialog that was answered can still be found among the children, so its route has to be
        // open for it to count.
        for (auto *d : window.findChildren<ForwardConfirm *>())
            if (DialogRoute *route = DialogRoute::of(d); route && route->isOpen())
                return d;
        return nullptr;
    }
    QStringList rowKeys() const
    {
        QStringList keys;
        for (const ForwardCandidate &c : picker()->rows())
            keys << c.key();
        return keys;
    }
    // Waits for the picker, clicks the row with the given key and returns once the dialog is up. A
    // failed assertion in here ends only this helper, so the test itself would carry on.
    void pick(const QString &key)
    {
        ASSERT_TRUE(spinUntil([&] { return picker() != nullptr; }));
        VisibleListView *list = picker()->list();
        // Lays the rows out now, so the row lookup and the click position below do not depend on
        // an earlier paint.
        list->relayout();
        VisibleRow *row = list->rowByKey(key);
        ASSERT_NE(row, nullptr) << qPrintable(key);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
        ASSERT_TRUE(spinUntil([&] { return dialog() != nullptr; }));
    }
    // Needs an open dialog, so pick() has to come first. The same holds for cancel() and
    // errorText().
    void confirm() { dialog()->findChild<QPushButton *>("forward-confirm")->click(); }
    void cancel() { dialog()->findChild<QPushButton *>("forward-cancel")->click(); }
    QString errorText() const
    {
        auto *label = dialog()->findChild<QLabel *>("forward-error");
        // Visibility is asked relative to the dialog, so the answer is the label's own state and
        // does not depend on the window being shown. A hidden label reads as no error.
        return label->isVisibleTo(dialog()) ? label->text() : QString();
    }
    // A notice that is already leaving counts as none, so an old text is not taken for a new
    // result.
    static QString notice()
    {
        TopNoticeView *view = TopNotice::current();
        return view && !view->isLeaving() ? view->message() : QString();
    }
    static QPushButton *noticeAction()
    {
        TopNoticeView *view = TopNotice::current();
        return view ? view->findChild<QPushButton *>("top-notice-action") : nullptr;
    }
    QList<RecordedRequest> posts(const QString &path) const { return server.requests("POST", path); }
    // Gives an empty string when the body has no client_id. Tests that compare two ids therefore
    // also check that one of them is not empty.
    static QString clientIdOf(const RecordedRequest &r) { return r.json().toObject().value("client_id").toString(); }

    // The server comes first because parts and messages are built from it. state only refers into
    // parts, so it must be declared after it.
    doz::test::StandIn server;
    doz::test::StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    doz::test::StandInMessages messages{server};
    QSet<qint64> gone;
    QSet<qint64> files;
    QDateTime localNow = QDateTime(QDate(2026, 3, 3), QTime(10, 0), Qt::LocalTime);
    QWidget window;
};

TEST_F(ForwardTest, TheOperationIdListsTheIdsInOrderAndSavedIsOfferedForAtMostTwentyMessagesOfAnotherChat)
{
    // Both selection orders give the same id, made of account 7, target 9, source 42 and the
    // sorted message ids. This is what lets a repeated forward find its earlier operation.
    for (const QList<qint64> &order : {QList<qint64>{15, 12}, QList<qint64>{12, 15}})
        EXPECT_EQ(operationId(7, 9, sortedForForward(messagesOf(42, order))), "7|9|42|12,15");

    const struct {
        qint64 source;
        int count;
        bool saved;
    } cases[] = {{kSource, 20, true}, {kSource, 21, false}, {kSelf, 1, false}};
    for (const auto &c : cases) {
        QList<qint64> ids;
        for (int i = 1; i <= c.count; ++i)
            ids << i;
        auto flow = start(messagesOf(c.source, ids));
        ASSERT_TRUE(spinUntil([&] { return picker() != nullptr; }));
        EXPECT_EQ(rowKeys().contains("forward-target-saved"), c.saved) << c.count << " from " << c.source;
        // Closing without a pick ends the forward.
        QTest::mouseClick(picker()->findChild<QWidget *>("forward-back"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
        EXPECT_EQ(flow->done, 0);
        EXPECT_EQ(dialog(), nullptr);
        // Removes the closed picker before the next round looks for a new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Opening and closing the picker must cost no request, so the list comes entirely from the
    // state.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ForwardTest, ThePickerFindsChatsByNameOrUsernameAndLeavesOutWhatCannotTakeAForward)
{
    BotInfo blocked = person(30, "Bảo", "bao");
    BotInfo deleted = person(31, "Cúc", "cuc");
    deleted.person->deleted = true;
    BotInfo left = group(kGroup - 1, "Nhóm cũ", 2);
    BotInfo saved = BotInfo::saved(kSelf);
    // The stored name does not contain the word searched for below, yet "lưu" still finds this
    // row: Saved is matched by its displayed title.
    saved.storedName = QStringLiteral("Ghi chú");
    // The account's own person chat is in this list too, but no "forward-target-7" is expected:
    // one cannot forward to oneself except through Saved.
    setChats({person(kSource, "Minh", "minh"), person(kAn, "An", "abc"), person(kSelf, "Tôi", "toi"), blocked, deleted,
              left, group(kGroup, "Nhóm Việt", 3)});
    state->chatsState().learnPartner(saved);
    state->blocks().putBlockList(state->blocks().blockList() + QList<Member>{Member{.id = 30, .name = "Bảo"}});
    // The user left a group: gone from the book, its row still in the list.
    const QList<ChatSummary> listed = state->chatsState().chats();
    // Dropping the group also changes the list, so the rows copied before are put back afterwards.
    // What remains is a row whose group is no longer in the book.
    state->chatsState()._groupDropped(left.id);
    state->chatsState().setChats(listed);
    state->chatsState().keepGoneRecord(ChatGone{left.id, true, "left", true});

    ForwardPickerScreen screen(*state, true, true, {});
    auto *search = screen.findChild<QLineEdit *>("forward-search");
    // A leading @ is ignored, so "@ab" finds the username "abc", and letter case does not matter,
    // so "AN" finds "An". When nothing matches, the note repeats the text trimmed but otherwise as
    // typed.
    const struct {
        QString typed;
        QStringList keys;
        QString note;
    } cases[] = {
        {"",
         {"forward-target-saved", "forward-target-42", "forward-target-9",
          "forward-target-group-" + QString::number(kGroup)},
         ""},
        {"@ab", {"forward-target-9"}, ""},
        {"AN", {"forward-target-9"}, ""},
        {"lưu", {"forward-target-saved"}, ""},
        {"  @XyZ ", {}, "Không có chat nào cho \"@XyZ\"."},
    };
    for (const auto &c : cases) {
        // Typed over the whole text, the way an edit reaches the field.
        search->selectAll();
        if (c.typed.isEmpty())
            QTest::keyClick(search, Qt::Key_Backspace);
        else
            search->insert(c.typed);
        QStringList keys;
        for (const ForwardCandidate &candidate : screen.rows())
            keys << candidate.key();
        EXPECT_EQ(keys, c.keys) << qPrintable(c.typed);
        EXPECT_EQ(screen.emptyNote(), c.note) << qPrintable(c.typed);
    }

    // Without the account's group files no group shows; without chats and Saved, the note says so.
    Account me = *state->user();
    me.features.groupFiles = false;
    state->setUser(me);
    search->selectAll();
    QTest::keyClick(search, Qt::Key_Backspace);
    // Checked first, because the loop below would pass on an empty list without having tested
    // anything.
    EXPECT_FALSE(screen.candidates().isEmpty());
    for (const ForwardCandidate &candidate : screen.candidates())
        EXPECT_NE(candidate.kind, ForwardCandidate::Kind::group);
    state->chatsState().setChats({});
    // The third argument is false here, which leaves Saved out. With the chat list emptied as
    // well, no candidate is left and the general note appears in place of the search one.
    ForwardPickerScreen empty(*state, true, false, {});
    EXPECT_EQ(empty.emptyNote(), "Chưa có cuộc trò chuyện nào với người.");
}

TEST_F(ForwardTest, TheOpenPickerFollowsABlockAndALeftGroup)
{
    setChats({person(kAn, "An", "abc"), group(kGroup, "Nhóm Việt", 3)});
    ForwardPickerScreen screen(*state, false, true, {});
    const auto keys = [&] {
        QStringList out;
        for (const ForwardCandidate &candidate : screen.rows())
            out << candidate.key();
        return out;
    };
    const QString groupKey = "forward-target-group-" + QString::number(kGroup);
    const QString saved = "forward-target-saved";
    ASSERT_EQ(keys(), QStringList({saved, "forward-target-9", groupKey}));
    state->blocks().putBlockList({Member{.id = kAn, .name = "An"}});
    // The screen is not reopened: it has to drop the row by itself when the block list changes,
    // and may need a turn of the event loop for that.
    EXPECT_TRUE(spinUntil([&] { return keys() == QStringList({saved, groupKey}); }));
    state->chatsState().keepGoneRecord(ChatGone{kGroup, true, "left", true});
    state->chatsState()._groupDropped(kGroup);
    EXPECT_TRUE(spinUntil([&] { return keys() == QStringList({saved}); }));
}

TEST_F(ForwardTest, AConfirmationAfterTheFirstDialogClosedJoinsItsRequestAndTheResultIsToldOnce)
{
    // The answer is held back until release(), which leaves time to close the dialog and confirm a
    // second time while the first request is still open.
    server.on("POST", kForwardPath).stall().handle([this](const RecordedRequest &r) { return messages.forward(r); });
    auto first = start(messagesOf(kSource, {15, 12}));
    pick("forward-target-9");
    EXPECT_EQ(dialog()->title(), "Chuyển tiếp 2 tin tới An?");
    confirm();
    ASSERT_TRUE(server.waitForRequests("POST", kForwardPath, 1));
    EXPECT_TRUE(dialog()->busy());
    EXPECT_FALSE(dialog()->confirmButton()->isEnabled());
    // Closing a busy dialog ends its flow but does not withdraw the request, which the second flow
    // joins below.
    cancel();
    ASSERT_TRUE(spinUntil([&] { return first->ended; }));

    // The ids come in the opposite order, but the sorted operation id is the same, so this
    // confirmation belongs to the request already running.
    auto second = start(messagesOf(kSource, {12, 15}));
    pick("forward-target-9");
    confirm();
    // Gives the second confirmation a turn to join before the answer is released. Otherwise it
    // might meet an operation that is already finished.
    test::spinOnce();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return second->ended; }));
    EXPECT_EQ(posts(kForwardPath).size(), 1);
    // Only the flow that was still open when the answer came reports done; the first one ended
    // with its dialog. The finished operation is then removed from the store.
    EXPECT_EQ(first->done, 0);
    EXPECT_EQ(second->done, 1);
    EXPECT_EQ(notice(), "Đã chuyển tiếp");
    EXPECT_EQ(ForwardOps::of(*state).size(), 0);

    // Closed during the request with nobody joining: the closed dialog tells the result itself.
    TopNotice::clear();
    server.replace("POST", kForwardPath).stall().handle([this](const RecordedRequest &r) {
        return messages.forward(r);
    });
    auto third = start(messagesOf(kSource, {20}));
    pick("forward-target-9");
    confirm();
    // Requests are counted over the whole test: one from the joined pair above and one from this
    // flow.
    ASSERT_TRUE(server.waitForRequests("POST", kForwardPath, 2));
    cancel();
    ASSERT_TRUE(spinUntil([&] { return third->ended; }));
    server.release();
    ASSERT_TRUE(spinUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Đã chuyển tiếp");
    EXPECT_EQ(third->done, 0) << "the selection stays";
}

TEST_F(ForwardTest, AFailedConfirmKeepsItsClientIdForTheRetryUntilTheOperationIsOld)
{
    // Answers are used in turn: the first request gets the error and the next one goes to the
    // handler.
    server.on("POST", kForwardPath)
        .json(500, QJsonObject{{"error", "Máy chủ đang bận."}})
        .handle([this](const RecordedRequest &r) { return messages.forward(r); });
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    auto flow = start(messagesOf(kSource, {12, 15}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return !errorText().isEmpty(); }));
    EXPECT_EQ(errorText(), "Máy chủ đang bận.");
    EXPECT_EQ(dialog()->confirmButton()->text(), "Thử lại");
    EXPECT_TRUE(dialog()->confirmButton()->isEnabled());
    confirm();
    ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
    const auto sent = posts(kForwardPath);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_FALSE(clientIdOf(sent[0]).isEmpty());
    // The retry belongs to the same operation, so it carries the client id of the failed attempt
    // and not a fresh one.
    EXPECT_EQ(clientIdOf(sent[1]), clientIdOf(sent[0]));
    EXPECT_EQ(flow->done, 1);
    EXPECT_EQ(notice(), "Đã chuyển tiếp");
    ASSERT_NE(noticeAction(), nullptr);
    noticeAction()->click();
    ASSERT_TRUE(spinUntil([&] { return opens.count() == 1; }));
    // The notice's action asks to open the chat that was forwarded to, and the signal's first
    // argument is that chat's id.
    EXPECT_EQ(opens.first().first().toLongLong(), kAn);

    // A failure kept the operation; once it is 600 s old a first confirmation makes a new one.
    server.replace("POST", kForwardPath)
        .json(500, QJsonObject{{"error", "Máy chủ đang bận."}})
        .handle([this](const RecordedRequest &r) { return messages.forward(r); });
    auto failed = start(messagesOf(kSource, {30}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return !errorText().isEmpty(); }));
    cancel();
    ASSERT_TRUE(spinUntil([&] { return failed->ended; }));
    // Exactly 600 s is already too old: the operation is not reused at this age.
    localNow = localNow.addSecs(600);
    auto later = start(messagesOf(kSource, {30}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return later->ended; }));
    const auto all = posts(kForwardPath);
    ASSERT_EQ(all.size(), 4);
    // The first flow made posts 0 and 1, the failed one post 2 and the later one post 3. The last
    // two carry the same message but must not share a client id.
    EXPECT_NE(clientIdOf(all[3]), clientIdOf(all[2]));
}

TEST_F(ForwardTest, EachFailureShowsItsTextAndADeletedOriginalEndsTheForwardAsAWarning)
{
    const struct {
        int status;
        QJsonObject body;
        QString error;
    } cases[] = {
        {404, {{"error", "Not found"}, {"code", "message_gone"}}, "Tin gốc không còn"},
        {403, {{"error", "Anh/chị không được chuyển tiếp tin này."}}, "Anh/chị không được chuyển tiếp tin này."},
        {200, {{"messages", QJsonArray{QJsonObject{{"id", "x"}}}}}, "Có lỗi ngoài dự kiến, anh/chị thử lại."},
    };
    qint64 id = 100;
    for (const auto &c : cases) {
        server.replace("POST", kForwardPath).json(c.status, c.body);
        // A new message id each round, 101 to 103, makes a new operation, so no round picks up
        // what the previous failure left behind.
        auto flow = start(messagesOf(kSource, {++id}));
        pick("forward-target-9");
        confirm();
        ASSERT_TRUE(spinUntil([&] { return !errorText().isEmpty(); })) << c.status;
        EXPECT_EQ(errorText(), c.error);
        cancel();
        ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
        EXPECT_EQ(flow->done, 0);
    }

    // 410 "message_deleted": nothing was copied; the forward ends, the selection with it, and no retry is kept.
    server.replace("POST", kForwardPath).json(410, QJsonObject{{"error", "Đã xoá"}, {"code", "message_deleted"}});
    // Pruning with a time one day ahead clears the operations kept by the three failures. The size
    // of 0 at the end then says something about this forward alone.
    ForwardOps::of(*state).prune(localNow.addDays(1));
    auto flow = start(messagesOf(kSource, {200}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
    // done is reported although nothing was copied: the original is gone, so keeping the selection
    // for another try would be pointless.
    EXPECT_EQ(flow->done, 1);
    EXPECT_EQ(notice(), "Tin gốc không còn");
    EXPECT_TRUE(TopNotice::current()->warning());
    EXPECT_EQ(noticeAction(), nullptr);
    EXPECT_EQ(ForwardOps::of(*state).size(), 0);
}

TEST_F(ForwardTest, SavingSendsAClientIdOnlyFromAPersonChatAndOpenDoesNothingAfterAnAccountSwitch)
{
    const struct {
        qint64 source;
        bool keyed;
    } cases[] = {{kSource, true}, {kGroup, false}};
    for (const auto &c : cases) {
        auto flow = start(messagesOf(c.source, {12}));
        pick("forward-target-saved");
        EXPECT_EQ(dialog()->title(), "Lưu 1 tin vào Tin nhắn lưu trữ?");
        EXPECT_EQ(dialog()->confirmButton()->text(), "Lưu vào Lưu trữ");
        confirm();
        ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
        EXPECT_EQ(notice(), "Đã lưu vào Tin nhắn lưu trữ");
        // The posts of both rounds add up, so the last one is this round's. The key must be absent
        // from the body altogether for a group source, not just empty.
        EXPECT_EQ(posts(kSavePath).last().json().toObject().contains("client_id"), c.keyed) << c.source;
    }
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    // The notice of the last save is still up and keeps its action after the switch. The click
    // must then do nothing, as the chat it leads to belongs to the previous account.
    state->setUser(account(8));
    ASSERT_NE(noticeAction(), nullptr);
    noticeAction()->click();
    test::spinOnce();
    EXPECT_EQ(opens.count(), 0);
}

TEST_F(ForwardTest, TheCopyWatchEndsWhenTheCopiesArriveAndOffersARetryForTheFailedOnes)
{
    // Both originals carry a file, so the server reports two copies in progress and the flow
    // leaves a watch running after it has ended.
    files = {12, 15};
    auto flow = start(messagesOf(kSource, {15, 12}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
    EXPECT_EQ(notice(), "Đang chép 2 tệp…, tin sẽ hiện khi xong");
    EXPECT_EQ(noticeAction(), nullptr);
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 1);
    const QString clientId = clientIdOf(posts(kForwardPath).last());
    EXPECT_EQ(messages.finishCopies(), 2);
    const qsizetype made = messages.made().size();
    // Each copy's client id is the request's id followed by the source chat and the message, as in
    // "…:42:12". The last two entries are this forward's copies, in id order.
    EXPECT_EQ(messages.made()[made - 2].value("client_id").toString(), clientId + ":42:12");
    EXPECT_EQ(messages.made()[made - 1].value("client_id").toString(), clientId + ":42:15");
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 0);
    EXPECT_EQ(notice(), "Đang chép 2 tệp…, tin sẽ hiện khi xong") << "ends silently";

    // Failures: another source chat and a message not pending are ignored; a real one is told.
    auto again = start(messagesOf(kSource, {15, 12}));
    pick("forward-target-9");
    confirm();
    ASSERT_TRUE(spinUntil([&] { return again->ended; }));
    const auto failedFrame = [](qint64 chat, qint64 source, qint64 sourceChat) {
        return QJsonObject{{"type", "copy_failed"},
                           {"bot_id", chat},
                           {"source_id", source},
                           {"source_chat", sourceChat}};
    };
    // Each of these frames differs from a real failure in one field: source chat 43 for 42,
    // message 99 for 12, and target chat 8 for 9. The watch must match all three, so the notice
    // stays as it was.
    state->live().onEvent(failedFrame(kAn, 12, 43));
    state->live().onEvent(failedFrame(kAn, 99, kSource));
    state->live().onEvent(failedFrame(kAn - 1, 12, kSource));
    EXPECT_EQ(notice(), "Đang chép 2 tệp…, tin sẽ hiện khi xong");
    EXPECT_EQ(messages.failCopies(), 2);
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 0);
    EXPECT_EQ(notice(), "Chưa chép được tệp — thử lại");
    EXPECT_TRUE(TopNotice::current()->warning());
    ASSERT_NE(noticeAction(), nullptr);
    const qsizetype before = posts(kForwardPath).size();
    // The retry sends both failed messages together but under a new client id, so it counts as a
    // new operation and not as a repeat of the one already answered.
    noticeAction()->click();
    ASSERT_TRUE(spinUntil([&] { return posts(kForwardPath).size() == before + 1; }));
    const QJsonObject retry = posts(kForwardPath).last().json().toObject();
    EXPECT_EQ(retry.value("ids").toArray(), (QJsonArray{12, 15}));
    EXPECT_NE(retry.value("client_id").toString(), clientId);
    EXPECT_FALSE(retry.value("client_id").toString().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return forwarding::runningCopyWatches(*state) == 1; })) << "a new watch";
}

TEST_F(ForwardTest, TheCopyWatchEndsSilentlyAfterAnAccountSwitchOrAfterHalfAnHour)
{
    // Starts at the present time, so installing it causes no jump. It is declared before the
    // ScopedClock that uses it, so it is also destroyed after it.
    ManualClock clock(Clock::current().nowMs());
    ScopedClock scoped(clock);
    const ForwardDone done{.reply = {.copying = 2}, .clientId = QStringLiteral("cid")};
    const QList<ChatMessage> sorted = messagesOf(kSource, {12, 15});

    // Called directly with a made-up result of two copies, so the watch starts without a picker, a
    // dialog or a request.
    forwarding::_told(&window, *state, kAn, sorted, done);
    ASSERT_EQ(forwarding::runningCopyWatches(*state), 1);
    state->setUser(account(8));
    // This frame would be a real failure for the old account. After the switch it only ends the
    // watch, and the notice does not turn into a warning.
    state->live().onEvent(QJsonObject{{"type", "copy_failed"}, {"bot_id", kAn}, {"source_id", 12}});
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 0);
    EXPECT_EQ(notice(), "Đang chép 2 tệp…, tin sẽ hiện khi xong");

    // A new watch, now under account 8. The switch above ended the old one, so the count of 1
    // belongs to this one alone.
    forwarding::_told(&window, *state, kAn, sorted, done);
    ASSERT_EQ(forwarding::runningCopyWatches(*state), 1);
    // One millisecond before the limit the watch still runs, and at exactly kCopyWatchMs it ends.
    clock.advance(kCopyWatchMs - 1);
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 1);
    clock.advance(1);
    EXPECT_EQ(forwarding::runningCopyWatches(*state), 0);
}

TEST_F(ForwardTest, ReviewPicturesOfThePickerAndTheDialog)
{
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        auto flow = start(messagesOf(kSource, {12, 15}));
        ASSERT_TRUE(spinUntil([&] { return picker() != nullptr; }));
        // One turn of the event loop lets pending layout and painting happen before the window is
        // grabbed.
        test::spinOnce();
        const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/forward");
        QDir().mkpath(dir);
        const QString theme = light ? QStringLiteral("light") : QStringLiteral("dark");
        window.grab().save(dir + QStringLiteral("/picker-%1.png").arg(theme));
        // Uses the picker that is already open and photographed, and returns with the dialog up
        // for the second picture.
        pick("forward-target-9");
        test::spinOnce();
        window.grab().save(dir + QStringLiteral("/dialog-%1.png").arg(theme));
        cancel();
        ASSERT_TRUE(spinUntil([&] { return flow->ended; }));
        // Clears this theme's picker and dialog away, so the next round finds and photographs only
        // its own.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
