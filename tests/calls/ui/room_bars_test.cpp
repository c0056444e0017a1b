// The room's bars and records while its screen is not shown: the join bar over a group chat, the
// mini bar of the own minimised room and the room records as lines of the conversation, over the
// signed-in state's own room controller and the stand-in's room routes, on the manual clock.

#include "calls/ui/room_call_fixture.h"

#include "appearance/doz_palette.h"
#include "appearance/ticker_mode.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_join_bar.h"
#include "call_rooms/ui/room_line.h"
#include "call_rooms/ui/room_mini_bar.h"
#include "call_rooms/ui/room_parts.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "parts/ui/app_parts.h"
#include "support/stand_in_history.h"
#include "support/test_helpers.h"
#include "widgets/round_icon_button.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {
namespace {

// The chat id is minus the sum of 10^12 and the group's number, so group 8 becomes -1000000000008.
// Bars are built with this chat id, while the frames sent by live() carry the plain 8.
constexpr qint64 kGroupB = -1'000'000'000'008; // group 8
// Keep this in lower-case hex: the record test further down shows that an upper-case id of the
// same length does not count as a room id.
const QString kRoomB = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kSessionB = QStringLiteral("gc_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Adds to the room fixture the widgets that live outside the room screen. Tests push server state
// in through live() and then read the bars or the conversation lines; start() or withRooms() has
// to run first, since live() goes straight through the controller pointer.
class RoomBarsTest : public RoomCallScreenTest {
protected:
    // The derived part goes first: this body drops the conversation and the bars, then the member
    // destructors drop the mini bar, and after that the base destructor disposes of the
    // controller. So no widget made here outlives the controller it was built on.
    ~RoomBarsTest() override
    {
        chat.reset();
        bars.clear();
    }

    // A group's live room as the server tells it; no session: the room ended.
    void live(const QString &room, std::optional<QString> session, qint64 group, qint64 people,
              std::optional<qint64> startedAt = std::nullopt)
    {
        // The frame is handed to the controller directly, without a round trip over the socket.
        // The group argument is the plain number, such as 7, not the chat id.
        QJsonObject frame{{"type", "room_state"},
                          {"room_id", room},
                          {"group_id", group},
                          {"people", people},
                          {"title", "Nhóm"}};
        // An absent session is left out of the frame rather than sent empty, and that absence is
        // what marks the room as ended. The start time is likewise left out when not given.
        if (session)
            frame.insert("session", *session);
        if (startedAt)
            frame.insert("started_at", *startedAt);
        rooms->onFrame(frame);
        settle();
    }
    // Whole seconds on the manual clock, the unit that started_at uses. A negative argument gives
    // a start in the future: secondsAgo(-30) lies 30 seconds ahead.
    qint64 secondsAgo(qint64 seconds) const { return clock.nowMs() / 1000 - seconds; }

    // The bar is a child of a host widget that the fixture keeps in bars, so the returned
    // reference holds until teardown. Tests reach the host through parentWidget() to set a palette
    // or a ticker mode on it.
    RoomJoinBar &joinBar(qint64 chatId)
    {
        auto host = std::make_unique<QWidget>();
        host->resize(420, 80);
        auto *bar = new RoomJoinBar(
            *state, chatId, [this] { return clock.now(); }, host.get());
        bar->resize(420, 80);
        // Shown after the bar is made: Qt shows existing children along with their parent, whereas
        // a child added to a visible parent stays hidden until it is shown itself.
        host->show();
        settle();
        bars.push_back(std::move(host));
        return *bar;
    }
    // Holds one mini bar at a time; a second call destroys the first and leaves earlier references
    // dangling. Its open callback calls showScreen(), which tests observe as rooms->minimized()
    // turning false.
    RoomMiniBar &miniBar()
    {
        mini = std::make_unique<RoomMiniBar>(
            rooms, [this] { rooms->showScreen(); }, [this] { return clock.now(); });
        mini->resize(420, RoomMiniBar::kHeight);
        mini->show();
        settle();
        return *mini;
    }
    // Finds the button by object name below the given widget. A failed ASSERT returns from this
    // helper alone, so the calling test still runs on.
    static void click(QWidget *in, const QString &key)
    {
        auto *button = in->findChild<QAbstractButton *>(key);
        ASSERT_TRUE(button) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    // The group's conversation with the room parts, its history seeded with these messages.
    ChatScreen &conversation(const QList<QJsonObject> &messages)
    {
        // The route handler reads groupMessages when a request arrives, not when it is installed,
        // so a screen made later in the test gets the same history. Calling this again appends to
        // the history instead of replacing it.
        groupMessages += messages;
        server.on("GET", QStringLiteral("/api/v1/groups/7/messages")).handle([this](const RecordedRequest &request) {
            const QJsonObject head{{"group", QJsonObject{{"id", kGroup}, {"title", "Nhóm"}}}};
            return historyReply(request, head, groupMessages);
        });
        // The room parts go into app before the screen is built, because the screen is given
        // app.home.conversation in its constructor.
        addRoomParts(app);
        chat = std::make_unique<ChatScreen>(*state, kGroup, false, app.home.conversation);
        chat->resize(560, 720);
        chat->show();
        // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void
        // and this one returns a reference.
        EXPECT_TRUE(spinUntil([&] { return chat->messageList()->rows().size() >= messages.size(); }));
        settle();
        return *chat;
    }
    // An ordinary history message plus a room field. That field is what lets the conversation draw
    // it as a room line instead of a bubble.
    static QJsonObject record(qint64 id, const QString &text, const QString &room)
    {
        QJsonObject m = historyMessage(kGroup, id);
        m.insert("text", text);
        m.insert("room", room);
        return m;
    }
    // Needs a live chat. The list hands out its painter as const and by its base type; the casts
    // rely on this list using an ElementRowPainter, and nothing checks that at run time.
    ElementRowPainter &painter() const
    {
        return const_cast<ElementRowPainter &>(
            static_cast<const ElementRowPainter &>(chat->messageList()->rowPainter()));
    }
    // The pointer refers to an entry of the list's rows, so look it up again after the list has
    // changed instead of keeping it.
    const MessageRow *rowOf(qint64 id) const
    {
        for (const MessageRow &row : chat->messageList()->rows())
            if (row.holds(id))
                return &row;
        return nullptr;
    }
    // Null covers several cases: no row holds the message, the row has no line because it is a
    // bubble, or its line is of another kind.
    RoomLine *lineOf(qint64 id) const
    {
        const MessageRow *row = rowOf(id);
        return row ? dynamic_cast<RoomLine *>(painter().lineOf(*row)) : nullptr;
    }
    // The pointer comes to rest over a point of the viewport.
    static void hover(QWidget *viewport, QPoint at)
    {
        // Sent as a plain move with no button held. sendEvent delivers it before returning, so the
        // viewport's cursor can be checked on the next line.
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(viewport->mapToGlobal(at)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    }
    // Paints the list, so that the lines know where they are.
    void paintList()
    {
        // repaint() paints at once, where update() would only schedule it. Call this before using
        // shownPill(), or the point may belong to an earlier layout.
        chat->messageList()->view()->viewport()->repaint();
        settle();
    }

    QList<QJsonObject> groupMessages; // the group's history, oldest first
    AppParts app;
    std::unique_ptr<ChatScreen> chat;
    std::vector<std::unique_ptr<QWidget>> bars;
    std::unique_ptr<RoomMiniBar> mini;
};

} // namespace

// ------------------------------------------------------------------------------------- join bar

TEST_F(RoomBarsTest, TheJoinBarCountsUncappedMinutesWhileTheMiniBarAndTheScreenCountHours)
{
    start();
    // 2 * 3600 + 5 * 60 is 7500 seconds. The join bar divides that into minutes alone, 125:00,
    // while the mini bar and the screen at the end of this test show the same span as 2:05:00.
    live(kRoom, stand.session, 7, 1, secondsAgo(2 * 3600 + 5 * 60));
    RoomJoinBar &bar = joinBar(kGroup);
    EXPECT_EQ(bar.detail(), "1 người trong cuộc · 125:00");
    ASSERT_TRUE(bar.shownBar());
    EXPECT_EQ(bar.shownBar()->findChild<QAbstractButton *>("room-join")->text(), "Vào cuộc");
    // One node for assistive technology, without the clock.
    QStringList names;
    // The clock is kept out of the accessible name, so the name does not change with each second
    // that passes.
    for (QWidget *w : bar.shownBar()->findChildren<QWidget *>())
        if (!w->accessibleName().isEmpty())
            names << w->accessibleName();
    EXPECT_TRUE(names.contains("Đang gọi · 1 người trong cuộc")) << names.join('|').toStdString();
    // A count of 0 does not hide the bar: as long as the frame names a session, the room is still
    // running and can be joined.
    for (const auto &[people, text] :
         {std::pair{0, "0 người trong cuộc · 125:00"}, std::pair{2, "2 người trong cuộc · 125:00"}}) {
        live(kRoom, stand.session, 7, people, secondsAgo(2 * 3600 + 5 * 60));
        EXPECT_EQ(bar.detail(), text);
    }
    live(kRoom, stand.session, 7, 1, secondsAgo(75 * 60));
    EXPECT_EQ(bar.detail(), "1 người trong cuộc · 75:00");
    // The elapsed time would be -30 seconds here, and the bar shows 0:00 rather than a negative
    // clock.
    live(kRoom, stand.session, 7, 1, secondsAgo(-30)); // ahead of this clock
    EXPECT_EQ(bar.detail(), "1 người trong cuộc · 0:00");

    join();
    // The frame that join() sends carries neither a member list nor a start time. The roster
    // supplies the count and the next frame the start, so both have to arrive before the words are
    // compared.
    people(1);
    startedAt(secondsAgo(2 * 3600 + 5 * 60));
    rooms->minimize();
    RoomMiniBar &minimised = miniBar();
    EXPECT_EQ(minimised.words(), "Nhóm · 1 người · 2:05:00");
    EXPECT_EQ(clockLine(), "1 người · 2:05:00");
}

// Two groups run rooms at once, which tells apart the two reasons behind a bar: being in that very
// room hides it, while being busy elsewhere leaves it and changes what its button does.
TEST_F(RoomBarsTest, TheJoinBarHidesWhileTheUserIsInThatRoomAndAnotherGroupsBarBringsTheBusyScreenBack)
{
    start();
    live(kRoom, stand.session, 7, 2, secondsAgo(60));
    live(kRoomB, kSessionB, 8, 3, secondsAgo(90));
    RoomJoinBar &a = joinBar(kGroup);
    RoomJoinBar &b = joinBar(kGroupB);
    ASSERT_TRUE(a.shownBar());
    click(a.shownBar(), "room-join");
    // The click starts a join that finishes later, so the test waits for the active phase before
    // it checks which bars are left.
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    live(kRoom, stand.session, 7, 3, secondsAgo(60));
    EXPECT_EQ(rooms->chatId(), kGroup);
    EXPECT_FALSE(a.shownBar()) << "the user is in that room";
    ASSERT_TRUE(b.shownBar()) << "a busy call in another room leaves the bar";
    EXPECT_EQ(b.detail(), "3 người trong cuộc · 1:30");

    // In B, "Vào cuộc" brings back A's screen and joins nothing.
    rooms->minimize();
    // Counted before the click: an unchanged number shows that no further join reached the server.
    const qsizetype joins = stand.joins.size();
    click(b.shownBar(), "room-join");
    EXPECT_FALSE(rooms->minimized());
    EXPECT_EQ(rooms->chatId(), kGroup);
    EXPECT_EQ(stand.joins.size(), joins);

    // Leaving while the room goes on brings A's bar back.
    await(rooms->leave());
    settle();
    ASSERT_TRUE(a.shownBar());
    // The bar returns with the last state told for the room, 3 people from the frame sent after
    // joining. The start was 60 seconds back and the manual clock has not moved, hence 1:00.
    EXPECT_EQ(a.detail(), "3 người trong cuộc · 1:00");
}

// The clock text is derived from the start time, not counted up by ticks. That is why a pause
// loses nothing and the right value is there as soon as ticking resumes.
TEST_F(RoomBarsTest, WhileTickingIsOffTheClockStandsStillAndEachSessionHasItsOwnBar)
{
    start();
    live(kRoom, stand.session, 7, 2, secondsAgo(10));
    RoomJoinBar &bar = joinBar(kGroup);
    // Placed on the host, so the bar finds the mode on its parent, as it would below a covered
    // part of the app.
    TickerMode mark(bar.parentWidget());
    ASSERT_TRUE(bar.ticking());
    // Started 10 seconds ago plus 1 second gives 0:11. The 5 seconds that pass while ticking is
    // off show up after it resumes, as 10 + 1 + 5 = 0:16.
    clock.advance(1000);
    EXPECT_EQ(bar.detail(), "2 người trong cuộc · 0:11");

    // The room screen covers the app: no timer, the clock stands still.
    mark.setEnabled(false);
    EXPECT_FALSE(bar.ticking());
    clock.advance(5000);
    EXPECT_EQ(bar.detail(), "2 người trong cuộc · 0:11");
    mark.setEnabled(true);
    EXPECT_TRUE(bar.ticking());
    EXPECT_EQ(bar.detail(), "2 người trong cuộc · 0:16") << "the right value at once";

    // A new session of the room is a fresh bar with its own timer; the room ending takes it away.
    QPointer<QWidget> first = bar.shownBar();
    const QString next = QStringLiteral("gc_22222222222222222222222222222222");
    // Same room and group with a new session id: the session, not the room, decides whether the
    // bar widget is kept or replaced.
    live(kRoom, next, 7, 1, secondsAgo(0));
    ASSERT_TRUE(bar.shownBar());
    EXPECT_NE(bar.shownBar(), first.data());
    EXPECT_TRUE(bar.ticking());
    EXPECT_EQ(bar.detail(), "1 người trong cuộc · 0:00");
    // The old bar is removed by a deferred delete, so those events are delivered here before the
    // QPointer is expected to be null.
    collect();
    EXPECT_FALSE(first) << "the old session's bar went";
    live(kRoom, std::nullopt, 7, 0);
    EXPECT_FALSE(bar.shownBar());
    EXPECT_FALSE(bar.ticking());
}

// Signs in without start(), so the bar is built while no controller exists and has to pick it up
// once withRooms() adds it.
TEST_F(RoomBarsTest, TheJoinBarWaitsForTheRoomControllerAndShowsOnlyInGroups)
{
    signIn();
    ASSERT_FALSE(state->calls().roomCalls());
    RoomJoinBar &bar = joinBar(kGroup);
    EXPECT_FALSE(bar.shownBar());
    EXPECT_EQ(bar.sizeHint().height(), 0) << "an empty bar takes no room";
    withRooms();
    live(kRoom, stand.session, 7, 2, secondsAgo(5));
    EXPECT_TRUE(bar.shownBar()) << "the bar follows the state for a controller";

    addRoomParts(app);
    ASSERT_FALSE(app.home.conversation.bars.isEmpty());
    ConversationBarHost *none = nullptr;
    EXPECT_EQ(app.home.conversation.bars.first()->bar(*state, kPerson, *none), nullptr);
}

// ------------------------------------------------------------------------------------- mini bar

TEST_F(RoomBarsTest, TheMiniBarSwitchesTheMicrophoneOpensTheScreenAndLeavesAtOnce)
{
    start();
    join();
    people(1);
    rooms->minimize();
    RoomMiniBar &bar = miniBar();
    EXPECT_EQ(bar.height(), 44);
    EXPECT_TRUE(bar.words().startsWith("Nhóm · 1 người · ")) << bar.words().toStdString();
    auto *mic = bar.findChild<RoundIconButton *>("room-bar-mic");
    ASSERT_TRUE(mic);
    // The starting state is read rather than assumed, and the two clicks go through both states
    // and end where they began.
    const bool on = rooms->micOn();
    for (const bool now : {!on, on}) {
        click(&bar, "room-bar-mic");
        EXPECT_EQ(rooms->micOn(), now);
        // The tooltip names what the next click will do, while the glyph shows the present state:
        // with the microphone on, the tip offers to switch it off.
        EXPECT_EQ(mic->toolTip(), now ? "Tắt mic" : "Bật mic");
        EXPECT_EQ(mic->glyph(), now ? Icon::mic : Icon::micOff);
    }
    click(&bar, "room-bar-open");
    EXPECT_FALSE(rooms->minimized()) << "the open area asked for the screen";

    EXPECT_EQ(bar.findChild<QAbstractButton *>("room-bar-leave")->toolTip(), "Rời cuộc");
    click(&bar, "room-bar-leave");
    // Leaving finishes asynchronously. Reaching an idle controller from this one click, with the
    // reason left, shows that no confirmation stood in between.
    ASSERT_TRUE(spinUntil([&] { return !rooms->busy(); }));
    EXPECT_EQ(rooms->endReason(), RoomEndReason::left) << "no question first";
}

// ------------------------------------------------------------------------------------ room lines

TEST_F(RoomBarsTest, ARecordJoinsItsRoomOnlyWhileThatRoomRuns)
{
    start();
    const QString other = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // Three cases in one history: message 1 has no room, record 2 belongs to the room that goes
    // live below, and record 3 names another room of the same group.
    ChatScreen &screen = conversation({historyMessage(kGroup, 1), record(2, "Cuộc gọi nhóm đã bắt đầu", kRoom),
                                       record(3, "Cuộc gọi nhóm đã kết thúc · 12 phút", other)});
    RoomLine *running = lineOf(2);
    RoomLine *ended = lineOf(3);
    ASSERT_TRUE(running && ended);
    EXPECT_FALSE(painter().lineOf(*rowOf(1))) << "an ordinary message stays a bubble";
    EXPECT_EQ(running->key(), "room-line-2");
    EXPECT_EQ(running->text(), "Cuộc gọi nhóm đã bắt đầu");
    EXPECT_FALSE(running->tappable()) << "no live state of the chat yet";

    live(kRoom, stand.session, 7, 2, secondsAgo(30));
    EXPECT_TRUE(running->tappable());
    EXPECT_FALSE(ended->tappable()) << "another room runs in the group";
    paintList();
    QWidget *viewport = painter().viewport();
    hover(viewport, ended->shownPill().center());
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    hover(viewport, running->shownPill().center());
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);

    // A tap on the other room's record does nothing; on the running one's it joins.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, ended->shownPill().center());
    settle();
    // A tap that joined would have moved the phase away from idle by now. The dead record is tried
    // first, since after a join the phase could no longer tell.
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, running->shownPill().center());
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_EQ(rooms->chatId(), kGroup);

    // While busy, the tap brings back the room's screen.
    rooms->minimize();
    const qsizetype joins = stand.joins.size();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, running->shownPill().center());
    settle();
    EXPECT_FALSE(rooms->minimized());
    EXPECT_EQ(stand.joins.size(), joins);

