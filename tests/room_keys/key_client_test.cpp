/*
 * Drives one RoomKeyClient through room key exchanges by feeding it JSON frames and comparing the
 * events it emits, in order, with short text lines. Fx stands in for the world around the client:
 * a hand-moved clock, a timer list, predictable random bytes and a roster of two other members.
 * Frames go in through feed, events collect in a list, and take turns them into text and empties
 * it. With Deferred in place, box sealing and opening stop halfway, so a test can change the
 * roster or dispose the client before the work finishes.
 */
#include "box.h"
#include "bytes.h"
#include "device_key.h"
#include "key_client.h"
#include "room_keys_fixtures.h"
#include "verify.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace doz::dov;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ms = std::chrono::milliseconds;

namespace {

const QString kSelf = QStringLiteral("p_00000000000000dd");
const QString kBob = QStringLiteral("p_00000000000000bb");
const QString kCarol = QStringLiteral("p_00000000000000cc");

DeviceKeyPair self()
{
    return DeviceKeyPair::fromPrivate(roomkeys::alicePrivate());
}
DeviceKeyPair bob()
{
    return DeviceKeyPair::fromPrivate(roomkeys::bobPrivate());
}
DeviceKeyPair carol()
{
    return DeviceKeyPair::fromPrivate(QByteArray(32, '\x42'));
}

// Holds every sealing and opening until the test lets it go, so that what happens in between is real.
struct Deferred {
    struct Pause {
        Deferred *deferred;
        bool await_ready() { return false; }
        void await_suspend(std::coroutine_handle<> h) { deferred->paused.push_back(h); }
        void await_resume() {}
    };
    // A static coroutine with by-value parameters: job is moved into the coroutine frame and stays
    // alive while paused, even after the lambda from runner() has returned.
    static QCoro::Task<void> run(Deferred *deferred, std::function<void()> job)
    {
        co_await Pause{deferred};
        job();
    }
    CryptoRunner runner()
    {
        return [this](std::function<void()> job) { return run(this, std::move(job)); };
    }
    void resumeAll()
    {
        // Takes the whole batch out first, because a resumed job may lead to another one that
        // pauses and appends to the list. Such a newcomer waits for the next resumeAll call.
        for (auto h : std::exchange(paused, {}))
            h.resume();
    }
    std::vector<std::coroutine_handle<>> paused;
};

// Turns an event into one line for ElementsAre. A frame shows its type, then epoch or have if
// present, then the addressee, as in "send room_key_box 2 p_00000000000000bb". The final branch
// labels whatever is left as "error", so a new event type needs its own branch to be told apart.
std::string describe(const KeyClientEvent &event)
{
    return std::visit(
        [](const auto &e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, KeySend>) {
                const auto &f = e.frame;
                QString text = QStringLiteral("send ") + f.value("type").toString();
                for (const char *field : {"epoch", "have"})
                    if (f.contains(field))
                        text += QStringLiteral(" %1").arg(f.value(field).toInteger());
                if (f.contains("to"))
                    text += QStringLiteral(" ") + f.value("to").toString();
                return text.toStdString();
            } else if constexpr (std::is_same_v<T, KeyLoad>) {
                return "load " + std::to_string(e.key.epoch());
            } else if constexpr (std::is_same_v<T, KeyDrop>) {
                return "drop";
            } else if constexpr (std::is_same_v<T, KeySwitch>) {
                return "switch " + std::to_string(e.epoch);
            } else if constexpr (std::is_same_v<T, KeyVerify>) {
                return "verify";
            } else if constexpr (std::is_same_v<T, MicAllowed>) {
                return e.allowed ? "mic on" : "mic off";
            } else if constexpr (std::is_same_v<T, KeyRetryNeeded>) {
                return "retry needed";
            } else {
                return "error";
            }
        },
        event);
}

// The callbacks given to the client capture this, so an Fx must stay where it was built. The
// client is declared last and is therefore destroyed first, while the state its callbacks use
// still exists.
struct Fx {
    ms now{0};
    std::vector<std::pair<ms, std::function<void()>>> timers;
    int randomCalls = 0;
    std::vector<KeyClientEvent> events;
    Deferred deferred;
    std::unique_ptr<RoomKeyClient> client;

