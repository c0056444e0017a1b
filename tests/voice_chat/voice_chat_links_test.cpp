// The app's side of the voice chat against the stand-in on the manual clock: who may have one, the
// wish slot and the one start at a time, the links a driver reaches the app through, the chat's
// traffic, and its end. The driver is scripted: it records what the app asks of it and ends the way
// a real one does (the end callback runs inside end, dispose ends a running chat).

#include "send/send_fixture.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "calls/call_controller.h"
#include "call_rooms/room_calls.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "models/voice_list.h"
#include "state/blocks_state.h"
#include "state/calls_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_history.h"
#include "support/stand_in_speech.h"
#include "support/stand_in_voices.h"
#include "voice/audio_devices.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_recorder.h"
#include "voice/voice_player.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/voice_chat_driver.h"
#include "voice_chat/voice_chat_links.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace doz::test {
namespace voice_chat_links_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_voice_chat::Made;
using scripted_voice_chat::ScriptedDriver;

// The list is a function-local static so that the print sink, which captures nothing, can reach
// it. It outlives each test, and the fixture's constructor therefore clears it.
QStringList &printed()
{
    static QStringList lines;
    return lines;
}

// A port and notice that never finish their last steps: a keeper that does not detach.
// Steps of a stuck keeper: they never end until the test lets them go, so that no suspended step
// outlives the test.
struct StuckSteps {
    std::vector<std::shared_ptr<Gate>> held;
    bool released = false;
    // Each call gets a gate of its own, and the coroutine frame keeps that gate alive while it
    // waits. Once release has run, a new call finishes at once instead of adding a gate that
    // nobody would open.
    QCoro::Task<> hold()
    {
        if (released)
            co_return;
        const auto gate = std::make_shared<Gate>();
        held.push_back(gate);
        co_await gate->wait();
    }
    void release()
    {
        // The flag is set before the first gate opens, because a resumed step may go straight into
        // another hold. With the flag still false, that hold would wait for ever.
        released = true;
        // The list is emptied before the loop, so code that resumes inside open cannot change the
        // container being walked.
        for (const auto &gate : std::exchange(held, {}))
            gate->open();
    }
};
// Only end waits on the stuck steps. The other calls finish at once, so a voice chat over this
// port starts normally and hangs only when it closes.
class StuckPort final : public SystemAudioPort {
public:
    explicit StuckPort(std::shared_ptr<StuckSteps> steps) : _steps(std::move(steps)) {}
    QCoro::Task<bool> begin() override { co_return true; }
    QCoro::Task<VoiceRoutes> routes() override { co_return VoiceRoutes{}; }
    QCoro::Task<> reactivate() override { co_return; }
    QCoro::Task<> setRoute(VoiceRoute) override { co_return; }
    QCoro::Task<> end() override { return _steps->hold(); }

private:
    std::shared_ptr<StuckSteps> _steps;
};
// The same for the keep-alive notice: it shows and updates at once, but its hide never finishes
// until the steps are released.
class StuckNotice final : public VoiceKeepAlive {
public:
    explicit StuckNotice(std::shared_ptr<StuckSteps> steps) : _steps(std::move(steps)) {}
    QCoro::Task<> show(VoiceKeepAliveTexts) override { co_return; }
    QCoro::Task<> update(VoiceKeepAliveTexts) override { co_return; }
    QCoro::Task<> hide() override { return _steps->hold(); }

private:
    std::shared_ptr<StuckSteps> _steps;
};

// Rooms whose phase the test sets; they keep what the state gave them.
class ScriptedRooms final : public RoomCalls {
public:
    // The host is moved out of the arguments and kept, so that a test can call back into the app
    // as a real room would, for example with endBotVoiceForRoom.
    explicit ScriptedRooms(RoomCallsArgs args) : host(std::move(args.host)) {}
    RoomPhase phase() const override { return roomPhase; }
    void dismiss() override {}
    void dispose() override {}
    bool hasLiveRooms() const override { return false; }
    void onChats(const QList<ChatSummary> &) override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void showScreen() override {}

