// The room call screen, its member menu and its key sheet over the signed-in state's own room
// controller: the stand-in's room routes and key coordinator on the live socket, the media room over
// the scripted media-room client, the audio devices over a listed backend, on the manual clock.

#include "send/send_fixture.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "call_rooms/media_room_unit.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_call_routes.h"
#include "call_rooms/ui/room_call_screen.h"
#include "call_rooms/ui/room_clock_text.h"
#include "calls/call_devices.h"
#include "calls/verify_emoji.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/voice_state.h"
#include "support/fake_media_room.h"
#include "support/idle_calls.h"
#include "support/no_media.h"
#include "support/paint_count.h"
#include "support/print_qstring.h"
#include "support/stand_in_people.h"
#include "support/stand_in_room_keys.h"
#include "support/stand_in_rooms.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"

#include "device_key.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {
namespace {

// Shows the room call screen over a real controller whose surroundings are scripted: the server's
// room routes, the key coordinator, the media room and the list of microphones. A test acts
// through frames, the scripted client's signals or clicks, settles, and then reads the widgets by
// object name. `start` signs in, brings the socket up and opens the screen; only then can `join`
// bring the controller to the active phase. Tests that need an unfinished state hold back the
// media client's load or the key commit and release it later. The fixture also serves as the base
// for the tests of the host around the screen.
const QString kAn = QStringLiteral("p_00000000000000a1"); // the user
const QString kBinh = QStringLiteral("p_00000000000000b2");
// The id the state frames carry together with group 7, which ties this room to the group that
// `join` enters.
const QString kRoom = QStringLiteral("fedcba9876543210fedcba9876543210");

// One USB microphone and no speakers of their own.
class OneMicrophone final : public AudioDeviceBackend {
public:
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        // The one device a menu can list besides the default entry. The tests build object names
        // from its id, as in "room-device-in-usb-mic".
        co_return QList<InputDevice>{
            {QStringLiteral("usb-mic"), QStringLiteral("USB Audio Microphone"), InputKind::usb}};
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        // An empty subscription: it never reports outputs, so the output chip stays on its default
        // name.
        struct None final : OutputSubscription {};
        return std::make_unique<None>();
    }
};

// The backend is in place before the state is made.
struct DevicesFirst {
    // This struct is the fixture's first base, and bases are built in order and destroyed in
    // reverse. The factory is therefore set before `SendTest` makes anything and cleared after all
    // of that is gone.
    DevicesFirst()
    {
        setAudioDeviceBackendFactory([] { return std::make_unique<OneMicrophone>(); });
    }
    ~DevicesFirst() { setAudioDeviceBackendFactory({}); }
};

class CountingUpdater : public Updater {
public:
    QCoro::Task<> check() override { co_return; }
    QCoro::Task<> apply() override
    {
        // Counts presses that got through to the updater; nothing is installed.
        ++applied;
        co_return;
    }
    int applied = 0;
};

// One roster entry. `keeper` and `public_key` are put in only when there is something to say, so a
// member without them is told by missing fields and not by false or an empty string.
QJsonObject member(const QString &identity, qint64 id, const QString &name, bool keeper = false,
                   const QString &key = {})
{
    QJsonObject m{{"p", identity}, {"id", id}, {"name", name}};
    if (keeper)
        m.insert("keeper", true);
    if (!key.isEmpty())
        m.insert("public_key", key);
    return m;
}

class RoomCallScreenTest : public DevicesFirst, public SendTest {
protected:
    // `client` is initialised before this body runs, so the loader gets the very object that the
    // tests script through `client->room`.
    RoomCallScreenTest() { installMediaRoomUnit(loaderOf(client)); }
    // The screen holds the controller, so it goes first and the controller is disposed after it.
    // The notice and the media unit are shared by the whole process and are cleared so that the
    // next test starts without them.
    ~RoomCallScreenTest() override
    {
        TopNotice::clear();
        screen.reset();
        if (rooms)
            rooms->dispose();
        installMediaRoomUnit({});
    }

    static MediaRoomUnitLoader loaderOf(std::shared_ptr<MediaRoomClient> loaded)
    {
        // The pointer is held by value and the coroutine returns it without waiting, so each load
        // yields the same client at once. Tests that want the load to wait install a loader with a
        // gate instead.
        return [loaded]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> { co_return loaded; };
    }