    // Leaves out the client's own identity; the client adds itself where it needs the full list,
    // as the identities of its first load show.
    KeyRoster roster() const { return {{kBob, bob().publicKey()}, {kCarol, carol().publicKey()}}; }

    void make(KeyMode mode, bool deferCrypto = false)
    {
        // The first call returns bytes of 01, the second bytes of 02 and so on, so runs repeat
        // exactly while successive calls still differ.
        auto random = [this](qsizetype n) { return QByteArray(n, char(++randomCalls)); };
        auto schedule = [this](ms delay, std::function<void()> action) {
            // Stores the absolute due time. Nothing is returned to cancel by, so a timer that no
            // longer matters still fires and the client has to ignore it.
            timers.emplace_back(now + delay, std::move(action));
        };
        client = std::make_unique<RoomKeyClient>(
            self(), kSelf, mode, [this] { return now; }, random, roster(), schedule, roomkeys::kSession,
            deferCrypto ? deferred.runner() : CryptoRunner{});
        client->listen([this](const KeyClientEvent &e) { events.push_back(e); });
        client->start();
    }

    void advance(ms by)
    {
        // The clock jumps to the end before any action runs, so actions see the final time and not
        // their own due time. A test that needs exact timing advances in steps, such as 1499ms and
        // then 1ms.
        now += by;
        for (;;) {
            auto due = std::min_element(timers.begin(), timers.end(),
                                        [](const auto &a, const auto &b) { return a.first < b.first; });
            if (due == timers.end() || due->first > now)
                return;
            // Moved out and erased before the call, because the action may schedule another timer,
            // and growing the vector would invalidate due. The loop then searches again and also
            // finds new timers that are already due.
            auto action = std::move(due->second);
            timers.erase(due);
            action();
        }
    }

    void feed(QJsonObject frame)
    {
        // A session set by the test is kept, which lets a script send a frame of another session.
        if (!frame.contains("session"))
            frame.insert("session", roomkeys::kSession);
        client->onFrame(frame);
    }

    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (const auto &e : std::exchange(events, {}))
            out.push_back(describe(e));
        return out;
    }
};

// Builds a box addressed to self from fixed inputs, so it is identical on every run. The claimed
// sender and the sealing device are separate arguments, so that a test can make them disagree.
QJsonObject box(std::int64_t epoch, const QString &from, const DeviceKeyPair &sealer, char keyFill)
{
    const auto sealed = sealRoomKeyBox(DeviceKeyPair::fromPrivate(QByteArray(32, '\x07')), epoch,
                                       QByteArray(12, '\x01'),
                                       BoxPayload(BoxPayloadKind::roomKey, QByteArray(32, keyFill)), kSelf,
                                       self().publicKey(), sealer, roomkeys::kSession);
    return {{"type", "room_key_box"}, {"epoch", qint64(epoch)}, {"from", from}, {"box", b64u(sealed)}};
}

QJsonObject commit(std::int64_t epoch, bool accepted, const QString &holder = {})
{
    QJsonObject f{{"type", "room_key_commit"}, {"epoch", qint64(epoch)}, {"accepted", accepted}};
    // Without a holder the field is left out entirely, to test an accepted commit that names
    // nobody.
    if (!holder.isEmpty())
        f.insert("holder", holder);
    return f;
}

QJsonObject member(const QString &identity, const DeviceKeyPair &pair)
{
    return {{"identity", identity}, {"public_key", pair.publicB64u()}};
}

QJsonObject create(std::int64_t epoch, QJsonArray members)
{
    return {{"type", "room_key_create"}, {"epoch", qint64(epoch)}, {"members", members}};
}

} // namespace