    std::unique_ptr<RoomCallsHost> host;
    RoomPhase roomPhase = RoomPhase::idle;
};

// The gate is taken by value, so the coroutine frame shares its ownership and the wait stays valid
// after the fixture has dropped closeGate.
QCoro::Task<> throughGate(std::shared_ptr<Gate> gate)
{
    co_await gate->wait();
}

class VoiceChatLinksTest : public SendTest {
protected:
    static constexpr qint64 kBotB = 6;
    static constexpr qint64 kBotC = 7;
    static constexpr qint64 kBotGroup = 77; // a group by its partner, not by its id

    VoiceChatLinksTest()
    {
        printed().clear();
        setDebugPrintSink([](const QString &line) { printed() << line; });
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kBotB}, {"username", "bot6"}, {"name", "Mai"}}}});
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kBotC}, {"username", "bot7"}}}});
        sync.putChat(QJsonObject{{"group", QJsonObject{{"id", kBotGroup}, {"title", "Nhóm bot"}}}});
        history.seed(kBot, 1, 3);
        // The factory reads the fixture's script at the moment an engine is made, so every engine
        // of a test writes to the same record of opens, pauses and stops.
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            return std::make_unique<ScriptedEngine>(script);
        });
        setRecorderBackendFactory([s = recorder] { return std::make_unique<scripted_recorder::ScriptedRecorder>(s); });
        VoiceChatFactories &factories = chats().factories;
        // This runs each time the app makes a driver. The Made record is shared and listed before
        // the driver is built, so it can still be read after the app has destroyed the driver.
        // closeGate and refuseKeeper are looked at only here: changing them later affects the next
        // driver, not one already made.
        factories.driver = [this](VoiceChatDriverArgs args) -> std::unique_ptr<VoiceChatDriver> {
            auto made = std::make_shared<Made>();
            this->made << made;
            auto driver = std::make_unique<ScriptedDriver>(
                std::move(args), made, closeGate ? Pending::of(throughGate(closeGate)) : Pending::completed(),
                refuseKeeper);
            // The list holds QPointers because the app owns the drivers. An entry turns null when
            // its driver is destroyed, and a test can wait for that.
            drivers << driver.get();
            return driver;
        };
    }
    // Everything that may still be suspended is let go first, then settle runs it to its end while
    // the factories and the state still exist. Clearing the factories earlier would take them away
    // from code that is only now resuming.
    ~VoiceChatLinksTest() override
    {
        // A gate still in use joins the spent ones, so one loop opens them all. It may have been
        // opened by the test already, as in the sign-out test, and is then simply opened again.
        if (closeGate)
            spentGates << closeGate;
        for (const auto &gate : std::as_const(spentGates))
            gate->open();
        script->release();
        settle();
        setAudioEngineFactory({});
        setRecorderBackendFactory({});
        setDebugPrintSink(nullptr);
    }

    VoiceChatsState &chats() { return state->voiceChats(); }
    VoiceState &voice() { return state->voice(); }

    // Signed in with the voice chat among the account's features (and calls and rooms when asked).
    void signInWithVoiceChat(bool rooms = false)
    {
        serveOrigins(server, {});
        signInTestState(*state, accounts, "an", "pw");
        ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == 6; }));
        settle();
        // The account is copied, changed and handed back through setUser, which is how the app
        // learns of changed features.
        Account account = *state->user();
        account.features.voiceChat = true;
        if (rooms) {
            // The room and call factories must be in place before setUser below, since turning the
            // features on is what makes the app use them.
            state->calls().factories.roomCalls = [this](RoomCallsArgs args) -> std::unique_ptr<RoomCalls> {
                auto made = std::make_unique<ScriptedRooms>(std::move(args));
                this->rooms = made.get();
                return made;
            };
            state->calls().factories.callController = [this](CallControllerArgs args) {
                // The raw pointer has to be read before args is moved into the controller on the
                // next line.
                callHost = args.host.get(); // the controller keeps it for as long as it lives
                return makeCallController(std::move(args));
            };
            account.features.calls = true;
            account.features.groupCalls = true;
        }
        state->setUser(account);
        if (rooms)
            ASSERT_TRUE(spinUntil([&] { return state->calls().roomCalls() != nullptr; }));
    }
    // Nothing waits for this start. A start held up by a detaching keeper therefore leaves the
    // test free to make more wishes and to move the clock.
    void start(qint64 chat) { detach(chats().startVoiceChat(chat), "test voice chat"); }
    // A voice chat of the chat ends and leaves its keeper detaching until the gate opens.
    void leaveADetachingChat(qint64 chat)
    {
        // The gate must exist before the start, because the driver factory picks it up while
        // making the driver.
        closeGate = std::make_shared<Gate>();
        start(chat);
        ASSERT_TRUE(chats().voiceChat());
        chats().endVoiceChat();
        // Drivers made from here on close without waiting, so only this first chat is slow to
        // detach. Its record is made[0], which is why the tests look for the next start in
        // made[1].
        dropCloseGate();
        // This is the precondition of the tests that use the helper: without a keeper still
        // detaching, the next start would not wait and the wish slot would stay unused.
        ASSERT_FALSE(chats().voiceChatDetach().done());
    }
    QList<qint64> madeChats() const
    {
        // The order of creation and any repeats are kept, so a comparison shows both which chats
        // got a driver and in what order.
        QList<qint64> out;
        for (const auto &m : made)
            out << m->chat;
        return out;
    }
    std::optional<qint64> runningChat()
    {
        // While a start is still waiting voiceChat() is null, so this gives nullopt even though a
        // driver may already have been made.
        return chats().voiceChat() ? std::optional(chats().voiceChat()->chatId()) : std::nullopt;
    }
    RecordedClip clip()
    {
        // The counter gives each clip its own path, and the file is really written so that tests
        // can tell from the disk whether the app deleted it. The 2000 ms length is simply stated;
        // it is not derived from the 4000 bytes.
        const QString path = dir.filePath(QStringLiteral("clip%1.m4a").arg(++clips));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4000, 'a'));
        file.close();
        return RecordedClip{path, 2000, {3, 9, 27}, "audio/mp4", "m4a"};
    }

    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::shared_ptr<scripted_recorder::RecorderScript> recorder = std::make_shared<scripted_recorder::RecorderScript>();
    StandInHistory history{server};
    // One record for each driver in order of creation, kept after the driver itself is gone.
    QList<std::shared_ptr<Made>> made;
    QList<QPointer<ScriptedDriver>> drivers;
    // While this is null, new drivers get an already completed close.
    std::shared_ptr<Gate> closeGate;
    // Gates no longer handed to new drivers; the chats waiting at them are let go at the end.
    QList<std::shared_ptr<Gate>> spentGates;
    void dropCloseGate()
    {
        spentGates << closeGate;
        closeGate.reset();
    }
    // Read when a driver is made; true makes that driver's start fail.
    bool refuseKeeper = false;
    // This and callHost point at objects owned elsewhere. They stay null unless
    // signInWithVoiceChat was called with rooms.
    ScriptedRooms *rooms = nullptr;
    CallSessionHost *callHost = nullptr;
    QTemporaryDir dir;
    int clips = 0;
};

