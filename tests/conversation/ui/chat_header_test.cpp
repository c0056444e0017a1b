// The conversation's top bar: the line under the title, presence and typing, the actions and
// the conditions they show under, in-chat find, the source of a Saved message and the info screen.

#include "appearance/doz_palette.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_parts.h"
#include "conversation/ui/chat_header.h"
#include "conversation/ui/chat_screen.h"
#include "home/ui/chat_list_section.h"
#include "models/chat_summary.h"
#include "parts/ui/app_parts.h"
#include "state/chat_find.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "state/typing_state.h"
#include "support/idle_calls.h"
#include "support/stand_in.h"
#include "support/stand_in_history.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "messages/ui/typing.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace doz;
using doz::test::account;

namespace {

// The account's own id doubles as the id of its Saved chat, so open(kSelf) gives the Saved screen.
constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;
// Group chats use negative ids below the base. This one is group number 5, the same number the
// room frames further down carry as group_id.
constexpr qint64 kGroup = -kGroupIdBase - 5;
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'760'000'000'000);

// Builds a chat list entry. With both flags false it is a bot chat. A person also gets a
// PersonInfo with the same id and name, whose presence is left unset, and a group gets three
// members, which is where the expected "3 thành viên" comes from.
ChatSummary row(qint64 id, const QString &name, bool person, bool group = false)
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
        info.username = name.toLower();
        summary.chat.person = info;
    }
    if (group) {
        for (qint64 member : {kSelf, kPerson, qint64(31)})
            summary.chat.members.append(Member{member, QString(), QString(), false, QStringLiteral("member"), {}});
    }
    return summary;
}

// The room controller as the chat list sees it: which groups have a room with a session.
class Rooms : public RoomCallsView {
public:
    bool live(qint64 chatId) const override { return liveChats.contains(chatId); }
    // Changing this set notifies nobody. A test has to change it first and then notify the state,
    // for example through setPartner, before the header shows the difference.
    QSet<qint64> liveChats;
};

class ChatHeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Account me = account(kSelf);
        me.features.calls = true;
        state->setUser(me);
        // The clock stands still at kNow, so texts such as "1 hour ago" depend only on the
        // last-seen time a test sets.
        state->_clock = [] { return kNow; };
        state->api->people->insert(kPerson);
        state->chatsState().setChats(
            {row(kBot, "Alpha", false), row(kPerson, "An", true), row(kGroup, "Đọc sách", false, true)});
        // Each chat gets a window with one message, including the Saved chat, which is not in the
        // list set above.
        for (qint64 chat : {kSelf, kBot, kPerson, kGroup}) {
            ChatMessage message;
            message.id = 1;
            message.botId = chat;
            message.text = QStringLiteral("chào");
            state->chatsState().putWindow(chat, {message}, true);
        }
    }
    void TearDown() override
    {
        // The screens go first, while the state they refer to still exists. Only then are objects
        // queued with deleteLater flushed, because without a running event loop they would
        // otherwise live on into the next test.
        screens.clear();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The palette is global, and the picture test leaves it on light, so it is put back for
        // the tests that follow.
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Changes one chat the way an update would: it edits a copy of the list, stores the whole list
    // again and notifies. The other entries and earlier edits are kept, so successive calls add
    // up. An id that is not in the list changes nothing but still notifies.
    void setPartner(qint64 id, const std::function<void(BotInfo &)> &change)
    {
        QList<ChatSummary> chats = state->chatsState().chats();
        for (ChatSummary &chat : chats) {
            if (chat.chat.id == id)
                change(chat.chat);
        }
        state->chatsState().setChats(chats);
        state->notifyListeners();
    }

    ChatScreen &open(qint64 chatId, bool embedded = false, QSize size = {600, 640})
    {
        // The vector holds pointers, so the returned reference stays valid when later calls make
        // the vector grow. Several screens can be open on the same state at once.
        auto screen = std::make_unique<ChatScreen>(*state, chatId, embedded, conversation);
        screen->resize(size);
        screen->show();
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        screens.push_back(std::move(screen));
        return *screens.back();
    }
    template<typename T = QWidget>
    static T *find(const QWidget &screen, const QString &key)
    {
        return screen.findChild<T *>(key);
    }
    // False both when the widget does not exist and when it is hidden. isVisibleTo asks about the
    // widget relative to the screen, so the answer does not depend on whether the screen itself is
    // shown.
    static bool shown(const QWidget &screen, const QString &key)
    {
        const QWidget *widget = find(screen, key);
        return widget && widget->isVisibleTo(&screen);
    }
    // The line under the title as the user reads it.
    static QString subtitle(const ChatScreen &screen)
    {
        // The first visible widget in this list is reported, with its key in front of the text.
        // The key matters: "person-status: " with an empty text still tells that the status line
        // is showing, while an empty result means that none of the five is.
        for (const QString key :
             {"chat-subtitle", "person-status", "person-typing", "chat-typing", "chat-voice-chat-on"}) {
            if (shown(screen, key)) {
                if (auto *label = find<QLabel>(screen, key))
                    return key + ": " + label->text();
                if (auto *typing = find<TypingLabel>(screen, key))
                    return key + ": " + typing->text();
                // A visible widget that is neither kind of label is reported by its key alone.
                return key;
            }
        }
        return QString();
    }

    // The voice chat, calls, rooms and a person's profile as stand-ins put them in: each part is
    // handed to the screens once the test sets what it does.
    struct StandInFeatures : VoiceChatPart, CallPart, RoomPart, InfoPagePart {
        // An unset hook gives a neutral answer in the methods below: no voice chat, no call, no
        // page. Each one tests its hook first, since calling an empty std::function throws.
        std::function<bool(AppState &, qint64)> canVoice;
        std::function<void(AppState &, qint64)> startVoice;
        std::function<std::optional<qint64>(AppState &)> voiceChatOf;
        std::function<void(QWidget *, AppState &, const BotInfo &, const std::optional<PersonInfo> &)> call;
        std::function<void(AppState &, qint64)> join;
        std::function<QWidget *(AppState &, const PersonInfo &, bool)> profile;
        RoomCallsView *roomCalls = nullptr;

        bool canVoiceChat(AppState &state, qint64 chatId) const override { return canVoice && canVoice(state, chatId); }
        void startVoiceChat(AppState &state, qint64 chatId) const override
        {
            if (startVoice)
                startVoice(state, chatId);
        }
        std::optional<qint64> voiceChatChat(AppState &state) const override
        {
            return voiceChatOf ? voiceChatOf(state) : std::nullopt;
        }
        void placeCall(QWidget *context, AppState &state, const BotInfo &partner,
                       const std::optional<PersonInfo> &person) const override
        {
            if (call)
                call(context, state, partner, person);
        }
        RoomCallsView *rooms(AppState &) const override { return roomCalls; }
        void startOrJoin(AppState &state, qint64 chatId) const override
        {
            if (join)
                join(state, chatId);
        }
        QWidget *infoPage(AppState &state, qint64, const BotInfo &partner, bool inPanel) const override
        {
            // No page for bots and groups, or while no profile hook is set; the test that opens
            // Saved relies on the hook staying uncalled.
            if (!profile || !partner.isPerson)
                return nullptr;
            // A person chat without a stored record is given one built from the chat itself, so
            // the hook gets a PersonInfo in either case.
            return profile(state, partner.person.value_or(minimalPerson(partner)), inPanel);
        }
    };
    // The stand-ins, handed to the screens opened after this.
    StandInFeatures &features()
    {
        conversation.voiceChat = &standIn;
        conversation.infoPages = {&standIn};
        return standIn;
    }
    // Calls and rooms are offered only where their feature is in the parts.
    void offerCalls() { conversation.calls = &standIn; }
    void offerRooms(RoomCallsView &rooms)
    {
        standIn.roomCalls = &rooms;
        conversation.rooms = &standIn;
    }
    StandInFeatures standIn;
    ConversationParts conversation;

    // Members are built in this order and destroyed in reverse. The history needs the server and
    // the state needs its origin, so the server comes first; the screens come last and are gone
    // before the state.
    doz::test::StandIn server;
    doz::test::StandInHistory history{server};
    doz::test::StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::vector<std::unique_ptr<ChatScreen>> screens;
};

} // namespace

