// Calls outside the call screen against the stand-in's call history: placing a call, the call line
// of a chat, the person's card and the calls tab (paging, folding, searching, deleting, clearing and
// the missed counters).

#include "calls/ui/call_parts.h"
#include "calls/ui/call_peer_card.h"
#include "calls/ui/calls_tab.h"
#include "calls/ui/place_call.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "engine/clock.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/row_part.h"
#include "models/account.h"
#include "parts/ui/app_parts.h"
#include "parts/ui/home_parts.h"
#include "state/calls_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "support/stand_in.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"
#include "appearance/doz_palette.h"
#include "widgets/controls/dialogs.h"
#include "widgets/frame_clock.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kNow = 1'700'000'000'000; // ms
// History entries are timed in seconds while the clock is set in milliseconds, so
// 1'700'000'000'000 becomes 1'700'000'000.0 here.
const double kNowSeconds = double(kNow) / 1000;

// Stands in for the one-to-one call controller. A test sets callPhase to pretend that a call is
// running, then reads started for the people called and shown for how often the call screen was
// asked for. The coroutines finish without waiting for anything, so no test hangs on them.
class Caller : public CallController {
public:
    CallPhase phase() const override { return callPhase; }
    QCoro::Task<> start(BotInfo peer) override
    {
        started << peer.id;
        co_return;
    }
    void showScreen() override { ++shown; }
    void dispose() override {}
    void cancelExit() override {}
    QCoro::Task<> hangup() override { co_return; }
    QCoro::Task<> hangupBeforeExit() override { co_return; }
    void networkChanged() override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void socketState(bool) override {}

    CallPhase callPhase = CallPhase::idle;
    QList<qint64> started;
    int shown = 0;
};

// The group call counterpart of Caller: roomPhase is set by the test and shown counts requests for
// the room screen. It reports no live rooms whatever the state holds.
class Rooms : public RoomCalls {
public:
    RoomPhase phase() const override { return roomPhase; }
    void dismiss() override {}
    void dispose() override {}
    bool hasLiveRooms() const override { return false; }
    void onChats(const QList<ChatSummary> &) override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void showScreen() override { ++shown; }

    RoomPhase roomPhase = RoomPhase::idle;
    int shown = 0;
};

// Answers every request for a ticket with a default one and has no timer or network use of its
// own, so it adds nothing to the requests that the tests count.
class QuietTickets : public TurnTickets {
public:
    QCoro::Task<TurnTicket> fresh() override { co_return TurnTicket{}; }
    void start() override {}
    void stop() override {}
};

// Takes the place of the surrounding window. Instead of navigating, it notes the ids of the chats
// and people that the tab asks to open.
struct Host : CallsTabHost {
    // Adding the actions to the layout makes them children of the bar. The bar itself has no
    // parent, so whoever receives it has to take it over.
    QWidget *appBar(QList<QWidget *> actions) override
    {
        auto *bar = new QWidget;
        auto *row = new QHBoxLayout(bar);
        for (QWidget *action : actions)
            row->addWidget(action);
        return bar;
    }
    void open(const BotInfo &chat) override { opened << chat.id; }
    bool peerPane() const override { return pane; }
    void showPeer(const BotInfo &person) override { peers << person.id; }

    bool pane = true;
    QList<qint64> opened;
    QList<qint64> peers;
};

QJsonObject person(qint64 id, const QString &name, const QString &username, bool canCall = true)
{
    return QJsonObject{{"id", id}, {"name", name}, {"username", username}, {"can_call", canCall}};
}

QJsonObject contact(qint64 id, const QString &name, const QString &username)
{
    return QJsonObject{{"person", person(id, name, username)}};
}

const QJsonObject kLan = person(21, "Lan", "lan");
const QJsonObject kMinh = person(22, "Minh", "minh_t");
// The user name "ln23" contains neither "lan" nor "lanh", so a search for either can find this
// person only through the name, with its marks removed.
const QJsonObject kLanh = person(23, "Lãnh", "ln23");