TEST(RoomKeyClient, CreateModeCommitsEpochOneThenSwitchesOnItsOwnVerdict)
{
    Fx f;
    f.make(KeyMode::create);
    ASSERT_EQ(f.events.size(), 2u);
    const auto &load = std::get<KeyLoad>(f.events[0]);
    EXPECT_EQ(load.key.epoch(), 1);
    EXPECT_EQ(load.identities, QStringList({kBob, kCarol, kSelf}));
    EXPECT_EQ(std::get<KeySend>(f.events[1]).frame,
              QJsonObject({{"type", "room_key_commit"}, {"session", roomkeys::kSession}, {"epoch", 1}}));
    EXPECT_EQ(f.client->phase(), KeyPhase::creating);
    f.events.clear();
    // A second start must neither load another key nor repeat the commit.
    f.client->start();
    EXPECT_THAT(f.events, IsEmpty());

    f.feed(commit(1, true, kSelf));
    ASSERT_EQ(f.events.size(), 4u);
    // Read before take() empties the list, since describe() reduces this event to the word
    // "verify" and loses the indexes.
    EXPECT_EQ(std::get<KeyVerify>(f.events[2]).indexes,
              verifyIndexes(1, {bob().publicKey(), carol().publicKey(), self().publicKey()}, roomkeys::kSession));
    EXPECT_THAT(f.take(), ElementsAre("switch 1", "mic on", "verify", "send room_key_have 1"));
    EXPECT_EQ(f.client->phase(), KeyPhase::ready);
}

TEST(RoomKeyClient, WaitModeAsksForARetryEveryTenSecondsOfNothing)
{
    Fx f;
    f.make(KeyMode::wait);
    f.advance(10s - 1ms);
    EXPECT_THAT(f.take(), IsEmpty());
    f.advance(1ms);
    EXPECT_THAT(f.take(), ElementsAre("retry needed"));
    // The notice comes once and does not repeat by itself; only retry() below starts a new
    // ten-second wait.
    f.advance(30s);
    EXPECT_THAT(f.take(), IsEmpty());
    f.client->retry();
    EXPECT_THAT(f.take(), ElementsAre("send room_key_request 0"));
    f.advance(10s);
    EXPECT_THAT(f.take(), ElementsAre("retry needed"));
}