TEST_F(VoiceChatLinksTest, WhichChatsOfferAVoiceChat)
{
    signInWithVoiceChat(true);
    // The Saved chat carries the user's own id, so it can only be known after signing in.
    const qint64 saved = state->user()->id;
    struct Case {
        const char *what;
        qint64 chat;
        bool offered;
    };
    const Case cases[] = {{"a bot", kBot, true},
                          {"the Saved chat", saved, false},
                          {"a group by id", kGroup, false},
                          {"a group by its partner", kBotGroup, false},
                          {"a person", kPerson, false}};
    for (const Case &c : cases)
        EXPECT_EQ(chats().canVoiceChat(c.chat), c.offered) << c.what;

    // Only kBotB is blocked, so that kBot can go on serving the checks below, each of which
    // changes one condition.
    state->blocks()._sawBlocks({Member{kBotB, "bot6", "Mai", true}});
    EXPECT_FALSE(chats().canVoiceChat(kBotB)) << "blocked";
    // A room still waiting for its key already counts as busy, while a lost one does not.
    rooms->roomPhase = RoomPhase::waitingKey;
    EXPECT_FALSE(chats().canVoiceChat(kBot)) << "a busy room";
    rooms->roomPhase = RoomPhase::lost;
    EXPECT_TRUE(chats().canVoiceChat(kBot));

    Account account = *state->user();
    account.features.voiceChat = false;
    state->setUser(account);
    EXPECT_FALSE(chats().canVoiceChat(kBot)) << "feature off";
    EXPECT_FALSE(chats().voiceChatOn());
    // The feature is turned on again before the driver factory is cleared, so the missing factory
    // is the only reason left for the refusal.
    account.features.voiceChat = true;
    state->setUser(account);
    chats().factories.driver = {};
    EXPECT_FALSE(chats().canVoiceChat(kBot)) << "no driver in this build";
}