    // Signed in with group calls, the live socket up, the screen shown.
    void start()
    {
        signIn();
        // Replaced before the controllers are made on the next lines, so that no real camera or
        // microphone of the machine is opened.
        state->calls().factories.callDevices = [](AudioDevices *) {
            return std::make_unique<CallDevices>(nullptr, std::make_shared<test::NoMedia>());
        };
        rooms = signInWithRooms(*state, *state->user());
        ASSERT_TRUE(rooms);
        state->origins()._openHomeSocket();
        // The keys of a room come over this socket. Waiting for it here lets `join` count on a key
        // without asking about the connection again.
        ASSERT_TRUE(spinUntil([&] { return state->api->roomKeys.hasRoomSocket(); }));
        open();
    }
    void open()
    {
        // The screen takes its time from the manual clock, so its call time moves only when a test
        // advances it. The other function counts requests to minimise, which the host around the
        // screen would otherwise carry out.
        screen = std::make_unique<RoomCallScreen>(
            rooms, *state, [this] { return clock.now(); }, [this] { ++minimized; });
        // The fixed 420 by 760 decide the layout that the tests check, among them the size of the
        // tiles and the bounds of the key sheet.
        screen->resize(420, 760);
        screen->show();
        settle();
    }
    // Joins the group's room; with active, until the key is committed here.
    void join(bool active = true)
    {
        // Pass false when the key is held back or belongs to somebody else: the room then does not
        // become active, and the wait below would run out.
        await(rooms->startOrJoin(kGroup));
        if (active)
            ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; })) << int(rooms->phase());
        // Sent after the join because it names the room that moderation requests are made for.
        roomState();
    }
    void roster(const QJsonArray &members)
    {
        // Speaks for the session in use at the time of the call. A test that moves to a new
        // session sets `stand.session` before its next join, and later rosters follow it.
        rooms->onFrame(QJsonObject{{"type", "room_roster"}, {"session", stand.session}, {"members", members}});
        settle();
    }
    // The user and n - 1 others.
    void people(int n)
    {
        // `people(3)` gives An and two others, the first of them "p_0000000000000001" with id 101
        // and the name "Người 1". The identity is written in hexadecimal, 16 digits wide.
        QJsonArray members{member(kAn, 1, "An")};
        for (int i = 1; i < n; ++i)
            members.append(member(QStringLiteral("p_%1").arg(i, 16, 16, QLatin1Char('0')), 100 + i,
                                  QStringLiteral("Người %1").arg(i)));
        roster(members);
    }
    // The group's room state as the server tells it (which names the room the screen manages).
    void roomState(std::optional<qint64> startedAt = std::nullopt)
    {
        QJsonObject frame{{"type", "room_state"},
                          {"room_id", kRoom},
                          {"session", stand.session},
                          {"group_id", 7},
                          {"title", "Nhóm"}};
        // Without a time the field is left out altogether, so the frame says nothing about the
        // start instead of giving zero.
        if (startedAt)
            frame.insert("started_at", *startedAt);
        rooms->onFrame(frame);
        settle();
    }
    void startedAt(qint64 seconds) { roomState(seconds); }
    // Lets the parts retired by a rebuild or a close go.
    static void collect() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    template<typename T = QWidget>
    T *find(const QString &key, QWidget *in = nullptr) const
    {
        return (in ? in : screen.get())->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        // Tells a widget that is hidden from one that shows, while `find` alone is true for both.
        // Parts that are built anew are checked with `find`, parts that stay but hide with this.
        QWidget *w = find(key);
        return w && w->isVisibleTo(screen.get());
    }
    void press(const QString &key, QWidget *in = nullptr)
    {
        auto *button = find<QAbstractButton>(key, in);
        ASSERT_TRUE(button) << key.toStdString();
        // A click on a disabled button does nothing and says nothing. Checking first makes the
        // test fail here and not at some later expectation.
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    QString clockLine() const { return find<RoomClockText>("room-clock")->text(); }
    // Every label text under a widget, in tree order.
    static QStringList words(const QWidget *root)
    {
        // Hidden labels and empty ones are left out, so the list holds what a user could read.
        // Comparing it whole also catches a text that should not be there.
        QStringList out;
        for (const QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisibleTo(root) && !label->text().isEmpty())
                out << label->text();
        return out;
    }
    QStringList endWords() const
    {
        // No card gives an empty list, which no case expects, so a missing card fails the
        // comparison of the words.
        QWidget *card = find("room-end-card");
        return card ? words(card) : QStringList();
    }
    QWidget *dialog() const
    {
        // A popup belonging to some other window does not count: the room's menus and sheets have
        // to open inside the screen.
        QWidget *top = topPopup();
        return top && screen->isAncestorOf(top) ? top : nullptr;
    }
    QStringList menuItems() const
    {
        QStringList out;
        if (QWidget *menu = dialog())
            for (const QAbstractButton *item : menu->findChildren<QAbstractButton *>())
                if (item->objectName().startsWith("room-member-"))
                    out << item->text();
        return out;
    }
    QString warning() const
    {
        // A notice that is not a warning reads as empty here, just like no notice at all.
        TopNoticeView *notice = TopNotice::current();
        return notice && notice->warning() ? notice->message() : QString();
    }
    // A person's tile by identity.
    void tap(const QString &identity) { press(QStringLiteral("room-person-") + identity); }
    QMenu *deviceMenu(const QString &chip) const
    {
        // An open menu is a window of its own and not found under the screen, so it is looked for
        // among the application's top-level widgets by the chip's name with "-menu" added.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == chip + "-menu")
                return static_cast<QMenu *>(w);
        return nullptr;
    }
    AudioDevices &devices() { return state->voice().audioDevices(); }

    // Declared before `stand`, which is built on it; members are made in this order.
    StandInRoomKeys coordinator{server};
    StandInRooms stand{server, coordinator};
    std::shared_ptr<FakeMediaRoomClient> client = std::make_shared<FakeMediaRoomClient>();
    RoomCalls *rooms = nullptr;
    std::unique_ptr<RoomCallScreen> screen;
    int minimized = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------- people

TEST_F(RoomCallScreenTest, TwelvePeopleSitInThreeColumnsAndThirteenInFour)
{
    start();
    join();
    struct Case {
        int people;
        int columns;
        double avatar;
        int tile;
    };
    // Twelve is the last count that fits three columns with the large avatar, thirteen the first
    // that needs four with the small one. Going from one to the other in a running room also has
    // the grid lay itself out again.
    for (const Case &c : {Case{12, 3, 72, 132}, Case{13, 4, 56, 116}}) {
        people(c.people);
        QWidget *grid = find("room-grid");
        ASSERT_TRUE(grid);
        QSet<int> columns;
        int tiles = 0;
        for (QWidget *tile : grid->findChildren<QWidget *>()) {
            if (!tile->objectName().startsWith("room-person-"))
                continue;
            ++tiles;
            // Columns are counted by the different left edges of the tiles: twelve tiles at three
            // different positions are three columns, however the rows are filled.
            columns << tile->x();
            EXPECT_EQ(tile->height(), c.tile) << c.people;
            Avatar *avatar = tile->findChild<Avatar *>();
            ASSERT_TRUE(avatar);
            EXPECT_EQ(avatar->diameter(), c.avatar) << c.people;
        }
        EXPECT_EQ(tiles, c.people);
        EXPECT_EQ(columns.size(), c.columns) << c.people;
        EXPECT_TRUE(clockLine().startsWith(QStringLiteral("%1 người · ").arg(c.people))) << clockLine().toStdString();
    }
    // The list's own order: the user first here, as the roster has it.
    QWidget *first = find("room-grid")->findChildren<QWidget *>().value(0);
    EXPECT_EQ(first->objectName(), "room-person-" + kAn);
}

TEST_F(RoomCallScreenTest, AloneTheClockLineSaysOnePersonAndWhileJoiningWithNobodyNone)
{
    start();
    // Held at the media-room client's load: nobody is known yet, not even the user.
    auto gate = std::make_shared<Gate>();
    // The lambda's captures live in the loader and not in the coroutine's frame, and `c` is read
    // after the wait. The loader therefore has to stay installed until the gate has opened and the
    // join is through.
    installMediaRoomUnit([gate, c = client]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> {
        auto opened = gate->wait();
        co_await opened;
        co_return c;
    });
    // Kept and awaited later: the join stops at the gate, and awaiting it here would never end
    // because the gate opens further down.
    auto joining = rooms->startOrJoin(kGroup);
    settle();
    ASSERT_EQ(rooms->phase(), RoomPhase::joining);
    // The line is there from the first moment, with zero people and a standing clock. "Đang nối…"
    // takes the place of the text for an empty room, which would be wrong while nobody can be
    // known yet.
    EXPECT_EQ(clockLine(), "0 người · 0:00");
    EXPECT_TRUE(words(screen.get()).contains("Đang nối…"));
    EXPECT_FALSE(words(screen.get()).contains("Chưa có ai trong phòng"));
    EXPECT_TRUE(find<QWidget>("room-minimize")->isEnabled());
    gate->open();
    await(std::move(joining));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    settle();
    ASSERT_EQ(rooms->people().size(), 1);
    EXPECT_EQ(clockLine(), "1 người · 0:00");
    EXPECT_TRUE(words(screen.get()).contains("Chưa có ai trong phòng"));
    EXPECT_FALSE(words(screen.get()).contains("Đang nối…"));
    // The user's own tile calls them "Bạn" and not by their name.
    EXPECT_EQ(find<QWidget>("room-person-" + kAn)->accessibleName(), "Bạn");

    press("room-minimize");
    EXPECT_EQ(minimized, 1);
}

TEST_F(RoomCallScreenTest, TheClockCountsFromTheStartAndATickRepaintsOnlyTheClock)
{
    start();
    join();
    people(3);
    // A server clock five seconds ahead would give a negative length; it shows as 0:00.
    startedAt(clock.nowMs() / 1000 + 5); // ahead of this clock
    EXPECT_EQ(clockLine(), "3 người · 0:00");
    // A hundred hours are one second more than the longest time shown, so the line stops at
    // 99:59:59.
    startedAt(clock.nowMs() / 1000 - 100 * 3600);
    EXPECT_EQ(clockLine(), "3 người · 99:59:59");

    startedAt(clock.nowMs() / 1000 - 7);
    EXPECT_EQ(clockLine(), "3 người · 0:07");
    // Counting begins once the earlier changes are painted. From here a single second passes, 0:07
    // to 0:08, and a paint of the grid would mean that the tick touches more than its own line.
    PaintCount grid(find("room-grid"));
    PaintCount clockPaints(find("room-clock"));
    clock.advance(1000);
    settle();
    EXPECT_EQ(clockLine(), "3 người · 0:08");
    EXPECT_GE(clockPaints.paints, 1);
    EXPECT_EQ(grid.paints, 0);

    // Over, the clock stands still and its line goes.
    await(rooms->leave());
    settle();
    EXPECT_FALSE(find<RoomClockText>("room-clock")->running());
    EXPECT_FALSE(shown("room-clock"));
    EXPECT_FALSE(find<QWidget>("room-lock")->isEnabled());
}

TEST_F(RoomCallScreenTest, TheMicrophoneOnBeforeTheKeyShowsTheOwnTileMutedUntilTheKeyCame)
{
    start();
    // With the verdict held, the microphone is on but not yet allowed. The own tile must then show
    // as muted with a note, since nobody can hear the user, while the button already offers "Tắt
    // mic" for the switch itself.
    coordinator.holding = true; // the commit's verdict waits
    join(false);
    ASSERT_TRUE(spinUntil([&] { return rooms->micOn() && rooms->identity(); }));
    settle();
    ASSERT_FALSE(rooms->micAllowed());
    EXPECT_TRUE(find("room-mic-off-" + kAn));
    ASSERT_TRUE(find("room-note-" + kAn));
    EXPECT_EQ(find("room-note-" + kAn)->accessibleName(), "Đang lấy khoá…");
    EXPECT_EQ(find<QAbstractButton>("room-mic")->text(), "Tắt mic");

    coordinator.holding = false;
    coordinator.release();
    // Once the key is committed the mark and the note leave the tile with no press by the user:
    // the wish to speak was there all along.
    ASSERT_TRUE(spinUntil([&] { return rooms->micAllowed(); }));
    settle();
    EXPECT_FALSE(find("room-mic-off-" + kAn));
    EXPECT_FALSE(find("room-note-" + kAn));

    // The button toggles the microphone.
    press("room-mic");
    EXPECT_FALSE(rooms->micOn());
    EXPECT_TRUE(find("room-mic-off-" + kAn));
    EXPECT_EQ(find<QAbstractButton>("room-mic")->text(), "Bật mic");
}

TEST_F(RoomCallScreenTest, TheThreeNoticesStandInOrderAndTheRetryAsksAgain)
{
    start();
    // Another member came first: this device waits for a box that never comes.
    coordinator.join(stand.session, kBinh, dov::DeviceKeyPair::generate().publicB64u(), nullptr, "Bình");
    join(false);
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::waitingKey; })) << int(rooms->phase());
    advance(10'000);
    ASSERT_TRUE(spinUntil([&] { return rooms->keyRetryNeeded(); }));
    // The failure is set before Bình publishes: the subscription to the new track then fails, and
    // the controller reports it as the code `room_encryption`.
    client->failing << "subscribe";
    client->room->join(kBinh);
    client->room->publish(kBinh, "TR_b");
    ASSERT_TRUE(spinUntil([&] { return rooms->code() == QStringLiteral("room_encryption"); }));
    emit client->room->reconnecting();
    settle();
    ASSERT_EQ(rooms->phase(), RoomPhase::reconnecting);
    QStringList order;
    // The three conditions now hold together. Children come in the order of the tree, so the
    // collected texts show the order from top to bottom whatever order the conditions arose in.
    for (QWidget *w : screen->findChildren<QWidget *>())
        if (w->objectName() == "room-reconnecting" || w->objectName() == "room-encryption-off"
            || w->objectName() == "room-key-missing")
            order << words(w).join(" ");
    EXPECT_EQ(order, (QStringList{"Đang nối lại…", "Chưa bật được mã hoá, micro đã tắt.",
                                  "Chưa nhận được khoá. Người trong phòng có thể đang mạng yếu."}));
    // The retry takes away its own notice only; the room is still reconnecting and goes on saying
    // so.
    press("room-key-retry");
    EXPECT_FALSE(rooms->keyRetryNeeded());
    EXPECT_FALSE(find("room-key-missing"));
    EXPECT_TRUE(find("room-reconnecting"));
}