TEST(RoomKeyClient, FrameScripts)
{
    struct Row {
        const char *name;
        KeyMode mode;
        std::function<void(Fx &)> script;
        std::vector<std::string> expected;
        KeyPhase phase;
    };
    const std::vector<Row> rows = {
        {"box before the accepted commit, then the commit",
         KeyMode::wait,
         [](Fx &f) {
             // The key is loaded and announced as soon as the box opens, but the switch waits for
             // the commit, after which possession is announced again.
             f.feed(box(3, kBob, bob(), 'a'));
             f.feed(commit(3, true, kBob));
         },
         {"load 3", "send room_key_have 3", "switch 3", "mic on", "verify", "send room_key_have 3"},
         KeyPhase::ready},
        {"commit first, then a box from any member",
         KeyMode::wait,
         [](Fx &f) {
             f.feed(commit(3, true, kBob));
             // Once epoch 3 is committed, carol's box is accepted although the commit names bob.
             // The key was already asked for, so it is loaded, announced and switched to in one
             // go.
             f.feed(box(3, kCarol, carol(), 'c'));
         },
         {"send room_key_request 0", "load 3", "send room_key_have 3", "switch 3", "mic on", "verify"},
         KeyPhase::ready},
        {"commit naming another holder than the box held",
         KeyMode::wait,
         [](Fx &f) {
             f.feed(box(3, kCarol, carol(), 'c'));
             // The opposite order is stricter: the key held came from carol, the commit names bob,
             // so the key is dropped and a new request goes out.
             f.feed(commit(3, true, kBob));
         },
         {"load 3", "send room_key_have 3", "drop", "send room_key_request 0"},
         KeyPhase::waiting},
        {"creator refused, then the wait timer",
         KeyMode::create,
         [](Fx &f) {
             f.feed(commit(1, false));
             f.advance(10s);
         },
         {"load 1", "send room_key_commit 1", "drop", "retry needed"},
         KeyPhase::waiting},
        {"a second create for the candidate epoch",
         KeyMode::wait,
         [](Fx &f) {
             f.feed(create(2, {member(kBob, bob())}));
             // Ignored as a whole: carol, who is new in this list, gets no box, and no second key
             // is loaded.
             f.feed(create(2, {member(kBob, bob()), member(kCarol, carol())}));
         },
         {"load 2", "send room_key_box 2 p_00000000000000bb"},
         KeyPhase::creating},
        {"a create listing self and one member twice, and its commit",
         KeyMode::wait,
         [](Fx &f) {
             // Self needs no box, and the repeated bob gets one, not two.
             f.feed(create(2, {member(kSelf, self()), member(kBob, bob()), member(kBob, bob())}));
             f.advance(1499ms);
             f.events.push_back(KeyError{}); // marks the time
             // The commit is due 1500ms after the create, so it must land behind the marker pushed
             // at 1499ms.
             f.advance(1ms);
         },
         {"load 2", "send room_key_box 2 p_00000000000000bb", "error", "send room_key_commit 2"},
         KeyPhase::creating},
        {"a create member with a key that is not the roster's",
         KeyMode::wait,
         [](Fx &f) {
             // Bob's entry carries carol's key and the 7 is not an object; each costs one error,
             // yet carol's valid entry after them still gets its box.
             f.feed(create(2, {member(kBob, carol()), QJsonValue(7), member(kCarol, carol())}));
         },
         {"load 2", "error", "error", "send room_key_box 2 p_00000000000000cc"},
         KeyPhase::creating},
        {"a box sealed by another device than from's",
         KeyMode::wait,
         [](Fx &f) { f.feed(box(3, kBob, carol(), 'a')); },
         {"error"},
         KeyPhase::waiting},
        {"epochs that are not integers 1..4294967295",
         KeyMode::wait,
         [](Fx &f) {
             // Just below the range, just above it, a string, a fraction and null: each must give
             // one error and leave the phase alone.
             for (const QJsonValue &epoch :
                  {QJsonValue(0), QJsonValue(qint64(4294967296LL)), QJsonValue("1"), QJsonValue(1.5), QJsonValue()}) {
                 QJsonObject frame = commit(1, true, kBob);
                 frame.insert("epoch", epoch);
                 f.feed(frame);
             }
         },
         {"error", "error", "error", "error", "error"},
         KeyPhase::waiting},
        {"a frame of another session",
         KeyMode::wait,
         [](Fx &f) {
             QJsonObject frame = box(3, kBob, bob(), 'a');
             frame.insert("session", "gc_ffffffffffffffffffffffffffffffff");
             f.feed(frame);
             // Epoch "1" would be an error in the client's own session. Here it stays silent,
             // which shows that the session is checked before the other fields.
             frame.insert("epoch", "1");
             f.feed(frame);
         },
         {},
         KeyPhase::waiting},
        {"an accepted commit without a holder leaves the floor",
         KeyMode::wait,
         [](Fx &f) {
             f.feed(commit(3, true));
             // The box loads and is announced but causes no switch, so the refused commit has left
             // no trace of epoch 3 as committed.
             f.feed(box(3, kBob, bob(), 'a'));
         },
         {"error", "load 3", "send room_key_have 3"},
         KeyPhase::waiting},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fx f;
        f.make(row.mode);
        row.script(f);
        EXPECT_EQ(f.take(), row.expected);
        EXPECT_EQ(f.client->phase(), row.phase);
        // An error event alone would not prove that the key was kept out of the ring. The check is
        // tied to the row by its name, so that row must keep this prefix.
        if (std::string(row.name).starts_with("a box sealed"))
            EXPECT_FALSE(f.client->ring().has(3));
    }
}

TEST(RoomKeyClient, RosterChangesPublishIndexesOnlyOnceAKeyIsCommittedAndTheKeysChange)
{
    Fx f;
    f.make(KeyMode::create);
    f.client->onRoster({{kBob, bob().publicKey()}});
    f.take();
    f.feed(commit(1, true, kSelf));
    f.take();
    // The indexes depend on epoch, public keys and session, not on identities, so renaming bob to
    // carol changes nothing to publish.
    f.client->onRoster({{kCarol, bob().publicKey()}}); // another name, the same keys
    EXPECT_THAT(f.take(), IsEmpty());
    f.client->onRoster({{kCarol, carol().publicKey()}});
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(std::get<KeyVerify>(f.events[0]).indexes,
              verifyIndexes(1, {carol().publicKey(), self().publicKey()}, roomkeys::kSession));
}