TEST_F(VoiceChatLinksTest, ALaterWishReplacesAnEarlierOneWhileAStartWaits)
{
    signInWithVoiceChat();
    leaveADetachingChat(kBotC);
    // The start of kBot waits for the old keeper, the wish for kBotB takes the slot, and the wish
    // for kBotC then replaces it. kBotB therefore never gets a driver.
    start(kBot);
    start(kBotB);
    start(kBotC);
    // Busy without a voice chat is the waiting state: a start is under way but has not got
    // through.
    EXPECT_TRUE(chats().voiceChatBusy());
    EXPECT_FALSE(chats().voiceChat());
    advance(3000); // the last keeper's close gives up
    EXPECT_EQ(madeChats(), (QList<qint64>{kBotC, kBot, kBotC}));
    // The overtaken chat is still started, then ended and disposed to make way for the wish, and
    // only then is the third driver made.
    EXPECT_EQ(made[1]->calls, (QStringList{"start", "end", "dispose"}));
    EXPECT_EQ(runningChat(), kBotC);
    EXPECT_TRUE(spinUntil([&] { return drivers[1].isNull(); })) << "the ended driver goes";
}

TEST_F(VoiceChatLinksTest, AskingAgainForTheChatBeingStartedDropsTheOtherWish)
{
    signInWithVoiceChat();
    leaveADetachingChat(kBotC);
    start(kBot);
    start(kBotB);
    // kBot is the chat already being started, so this call makes no second start; it only empties
    // the slot that held kBotB. After the wait there are two drivers, not three.
    start(kBot);
    advance(3000);
    EXPECT_EQ(madeChats(), (QList<qint64>{kBotC, kBot}));
    EXPECT_EQ(runningChat(), kBot);
}

TEST_F(VoiceChatLinksTest, AskingForTheRunningChatRestoresItsPanel)
{
    signInWithVoiceChat();
    start(kBot);
    ASSERT_TRUE(chats().voiceChat());
    // The driver reports its panel as minimized, and the app mirrors that in voiceChatMinimized.
    // Asking for the same chat again must undo both, without a second driver.
    drivers[0]->minimize(true);
    EXPECT_TRUE(chats().voiceChatMinimized.value());
    start(kBot);
    EXPECT_EQ(made.size(), 1);
    EXPECT_EQ(made[0]->calls, (QStringList{"start", "restore"}));
    EXPECT_FALSE(chats().voiceChatMinimized.value());
    EXPECT_EQ(made[0]->name, "bot5");
}