// -------------------------------------------------------------------------------------- end card

TEST_F(RoomCallScreenTest, TheEndCardSaysWhyTheRoomIsOver)
{
    start();
    struct Case {
        const char *code;
        QString text;
        QStringList words;
    };
    // A known code has its own title and, where it helps, a second line. "not_allowed" shows the
    // server's sentence, and a code nobody knows falls back to a general text.
    for (const Case &c :
         {Case{"room_full", {}, {"Phòng đã đủ 32 người", "Khi có người rời, bạn có thể vào."}},
          Case{"not_allowed", "Chỉ quản trị viên mới bắt đầu được", {"Chỉ quản trị viên mới bắt đầu được"}},
          Case{"locked", {}, {"Phòng đã khoá", "Chủ phòng chưa cho thêm người vào."}},
          Case{"weird", {}, {"Chưa gọi được, thử lại sau"}}}) {
        // A refusal ends the room straight away, so each pass starts from the end of the one
        // before it, without a dismissal in between.
        stand.refuse(403, c.code, c.text);
        await(rooms->startOrJoin(kGroup));
        settle();
        ASSERT_EQ(rooms->phase(), RoomPhase::ended) << c.code;
        EXPECT_EQ(endWords(), c.words) << c.code;
        // Asking again would be refused again, so the card only offers to close.
        EXPECT_FALSE(find("room-rejoin")) << c.code;
        EXPECT_TRUE(find("room-close")) << c.code;
        EXPECT_FALSE(find("room-grid")) << c.code;
        EXPECT_FALSE(find<QWidget>("room-minimize")->isEnabled());
    }
    press("room-close");
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
    EXPECT_FALSE(find("room-end-card"));

    // Lost: "Vào lại" joins the same group again.
    stand.allow();
    join();
    emit client->room->disconnected(QStringLiteral("signalClosed"));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::lost; }));
    settle();
    EXPECT_EQ(endWords(), QStringList{"Mất kết nối"});
    EXPECT_EQ(find<QAbstractButton>("room-rejoin")->text(), "Vào lại");
    // Taken just before the press, because the refused tries and the first join may have been
    // counted as well. Only the difference of one speaks for the button.
    const auto joins = stand.joins.size();
    stand.session = QStringLiteral("gc_11111111111111111111111111111111"); // the server's next session
    press("room-rejoin");
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_EQ(stand.joins.size(), joins + 1);

    // After "Rời cuộc" the area is empty until the host clears the room.
    settle();
    press("room-leave");
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::ended; }));
    settle();
    // Leaving by choice needs no explanation, so there is no card, while the phase is `ended` as
    // after a refusal. The reason is what tells the two apart.
    EXPECT_EQ(rooms->endReason(), RoomEndReason::left);
    EXPECT_FALSE(find("room-end-card"));
    EXPECT_FALSE(find("room-grid"));
    EXPECT_FALSE(find("room-mic"));
}