TEST_F(ChatHeaderTest, TheLineUnderTheTitleTakesTheFirstThatApplies)
{
    ChatScreen &bot = open(kBot);
    // A second screen on the same bot chat, embedded as a pane, to compare how the two treat the
    // same state.
    ChatScreen &pane = open(kBot, true);
    ChatScreen &person = open(kPerson);
    ChatScreen &group = open(kGroup);
    EXPECT_EQ(subtitle(bot), "chat-subtitle: @alpha");
    // Empty text: the person exists, but no presence is known yet.
    EXPECT_EQ(subtitle(person), "person-status: ");
    EXPECT_EQ(subtitle(group), "chat-subtitle: 3 thành viên");

    // A voice chat running here, then the typing row above it, then reconnecting above all
    // (not in the pane).
    features().voiceChatOf = [](AppState &) { return std::optional<qint64>(kBot); };
    state->notifyListeners();
    EXPECT_EQ(subtitle(bot), "chat-voice-chat-on: đang gọi thoại");
    // The voice chat is left running, and below the typing is left on too. Each step adds a
    // stronger state over the weaker ones, which proves the order and not just that each line can
    // appear.
    state->typing()._personTyping(kBot, QStringLiteral("typing"));
    state->notifyListeners();
    EXPECT_EQ(subtitle(bot), "chat-typing: đang soạn");
    const int before = bot.changedRuns();
    // No notify follows. The run count taken before shows that the line changes without the whole
    // screen reacting.
    state->origins().reconnecting.setValue(true);
    EXPECT_EQ(bot.changedRuns(), before) << "the line follows the reconnecting flag alone";
    EXPECT_EQ(subtitle(bot), "chat-subtitle: Đang kết nối lại…");
    EXPECT_EQ(subtitle(person), "chat-subtitle: Đang kết nối lại…");
    EXPECT_EQ(subtitle(pane), "chat-typing: đang soạn");
    state->origins().reconnecting.setValue(false);
    // With the flag off again, the line falls back to what it showed before, without any other
    // change to the state.
    EXPECT_EQ(subtitle(person), "person-status: ");
}

TEST_F(ChatHeaderTest, SavedShowsItsOwnBarWithFindAndItsMenuOnly)
{
    QString profileOpened;
    features().profile = [&](AppState &, const PersonInfo &p, bool) {
        profileOpened = p.name;
        return new QWidget;
    };
    // Voice chat and calls are made available on purpose, so their absence from the bar is due to
    // the chat being Saved and not to features being switched off.
    features().canVoice = [](AppState &, qint64) { return true; };
    offerCalls();
    ChatScreen &saved = open(kSelf);
    EXPECT_EQ(find<QLabel>(saved, "chat-title")->text(), "Tin nhắn lưu trữ");
    EXPECT_EQ(subtitle(saved), "chat-subtitle: Chỉ mình anh/chị thấy");
    EXPECT_TRUE(shown(saved, "chat-find-open"));
    EXPECT_TRUE(shown(saved, "saved-menu"));
    for (const QString key : {"person-call", "group-call", "voice-chat-open", "chat-menu"})
        EXPECT_FALSE(shown(saved, key)) << key.toStdString();
    auto *menu = find<QMenu>(saved, "saved-menu-popup");
    ASSERT_TRUE(menu);
    QStringList keys;
    for (QAction *action : menu->actions())
        keys << action->objectName();
    // Compared as a list, so an added entry or a changed order fails as well.
    EXPECT_EQ(keys, QStringList({"saved-menu-find", "saved-menu-pins", "saved-clear"}));

    // Its title opens nothing; the menu's find opens find.
    QTest::mouseClick(find(saved, "chat-header"), Qt::LeftButton);
    // Gives a dialog that might open with a delay the chance to appear before the checks say there
    // is none.
    QCoreApplication::processEvents();
    EXPECT_FALSE(saved.findChild<DialogRoute *>());
    EXPECT_TRUE(profileOpened.isEmpty());
    menu->findChild<QAction *>("saved-menu-find")->trigger();
    EXPECT_TRUE(saved.findOpen());
}