TEST_F(VoiceChatLinksTest, AFailingStartDropsEveryWish)
{
    signInWithVoiceChat();
    leaveADetachingChat(kBotC);
    // This is set after the first chat has been made, so only the driver for kBot refuses.
    refuseKeeper = true;
    // Unlike the start helper, started keeps the outcome, so the test can see both that the start
    // ended and that it failed.
    auto first = started(chats().startVoiceChat(kBot));
    start(kBotB);
    advance(3000);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(first->error);
    // kBotB was waiting in the slot when kBot failed. There is no third driver, so the failure
    // cleared the wish instead of going on to it.
    EXPECT_EQ(madeChats(), (QList<qint64>{kBotC, kBot}));
    EXPECT_FALSE(chats().voiceChatBusy());
    refuseKeeper = false;
    start(kBotB);
    EXPECT_EQ(runningChat(), kBotB) << "the user may ask again";
}

TEST_F(VoiceChatLinksTest, ARoomJoinWhileAStartWaitsEndsTheStart)
{
    signInWithVoiceChat(true);
    leaveADetachingChat(kBotC);
    start(kBot);
    // The second driver already exists while its start waits, so the room join has something to
    // dispose of.
    ASSERT_EQ(made.size(), 2);
    rooms->host->endBotVoiceForRoom(); // a room join begins
    advance(3000);
    // There is no start among the calls: the driver is disposed before its turn came, and the end
    // is recorded from inside dispose. Moving the clock past the wait does not revive it.
    EXPECT_EQ(made[1]->calls, (QStringList{"dispose", "end"}));
    EXPECT_FALSE(chats().voiceChat());
    EXPECT_FALSE(chats().voiceChatBusy());
}

TEST_F(VoiceChatLinksTest, StartingWhileRecordingKeepsTheRecordingAsTheHeldClip)
{
    signInWithVoiceChat();
    // The recording runs for two seconds of the manual clock before the voice chat takes over the
    // microphone.
    ASSERT_TRUE(await(voice().session().start(kBot, true)));
    advance(2000);
    await(chats().startVoiceChat(kBot));
    EXPECT_EQ(voice().session().phase(), RecPhase::none);
    // Held means that the recording was neither sent nor deleted: it waits in its own chat.
    EXPECT_TRUE(voice().session().holds(kBot));
    EXPECT_EQ(runningChat(), kBot);
    EXPECT_EQ(made[0]->devices, &voice().audioDevices()) << "the desktop offers the device choice";
}

TEST_F(VoiceChatLinksTest, WithTheHomeSocketDownTheDriverStartsOffline)
{
    signInWithVoiceChat();
    // The socket has to be up first, so that the next line is a real change.
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    state->origins().onOriginSocket(false);
    start(kBot);
    // A driver that starts without a connection is told right after its start, not only at the
    // next change.
    EXPECT_EQ(made[0]->calls, (QStringList{"start", "network down"}));
    state->origins().onOriginSocket(true);
    EXPECT_EQ(made[0]->calls.last(), "network up");
}

TEST_F(VoiceChatLinksTest, TheCuesSpeakInTheSavedVoiceOfTheServersListElseABuiltInOne)
{
    StandInVoices voices(server);
    voices.list = QJsonArray{StandInVoices::voice("lan", "Lan", "female", "bac"),
                             StandInVoices::voice("tuan", "Tuấn", "male", "nam")};
    voices.defaultId = QStringLiteral("tuan");
    signInWithVoiceChat();
    struct Case {
        const char *saved;
        bool listed; // the server's list was read
        std::optional<QString> voice;
    };
    // The order matters: once loadVoices has run, the list stays known, so the cases without it
    // come first. A saved voice that is not built in gives no choice without a list, and the
    // list's default with one.
    const Case cases[] = {
        {"gia_huy", false, QStringLiteral("gia_huy")}, // built in
        {"khong_co", false, std::nullopt},
        {"lan", true, QStringLiteral("lan")},
        {"khong_co", true, QStringLiteral("tuan")}, // the list's default
    };
    for (const Case &c : cases) {
        if (c.listed)
            await(state->preferences().loadVoices());
        // The saved voice is set on the server side and then read by loadPrefs, so the value takes
        // the same way as a real preference.
        accounts.setSettings(state->user()->id, QJsonObject{{"tts_voice", c.saved}});
        await(state->preferences().loadPrefs());
        start(kBot);
        ASSERT_TRUE(spinUntil([&] { return chats().voiceChat() != nullptr; })) << c.saved;
        const std::optional<VoiceChoice> choice = made.last()->cueVoice();
        EXPECT_EQ(choice ? std::optional<QString>(choice->id) : std::nullopt, c.voice) << c.saved;
        // Ending the chat in each round forces a new driver in the next. Otherwise the start would
        // only restore the panel.
        chats().endVoiceChat();
        settle();
    }
}