TEST_F(RoomCallScreenTest, AFailedMediaLoadOffersTheUpdateOnceANewerReleaseIsKnown)
{
    start();
    CountingUpdater updater;
    state->home().bindUpdater(&updater);
    // With no loader installed the media part cannot be loaded. The join fails on this side, which
    // the controller keeps apart from a lost connection by `libraryLoadFailed`.
    installMediaRoomUnit({});
    await(rooms->startOrJoin(kGroup));
    settle();
    ASSERT_TRUE(rooms->libraryLoadFailed());
    EXPECT_EQ(endWords(), QStringList{"Mất kết nối"});
    EXPECT_TRUE(find("room-rejoin"));

    // A version above any real one, so it counts as newer whatever the build says of itself. The
    // card that is already open changes from offering to rejoin to offering the update.
    state->home()._sawUpdate(SelfUpdate{.latestVersion = QStringLiteral("999.0.0")});
    settle();
    EXPECT_EQ(endWords(), (QStringList{"DOZ Chat đã có bản mới", "Cập nhật để vào cuộc gọi nhóm."}));
    EXPECT_FALSE(find("room-rejoin"));
    EXPECT_EQ(find<QAbstractButton>("room-update")->text(), "Cập nhật DOZ Chat");
    press("room-update");
    EXPECT_EQ(updater.applied, 1);
    // The updater lives on this test's stack and the state outlives it, so it is unbound before
    // the function returns.
    state->home().bindUpdater(nullptr);
}