class CallsUiTest : public ::testing::Test {
protected:
    // The factories have to be in place before the first sign-in, because controllers are made
    // from them once a user is set. They capture the fixture, which outlives the state it owns.
    CallsUiTest()
    {
        clock.setNow(kNow);
        CallFactories &made = state.calls().factories;
        made.callController = [this](CallControllerArgs) {
            auto controller = std::make_unique<Caller>();
            // The pointer is taken before ownership moves to the state. It owns nothing, holds
            // good only as long as that controller lives, and is overwritten when another
            // controller is made.
            caller = controller.get();
            return controller;
        };
        made.roomCalls = [this](RoomCallsArgs) {
            auto made = std::make_unique<Rooms>();
            rooms = made.get();
            return made;
        };
        made.turnTickets = [](Api &) { return std::make_unique<QuietTickets>(); };
        callLog.accountId = kSelf;
    }
    // The tab goes first because it works on state and host. The user is removed next, while the
    // server and the clock still exist, since members are destroyed only after this body. A null
    // tab is fine to delete.
    ~CallsUiTest() override
    {
        delete tab;
        state.setUser(std::nullopt);
    }

    // Signs in with the chosen features and, with calls on, waits for the call controller, so that
    // caller is set on return. Requests sent by signing in are allowed to end and are then
    // forgotten, which lets tests count only their own. A failed ASSERT leaves this method but not
    // the test that called it.
    void signIn(bool calls = true, bool groupCalls = false)
    {
        Account me = account(kSelf);
        me.features.calls = calls;
        me.features.groupCalls = groupCalls;
        me.features.peopleChat = true;
        state.setUser(me);
        if (calls)
            ASSERT_TRUE(spinUntil([this] { return state.calls().callController() != nullptr; }));
        settle();
        server.clearRequests();
    }
    // Waits until the number of recorded requests stops changing. Work that sends no request is
    // not noticed, so tests wait for such results with spinUntil.
    void settle()
    {
        spinUntilQuiet([this] { return int(server.requests().size()); }, 20);
    }
    // n calls with one person, newest first, a minute apart.
    void seed(int n, const QJsonObject &peer = kLan, const QString &outcome = QStringLiteral("answered"),
              bool incoming = true, int from = 0)
    {
        // The index gives both the id and the age: i = 0 is c000, 60 seconds before now, and i =
        // 29 is c029, 1800 seconds before. Starting a second batch at a higher from therefore
        // gives it new ids and places it behind the first in time.
        for (int i = from; i < from + n; ++i)
            callLog.addCall(kSelf, StandInCalls::entry(QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0')), peer,
                                                       incoming, outcome, kNowSeconds - 60 * (i + 1), 65));
    }
    // Creates the tab and returns once its first load has ended, and a load that failed counts as
    // ended too. With a parent the wait for exposure is skipped, because the parent may not be
    // shown yet and the caller must do that. A tab without a parent has to be deleted before the
    // next call, as the pointer is overwritten here.
    CallsTab &open(QWidget *parent = nullptr)
    {
        tab = new CallsTab(state, host, std::nullopt, parent);
        tab->resize(420, 720);
        tab->show();
        if (!parent)
            EXPECT_TRUE(QTest::qWaitForWindowExposed(tab));
        EXPECT_TRUE(spinUntil([this] { return tab->loaded(); }));
        tab->list()->relayout();
        return *tab;
    }
    // Keeps the list's order but drops lines that are not calls, such as titles, contacts, the row
    // for more and the empty notice.
    QStringList rowKeys() const
    {
        QStringList keys;
        for (const QString &key : tab->lineKeys())
            if (key.startsWith("call-row-") || key.startsWith("room-call-row-"))
                keys << key;
        return keys;
    }
    // A missing row gives an empty string, so a comparison fails with a readable message instead
    // of crashing on null.
    QString label(const QString &key) const
    {
        VisibleRow *row = tab->list()->rowByKey(key);
        return row ? row->accessibleLabel() : QString();
    }
    void search(const QString &text)
    {
        auto *field = tab->findChild<QLineEdit *>("calls-search");
        ASSERT_TRUE(field);
        // With all text selected, insert replaces the earlier search rather than adding to it, so
        // one test can search several times in a row.
        field->selectAll();
        field->insert(text);
        tab->list()->relayout();
    }
    // Drags a row towards the start by most of its width.
    void swipe(const QString &key)
    {
        VisibleListView *list = tab->list();
        list->relayout();
        VisibleRow *row = list->rowByKey(key);
        ASSERT_TRUE(row) << key.toStdString();
        const QRect box = list->rowRect(row);
        QWidget *port = list->viewport();
        // Starts 20 pixels inside the right edge, which leaves room to travel left. For a row 420
        // wide the four moves reach 70, 140, 210 and 280 pixels, and the release comes at the same
        // 280, still within the row.
        const QPoint start(box.right() - 20, box.center().y());
        QMouseEvent press(QEvent::MouseButtonPress, start, port->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(port, &press);
        for (int step = 1; step <= 4; ++step) {
            const QPoint at = start - QPoint(box.width() * step / 6, 0);
            QMouseEvent move(QEvent::MouseMove, at, port->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(port, &move);
        }
        const QPoint end = start - QPoint(box.width() * 4 / 6, 0);
        QMouseEvent release(QEvent::MouseButtonRelease, end, port->mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(port, &release);
    }
    // Paths come in the order the requests were recorded, so tests can check the order of deletion
    // as well as the set.
    QStringList deletes() const
    {
        QStringList paths;
        for (const RecordedRequest &r : server.requests())
            if (r.method == "DELETE")
                paths << r.path;
        return paths;
    }
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    // The order of these members matters. The scoped clock needs the clock, and the call log and
    // the state need the server, so each is declared after what it uses and destroyed before it.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInCalls callLog{server};
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    Host host;
    // Neither controller pointer owns its object: the factories hand ownership to the state. The
    // tab is deleted by the destructor, unless a test has already deleted it or given it a parent,
    // in which case the test sets it to null.
    Caller *caller = nullptr;
    Rooms *rooms = nullptr;
    CallsTab *tab = nullptr;
};

// Goes through the choices of placeCall by changing one condition at a time: a running call, a
// running room, a person known to refuse, a person of whom nothing is known, and no controller.
TEST_F(CallsUiTest, PlacingACallShowsWhatIsRunningOrTellsWhoTakesNoCalls)
{
    signIn(true, true);
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const BotInfo lan = BotInfo::fromPerson(kLan);
    PersonInfo refuses = PersonInfo::fromJson(kLan);
    refuses.canCall = false;

    // A running call brings its own screen forward and no new one is started. The phase is put
    // back to idle afterwards, or the room case below would never be reached on its own terms.
    caller->callPhase = CallPhase::active;
    placeCall(&window, state, lan, PersonInfo::fromJson(kLan));
    EXPECT_EQ(caller->shown, 1);
    caller->callPhase = CallPhase::idle;

    rooms->roomPhase = RoomPhase::active;
    placeCall(&window, state, lan, PersonInfo::fromJson(kLan));
    EXPECT_EQ(rooms->shown, 1);
    rooms->roomPhase = RoomPhase::idle;

    placeCall(&window, state, lan, refuses);
    EXPECT_EQ(toastText(), "Lan chưa nhận cuộc gọi từ bạn");
    // This covers the two cases above as well, since none of the three attempts so far may have
    // started a call.
    EXPECT_TRUE(caller->started.isEmpty());

    placeCall(&window, state, lan, std::nullopt); // nothing known of the person: tried
    ASSERT_TRUE(spinUntil([&] { return caller->started.size() == 1; }));
    EXPECT_EQ(caller->started, (QList<qint64>{21}));

    state.setUser(std::nullopt); // no controller: nothing at all
    // Nothing is checked after this line; the case passes by returning without a crash. From here
    // on caller must not be used, because the user is gone.
    placeCall(&window, state, lan, PersonInfo::fromJson(kLan));
}

// Builds the same chat twice, first without a controller and then with one, and compares how the
// call line looks and what a tap on it does.
TEST_F(CallsUiTest, ACallLineInAPersonChatCallsBackOnlyWhileThereIsAController)
{
    constexpr qint64 kChat = 21;
    AppParts app;
    addCallParts(app);
    state.api->people->insert(kChat);
    ChatSummary row;
    row.chat = BotInfo::fromPerson(kLan);
    state.chatsState().setChats({row});
    ChatMessage line;
    line.id = 7;
    line.botId = kChat;
    line.call = CallLine{QStringLiteral("c1"), true, false, QStringLiteral("busy"), 0};
    state.chatsState().putWindow(kChat, {line}, true);
    for (const bool withCalls : {false, true}) {
        SCOPED_TRACE(withCalls ? "with a controller" : "without");
        signIn(withCalls);
        auto screen = std::make_unique<ChatScreen>(state, kChat, false, app.home.conversation);
        screen->resize(800, 600);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        // A few frames and event rounds let the message list lay out its rows, since the element
        // and its card rectangle are read straight from the painter below.
        for (int i = 0; i < 3; ++i) {
            FrameClock::pumpFrame();
            QCoreApplication::processEvents();
        }
        // The list hands out its painter as const, while the tap changes things. The cast to a
        // reference throws if the list uses another kind of painter, so a wrong type cannot pass
        // unnoticed.
        auto &painter = const_cast<ElementRowPainter &>(
            dynamic_cast<const ElementRowPainter &>(screen->messageList()->rowPainter()));
        const MessageRow shown = screen->messageList()->rows().last();
        const MessageElement *element = painter.elementOf(shown.key());
        ASSERT_TRUE(element);
        const QRect box = element->planCardRect();
        ASSERT_FALSE(box.isEmpty()); // the call line stands in place of the text
        const RowElement *call = element->rowElements().card;
        ASSERT_TRUE(call);
        // The outcome "busy" is expected to read as a missed call here, and "calls back" is added
        // only when a controller exists.
        EXPECT_EQ(call->look(), withCalls ? "call Cuộc gọi nhỡ calls back" : "call Cuộc gọi nhỡ");
        painter.tap(shown, QPoint(box.left() + 4, box.center().y()), Qt::LeftButton);
        // In the first pass caller is still null, so it may be read only when calls are on.
        // Without them the tap just has to do no harm.
        if (withCalls)
            ASSERT_TRUE(spinUntil([&] { return caller->started == QList<qint64>{kChat}; }));
        // The screen goes before the next sign-in, and deletions that were put off are carried out
        // by hand because no event loop gets to them between the passes.
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(CallsUiTest, AProfileOffersTheCallBesideTheMessageWhileCallsAreOn)
{
    AppParts app;
    addCallParts(app);
    // The exact count is asserted because first() below needs a non-empty list, and because the
    // call parts should add a single page.
    ASSERT_EQ(app.home.conversation.infoPages.size(), 1);
    const InfoPagePart &pages = *app.home.conversation.infoPages.first();
    const BotInfo lan = BotInfo::fromPerson(kLan);
    signIn(false);
    EXPECT_FALSE(pages.infoPage(state, lan.id, lan, true)); // the conversation's own profile
    signIn(true);
    // The page comes without a parent, so the test owns it and frees it at the end.
    std::unique_ptr<QWidget> profile(pages.infoPage(state, lan.id, lan, true));
    ASSERT_TRUE(profile);
    profile->resize(420, 720);
    profile->show();
    EXPECT_TRUE(profile->findChild<QAbstractButton *>("profile-message"));
    auto *call = profile->findChild<QAbstractButton *>("profile-call");
    ASSERT_TRUE(call);
    call->click();
    ASSERT_TRUE(spinUntil([&] { return caller->started.size() == 1; }));
    EXPECT_EQ(caller->started, (QList<qint64>{21}));
}

// Lan gets c000 to c014 and Minh gets c020 and c021, 17 calls in all. The card should show only
// Lan's c000 to c009, so c010 is the first one left out.
TEST_F(CallsUiTest, APeerCardListsTheTenNewestCallsWithThePerson)
{
    signIn();
    seed(15);
    seed(2, kMinh, "answered", true, 20);
    CallsTab &calls = open();
    EXPECT_EQ(calls.calls().size(), 17);
    CallPeerCard card(state, BotInfo::fromPerson(kLan), {});
    card.resize(400, 800);
    card.show();
    // Looks the rows up anew on each call, so it also sees the result after the card has rebuilt
    // itself.
    const auto recent = [&card] {
        QStringList ids;
        for (QWidget *row : card.findChildren<QWidget *>())
            if (row->objectName().startsWith("call-recent-"))
                ids << row->objectName();
        return ids;
    };
    EXPECT_EQ(recent().size(), 10);
    EXPECT_TRUE(recent().contains("call-recent-c000"));
    EXPECT_FALSE(recent().contains("call-recent-c010"));
    EXPECT_TRUE(card.findChild<QScrollArea *>("call-peer-card"));
    auto *video = card.findChild<QAbstractButton *>("call-peer-video");
    ASSERT_TRUE(video);
    EXPECT_FALSE(video->isEnabled());
    // The card follows the history: a cleared history leaves no recent calls.
    state.calls().setCallHistory({});
    // Lets posted events run, so that rows removed after the change are gone before they are
    // counted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(recent().isEmpty());
    card.findChild<QAbstractButton *>("call-peer-call")->click();
    ASSERT_TRUE(spinUntil([&] { return caller->started.size() == 1; }));
}

// Checks both ends of paging: when a further page is offered, and how a page that overlaps the
// last one is merged.
TEST_F(CallsUiTest, AFullPageOffersMoreAndTheNextAddsOnlyNewCalls)
{
    // These counts lie on both sides of a full page of 30. A page of 29 must be the end, while 30
    // may have more behind it.
    for (const int n : {29, 30}) {
        SCOPED_TRACE(n);
        // Without this the second pass would add its 30 calls to the 29 left from the first.
        callLog.history.clear();
        signIn();
        seed(n, kLan, "answered", true);
        // Each call its own row: alternate the direction.
        for (QJsonObject &call : callLog.history[kSelf])
            if (call.value("id").toString().back().digitValue() % 2)
                call.insert("direction", "out");
        CallsTab &calls = open();
        EXPECT_EQ(calls.lineKeys().contains("calls-more-row"), n == 30);
        delete tab;
        // Set to null so that the destructor does not delete the same tab again.
        tab = nullptr;
    }
    // The next page repeats two of the first page's calls and brings five new ones.
    seed(5, kMinh, "missed", false, 30);
    CallsTab &calls = open();
    ASSERT_EQ(calls.calls().size(), 30);
    // From now on the first page is empty and only a request with "before" brings calls. It
    // returns c028 and c029 again, then c030 to c034, so 30 + 7 - 2 repeated gives the 35 expected
    // below.
    server.replace("GET", "/api/v1/calls").handle([this](const RecordedRequest &r) {
        if (!r.hasQuery("before"))
            return Reply::json(200, QJsonObject{{"calls", QJsonArray()}});
        QJsonArray page{callLog.history[kSelf][28], callLog.history[kSelf][29]};
        for (int i = 30; i < 35; ++i)
            page.append(callLog.history[kSelf][i]);
        return Reply::json(200, QJsonObject{{"calls", page}});
    });
    // Scrolling near the end asks for the next page.
    calls.list()->setScrollOffset(calls.list()->contentHeight());
    calls.list()->relayout();
    ASSERT_TRUE(spinUntil([&] { return calls.calls().size() == 35; }));
    const RecordedRequest page = server.requests("GET", "/api/v1/calls").last();
    // The next page is asked for by the id and the time of the last loaded call. For c029 that
    // time is 1'700'000'000 - 1800 = 1'699'998'200.
    EXPECT_EQ(page.queryItem("before_id"), "c029");
    EXPECT_EQ(page.queryItem("before").toLongLong(), qint64(kNowSeconds) - 60 * 30);
    // The second page held 7 calls, fewer than a full 30, so it is taken as the last one.
    EXPECT_FALSE(calls.hasMore());
    EXPECT_EQ(state.calls().callHistory().size(), 35);
}

TEST_F(CallsUiTest, OnlyNeighboursFoldAndAFoldShowsItsCount)
{
    signIn();
    seed(3, kLan, "missed", true, 0);  // c000-c002: three missed from Lan
    seed(1, kMinh, "missed", true, 3); // c003
    seed(1, kLan, "missed", true, 4);  // c004
    CallsTab &calls = open();
    // A fold is named after its newest call, hence c000 for the first three. Lan's c004 stays
    // apart, although it has the same person and outcome, because Minh's c003 lies between.
    EXPECT_EQ(rowKeys(), (QStringList{"call-row-c000", "call-row-c003", "call-row-c004"}));
    EXPECT_TRUE(label("call-row-c000").startsWith("Lan (3), Cuộc gọi nhỡ"));
    EXPECT_TRUE(label("call-row-c004").startsWith("Lan, Cuộc gọi nhỡ"));
    // The grouping function is also run directly on the five loaded calls, and it has to agree
    // with the three rows shown.
    EXPECT_EQ(groupCalls(calls.calls()).size(), 3);
}

// The history holds 33 calls, more than one page, so the row for more is there before the search
// and its absence during the search means something.
TEST_F(CallsUiTest, SearchingFindsNamesUserNamesAndContacts)
{
    signIn();
    seed(1, kLan, "answered", true, 0);
    seed(1, kMinh, "answered", false, 1);
    seed(1, kLanh, "answered", true, 2);
    seed(30, kMinh, "answered", true, 3); // enough for another page
    server.on("GET", "/api/v1/contacts")
        .json(200, QJsonObject{{"contacts", QJsonArray{contact(kSelf, "Tôi", "toi"), contact(31, "Lan Phương", "lanp"),
                                                       contact(32, "Quang", "quang")}}});
    CallsTab &calls = open();
    EXPECT_TRUE(calls.lineKeys().contains("calls-more-row"));

    search("@minh_t");
    ASSERT_FALSE(rowKeys().isEmpty());
    // A leading "@" still matches the user name. The outgoing c001 differs in direction from the
    // calls behind it, so it stays a row of its own and comes first.
    EXPECT_EQ(rowKeys().first(), "call-row-c001");
    EXPECT_FALSE(calls.lineKeys().contains("calls-more-row"));
    // The contacts are fetched at the first search. The count is checked again after the later
    // searches, where it must still be 1.
    ASSERT_TRUE(spinUntil([&] { return server.requests("GET", "/api/v1/contacts").size() == 1; }));
    settle();

    search("lanh"); // "Lãnh" through its folded form
    EXPECT_EQ(rowKeys(), (QStringList{"call-row-c002"}));

    search("lan");
    ASSERT_TRUE(spinUntil([&] { return calls.lineKeys().contains("call-contact-31"); }));
    // "lan" matches both Lan and the folded form of Lãnh, while the contact Lan Phương arrives
    // under a title of its own.
    EXPECT_EQ(rowKeys(), (QStringList{"call-row-c000", "call-row-c002"}));
    EXPECT_EQ(label("calls-contacts-title"), "LIÊN HỆ");
    // "Tôi" does contain an "o" once folded, so only the check on the own id can keep it out.
    search("o"); // the own account ("Tôi") is never among the contacts
    EXPECT_FALSE(calls.lineKeys().contains(QStringLiteral("call-contact-%1").arg(kSelf)));
    EXPECT_EQ(server.requests("GET", "/api/v1/contacts").size(), 1);

    search("xyz");
    EXPECT_EQ(label("calls-empty"), "Không có cuộc gọi hay liên hệ nào cho \"xyz\".");
    callLog.history.clear();
}

// Takes one tab from a failed load through retry to an empty history, as the two states have
// different texts and only the failed one offers a retry.
TEST_F(CallsUiTest, AnEmptyHistoryAndAFailedLoadSayWhatHappened)
{
    signIn();
    server.replace("GET", "/api/v1/calls").json(500, QJsonObject{{"error", "Lỗi"}});
    CallsTab &calls = open();
    EXPECT_TRUE(calls.failed());
    EXPECT_EQ(label("calls-failed"), "Chưa tải được lịch sử cuộc gọi.");
    auto *retry = calls.list()->findChild<QAbstractButton *>("calls-retry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), "Thử lại");
    // The good answer has to be in place before the click, or the retry would meet the 500 again.
    server.replace("GET", "/api/v1/calls").json(200, QJsonObject{{"calls", QJsonArray()}});
    retry->click();
    ASSERT_TRUE(spinUntil([&] { return !calls.failed() && calls.lineKeys().contains("calls-empty"); }));
    calls.list()->relayout();
    EXPECT_EQ(label("calls-empty"), "Chưa có cuộc gọi nào. Bấm nút gọi ở đầu chat với một người để bắt đầu.");
    EXPECT_FALSE(calls.clearAllAction()->isEnabled());
}

// Runs over the same history twice, with the room feature off and then on, so any difference comes
// from the controller and not from the data.
TEST_F(CallsUiTest, RoomsShowOnlyWithARoomControllerAndNeedAGroupToOpen)
{
    const QJsonObject room{{"id", "gc_0123456789abcdef0123456789abcdef"},
                           {"room_id", "fedcba9876543210fedcba9876543210"},
                           {"title", "Họp nhóm"},
                           {"started_at", kNowSeconds - 30},
                           {"duration", 65},
                           {"people", 3}};
    callLog.addRoom(kSelf, room);
    seed(1);
    for (const bool roomsOn : {false, true}) {
        SCOPED_TRACE(roomsOn ? "rooms" : "no rooms");
        signIn(true, roomsOn);
        CallsTab &calls = open();
        const QString roomKey = QStringLiteral("room-call-row-") + room.value("id").toString();
        EXPECT_EQ(calls.lineKeys().contains(roomKey), roomsOn);
        // A pull at the top reloads only with rooms.
        server.clearRequests();
        QWidget *port = calls.list()->viewport();
        // Two notches upwards at the top of the list must lead to a single reload when rooms are
        // on, and to none when they are off.
        for (int i = 0; i < 2; ++i) {
            QWheelEvent wheel(QPointF(50, 50), port->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(port, &wheel);
        }
        settle();
        EXPECT_EQ(server.requests("GET", "/api/v1/calls").size(), roomsOn ? 1 : 0);
        // A "calls" event that names a call reloads either way.
        state.calls().noteMissed(std::nullopt, std::nullopt, true);
        state.home().selectTab(HomeTab::calls);
        ASSERT_TRUE(spinUntil([&] { return !server.requests("GET", "/api/v1/calls").isEmpty(); }));
        settle();
        if (roomsOn) {
            // No group id: shown disabled, yet it swipes away.
            calls.list()->relayout();
            VisibleRow *row = calls.list()->rowByKey(roomKey);
            ASSERT_TRUE(row);
            EXPECT_FALSE(row->focusable());
            // The duration of 65 seconds reads as 1:05, followed by the number of people.
            EXPECT_TRUE(row->accessibleLabel().startsWith("Họp nhóm, Cuộc gọi nhóm · 1:05 · 3 người"));
            server.clearRequests();
            swipe(roomKey);
            ASSERT_TRUE(spinUntil([&] { return !deletes().isEmpty(); }));
            // Rooms are deleted through the same path as single calls, using the room's "id" and
            // not its "room_id".
            EXPECT_EQ(deletes(), (QStringList{"/api/v1/calls/" + room.value("id").toString()}));
            EXPECT_FALSE(calls.lineKeys().contains(roomKey));
        }
        delete tab;
        tab = nullptr;
        settle();
    }
}

TEST_F(CallsUiTest, TheShownSectionKeepsTheMissedCountsAtZero)
{
    signIn(true, true);
    // Another section has to be selected first, otherwise the counts would be cleared before the
    // badge could be seen.
    state.home().selectTab(HomeTab::bot);
    callLog.missed[kSelf] = 2;
    state.calls().noteMissed(2, 1, false);
    // The badge adds both kinds: 2 missed calls and 1 missed room make 3.
    EXPECT_EQ(state.chatList().tabBadge(HomeTab::calls).count, 3); // the badge under another section
    open();
    settle();
    // Merely creating the tab does not mark anything as seen; that waits until its section is
    // selected.
    EXPECT_TRUE(server.requests("POST", "/api/v1/calls/seen").isEmpty());
    state.home().selectTab(HomeTab::calls);
    ASSERT_TRUE(spinUntil([&] { return state.calls().missedCalls() == 0 && state.calls().missedRooms() == 0; }));
    settle();
    // One request is enough to bring both the call count and the room count to zero.
    EXPECT_EQ(server.requests("POST", "/api/v1/calls/seen").size(), 1);
    EXPECT_EQ(state.chatList().tabBadge(HomeTab::calls).count, 0);
}

TEST_F(CallsUiTest, SwipingAGroupDeletesEachCallAndAFailureReloads)
{
    signIn();
    seed(3, kLan, "missed", true, 0);
    seed(3, kMinh, "missed", true, 3);
    // Six missed calls are seeded but the server says 5, so the figure found later cannot have
    // come from counting rows.
    callLog.missed[kSelf] = 5;
    open();
    swipe("call-row-c000");
    ASSERT_TRUE(spinUntil([&] { return deletes().size() == 3; }));
    // The fold stands for three calls, and each is deleted by its own request, newest first.
    EXPECT_EQ(deletes(), (QStringList{"/api/v1/calls/c000", "/api/v1/calls/c001", "/api/v1/calls/c002"}));
    EXPECT_EQ(rowKeys(), (QStringList{"call-row-c003"}));
    EXPECT_EQ(state.calls().missedCalls(), 5);

    server.clearRequests();
    server.on("DELETE", "/api/v1/calls/c004").json(500, QJsonObject{{"error", "Chưa xoá được."}});
    swipe("call-row-c003");
    ASSERT_TRUE(spinUntil([&] { return toastText() == "Chưa xoá được."; }));
    ASSERT_TRUE(spinUntil([&] { return server.requests("GET", "/api/v1/calls").size() == 1; }));
    // Deleting stops at the first failure: c003 is gone, c004 is refused and c005 is not tried.
    // The reload then brings c004 and c005 back as one fold named c004.
    EXPECT_EQ(deletes(), (QStringList{"/api/v1/calls/c003", "/api/v1/calls/c004"}));
    ASSERT_TRUE(spinUntil([&] { return rowKeys() == QStringList{"call-row-c004"}; }));
}

TEST_F(CallsUiTest, ClearingAllAsksFirstAndTakesTheServersCount)
{
    signIn();
    seed(2);
    CallsTab &calls = open();
    ASSERT_TRUE(calls.clearAllAction()->isEnabled());
    // The answer carries 4, a number found nowhere else in this test, so the count below can only
    // have been taken from this reply.
    server.replace("DELETE", "/api/v1/calls").json(200, QJsonObject{{"missed", 4}});
    calls.clearAllAction()->trigger();
    ConfirmDialog *dialog = nullptr;
    // The dialog appears some time after the trigger, so it is looked for repeatedly; the
    // assignment inside the condition keeps the pointer once it is found. It is searched from the
    // tab's window.
    ASSERT_TRUE(spinUntil([&] { return (dialog = calls.window()->findChild<ConfirmDialog *>()) != nullptr; }));
    auto *ok = dialog->findChild<QAbstractButton *>("confirm-ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "Xoá tất cả");
    ok->click();
    ASSERT_TRUE(spinUntil([&] { return calls.calls().isEmpty(); }));
    EXPECT_EQ(server.requests("DELETE", "/api/v1/calls").size(), 1);
    EXPECT_EQ(state.calls().missedCalls(), 4);
    EXPECT_FALSE(calls.clearAllAction()->isEnabled());
}

// Saves pictures of the list, a search, an empty result and a person's card under the build
// folder. Only the saving and the arrival of the contact are checked; what the pictures show is
// left to the eye.
TEST_F(CallsUiTest, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/calls");
    QDir().mkpath(folder);
    signIn();
    // The entries cover a fold of two missed calls, an answered outgoing call, a busy one and an
    // answered call of 3725 seconds, which is over an hour, spread from two minutes to three days
    // back.
    callLog.addCall(kSelf, StandInCalls::entry("r1", kLan, true, "missed", kNowSeconds - 120));
    callLog.addCall(kSelf, StandInCalls::entry("r2", kLan, true, "missed", kNowSeconds - 300));
    callLog.addCall(kSelf, StandInCalls::entry("r3", kMinh, false, "answered", kNowSeconds - 3600, 125));
    callLog.addCall(kSelf, StandInCalls::entry("r4", kLan, false, "busy", kNowSeconds - 86400));
    callLog.addCall(kSelf, StandInCalls::entry("r5", kMinh, true, "answered", kNowSeconds - 86400 * 3, 3725));
    server.on("GET", "/api/v1/contacts")
        .json(200, QJsonObject{{"contacts", QJsonArray{contact(31, "Lan Phương", "lanp")}}});
    // On the section's panel, as the home shows it.
    QWidget panel;
    QPalette colours = panel.palette();
    colours.setColor(QPalette::Window, rgba(DozPalette::current().panel));
    colours.setColor(QPalette::Base, rgba(DozPalette::current().panel));
    panel.setPalette(colours);
    panel.setAutoFillBackground(true);
    panel.resize(420, 720);
    // The tab becomes a child of a panel that is not shown yet, so the panel is shown and waited
    // for below instead of inside open.
    CallsTab &calls = open(&panel);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_TRUE(panel.grab().save(folder + "/list.png"));
    search("lan");
    ASSERT_TRUE(spinUntil([&] { return calls.lineKeys().contains("call-contact-31"); }));
    calls.list()->relayout();
    EXPECT_TRUE(panel.grab().save(folder + "/search.png"));
    search("xyz");
    calls.list()->relayout();
    EXPECT_TRUE(panel.grab().save(folder + "/empty.png"));
    // The panel is destroyed at the end of this body and takes the tab with it, before the
    // fixture's destructor runs. Leaving the pointer set would delete the tab twice.
    tab = nullptr; // the panel's
    QWidget pane;
    pane.setPalette(colours);
    pane.setAutoFillBackground(true);
    // The card belongs to the pane, which frees it, so it needs no deletion here.
    auto *card = new CallPeerCard(state, BotInfo::fromPerson(kLan), {}, &pane);
    card->resize(400, 640);
    pane.resize(400, 640);
    pane.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pane.grab().save(folder + "/card.png"));
}

} // namespace
} // namespace doz::test