TEST_F(VoiceChatLinksTest, AClipGoesOutAsAVoiceModeMessageOfTheOutbox)
{
    signInWithVoiceChat();
    start(kBot);
    const QString clientId = await(made[0]->links->sendClip(kBot, clip()));
    // The entry is looked up straight after sendClip, while it is still queued. Once delivered it
    // leaves the queue, and the driver hears of it by the same client id.
    const VoiceQueue::EntryRef entry = voice().voiceQueue().byClientId(clientId);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->voiceMode);
    EXPECT_EQ(entry->chat, kBot);
    ASSERT_TRUE(spinUntil([&] { return voice().voiceQueue().entries().isEmpty(); }));
    EXPECT_TRUE(spinUntil([&] { return made[0]->calls.last().startsWith("delivered " + clientId); }));
}

TEST_F(VoiceChatLinksTest, AClipOfAnEarlierAccountIsDeletedNotSent)
{
    signInWithVoiceChat();
    start(kBot);
    // The shared pointer keeps the links usable after their chat has ended, as a late callback of
    // a driver would.
    const std::shared_ptr<VoiceChatLinks> links = made[0]->links;
    await(state->session().signOut());
    EXPECT_EQ(made[0]->calls.mid(0, 2), (QStringList{"start", "end"}));
    EXPECT_FALSE(chats().voiceChatBusy());
    // The same user signs in again, so the refusal below shows that links belong to one sign-in
    // and not merely to a user.
    signInWithVoiceChat();
    const RecordedClip late = clip();
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // its parameters into its frame but not the captures of a temporary lambda.
    auto sending = started([](std::shared_ptr<VoiceChatLinks> l, RecordedClip c) -> QCoro::Task<> {
        auto send = l->sendClip(kBot, std::move(c));
        co_await send;
    }(links, late));
    ASSERT_TRUE(spinUntil([&] { return sending->done; }));
    try {
        std::rethrow_exception(sending->error);
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "voice chat belongs to an earlier account");
    }
    EXPECT_FALSE(QFile::exists(late.path));
    EXPECT_TRUE(voice().voiceQueue().entries().isEmpty());
}

TEST_F(VoiceChatLinksTest, SignOutResetsTheRecordingSessionOnlyOnceTheKeeperDetached)
{
    signInWithVoiceChat();
    closeGate = std::make_shared<Gate>();
    start(kBot);
    const RecordedClip held = clip();
    // The held clip belongs to another chat than the voice chat. Its file serves as the marker: it
    // disappears when the recording session is reset.
    voice().session().putBack(kBotB, held);
    auto leaving = started(state->session().signOut());
    settle();
    EXPECT_EQ(made[0]->calls.mid(0, 2), (QStringList{"start", "end"}));
    // The driver has ended but its keeper is still held at the gate, so the reset must not have
    // happened yet.
    EXPECT_TRUE(QFile::exists(held.path));
    closeGate->open();
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(held.path); }));
    EXPECT_TRUE(spinUntil([&] { return leaving->done; }));
}

TEST_F(VoiceChatLinksTest, TheLiveTrafficOfItsChatReachesTheDriver)
{
    signInWithVoiceChat();
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    start(kBot);
    sync.pushMessage(kBot, 40, "Chào bạn");
    sync.push("typing", QJsonObject{{"bot_id", kBot}, {"status", "đang nghĩ"}});
    // Three counts the start as well as the two events. The comparison that follows also checks
    // their order.
    ASSERT_TRUE(spinUntil([&] { return made[0]->calls.size() >= 3; }));
    EXPECT_EQ(made[0]->calls, (QStringList{"start", "message 40", "typing đang nghĩ"}));
}