// ---------------------------------------------------------------------------------- device chips

TEST_F(RoomCallScreenTest, TheDeviceChipsFollowDevicesOnlyWhileTheirMenuIsOpen)
{
    start();
    join();
    ASSERT_TRUE(find("room-device-in"));
    EXPECT_EQ(find("room-device-in")->accessibleName(), "Mặc định");
    EXPECT_EQ(find("room-device-out")->accessibleName(), "Mặc định");
    // Other parts may follow the devices as well, so the tests compare with this number and not
    // with zero.
    const int before = devices().watchers();
    // The second round shows that closing gives the subscription back in a way that lets it be
    // taken again, and that it does not pile up.
    for (int round = 0; round < 2; ++round) {
        press("room-device-in");
        QMenu *menu = deviceMenu("room-device-in");
        ASSERT_TRUE(menu && menu->isVisible()) << round;
        EXPECT_EQ(devices().watchers(), before + 1) << round;
        // The devices are asked for when the menu opens and the answer comes later, so the entry
        // is waited for while the menu is already visible.
        ASSERT_TRUE(spinUntil([&] { return menu->findChild<QWidget *>("room-device-in-usb-mic") != nullptr; }));
        EXPECT_TRUE(menu->findChild<QWidget *>("room-device-in-default"));
        menu->close();
        settle();
        EXPECT_EQ(devices().watchers(), before) << round;
    }
    // The people changing under an open menu leave the chip and its menu as they are.
    press("room-device-in");
    QWidget *chip = find("room-device-in");
    // New people build the grid again. The chip must not be part of that, or its open menu would
    // close under the user's pointer.
    people(3);
    EXPECT_EQ(find("room-device-in"), chip);
    EXPECT_TRUE(deviceMenu("room-device-in")->isVisible());
    EXPECT_EQ(devices().watchers(), before + 1);
    deviceMenu("room-device-in")->close();
    settle();

    // Choosing the microphone names it on the chip.
    press("room-device-in");
    QMenu *menu = deviceMenu("room-device-in");
    ASSERT_TRUE(spinUntil([&] { return menu->findChild<QAbstractButton *>("room-device-in-usb-mic") != nullptr; }));
    QTest::mouseClick(menu->findChild<QAbstractButton *>("room-device-in-usb-mic"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return devices().inputForOpen().has_value(); }));
    settle();
    EXPECT_EQ(devices().watchers(), before);
    EXPECT_EQ(find("room-device-in")->accessibleName(), shortDeviceLabel("USB Audio Microphone"));

    // Gone with its menu open, the chip stops following.
    press("room-device-out");
    EXPECT_EQ(devices().watchers(), before + 1);
    // The menu is still open when the screen is destroyed, so the close that normally ends the
    // subscription never comes from the user.
    screen.reset();
    EXPECT_EQ(devices().watchers(), before);
}