    // The room ends: the tap goes and the row is measured again.
    const QString before = painter().measureStamp(*rowOf(2));
    // The stamp was taken while the line could still be tapped. It has to differ once the room
    // ends, because an unchanged stamp would let the old measurement stand.
    live(kRoom, std::nullopt, 7, 0);
    // Looked up again rather than reused, as the frame may have led to a new line for the row.
    running = lineOf(2);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->tappable());
    EXPECT_NE(painter().measureStamp(*rowOf(2)), before);
    paintList();
    hover(viewport, running->shownPill().center());
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    (void)screen;
}

TEST_F(RoomBarsTest, WithoutARoomControllerOrWithAMisshapenRoomARecordIsAnOrdinaryBubble)
{
    signIn();
    // The second id is kRoom in capitals, so the two ids differ in letter case alone.
    conversation({record(2, "Cuộc gọi nhóm đã bắt đầu", kRoom),
                  record(4, "Cuộc gọi nhóm", QStringLiteral("FEDCBA9876543210FEDCBA9876543210"))});
    for (const qint64 id : {2, 4}) {
        EXPECT_FALSE(lineOf(id)) << id;
        EXPECT_TRUE(painter().elementOf(rowOf(id)->key())) << "drawn as a bubble";
    }

    // With a controller the record is a line; an upper-case id is no room id.
    chat.reset();
    // The old screen is gone before the controller arrives, and the new one is built by hand:
    // calling conversation() again would append the same two records to the history a second time.
    withRooms();
    chat = std::make_unique<ChatScreen>(*state, kGroup, false, app.home.conversation);
    chat->resize(560, 720);
    chat->show();
    // Waits until row 4 has its bubble, so that the missing line below is a finished result and
    // not a row still to be built.
    ASSERT_TRUE(spinUntil([&] { return rowOf(4) != nullptr && painter().elementOf(rowOf(4)->key()); }));
    EXPECT_TRUE(lineOf(2));
    EXPECT_FALSE(lineOf(4));
}