TEST_F(VoiceChatLinksTest, ItEndsWhenItsChatGoesACallIsAnsweredOrTheChatIsBlocked)
{
    signInWithVoiceChat(true);
    const std::function<void()> enders[] = {
        [&] { state->chatsState()._chatRemoved(kBot); },
        [&] { callHost->endVoiceChat(); },
        [&] {
            state->blocks()._sawBlocks({Member{kBot, "bot5", "", true}});
        },
    };
    int round = 0;
    for (const auto &ender : enders) {
        SCOPED_TRACE(++round);
        // Every round begins with nobody blocked, since a blocked bot is not offered a voice chat.
        state->blocks()._sawBlocks({});
        start(kBot);
        ASSERT_TRUE(chats().voiceChat());
        ender();
        // There is no settling between the ender and this check: the chat must be gone by the time
        // the ender returns.
        EXPECT_FALSE(chats().voiceChat());
        EXPECT_EQ(made.last()->calls.last(), "end");
    }
    EXPECT_EQ(made.size(), 3);
}

TEST_F(VoiceChatLinksTest, SettingsReachTheRunningDriver)
{
    signInWithVoiceChat();
    start(kBot);
    state->preferences().setVoiceBargeIn(false);
    ASSERT_FALSE(made[0]->settings.isEmpty());
    EXPECT_FALSE(made[0]->settings.last().bargeIn);
    // Changing one setting sends the whole set, with the silence length left at 1200 ms.
    EXPECT_EQ(made[0]->settings.last().silenceMs, 1200);
}

class StuckKeeperTest : public VoiceChatLinksTest {
protected:
    StuckKeeperTest()
    {
        // The lambda holds its own share of the steps, so the port and notice it makes wait on the
        // gates that the test releases.
        chats().factories.background = [steps = steps] {
            return std::make_unique<VoiceChatBackground>(std::make_shared<StuckPort>(steps),
                                                         std::make_shared<StuckNotice>(steps));
        };
    }
    // This destructor runs before the base one, whose settle then brings the released steps to
    // their end.
    ~StuckKeeperTest() override { steps->release(); }

    std::shared_ptr<StuckSteps> steps = std::make_shared<StuckSteps>();
};

TEST_F(StuckKeeperTest, AKeeperThatNeverDetachesHoldsTheNextStartForSixSeconds)
{
    signInWithVoiceChat();
    closeGate = std::make_shared<Gate>();
    start(kBotC);
    // The driver's hook stands in for the microphone opening. Without it no notice would be
    // showing and there would be nothing to hide.
    drivers[0]->micOpenedHook(); // the keep-alive notice shows, and will not hide
    chats().endVoiceChat();
    dropCloseGate();
    start(kBot);
    // The two advances bracket the limit: at 5750 ms the start still waits, at 6250 ms it has gone
    // through. A held close alone lets the next start through within 3000 ms, as the tests above
    // show.
    advance(5750);
    EXPECT_FALSE(chats().voiceChat());
    advance(500);
    EXPECT_TRUE(printed().contains("voice chat: the last one never closed"));
    EXPECT_EQ(runningChat(), kBot);
}

// ---- Reading aloud for the voice chat ----

class VoiceChatReadingTest : public VoiceChatLinksTest {
protected:
    VoiceChatReadingTest()
    {
        server.onMatch("POST", QRegularExpression(QStringLiteral("/messages/\\d+/listened$"))).json(200, {});
    }
    void readyWithChat()
    {
        signInWithVoiceChat();
        // Opening the chat loads its window of messages, from which a test below takes one.
        await(state->chatsState().openChat(kBot));
        start(kBot);
    }
    std::shared_ptr<SendOutcome> speak(qint64 id)
    {
        // Links and message id are passed as parameters so that they live in the coroutine frame
        // for as long as the reading lasts.
        return started([](std::shared_ptr<VoiceChatLinks> l, qint64 m) -> QCoro::Task<> {
            auto reading = l->speak(kBot, m, {});
            co_await reading;
        }(made[0]->links, id));
    }
    // Only ReadingDropped counts. A reading that ended normally, or failed with another exception,
    // gives false.
    static bool dropped(const SendOutcome &out)
    {
        try {
            if (out.error)
                std::rethrow_exception(out.error);
        } catch (const ReadingDropped &) {
            return true;
        } catch (...) {
        }
        return false;
    }
    void deleteMessage(qint64 id)
    {
        // The deletion arrives as a live event, as it would when the message is removed elsewhere.
        state->live().onEvent(QJsonObject{{"type", "message_deleted"}, {"bot_id", kBot}, {"id", id}});
    }