// ----------------------------------------------------------------------------------- member menu

TEST_F(RoomCallScreenTest, TheMemberMenuOffersWhatTheKeeperMayAndConfirmsARemove)
{
    start();
    join();
    // Nobody is the keeper here, so Bình's menu has only what anyone may do: report and block.
    roster({member(kAn, 1, "An"), member(kBinh, 2, "Bình")});
    tap(kAn); // the own tile offers nothing
    EXPECT_FALSE(dialog());
    tap(kBinh);
    EXPECT_EQ(menuItems(), (QStringList{"Báo cáo", "Chặn"}));
    QWidget *menu = dialog();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->parentWidget(), screen->page());
    // The menu is a child of the page and lies wholly inside it, so it moves with the screen and
    // does not stick out at the edge.
    EXPECT_TRUE(screen->rect().contains(menu->geometry()));
    static_cast<DialogRoute *>(menu)->dismiss();
    settle();

    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    ASSERT_TRUE(rooms->iAmKeeper());
    // No track of Bình's is known, which counts as muted, and muting is therefore not among the
    // actions.
    tap(kBinh); // Bình is muted while nothing is known of their microphone
    EXPECT_EQ(menuItems(), (QStringList{"Mời ra", "Báo cáo", "Chặn"}));
    press("room-member-remove", dialog());
    ASSERT_TRUE(find("room-remove-confirm"));
    EXPECT_TRUE(words(dialog()).contains("Mời Bình ra khỏi cuộc gọi?"));
    EXPECT_TRUE(screen->page()->isAncestorOf(find("room-remove-confirm")));
    press("confirm-cancel");
    // The cancelled question may still wait for its deletion. It has to be gone before the same
    // question is opened again, or `find` could return the old one.
    collect();
    EXPECT_TRUE(stand.manage.isEmpty());

    tap(kBinh);
    press("room-member-remove", dialog());
    press("room-remove-confirm");
    ASSERT_TRUE(spinUntil([&] { return stand.manage.size() == 1; }));
    // Compared as a whole: the request carries the action and the identity, and nothing besides.
    EXPECT_EQ(stand.manage[0], (QJsonObject{{"action", "remove"}, {"identity", kBinh}}));
    settle();
    EXPECT_EQ(warning(), "");
}

TEST_F(RoomCallScreenTest, RefusedModerationAndAFailedBlockEndInTheirWarnings)
{
    start();
    join();
    client->room->join(kBinh);
    // A published track is what makes Bình unmuted, and only then does the menu offer "Tắt tiếng".
    // The wait below looks at index 1, Bình's place in the roster.
    client->room->publish(kBinh, "TR_b"); // Bình speaks unmuted
    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    ASSERT_TRUE(spinUntil([&] { return !rooms->people().value(1).muted; }));
    settle();
    struct Case {
        QString refusal;
        QString toast;
    };
    for (const Case &c : {Case{"not_owner", "Chỉ chủ phòng mới làm được việc này."},
                          Case{"bad_target", "Không thể tắt tiếng hoặc mời chủ phòng ra."},
                          Case{"rate_limited", "Chưa làm được, thử lại sau"}}) {
        stand.manageRefusal = c.refusal;
        tap(kBinh);
        EXPECT_EQ(menuItems(), (QStringList{"Tắt tiếng", "Mời ra", "Báo cáo", "Chặn"}));
        // Refused requests are recorded too, so the size grows by one with each case.
        const auto asked = stand.manage.size();
        press("room-member-mute", dialog()); // at once, unconfirmed
        ASSERT_TRUE(spinUntil([&] { return !warning().isEmpty(); })) << c.refusal.toStdString();
        EXPECT_EQ(warning(), c.toast);
        EXPECT_EQ(stand.manage.size(), asked + 1);
        EXPECT_EQ(stand.manage.last().value("action"), "mute");
        // The next pass waits for a warning to appear; one left from this pass would end that wait
        // at once with the wrong text.
        TopNotice::clear();
    }

    // No block list on the server: the block fails.
    tap(kBinh);
    press("room-member-block", dialog());
    ASSERT_TRUE(spinUntil([&] { return !warning().isEmpty(); }));
    EXPECT_EQ(warning(), "Chưa chặn được, thử lại sau");
    TopNotice::clear();

    // With one, Bình is blocked and the tile says so.
    StandInPeople people(server);
    // The id is the one Bình has in the roster; it is what links the blocked person to the tile.
    people.addPerson(QJsonObject{{"id", 2}, {"username", "binh"}, {"name", "Bình"}, {"kind", "person"}});
    tap(kBinh);
    press("room-member-block", dialog());
    ASSERT_TRUE(spinUntil([&] { return rooms->people().value(1).blocked; }));
    settle();
    EXPECT_EQ(find("room-note-" + kBinh)->accessibleName(), "Đã chặn");
    EXPECT_EQ(warning(), "");
}

