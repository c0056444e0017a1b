/*
 * Drives a room call from both ends: it feeds server frames into the controller and reads the
 * outcome back from the screen's widgets by object name. start() signs in, attaches the
 * controller, waits for the live socket and opens the screen; join() then enters the group's room,
 * after which people(), roster() and startedAt() shape what is shown. Frames go straight to the
 * controller's onFrame() and carry the session id held by the room routes, so they match the room
 * just joined. The controller pointer and the screen are shared by nearly all helpers and stay
 * null until withRooms() has run.
 */
#pragma once

// The room call screen's fixture, shared by the room views' tests: the signed-in state's own room
// controller, the stand-in's room routes and key coordinator on the live socket, the media room over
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

const QString kAn = QStringLiteral("p_00000000000000a1"); // the user
const QString kBinh = QStringLiteral("p_00000000000000b2");
const QString kRoom = QStringLiteral("fedcba9876543210fedcba9876543210");

// One USB microphone and no speakers of their own.
class OneMicrophone final : public AudioDeviceBackend {
public:
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        co_return QList<InputDevice>{
            {QStringLiteral("usb-mic"), QStringLiteral("USB Audio Microphone"), InputKind::usb}};
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        // An empty subscription: the listener is not kept, so it hears of no outputs.
        struct None final : OutputSubscription {};
        return std::make_unique<None>();
    }
};

// The backend is in place before the state is made.
struct DevicesFirst {
    DevicesFirst()
    {
        setAudioDeviceBackendFactory([] { return std::make_unique<OneMicrophone>(); });
    }
    // An empty factory takes the test's backend out again, so it does not carry over into later
    // tests in the same process.
    ~DevicesFirst() { setAudioDeviceBackendFactory({}); }
};

// check() completes without doing anything and apply() just counts, so a test can see that an
// update was asked for without one taking place.
class CountingUpdater : public Updater {
public:
    QCoro::Task<> check() override { co_return; }
    QCoro::Task<> apply() override
    {
        ++applied;
        co_return;
    }
    int applied = 0;
};

// Builds one entry for a roster frame. The keeper flag and the public key are left out when not
// given, not sent as false or as an empty string.
inline QJsonObject member(const QString &identity, qint64 id, const QString &name, bool keeper = false,
                          const QString &key = {})
{
    QJsonObject m{{"p", identity}, {"id", id}, {"name", name}};
    if (keeper)
        m.insert("keeper", true);
    if (!key.isEmpty())
        m.insert("public_key", key);
    return m;
}

// The order of the bases matters: DevicesFirst is built before SendTest and destroyed after it, so
// the audio backend factory is in place for the whole life of the signed-in state.
class RoomCallScreenTest : public DevicesFirst, public SendTest {
protected:
    // Member initialisers run before this body, so client already exists here, and the loader
    // shares that same object with the test.
    RoomCallScreenTest() { installMediaRoomUnit(loaderOf(client)); }
    ~RoomCallScreenTest() override
    {
        TopNotice::clear();
        // The screen goes before the controller it was built on is disposed of. The controller may
        // be null, as a test can sign in without ever adding rooms.
        screen.reset();
        if (rooms)
            rooms->dispose();
        installMediaRoomUnit({});
    }

    static MediaRoomUnitLoader loaderOf(std::shared_ptr<MediaRoomClient> loaded)
    {
        return [loaded]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> { co_return loaded; };
    }