TEST_F(ChatHeaderTest, PresenceReadsFromTheLastSeenTimeAndOnlineAddsTheDot)
{
    struct Case {
        qint64 agoMs;
        QString text;
    };
    // The units are rounded down: 61 minutes is still 1 hour, and 30 hours is 1 day. 59 seconds
    // stays below the first step and gets the "just now" text.
    const Case cases[] = {{59'000, "vừa truy cập"},
                          {61 * 60'000, "truy cập 1 giờ trước"},
                          {30 * 3'600'000LL, "truy cập 1 ngày trước"}};
    ChatScreen &screen = open(kPerson);
    for (const Case &c : cases) {
        setPartner(kPerson, [&](BotInfo &chat) {
            chat.person->status.known = true;
            chat.person->status.lastSeen = kNow.addMSecs(-c.agoMs);
        });
        EXPECT_EQ(subtitle(screen), "person-status: " + c.text);
        EXPECT_FALSE(find(screen, "person-online"));
    }
    // The last-seen time of the final case, 30 hours ago, is still stored. Online has to win over
    // it.
    setPartner(kPerson, [](BotInfo &chat) { chat.person->status.online = true; });
    auto *status = find<QLabel>(screen, "person-status");
    EXPECT_EQ(status->text(), "đang hoạt động");
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor::fromRgba(DozPalette::of(status).tealText));
    QWidget *dot = find(screen, "person-online");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->size(), QSize(11, 11)); // round(38 × 0.28)
    // A widget's geometry is in its parent's coordinates, so it can be compared with the parent's
    // own rect: the dot sits exactly in the bottom right corner.
    EXPECT_EQ(dot->geometry().bottomRight(), dot->parentWidget()->rect().bottomRight());
}

TEST_F(ChatHeaderTest, TypingSwitchesThePersonLineWithoutRebuildingTheScreen)
{
    ChatScreen &screen = open(kPerson);
    auto *line = find<PersonLine>(screen, "person-line");
    ASSERT_TRUE(line);
    const int runs = screen.changedRuns();
    const int builds = line->builds();
    // Unlike the bot chat above, no notifyListeners is needed: the person line follows the typing
    // state by itself.
    state->typing()._personTyping(kPerson, QStringLiteral("record_voice"));
    EXPECT_EQ(subtitle(screen), "person-typing: đang ghi tin thoại…");
    state->typing()._personTyping(kPerson, QStringLiteral("cancel"));
    EXPECT_EQ(subtitle(screen), "person-status: ");
    EXPECT_EQ(screen.changedRuns(), runs);
    // One build for the typing text and one for the return to the status, while the screen's own
    // run count stays the same.
    EXPECT_EQ(line->builds(), builds + 2);
}

TEST_F(ChatHeaderTest, CallButtonsShowOnlyWhenTheyApply)
{
    int placed = 0;
    QList<qint64> joined;
    features().call = [&](QWidget *, AppState &, const BotInfo &partner, const std::optional<PersonInfo> &person) {
        EXPECT_EQ(partner.id, kPerson);
        EXPECT_TRUE(person.has_value());
        ++placed;
    };
    features().join = [&](AppState &, qint64 chatId) { joined << chatId; };
    offerCalls();
    Rooms rooms;
    offerRooms(rooms);

    ChatScreen &person = open(kPerson);
    ChatScreen &group = open(kGroup);
    ChatScreen &bot = open(kBot);
    EXPECT_TRUE(shown(person, "person-call"));
    EXPECT_FALSE(shown(bot, "person-call")) << "a bot chat is not a person chat";
    QTest::mouseClick(find(person, "person-call"), Qt::LeftButton);
    EXPECT_EQ(placed, 1);

    // The person deleted, or the account without calls: no button.
    setPartner(kPerson, [](BotInfo &chat) { chat.person->deleted = true; });
    EXPECT_FALSE(shown(person, "person-call"));
    // The person is restored before the account loses calls, so each condition is shown to hide
    // the button on its own.
    setPartner(kPerson, [](BotInfo &chat) { chat.person->deleted = false; });
    Account me = *state->user();
    me.features.calls = false;
    state->setUser(me);
    state->notifyListeners();
    EXPECT_FALSE(shown(person, "person-call"));

    // A public group without a live room: only those who run it; with a live room: everyone.
    struct Case {
        bool isPublic;
        QString role;
        bool live;
        bool shows;
    };
    // A public group without a live room offers the button to owner, admin and leader but not to a
    // member. A live room opens it to the member, and in a group that is not public the member has
    // it without one. The account has had calls switched off above, so the group button does not
    // depend on that feature.
    const Case cases[] = {{true, "member", false, false}, {true, "owner", false, true}, {true, "admin", false, true},
                          {true, "leader", false, true},  {true, "member", true, true}, {false, "member", false, true}};
    for (const Case &c : cases) {
        // Must come before setPartner, whose notify is what makes the header read the set again.
        rooms.liveChats = c.live ? QSet<qint64>{kGroup} : QSet<qint64>{};
        setPartner(kGroup, [&](BotInfo &chat) {
            chat.isPublic = c.isPublic;
            chat.myRole = c.role;
        });
        EXPECT_EQ(shown(group, "group-call"), c.shows) << c.role.toStdString() << " live " << c.live;
    }
    // Works because the last case left the button showing: a member of a group that is not public.
    QTest::mouseClick(find(group, "group-call"), Qt::LeftButton);
    EXPECT_EQ(joined, QList<qint64>{kGroup});
    EXPECT_FALSE(shown(person, "group-call"));
}