TEST_F(RoomCallScreenTest, ATileGoneBeforeTheRemoveIsConfirmedSendsAndShowsNothing)
{
    start();
    join();
    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    tap(kBinh);
    press("room-member-remove", dialog());
    ASSERT_TRUE(find("room-remove-confirm"));
    // A guarded pointer, as the roster change might destroy the question. The test has to know
    // that it is still there before clicking it, otherwise it would prove nothing.
    QPointer<QWidget> confirm = find("room-remove-confirm");
    // Bình left: the grid is built again, the tapped tile goes.
    roster({member(kAn, 1, "An", true)});
    spinOnce();
    ASSERT_TRUE(confirm);
    QTest::mouseClick(static_cast<QAbstractButton *>(confirm.data()), Qt::LeftButton);
    settle();
    // Gives a late request or a delayed warning time to show up before both are found missing.
    advance(500);
    EXPECT_TRUE(stand.manage.isEmpty());
    EXPECT_EQ(warning(), "");
}

// -------------------------------------------------------------------------------------- key sheet

TEST_F(RoomCallScreenTest, TheKeySheetShowsTheSymbolsInPlaceAndTheChangedKeyUntilTheNextJoin)
{
    start();
    // The sheet is opened before there is a key, so it starts in its waiting form and has to fill
    // itself in place.
    coordinator.holding = true;
    join(false);
    ASSERT_TRUE(spinUntil([&] { return rooms->busy() && rooms->identity(); }));
    settle();
    press("room-lock");
    QWidget *sheet = find("room-key-sheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(screen->page()->isAncestorOf(sheet));
    EXPECT_LE(sheet->width(), 420);
    EXPECT_EQ(sheet->geometry().bottom(), screen->page()->rect().bottom());
    EXPECT_TRUE(find("room-key-waiting")->isVisibleTo(sheet));
    const auto symbols = [&] {
        QStringList out;
        // A hidden row counts as no symbols, whatever its labels still hold.
        if (!find("room-key-symbols")->isVisibleTo(sheet))
            return out;
        for (QLabel *label : find("room-key-symbols")->findChildren<QLabel *>())
            out << label->text();
        return out;
    };
    // Works out the symbols from the controller's indexes into the shared table, so the sheet is
    // compared with the key in use and not with fixed pictures. Without indexes the list is empty.
    const auto expected = [&] {
        QStringList out;
        for (int i : rooms->verifyIndexes().value_or(QList<int>()))
            out << QString::fromUtf8(kVerifyEmoji[size_t(i)]);
        return out;
    };
    EXPECT_TRUE(symbols().isEmpty());

    coordinator.holding = false;
    coordinator.release();
    ASSERT_TRUE(spinUntil([&] { return rooms->verifyIndexes().has_value(); }));
    settle();
    EXPECT_EQ(find("room-key-sheet"), sheet);
    EXPECT_FALSE(find("room-key-waiting")->isVisibleTo(sheet));
    // The size is checked first, because two empty lists would also be equal.
    ASSERT_EQ(symbols().size(), 4);
    EXPECT_EQ(symbols(), expected());
    const QFont font = find("room-key-symbols")->findChild<QLabel *>()->font();
    EXPECT_EQ(font.pixelSize(), 36);
    EXPECT_EQ(font.families().value(0), "Noto Color Emoji");

    // Bình joins: new symbols, same sheet.
    const QStringList first = symbols();
    const QString binhKey = dov::DeviceKeyPair::generate().publicB64u();
    coordinator.join(stand.session, kBinh, binhKey, nullptr, "Bình");
    // Settles inside the condition, as the labels change only when events are delivered. The row
    // may be empty between two keys, which already differs from `first`, so four symbols are asked
    // for as well.
    ASSERT_TRUE(spinUntil([&] {
        settle();
        return symbols() != first && symbols().size() == 4;
    }));
    EXPECT_EQ(find("room-key-sheet"), sheet);
    EXPECT_EQ(symbols(), expected());

    // Bình's key changes: the note stays on every opening until the next join.
    EXPECT_FALSE(find("room-key-changed")->isVisibleTo(sheet));
    // The first roster tells Bình's key and the second a different one. A change needs a known key
    // to differ from, so one roster alone would not raise the note.
    roster({member(kAn, 1, "An"), member(kBinh, 2, "Bình", false, binhKey)});
    roster({member(kAn, 1, "An"), member(kBinh, 2, "Bình", false, dov::DeviceKeyPair::generate().publicB64u())});
    ASSERT_EQ(rooms->keyChangedName(), "Bình");
    EXPECT_TRUE(find("room-key-changed")->isVisibleTo(sheet));
    EXPECT_EQ(find<QLabel>("room-key-changed")->text(), "Khoá của Bình vừa đổi");
    press("room-key-close");
    collect();
    EXPECT_FALSE(find("room-key-sheet"));
    // The sheet is a new one, so the note comes from the controller and not from the widget that
    // was closed.
    press("room-lock");
    ASSERT_TRUE(find("room-key-sheet"));
    EXPECT_EQ(find<QLabel>("room-key-changed")->text(), "Khoá của Bình vừa đổi");
    press("room-key-close");
    collect();

    await(rooms->leave());
    // The room is dismissed and the server moves on to another session. The join then starts with
    // no memory of the changed key, and the note is hidden in the sheet opened after it.
    rooms->dismiss();
    stand.session = QStringLiteral("gc_11111111111111111111111111111111");
    join();
    press("room-lock");
    ASSERT_TRUE(find("room-key-sheet"));
    EXPECT_FALSE(find("room-key-changed")->isVisibleTo(find("room-key-sheet")));
}

TEST_F(RoomCallScreenTest, ANewControllerGetsAFreshPageAndTheHostsTrackerIsTheOneReportedTo)
{
    start();
    join();
    roster({member(kAn, 1, "An"), member(kBinh, 2, "Bình")});
    EXPECT_EQ(QApplication::focusWidget(), nullptr); // nothing took the focus when built
    // Tab goes round the screen's own controls and comes back to the first.
    QWidget *first = nullptr;
    bool round = false;
    // Forty steps are only a bound against an endless loop. Each step must land inside the screen,
    // and the round is complete when the first control comes up a second time.
    for (int i = 0; i < 40 && !round; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : screen.get(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        ASSERT_TRUE(now && screen->isAncestorOf(now)) << i;
        if (!first)
            first = now;
        else
            round = now == first;
    }
    EXPECT_TRUE(round);
    EXPECT_EQ(first->objectName(), "room-minimize");
    tap(kBinh);
    ASSERT_TRUE(dialog());
    // Turns null when the page is destroyed, which tells a page replaced by a new one from a page
    // that was kept and emptied.
    QPointer<QWidget> page = screen->page();
    RoomCalls other;
    screen->setController(&other);
    settle();
    collect();
    EXPECT_FALSE(page);
    EXPECT_NE(screen->page(), nullptr);
    EXPECT_FALSE(dialog());
    EXPECT_FALSE(find("room-grid"));
    // The local controller is about to leave its scope, so the screen is given the first one back.
    // Its room is still running, and the grid returns without another join.
    screen->setController(rooms);
    settle();
    EXPECT_TRUE(find("room-grid"));

    VoiceChatRoutes hosts;
    RoomCallRoutesScope scope(hosts);
    EXPECT_NE(&screen->routes(), &hosts);
    // The screen looks for the routes above it in the widget tree, so its answer changes with its
    // parent: its own when it stands alone, the host's when it sits under the scope.
    screen->setParent(&scope);
    EXPECT_EQ(&screen->routes(), &hosts);
    // The scope is on the stack and would delete its children, while the screen belongs to the
    // fixture's `unique_ptr`. Taken out here, it is deleted once.
    screen->setParent(nullptr);
}

// ------------------------------------------------------------------------------------- pictures

TEST_F(RoomCallScreenTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    // Settles before each picture, so the callers need not. The files are made for looking at and
    // are not compared with anything.
    const auto shot = [&](const QString &name) {
        settle();
        screen->grab().save(folder + "/room-" + name + ".png");
    };
    start();
    auto gate = std::make_shared<Gate>();
    installMediaRoomUnit([gate, c = client]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> {
        auto opened = gate->wait();
        co_await opened;
        co_return c;
    });
    auto joining = rooms->startOrJoin(kGroup);
    shot("joining");
    gate->open();
    await(std::move(joining));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    // 754 seconds read as 12:34 on the clock line.
    startedAt(clock.nowMs() / 1000 - 754);
    people(5);
    shot("5-people");
    people(13);
    shot("13-people");
    roster({member(kAn, 1, "An", true), member(kBinh, 2, "Bình")});
    tap(kBinh);
    shot("member-menu");
    static_cast<DialogRoute *>(dialog())->dismiss();
    press("room-lock");
    shot("key-sheet");
    press("room-key-close");
    emit client->room->disconnected(QStringLiteral("signalClosed"));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::lost; }));
    shot("end-lost");
    rooms->dismiss();
    for (const auto &[code, text] :
         {std::pair{"room_full", ""}, std::pair{"not_allowed", "Chỉ quản trị viên mới bắt đầu được"},
          std::pair{"locked", ""}, std::pair{"ended", ""}}) {
        // An empty text leaves the wording to the screen, so the pictures show its own sentences
        // and, for "not_allowed", the server's.
        stand.refuse(403, code, text);
        await(rooms->startOrJoin(kGroup));
        shot(QStringLiteral("end-") + code);
    }
    stand.allow();
    installMediaRoomUnit({});
    state->home()._sawUpdate(SelfUpdate{.latestVersion = QStringLiteral("999.0.0")});
    await(rooms->startOrJoin(kGroup));
    shot("end-update");
    rooms->dismiss();

    // Waiting for a key that does not come, then reconnecting.
    installMediaRoomUnit(loaderOf(client));
    // A session of its own, in which Bình is the first member. In the earlier one this device
    // already had its key and would not have to wait.
    stand.session = QStringLiteral("gc_22222222222222222222222222222222");
    coordinator.join(stand.session, kBinh, dov::DeviceKeyPair::generate().publicB64u(), nullptr, "Bình");
    join(false);
    advance(10'000);
    ASSERT_TRUE(spinUntil([&] { return rooms->keyRetryNeeded(); }));
    // Sent after the retry has appeared, so that the picture holds both notices at once.
    emit client->room->reconnecting();
    shot("reconnecting");
}

} // namespace doz::test