    // Signed in with group calls, the live socket up, the screen shown.
    void start()
    {
        signIn();
        withRooms();
    }
    // The signed-in account gains group calls.
    void withRooms()
    {
        // Replaced before the controller is made, so call devices created for it run over NoMedia
        // instead of real media.
        state->calls().factories.callDevices = [](AudioDevices *) {
            return std::make_unique<CallDevices>(nullptr, std::make_shared<NoMedia>());
        };
        rooms = signInWithRooms(*state, *state->user());
        ASSERT_TRUE(rooms);
        state->origins()._openHomeSocket();
        // The socket comes up asynchronously; the wait makes sure the room keys have it before a
        // test goes on to join.
        ASSERT_TRUE(spinUntil([&] { return state->api->roomKeys.hasRoomSocket(); }));
        open();
    }
    // Calling this again replaces the screen; the new one is built before the old one is
    // destroyed. Requests to minimise are counted, not carried out.
    void open()
    {
        screen = std::make_unique<RoomCallScreen>(
            rooms, *state, [this] { return clock.now(); }, [this] { ++minimized; });
        screen->resize(420, 760);
        screen->show();
        settle();
    }
    // Joins the group's room; with active, until the key is committed here.
    void join(bool active = true)
    {
        // With active false it returns as soon as startOrJoin() completes, so a test can look at
        // the phases before the key is committed.
        await(rooms->startOrJoin(kGroup));
        if (active)
            ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; })) << int(rooms->phase());
        roomState();
    }
    // Takes the complete member list, the user included.
    void roster(const QJsonArray &members)
    {
        rooms->onFrame(QJsonObject{{"type", "room_roster"}, {"session", stand.session}, {"members", members}});
        settle();
    }
    // The user and n - 1 others.
    void people(int n)
    {
        // people(3) gives An with id 1, then p_0000000000000001 with id 101 and p_0000000000000002
        // with id 102; the number is padded to 16 hex digits. The user is in the list even for n =
        // 0.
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
        if (startedAt)
            frame.insert("started_at", *startedAt);
        rooms->onFrame(frame);
        settle();
    }
    void startedAt(qint64 seconds) { roomState(seconds); }
    // Lets the parts retired by a rebuild or a close go.
    static void collect() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Searches the descendants of the given widget, or of the screen when none is given, and
    // returns null if nothing matches. The starting widget itself is not considered.
    template<typename T = QWidget>
    T *find(const QString &key, QWidget *in = nullptr) const
    {
        return (in ? in : screen.get())->findChild<T *>(key);
    }
    bool shown(const QString &key) const
    {
        QWidget *w = find(key);
        // Visible relative to the screen: a hidden parent in between counts as not shown, but the
        // state of the screen itself plays no part.
        return w && w->isVisibleTo(screen.get());
    }
    void press(const QString &key, QWidget *in = nullptr)
    {
        auto *button = find<QAbstractButton>(key, in);
        ASSERT_TRUE(button) << key.toStdString();
        // Qt ignores clicks on a disabled button, so without this check the press would do nothing
        // and the test would fail later, far from the cause.
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    QString clockLine() const { return find<RoomClockText>("room-clock")->text(); }
    // Every label text under a widget, in tree order.
    static QStringList words(const QWidget *root)
    {
        QStringList out;
        for (const QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisibleTo(root) && !label->text().isEmpty())
                out << label->text();
        return out;
    }
    QStringList endWords() const
    {
        QWidget *card = find("room-end-card");
        return card ? words(card) : QStringList();
    }
    QWidget *dialog() const
    {
        QWidget *top = topPopup();
        // A popup outside this screen is treated as no dialog, so one that belongs to another
        // window is not mistaken for the screen's own.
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
        TopNoticeView *notice = TopNotice::current();
        // A notice that is not a warning gives the same null string as no notice at all.
        return notice && notice->warning() ? notice->message() : QString();
    }
    // A person's tile by identity.
    void tap(const QString &identity) { press(QStringLiteral("room-person-") + identity); }
    QMenu *deviceMenu(const QString &chip) const
    {
        // An open menu is a window of its own and not a descendant of the screen, so find() would
        // miss it. The name is the chip's plus "-menu", and the cast relies on that name being
        // used for a QMenu.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == chip + "-menu")
                return static_cast<QMenu *>(w);
        return nullptr;
    }
    AudioDevices &devices() { return state->voice().audioDevices(); }

    // Declared before stand, which takes a reference to it: members are built in this order and
    // destroyed in reverse.
    StandInRoomKeys coordinator{server};
    StandInRooms stand{server, coordinator};
    std::shared_ptr<FakeMediaRoomClient> client = std::make_shared<FakeMediaRoomClient>();
    // Not owned here; null until withRooms() sets it.
    RoomCalls *rooms = nullptr;
    std::unique_ptr<RoomCallScreen> screen;
    // How often the screen asked to be minimised. This is separate from rooms->minimized(), the
    // controller's own state.
    int minimized = 0;
};

} // namespace doz::test