TEST(RoomKeyClient, OlderKeysAreReportedFiveSecondsAfterASwitch)
{
    Fx f;
    f.make(KeyMode::create);
    f.feed(commit(1, true, kSelf));
    f.feed(box(2, kBob, bob(), 'a'));
    f.feed(commit(2, true, kBob));
    f.take();
    // Epoch 1 stays usable after the switch to 2, for frames still encrypted with the older key,
    // and goes exactly five seconds later.
    EXPECT_TRUE(f.client->ring().has(1));
    f.advance(5s);
    EXPECT_THAT(f.take(), ElementsAre("drop"));
    EXPECT_FALSE(f.client->ring().has(1));
    EXPECT_EQ(f.client->epoch(), 2);
}

TEST(RoomKeyClient, DisposeWhileABoxOpensLeavesNothingBehind)
{
    Fx f;
    f.make(KeyMode::wait, true);
    f.feed(commit(3, true, kBob));
    f.feed(box(3, kBob, bob(), 'a'));
    f.take();
    ASSERT_EQ(f.deferred.paused.size(), 1u);
    // Disposed while the opening is paused; the job then finishes, and its result must be thrown
    // away. The minute that follows also runs the timers left over from before.
    f.client->dispose();
    f.deferred.resumeAll();
    f.advance(1min);
    EXPECT_THAT(f.take(), IsEmpty());
    EXPECT_FALSE(f.client->ring().has(3));
    EXPECT_EQ(f.client->epoch(), 0);
}

TEST(RoomKeyClient, ABoxFromAMemberWhoseKeyChangedWhileOpeningIsDropped)
{
    Fx f;
    f.make(KeyMode::wait, true);
    f.feed(box(3, kBob, bob(), 'a'));
    ASSERT_EQ(f.deferred.paused.size(), 1u);
    // The box was sealed with bob's old key, so the sender is checked against the roster again
    // after opening. The result is dropped silently, without the error that a wrong sealer gives.
    f.client->onRoster({{kBob, carol().publicKey()}});
    f.deferred.resumeAll();
    EXPECT_THAT(f.take(), IsEmpty());
    EXPECT_FALSE(f.client->ring().has(3));
}

TEST(RoomKeyClient, NoBoxForAMemberWhoseKeyChangedWhileSealing)
{
    Fx f;
    f.make(KeyMode::wait, true);
    f.feed(create(2, {member(kBob, bob()), member(kCarol, carol())}));
    f.feed(commit(2, true, kSelf)); // queued behind the create
    // One pause for two members shows that boxes are sealed one after another. The commit waits
    // for both, so "switch 2" comes after carol's box although the frame arrived earlier.
    ASSERT_EQ(f.deferred.paused.size(), 1u);
    f.client->onRoster({{kBob, carol().publicKey()}, {kCarol, carol().publicKey()}});
    f.deferred.resumeAll(); // bob's box is dropped; carol's sealing pauses next
    f.deferred.resumeAll();
    EXPECT_THAT(f.take(), ElementsAre("load 2", "send room_key_box 2 p_00000000000000cc", "switch 2", "mic on",
                                      "verify", "send room_key_have 2"));
}

TEST(RoomKeyClient, DecryptFailuresSendOneRequestASecond)
{
    Fx f;
    f.make(KeyMode::wait);
    f.client->onDecryptFailed();
    f.client->onDecryptFailed();
    f.advance(999ms);
    f.client->onDecryptFailed();
    EXPECT_THAT(f.take(), ElementsAre("send room_key_request 0"));
    // The second is counted from the request sent, not from the latest failure: the one at 999ms
    // does not push the limit back, and a new failure at 1000ms sends again.
    f.advance(1ms);
    f.client->onDecryptFailed();
    EXPECT_THAT(f.take(), ElementsAre("send room_key_request 0"));
}
