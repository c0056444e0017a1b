// The room key session over a real live socket to the stand-in: what it sends, when, and in which
// order, and three devices agreeing on keys through the stand-in's coordinator.
#include "room_key_fixture.h"

#include "box.h"
#include "bytes.h"
#include "device_key.h"
#include "errors.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <array>
#include <variant>

namespace room_key_session_test {

using namespace doz;
using doz::test::accepted;
using doz::test::kRoomSession;
using doz::test::Peer;
using doz::test::RoomDevice;
using doz::test::RoomKeysFixture;
using doz::test::roster;
using doz::test::spinUntil;

namespace {

const QString kAn = QStringLiteral("p_00000000000000a1");
const QString kBinh = QStringLiteral("p_00000000000000b2");
const QString kCuong = QStringLiteral("p_00000000000000c3");

// A frame without a type adds an empty string, so positions in the result still match those in the
// input.
QStringList typesOf(const QList<QJsonObject> &frames)
{
    QStringList out;
    for (const QJsonObject &f : frames)
        out << f.value("type").toString();
    return out;
}

} // namespace

// Follows one commit through two reconnects: unanswered it is sent again with the same epoch,
// answered it is replaced by a statement of what the device holds.
TEST_F(RoomKeysFixture, CreateModeKeepsItsCommitUntilTheServerAnswersAndResendsItAfterAReconnect)
{
    RoomDevice &an = device(kAn);
    // The first to join is told to create the key, so the session below has to run in create mode.
    ASSERT_EQ(coordinator.join(kRoomSession, kAn, an.publicKey, an.conn), "create");
    coordinator.holding = true; // the verdict waits
    RoomKeySession &session = an.session(dov::KeyMode::create);
    test::await(session.start());
    ASSERT_TRUE(spinUntil([&] { return coordinator.received(kAn).size() == 1; }));
    EXPECT_EQ(coordinator.received(kAn)[0].value("type"), "room_key_commit");
    EXPECT_EQ(coordinator.received(kAn)[0].value("epoch").toInteger(), 1);

    reconnect(an);
    // One commit from before the drop plus three frames after it; mid(1) then cuts the first one
    // off.
    ASSERT_TRUE(spinUntil([&] { return coordinator.received(kAn).size() == 4; }));
    const QList<QJsonObject> after = coordinator.received(kAn).mid(1);
    EXPECT_EQ(typesOf(after), (QStringList{"room_resume", "room_key_commit", "room_key_request"}));
    // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
    // order of sending.
    EXPECT_EQ(after[0].keys(), (QStringList{"epoch", "public_key", "session", "token", "type"}));
    EXPECT_EQ(after[0].value("session"), kRoomSession);
    EXPECT_EQ(after[0].value("token"), "media-token-" + kAn);
    // The default of -1 tells a missing field apart from a real 0. The epoch is 0 because the
    // commit has no verdict yet, although a key for epoch 1 already exists.
    EXPECT_EQ(after[0].value("epoch").toInteger(-1), 0);
    EXPECT_EQ(after[0].value("public_key"), an.publicKey);
    EXPECT_EQ(after[1].value("epoch").toInteger(), 1);
    EXPECT_EQ(after[2].value("have").toInteger(), 0);

    // The server's commit of epoch 1 answers it: the next reconnect resends nothing but the resume.
    coordinator.holding = false;
    coordinator.release();
    // The have frame shows that the released verdict has come all the way back to the session, so
    // the second reconnect starts from a settled state.
    ASSERT_TRUE(spinUntil([&] { return coordinator.received(kAn, "room_key_have").size() == 1; }));
    EXPECT_EQ(session.epoch(), 1);
    const auto before = coordinator.received(kAn).size();
    reconnect(an);
    ASSERT_TRUE(spinUntil([&] { return coordinator.received(kAn).size() >= before + 2; }));
    // The wait above passes at two frames. One more turn of the event loop gives an unwanted third
    // frame the chance to show up before the exact comparison.
    test::spinOnce();
    const QList<QJsonObject> last = coordinator.received(kAn).mid(before);
    EXPECT_EQ(typesOf(last), (QStringList{"room_resume", "room_key_have"}));
    EXPECT_EQ(last[0].value("epoch").toInteger(), 1);
}

TEST_F(RoomKeysFixture, ASocketThatCameBackWhileTheKeyLoadedIsResumedRightAfterStart)
{
    RoomDevice &an = device(kAn);
    an.keyring.holdReads = true;
    // The first store already loaded its key in the constructor of the device. A new one has to
    // read the held keyring, which keeps start() suspended until release().
    an.keys = createDeviceKeyStore(an.keyring);
    RoomKeySession &session = an.session(dov::KeyMode::wait);
    bool started = false;
    // Session and flag are passed as parameters because the coroutine outlives this temporary
    // lambda: references taken as parameters live in the coroutine frame, while captures would go
    // with the closure.
    auto run = [](RoomKeySession &s, bool &done) -> QCoro::Task<> {
        co_await s.start();
        done = true;
    }(session, started);
    // The connection is lost and regained while start() is suspended. Nothing may be sent yet, and
    // the session has to remember that a resume is due.
    reconnect(an);
    EXPECT_TRUE(an.sent(server).isEmpty());
    an.keyring.release();
    ASSERT_TRUE(spinUntil([&] { return started; }));
    ASSERT_TRUE(spinUntil([&] { return an.sent(server).size() == 2; }));
    EXPECT_EQ(typesOf(an.sent(server)), (QStringList{"room_resume", "room_key_request"}));
}

TEST_F(RoomKeysFixture, FramesThatCameBeforeStartAreHandledInArrivalOrderWithinTwoSeconds)
{
    struct Case {
        bool straight; // handed to the session itself, not through the socket
        qint64 heldMs;
        std::int64_t epoch;
    };
    // Both routes are tried on either side of the two-second limit: frames held for 1500 ms still
    // take the session to epoch 1, while after 3000 ms they are too old and it stays at 0.
    for (const Case c : {Case{false, 1500, 1}, Case{false, 3000, 0}, Case{true, 1500, 1}, Case{true, 3000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.straight << " " << c.heldMs);
        const QString id = c.straight ? kBinh : kAn;
        RoomDevice &d = device(id);
        const Peer cuong{kCuong};
        const QByteArray key(32, 'k');
        // In this order only: the box needs its sender on the roster, the switch needs the box.
        const QList<QJsonObject> frames{roster({cuong.member()}), cuong.box(d, 1, key), accepted(1, kCuong)};
        if (c.straight) {
            d.keyring.holdReads = true;
            d.keys = createDeviceKeyStore(d.keyring); // a fresh store reads the held keyring
        }
        RoomKeySession &session = d.session(dov::KeyMode::wait);
        bool started = false;
        if (!c.straight) {
            for (const QJsonObject &f : frames)
                d.conn->sendJson(f);
            // No session is registered yet, so the router keeps the three frames. They must have
            // arrived before the clock moves, or the held time would not count towards their age.
            ASSERT_TRUE(spinUntil([&] { return d.api.roomKeys.earlyFrameCount() == 3; }));
            clock.advance(c.heldMs);
            test::await(session.start());
        } else {
            auto run = [](RoomKeySession &s, bool &done) -> QCoro::Task<> {
                co_await s.start();
                done = true;
            }(session, started);
            // start() is waiting for the keyring here, so the session itself has to keep these
            // frames until the key is loaded.
            for (const QJsonObject &f : frames)
                session.onSocketFrame(f);
            clock.advance(c.heldMs);
            d.keyring.release();
            ASSERT_TRUE(spinUntil([&] { return started; }));
        }
        // For an expected epoch of 0 this holds at once, so the extra turn of the event loop and
        // the second check are what would catch a late switch.
        ASSERT_TRUE(spinUntil([&] { return session.epoch() == c.epoch; }));
        test::spinOnce();
        EXPECT_EQ(session.epoch(), c.epoch);
        if (c.epoch == 1)
            EXPECT_EQ(session.currentKey()->bytes(), key);
        session.dispose();
    }
}

TEST_F(RoomKeysFixture, ASecondSessionOfTheSameIdCannotStart)
{
    RoomDevice &an = device(kAn);
    RoomKeySession &first = an.session(dov::KeyMode::wait);
    test::await(first.start());
    // Shares the Api of the first session and uses the same session id. That pair is what makes
    // start() throw, and the refused session stays idle.
    RoomKeySession second({&an.api, kAn, an.keys, dov::KeyMode::wait, {}, kRoomSession, "t"});
    try {
        test::await(second.start());
        FAIL() << "started twice";
    } catch (const RoomSessionTaken &e) {
        EXPECT_STREQ(e.what(), "Phiên đã có nơi nhận khoá");
    }
    EXPECT_EQ(second.phase(), dov::KeyPhase::idle);
}

TEST_F(RoomKeysFixture, TheRosterIsTheSessionsOwnAndMembersWithBadKeysAreLeftOut)
{
    RoomDevice &an = device(kAn);
    RoomKeySession &session = an.session(dov::KeyMode::wait);
    test::await(session.start());
    const Peer binh{kBinh};
    an.conn->sendJson(roster({binh.member()}));
    an.conn->sendJson(binh.box(an, 1, QByteArray(32, 'b')));
    an.conn->sendJson(accepted(1, kBinh));
    ASSERT_TRUE(spinUntil([&] { return session.epoch() == 1; }));
    // The first accepted roster and key give one KeyVerify; the counts below build on this one.
    ASSERT_EQ(an.count<dov::KeyVerify>(), 1);

    // A member whose key the others could not seal to would change the verification symbols.
    const Peer cuong{kCuong};
    const Peer dung{QStringLiteral("p_00000000000000d4")};
    QJsonObject shortKey = cuong.member();
    // A 31-byte key is one byte short, a trailing "=" breaks the unpadded form, and an identity
    // given as a number is no identity. With these three left out, the roster is binh alone, as
    // before, and causes no new KeyVerify.
    shortKey["public_key"] = dov::b64u(cuong.pair.publicKey().left(31));
    QJsonObject padded = dung.member();
    padded["public_key"] = dung.pair.publicB64u() + "=";
    an.conn->sendJson(roster({binh.member(), shortKey, padded, QJsonObject{{"p", 7}}}));
    // Members that are no array leave the roster as it was. The roster after it adds cuong with a
    // full key, and that is the single change expected to raise the count from 1 to 2.
    an.conn->sendJson(QJsonObject{{"type", "room_roster"}, {"session", kRoomSession}, {"members", "x"}});
    an.conn->sendJson(roster({binh.member(), cuong.member()}));
    ASSERT_TRUE(spinUntil([&] { return an.count<dov::KeyVerify>() >= 2; }));
    test::spinOnce();
    EXPECT_EQ(an.count<dov::KeyVerify>(), 2);
    EXPECT_EQ(an.count<dov::KeyError>(), 0); // no roster frame reached the client as a frame
}

TEST_F(RoomKeysFixture, StartAgainTellsTheCommittedEpochOnly)
{
    RoomDevice &an = device(kAn);
    RoomKeySession &session = an.session(dov::KeyMode::wait);
    test::await(session.start());
    // A second start() neither throws nor sends while no epoch is committed; in wait mode the
    // first one is silent too.
    test::await(session.start());
    test::spinOnce();
    EXPECT_TRUE(an.sent(server).isEmpty());

    const Peer binh{kBinh};
    an.conn->sendJson(roster({binh.member()}));
    an.conn->sendJson(binh.box(an, 1, QByteArray(32, 'b')));
    an.conn->sendJson(accepted(1, kBinh));
    ASSERT_TRUE(spinUntil([&] { return session.epoch() == 1; }));
    // The key library tells the holding itself, when the box opens and when the commit is accepted;
    // those may still be on their way when the epoch shows.
    ASSERT_TRUE(spinUntil([&] { return an.sent(server).size() == 2; }));
    // With epoch 1 committed, the repeated start() adds exactly one frame, the third, which tells
    // what is held and asks for nothing.
    test::await(session.start());
    ASSERT_TRUE(spinUntil([&] { return an.sent(server).size() == 3; }));
    const QJsonObject have = an.sent(server).last();
    EXPECT_EQ(have.keys(), (QStringList{"epoch", "session", "type"}));
    EXPECT_EQ(have.value("type"), "room_key_have");
    EXPECT_EQ(have.value("epoch").toInteger(), 1);
}

TEST_F(RoomKeysFixture, AFailedDecryptionAndARetryAskForTheKeyOnlyWhileStarted)
{
    RoomDevice &an = device(kAn);
    RoomKeySession &session = an.session(dov::KeyMode::wait);
    // Both calls come before start() and must leave no trace: the single frame counted after the
    // next onInvalidKey() proves it.
    session.onInvalidKey();
    session.retry();
    test::await(session.start());
    session.onInvalidKey();
    ASSERT_TRUE(spinUntil([&] { return an.sent(server).size() == 1; }));
    clock.advance(5000);
    session.retry(); // a new 10 s wait from here
    ASSERT_TRUE(spinUntil([&] { return an.sent(server).size() == 2; }));
    EXPECT_EQ(typesOf(an.sent(server)), (QStringList{"room_key_request", "room_key_request"}));
    EXPECT_EQ(an.sent(server)[1].value("have").toInteger(-1), 0);
    // 9900 ms after the retry is 14900 ms after the first request. A wait still counted from that
    // request would have ended at 10000 ms, so silence here shows that retry() began a new one.
    clock.advance(9900);
    EXPECT_EQ(an.count<dov::KeyRetryNeeded>(), 0);
    clock.advance(100);
    EXPECT_EQ(an.count<dov::KeyRetryNeeded>(), 1);

    session.dispose();
    session.onInvalidKey();
    session.retry();
    test::spinOnce();
    EXPECT_EQ(an.sent(server).size(), 2);
}

TEST_F(RoomKeysFixture, DisposedWhileTheKeyLoadsNothingIsBuiltOrSent)
{
    RoomDevice &an = device(kAn);
    an.keyring.holdReads = true;
    an.keys = createDeviceKeyStore(an.keyring);
    // Create mode makes the check sharper: had the session been built after all, it would have
    // sent a commit.
    RoomKeySession &session = an.session(dov::KeyMode::create);
    bool started = false;
    auto run = [](RoomKeySession &s, bool &done) -> QCoro::Task<> {
        co_await s.start();
        done = true;
    }(session, started);
    session.dispose();
    // Disposing tells the listener at once, even though start() has not finished.
    EXPECT_TRUE(an.closed);
    // The suspended start() must still run to its end after dispose, without an error, once the
    // key arrives.
    an.keyring.release();
    ASSERT_TRUE(spinUntil([&] { return started; }));
    reconnect(an); // a readiness after dispose is nothing to it either
    test::spinOnce();
    EXPECT_EQ(session.phase(), dov::KeyPhase::idle);
    EXPECT_TRUE(an.events.isEmpty());
    EXPECT_TRUE(an.sent(server).isEmpty());
    // The session id was never taken.
    RoomKeySession next({&an.api, kAn, an.keys, dov::KeyMode::wait, {}, kRoomSession, "t"});
    test::await(next.start());
    EXPECT_EQ(next.phase(), dov::KeyPhase::waiting);
}

TEST(RoomKeySessionIdentity, TheIdentityComesFromTheTokensSubject)
{
    const QString body = QStringLiteral("eyJzdWIiOiJwXzAxMjM0NTY3ODlhYmNkZWYifQ");
    EXPECT_EQ(RoomKeySession::identityFromToken("h." + body + ".s"), "p_0123456789abcdef");
    const auto middle = [](const QByteArray &json) { return "h." + dov::b64u(json) + ".s"; };
    // Each token breaks one rule: a missing third part, upper-case hex digits, no "sub" field,
    // base64 padding, text after the JSON object, and bytes that are no JSON. They all end in the
    // same error.
    for (const QString &token :
         {QString("h." + body), middle(R"({"sub":"p_0123456789ABCDEF"})"), middle(R"({"name":"p_0123456789abcdef"})"),
          QString("h." + body + "==.s"), middle(R"({"sub":"p_0123456789abcdef"} x)"), middle("\xff\xfe")}) {
        SCOPED_TRACE(token.toStdString());
        try {
            RoomKeySession::identityFromToken(token);
            ADD_FAILURE() << "accepted";
        } catch (const dov::MalformedInput &e) {
            EXPECT_STREQ(e.what(), "Vé phòng gọi không có định danh hợp lệ");
        }
    }
}

// Time moves until the coordinator accepted the epoch (its maker commits 1.5 s after its boxes),
// then stands still while the verdict reaches every device: they all switch at one moment.
struct ThreeDevices : RoomKeysFixture {
    bool agreeOn(const std::vector<RoomDevice *> &room, std::int64_t epoch)
    {
        return spinUntil([&] {
                   // Steps of 100 ms stop as soon as the coordinator has the epoch, so little time
                   // passes beyond the commit. The second wait leaves the clock alone and wants
                   // exactly this epoch on each device.
                   if (coordinator.epoch(kRoomSession) >= epoch)
                       return true;
                   clock.advance(100);
                   return false;
               })
               && spinUntil([&] {
                      for (RoomDevice *r : room) {
                          if (r->room->epoch() != epoch)
                              return false;
                      }
                      return true;
                  });
    }
};

TEST_F(ThreeDevices, AgreeAndALeaveMakesANewEpochEverywhere)
{
    std::vector<RoomDevice *> room;
    for (const QString &id : {kAn, kBinh, kCuong}) {
        RoomDevice &d = device(id);
        // The coordinator decides who creates: the first to join gets "create", later ones wait
        // for a key to be sealed to them.
        const QString mode = coordinator.join(kRoomSession, id, d.publicKey, d.conn);
        test::await(d.session(mode == "create" ? dov::KeyMode::create : dov::KeyMode::wait).start());
        room.push_back(&d);
        // The maker of each new epoch commits it 1.5 s after its boxes.
        const std::int64_t want = std::int64_t(room.size());
        ASSERT_TRUE(agreeOn(room, want)) << "epoch " << want;
    }
    // Searches from the back for the latest verification symbols, since each change of members
    // replaces them. A device that never reported any yields four zeros.
    const auto indexes = [](RoomDevice *d) {
        for (auto it = d->events.crbegin(); it != d->events.crend(); ++it) {
            if (const auto *v = std::get_if<dov::KeyVerify>(&*it))
                return v->indexes;
        }
        return std::array<std::uint8_t, 4>{};
    };
    for (RoomDevice *d : room) {
        EXPECT_EQ(d->room->currentKey()->bytes(), room[0]->room->currentKey()->bytes());
        EXPECT_EQ(indexes(d), indexes(room[0]));
    }

    // Lets the keys of the earlier epochs run out now, so that their drops do not mix with the
    // counts taken below.
    clock.advance(dov::KeyRing::kGrace.count() + 100); // every old key reported

    coordinator.leave(kRoomSession, kCuong);
    // The coordinator learns of the leave separately; this ends the local session. Taking the
    // device off the list keeps agreeOn() from waiting for an epoch it will never reach.
    room[2]->room->dispose();
    room.pop_back();
    const int drops = room[0]->count<dov::KeyDrop>();
    ASSERT_TRUE(agreeOn(room, 4));
    EXPECT_EQ(room[0]->room->currentKey()->bytes(), room[1]->room->currentKey()->bytes());
    EXPECT_EQ(indexes(room[0]), indexes(room[1]));
    // The epoch before lives its grace period, then goes.
    EXPECT_TRUE(room[1]->room->keyForEpoch(3).has_value());
    const int binhDrops = room[1]->count<dov::KeyDrop>();
    // The clock stood still during the switch, so the grace period is measured from there: nothing
    // is dropped at 4900 ms, and exactly one key is gone at 5100 ms.
    clock.advance(4900);
    EXPECT_EQ(room[1]->count<dov::KeyDrop>(), binhDrops);
    clock.advance(200);
    EXPECT_EQ(room[1]->count<dov::KeyDrop>(), binhDrops + 1);
    EXPECT_GT(room[0]->count<dov::KeyDrop>(), drops);
    EXPECT_FALSE(room[1]->room->keyForEpoch(3).has_value());
}

} // namespace room_key_session_test