    StandInSpeech speech{server};
};

TEST_F(VoiceChatReadingTest, AMessageDeletedBeforeItsReadingIsDropped)
{
    readyWithChat();
    deleteMessage(2);
    auto reading = speak(2);
    // The reading is finished without any spinning, because it is refused before anything is
    // fetched or played.
    ASSERT_TRUE(reading->done);
    EXPECT_TRUE(dropped(*reading));
    EXPECT_TRUE(script->opens.isEmpty());
}

TEST_F(VoiceChatReadingTest, AMessageDeletedWhileItIsReadIsDroppedOnceThePlayerLeavesIt)
{
    readyWithChat();
    speech.put(kBot, 2, {"Một câu.", "Hai câu."});
    auto reading = speak(2);
    ASSERT_TRUE(spinUntil([&] { return !script->opens.isEmpty(); }));
    // A copy is taken while the player still has the message, as the deletion below makes the
    // player leave it.
    const Playable requested = *voice().voicePlayer().requested();
    EXPECT_TRUE(requested.voiceMode);
    EXPECT_EQ(requested.label, "Gọi thoại · bot5");
    EXPECT_FALSE(reading->done);
    deleteMessage(2);
    ASSERT_TRUE(spinUntil([&] { return reading->done; }));
    EXPECT_TRUE(dropped(*reading));
}

TEST_F(VoiceChatReadingTest, APlayTheRecordingRefusesCountsAsFinishedAtOnce)
{
    readyWithChat();
    // The recording holds the audio, so the play is refused. The reading then ends without an
    // error, and a driver waiting for it can go on.
    ASSERT_TRUE(await(voice().session().start(kBot, true)));
    auto reading = speak(2);
    ASSERT_TRUE(reading->done);
    EXPECT_FALSE(reading->error);
    EXPECT_TRUE(script->opens.isEmpty());
}

TEST_F(VoiceChatReadingTest, StoppingMakesNoPlayerAndPausingSparesAnOrdinaryVoiceMessage)
{
    readyWithChat();
    const std::shared_ptr<VoiceChatLinks> links = made[0]->links;
    await(links->stopSpeaking());
    // Nothing has been read yet, and stopping must not create a player just to stop it.
    EXPECT_FALSE(voice().voicePlayerIfMade());

    ChatMessage message = state->chatsState().window(kBot).first();
    message.file = ChatFile::fromJson(QJsonObject{{"id", "v1"},
                                                  {"kind", "voice"},
                                                  {"name", "voice.m4a"},
                                                  {"mime", "audio/mp4"},
                                                  {"size", 1000},
                                                  {"voice", QJsonObject{{"duration_ms", 10'000}}}},
                                      kBot);
    // This playable comes from an ordinary voice message, not from a reading, so neither pausing
    // nor stopping by the voice chat may touch it.
    await(voice().voicePlayer().play(Playable::of(message)));
    ASSERT_TRUE(voice().voicePlayer().playing());
    await(links->pauseSpeaking());
    await(links->stopSpeaking());
    EXPECT_TRUE(voice().voicePlayer().playing());
    // The counts show that the engine was never even asked, which playing() alone would not prove.
    EXPECT_EQ(script->pauses, 0);
    EXPECT_EQ(script->stops, 0);
}

} // namespace voice_chat_links_test
} // namespace doz::test