TEST_F(ChatHeaderTest, TheGroupCallButtonJoinsThatGroupsRoomAndASpeakerChangeRebuildsNothing)
{
    // Uses the real room controller in place of the Rooms class above, to see how the header
    // reacts to the controller's own frames.
    RoomCalls *rooms = test::signInWithRooms(*state, *state->user());
    ASSERT_TRUE(rooms);
    AppParts app;
    addRoomParts(app);
    conversation.rooms = app.home.conversation.rooms;
    const QString session = QStringLiteral("gc_0123456789abcdef0123456789abcdef");
    ChatSummary group = row(kGroup, "Đọc sách", false, true);
    group.room = RoomBlock{.id = QStringLiteral("fedcba9876543210fedcba9876543210"), .session = session, .groupId = 5};
    // Hands the controller a group whose room already has a session, so the room is live before
    // the screen opens.
    rooms->onChats({group});

    ChatScreen &screen = open(kGroup);
    ASSERT_TRUE(shown(screen, "group-call"));
    const int runs = screen.rebuildRuns();
    // Same room and same session, with just the number of people added. The header cares whether
    // the room is live, and that has not changed.
    rooms->onFrame(QJsonObject{{"type", "room_state"},
                               {"id", "fedcba9876543210fedcba9876543210"},
                               {"session", session},
                               {"people", 6},
                               {"group_id", 5}});
    EXPECT_EQ(screen.rebuildRuns(), runs) << "the room is as live as before";
    // Without a session the frame means the room is over, which costs exactly one rebuild.
    rooms->onFrame(QJsonObject{{"type", "room_state"}, {"id", "fedcba9876543210fedcba9876543210"}, {"group_id", 5}});
    EXPECT_EQ(screen.rebuildRuns(), runs + 1) << "the room ended";

    // The button is still there after the room ended, since this group is not public. The click
    // brings the controller into a room of this chat, so its phase leaves idle.
    QTest::mouseClick(find(screen, "group-call"), Qt::LeftButton);
    EXPECT_EQ(rooms->chatId(), kGroup);
    EXPECT_NE(rooms->phase(), RoomPhase::idle);
}

TEST_F(ChatHeaderTest, TheChatMenuIsFilledWhenItOpens)
{
    bool canVoice = false;
    QList<qint64> started;
    // Captures canVoice by reference, so flipping the variable later changes the answer without
    // setting a new hook.
    features().canVoice = [&](AppState &, qint64) { return canVoice; };
    features().startVoice = [&](AppState &, qint64 chatId) { started << chatId; };
    ChatScreen &bot = open(kBot);
    EXPECT_FALSE(shown(open(kGroup), "chat-menu"));
    auto *button = find<ChatMenuButton>(bot, "chat-menu");
    ASSERT_TRUE(button && button->isVisibleTo(&bot));
    // Opens the menu, reads the names of its entries in order and closes it again. Opening is part
    // of the check, because that is when the entries are chosen.
    const auto keys = [button] {
        button->openMenu();
        QStringList names;
        for (QAction *action : button->menu()->actions())
            names << action->objectName();
        button->menu()->close();
        return names;
    };
    EXPECT_EQ(keys(), QStringList{"chat-clear"});
    EXPECT_FALSE(shown(bot, "voice-chat-open"));
    // No notify here: the menu asks again on opening and already has the new entry. The separate
    // button in the bar waits for the notify at the end of the test.
    canVoice = true;
    EXPECT_EQ(keys(), QStringList({"menu-voice-chat", "chat-clear"}));
    // The menu is closed by now, but its actions remain until it is filled again, so they can
    // still be triggered.
    button->menu()->findChild<QAction *>("menu-voice-chat")->trigger();
    button->menu()->findChild<QAction *>("chat-clear")->trigger();
    EXPECT_EQ(started, QList<qint64>{kBot});
    // Clearing is the conversation's own flow: offline, it tells why it cannot.
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Cần có mạng để xoá tin.");
    state->notifyListeners();
    EXPECT_TRUE(shown(bot, "voice-chat-open"));
}