// ------------------------------------------------------------------------------------- pictures

TEST_F(RoomBarsTest, ReviewPictures)
{
    // Saves images for people to look at and compares none of them. They go to the review folder
    // of the build directory, and a later run overwrites them under the same names.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    start();
    ChatScreen &screen = conversation(
        {historyMessage(kGroup, 1), record(2, "Cuộc gọi nhóm đã bắt đầu", kRoom), historyMessage(kGroup, 3),
         record(4, "Cuộc gọi nhóm đã kết thúc · 12 phút · 3 người đã tham gia cuộc gọi này", kRoomB)});
    // 754 seconds is 12 minutes 34 seconds, so the join bar pictures show 12:34.
    live(kRoom, stand.session, 7, 3, secondsAgo(754));
    settle();
    screen.grab().save(folder + "/room-conversation-lines.png");
    RoomJoinBar &bar = joinBar(kGroup);
    join();
    people(3);
    rooms->minimize();
    RoomMiniBar &minimised = miniBar();
    const std::pair<const char *, const DozPalette *> palettes[] = {{"dark", &DozPalette::dark()},
                                                                    {"light", &DozPalette::light()}};
    for (const auto &[name, palette] : palettes) {
        // The palette is set on the widget's own subtree, so the dark and light pictures come from
        // one widget without touching the rest of the app.
        DozPalette::setSubtreePalette(&minimised, palette);
        settle();
        minimised.grab().save(folder + "/room-mini-bar-" + name + ".png");
    }
    // The join bar is hidden while the user is in this room, so its pictures have to wait until
    // the room is left.
    await(rooms->leave());
    for (const auto &[name, palette] : palettes) {
        DozPalette::setSubtreePalette(bar.parentWidget(), palette);
        live(kRoom, stand.session, 7, 3, secondsAgo(754));
        bar.parentWidget()->grab().save(folder + "/room-join-bar-" + name + ".png");
    }
}

} // namespace doz::test