TEST_F(ChatHeaderTest, FindOpensOnceAndClosingDisposesItsController)
{
    ChatScreen &screen = open(kBot);
    screen.activateWindow();
    // The test types into widgets and relies on keyboard focus, which needs an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    QTest::mouseClick(find(screen, "chat-find-open"), Qt::LeftButton);
    // A QPointer turns null when its object is deleted. That is how the check after closing can
    // tell that the controller is really gone, where a plain pointer would dangle.
    QPointer<ChatFindController> controller = screen.findController();
    ASSERT_TRUE(controller);
    EXPECT_FALSE(shown(screen, "chat-composer"));
    QTest::keyClicks(find(screen, "chat-find-field"), "Tin");
    EXPECT_EQ(controller->query(), "Tin") << "the field feeds the find";
    QTest::keyClick(find(screen, "chat-find-field"), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(screen.findController(), controller.data()) << "a second Ctrl+F does nothing";

    screen.closeFind();
    EXPECT_FALSE(screen.findOpen());
    // The deletion is deferred, so it has to be flushed by hand before it can be checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(controller) << "closing disposes the controller";
    EXPECT_TRUE(shown(screen, "chat-composer"));
    EXPECT_TRUE(shown(screen, "chat-header"));
    // The shortcut has to work from the message editor too, where the focus normally is while
    // someone writes.
    QTest::keyClick(screen.composer()->editor(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(screen.findOpen());
    // Flushes widgets queued for deletion, so the lookup by name below cannot pick up an old
    // field.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto *field = find<QLineEdit>(screen, "chat-find-field");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "") << "reopened, the field is empty";
    EXPECT_EQ(screen.findController()->query(), "");
}

// Starts two source requests and lets the second overtake the first, which makes the order of the
// answers certain and not a matter of timing.
TEST_F(ChatHeaderTest, OnlyTheLatestSourceRequestOpensItsChat)
{
    history.seed(41, 1, 9);
    history.seed(42, 1, 9);
    // Chat 41 keeps its normal answer, but the server holds it back until release() is called.
    server.replace("GET", doz::test::StandInHistory::path(41))
        .handle(history.handler(), doz::test::Fault::StallBeforeHeaders);
    ChatScreen &saved = open(kSelf);
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    const auto source = [](qint64 chat, qint64 mid) {
        SavedFrom from;
        from.chat = chat;
        from.kind = QStringLiteral("bot");
        from.mid = mid;
        return from;
    };
    doz::detach(saved._openSource(source(41, 3)), "first");
    doz::detach(saved._openSource(source(42, 7)), "second");
    ASSERT_TRUE(doz::test::spinUntil([&] { return opens.size() == 1; }));
    EXPECT_EQ(opens.first().first().toLongLong(), 42);
    EXPECT_EQ(state->home().pendingJump(), (std::pair<qint64, qint64>(42, 7)));
    server.release();
    // Waiting for the window of 41 proves that the late answer did arrive and was stored. Without
    // this, the count below could pass simply because nothing had come in yet.
    ASSERT_TRUE(doz::test::spinUntil([&] { return state->chatsState().hasWindow(41); }));
    // A few more rounds of events, so that a wrongly sent second request would have time to show
    // up.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(opens.size(), 1) << "the superseded answer is dropped";

    // A deleted source or a screen that is not Saved does nothing.
    SavedFrom gone = source(42, 7);
    gone.deleted = true;
    doz::test::await(saved._openSource(gone));
    // The same source that opened its chat above, now asked of a bot's screen, where it has no
    // effect.
    doz::test::await(open(kBot)._openSource(source(42, 7)));
    EXPECT_EQ(opens.size(), 1);
}

TEST_F(ChatHeaderTest, ASourceThatIsGoneWarnsAndAnAnswerAfterAnAccountSwitchIsDropped)
{
    server.replace("GET", doz::test::StandInHistory::path(43)).json(404, QJsonObject{{"error", "not found"}});
    ChatScreen &saved = open(kSelf);
    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    SavedFrom from;
    from.chat = 43;
    from.kind = QStringLiteral("person");
    from.mid = 2;
    doz::test::await(saved._openSource(from));
    // The id is registered as a person even though its history request failed with 404.
    EXPECT_TRUE(state->api->people->contains(43)) << "a person source is known as a person";
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Tin gốc không còn");
    EXPECT_TRUE(TopNotice::current()->warning());
    // Removed so that the last check of the test speaks of the second request alone.
    TopNotice::clear();

    history.seed(44, 1, 4);
    server.replace("GET", doz::test::StandInHistory::path(44))
        .handle(history.handler(), doz::test::Fault::StallBeforeHeaders);
    from.chat = 44;
    from.kind = QStringLiteral("bot");
    doz::detach(saved._openSource(from), "source");
    // The account may be switched only once the request has reached the server; otherwise the test
    // would not cover an answer that belongs to the previous account.
    ASSERT_TRUE(server.waitForRequests("GET", doz::test::StandInHistory::path(44), 1));
    state->setUser(account(kSelf + 1));
    server.release();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // The spy was created before both requests, so this also covers the one that ended in 404. The
    // dropped answer must not leave a notice either.
    EXPECT_TRUE(opens.isEmpty());
    EXPECT_FALSE(TopNotice::current());
}

TEST_F(ChatHeaderTest, InfoOfAPersonWithoutARecordGetsAMinimalOne)
{
    std::optional<PersonInfo> given;
    features().profile = [&](AppState &, const PersonInfo &person, bool) {
        given = person;
        auto *profile = new QWidget;
        profile->setObjectName("profile-stand-in");
        return profile;
    };
    // The chat gets an avatar besides losing its record. The expected PersonInfo has none, so the
    // comparison also pins down that a minimal record carries the id, username and name but not
    // the avatar.
    setPartner(kPerson, [](BotInfo &chat) {
        chat.person.reset();
        chat.avatar = QStringLiteral("a1");
    });
    ChatScreen &screen = open(kPerson, false, {1000, 700});
    QTest::mouseClick(find(screen, "chat-header"), Qt::LeftButton);
    ASSERT_TRUE(given);
    PersonInfo expected;
    expected.id = kPerson;
    expected.username = QStringLiteral("an");
    expected.name = QStringLiteral("An");
    EXPECT_EQ(*given, expected);
    // Searched from the window, since a dialog need not be a child of the screen it was opened
    // from.
    QWidget *profile = screen.window()->findChild<QWidget *>("profile-stand-in");
    ASSERT_TRUE(profile);
    EXPECT_TRUE(DialogRoute::of(profile));
    // Closes the dialog before the fixture takes the screens down.
    DialogRoute::of(profile)->pop();
}

// Saves pictures for a person to look at. The test itself checks that the files can be written,
// not how they look.
TEST_F(ChatHeaderTest, ReviewPicturesOfTheHeaders)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/chat-header");
    ASSERT_TRUE(QDir().mkpath(folder));
    offerCalls();
    Rooms rooms;
    offerRooms(rooms);
    setPartner(kPerson, [](BotInfo &chat) { chat.person->status.online = true; });
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before the screens of this round are opened, so they are built in the right colours
        // from the start.
        DozPalette::setCurrent(*palette);
        // Compares addresses and not colours, which works because dark() returns a reference to
        // the same object as in the list above.
        const QString look = palette == &DozPalette::dark() ? "dark" : "light";
        const auto save = [&](ChatScreen &screen, const QString &name) {
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, look);
            // Cuts the picture down to the top bar, at the full width of the screen.
            EXPECT_TRUE(screen.grab(QRect(0, 0, screen.width(), ChatScreen::kTopBarHeight)).save(path));
        };
        save(open(kPerson), "person");
        save(open(kGroup), "group");
        save(open(kBot), "bot");
        save(open(kSelf), "saved");
        ChatScreen &wide = open(kSelf, true, {900, 600});
        wide._openPins();
        // Lets the side panel finish coming in, so the picture shows it in its final place.
        for (int i = 0; i < 30; ++i)
            FrameClock::pumpFrame();
        wide.sideHost()->findChild<QWidget *>("chat-side-panel")->update();
        EXPECT_TRUE(wide.grab().save(QStringLiteral("%1/side-panel-%2.png").arg(folder, look)));
        // Drops this theme's screens before the next palette is set, so that no open screen lives
        // through the change.
        screens.clear();
    }
}
