// Two call peers with real media: tones from GStreamer's test source, through webrtcbin, libnice
// and a real TURN server on the loopback of a network namespace of their own, into raw files the
// cases read back. These run in the ctest entry CallMedia.InANetworkNamespace (scripts/in-netns);
// elsewhere they skip.

#include "api/api.h"
#include "base/detach.h"
#include "calls/call_controller.h"
#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "calls/verify_emoji.h"
#include "calls/webrtc_peer.h"
#include "support/scripted_calls.h"
#include "support/stand_in.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"
#include "support/test_turn_server.h"

#include <QFile>
#include <QDir>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <QNetworkRequest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace doz {
namespace {

using test::await;
using test::spinUntil;

constexpr int kRate = 48000;
// At 48000 samples a second this is 48000 / 10 * 2 = 9600 bytes, or 4800 samples of two bytes. It
// holds only while the caps in Side's file sink stay at 48 kHz, mono and S16LE; change them
// together.
constexpr qint64 kTenthBytes = kRate / 10 * 2; // 100 ms of mono S16

// The tone in the last 100 ms a side played, by its zero crossings (0 while silent or short).
double playedTone(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < kTenthBytes)
        return 0;
    // The sink may be writing while this reads, so the size can be odd. Clearing the lowest bit
    // starts the read on a sample boundary; one byte off, the halves of neighbouring samples would
    // pair up into noise.
    file.seek((file.size() - kTenthBytes) & ~qint64(1));
    const QByteArray bytes = file.read(kTenthBytes);
    int crossings = 0;
    int peak = 0;
    // Zero counts as the positive half, so a window that begins on a negative sample gains one
    // crossing. That shifts the result by 5 Hz, well inside the tolerances of the cases.
    qint16 last = 0;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const qint16 sample = qFromLittleEndian<qint16>(bytes.constData() + i);
        peak = std::max(peak, std::abs(int(sample)));
        if ((sample >= 0) != (last >= 0))
            ++crossings;
        last = sample;
    }
    // Each period crosses zero twice, and the window lasts 0.1 s: 440 Hz gives 88 crossings, and
    // 88 / 2 / 0.1 = 440. One crossing is worth 5 Hz, so that is the finest step. A peak under
    // 1000 of 32767 counts as silence, because faint noise crosses zero too and would read as a
    // tone.
    return peak < 1000 ? 0 : crossings / 2.0 / 0.1;
}

// A new QFileInfo each time, so no size is cached between polls. A file that does not exist yet
// has size 0, which lets the waits start before the sink has opened it.
qint64 playedBytes(const QString &path)
{
    return QFileInfo(path).size();
}

QString ufragOf(const QString &sdp)
{
    // Takes the first ufrag in the description, and an empty string when there is none. The
    // restart case compares two of these, since a new ufrag is how an offer announces an ICE
    // restart.
    static const QRegularExpression line(QStringLiteral("a=ice-ufrag:(\\S+)"));
    return line.match(sdp).captured(1);
}

// One end of a call: a tone in place of the microphone, an engine, a peer, and records of what the
// peer and the engine reported. The tone differs per side, so what a side plays shows whose sound
// it is. With a playback given nothing writes the raw file, and playedTone and playedBytes give 0
// for that side.
struct Side {
    // Plays into a raw file unless a playback is given.
    Side(const QString &dir, const char *name, int tone, const QString &playback = {})
        : played(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".raw")),
          devices(nullptr, makeWebrtcMedia(
                               {QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.4 freq=%1").arg(tone),
                                !playback.isEmpty()
                                    ? playback
                                    : QStringLiteral("audioconvert ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! "
                                                     "filesink location=%1")
                                          .arg(played)})),
          engine(devices, {{QStringLiteral("127.0.0.1")}, [this](const QString &line) { logged << line; }})
    {
        devices.log = [this](const QString &line) { logged << line; };
    }

    void make(const QJsonObject &config)
    {
        // The peer comes from the engine asynchronously, and await runs until it is there. The
        // signals are connected right after, before the case makes any offer or answer.
        peer = await(engine.newPeer(config));
        QObject::connect(peer.get(), &CallPeer::iceState, [this](const QString &state) { states << state; });
        QObject::connect(peer.get(), &CallPeer::candidate, [this](const QJsonObject &c) {
            // Hands each candidate straight to the other peer, in place of the signalling a real
            // call uses. A candidate that appears before the other side has its peer is recorded
            // but not passed on.
            candidates << c;
            if (other && other->peer)
                other->peer->addCandidate(c);
        });
    }
    bool connected() const
    {
        // Looks only at the newest state, so a side that connected and then dropped does not
        // count. After a restart the old states must be cleared first, or the earlier "connected"
        // would satisfy the wait at once.
        return !states.isEmpty()
               && (states.back() == QLatin1String("connected") || states.back() == QLatin1String("completed"));
    }
    double packetsIn() { return await(peer->stats(false)).value(QLatin1String("packets_in")).toDouble(); }
    // Counts releases by the engine's log line, compared as a whole string. Rewording that line in
    // the engine makes this 0 and breaks the close and restart cases.
    int released() const { return int(logged.count(QStringLiteral("calls: connection released"))); }

    // The order of these members matters: the constructor builds the sink description in devices
    // from played, and engine takes devices, so each must be declared after what it uses.
    QString played;
    CallDevices devices;
    WebrtcCallEngine engine;
    std::unique_ptr<CallPeer> peer;
    // Not owned. The fixture sets it on both sides before it makes the peers, and keeps both sides
    // alive together.
    Side *other = nullptr;
    QStringList states;
    QList<QJsonObject> candidates;
    QStringList logged;
};

class CallMedia : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // GTEST_SKIP, FAIL and ASSERT return from this function alone. GoogleTest then leaves out the
    // test body, but still runs TearDown, where a and b may be null. SetUp must therefore do
    // nothing after calling this that relies on its success.
    void start(const QString &bPlayback = {})
    {
        if (qgetenv("DOZ_TEST_NETNS") != "1")
            GTEST_SKIP() << "real media runs in CallMedia.InANetworkNamespace";
        if (!test::TestTurnServer::available()) {
            // On CI a missing server fails the case instead of skipping it; a skip would pass
            // there without any media having been tested.
            if (qgetenv("CI") == "true")
                FAIL() << "turnserver is not installed (scripts/install-deps)";
            GTEST_SKIP() << "turnserver is not installed";
        }
        ASSERT_TRUE(turn.start()) << turn.error().toStdString();
        ticket.iceServers = {turn.iceServer(1)};
        a = std::make_unique<Side>(dir.path(), "a", 440);
        b = std::make_unique<Side>(dir.path(), "b", 880, bPlayback);
        a->other = b.get();
        b->other = a.get();
        a->make(rtcConfig(ticket, true));
        b->make(rtcConfig(ticket, true));
    }
    void TearDown() override
    {
        // Both peers close while both sides still exist. Members are destroyed in reverse order, b
        // before a, and a's candidate handler reaches b through a plain pointer.
        for (Side *side : {a.get(), b.get()})
            if (side && side->peer)
                side->peer->close();
    }
    // Offer from a, answer from b.
    void negotiate(bool iceRestart = false)
    {
        // Kept in the fixture so that a case can compare the offer before a restart with the one
        // after it. Each step waits for the one before: b can answer only an offer it has, and a
        // can accept only that answer.
        lastOffer = await(a->peer->offer(iceRestart));
        const QString answer = await(b->peer->answer(lastOffer));
        await(a->peer->accept(answer));
    }
    // Can be called before or after negotiate(). The mute case attaches a's microphone to a
    // connection that is already up and expects packets without a new offer.
    void attach(Side &side)
    {
        std::shared_ptr<MicStream> mic = await(side.engine.openMic());
        await(side.peer->attachMic(mic));
    }

    QTemporaryDir dir;
    test::TestTurnServer turn;
    TurnTicket ticket;
    std::unique_ptr<Side> a;
    std::unique_ptr<Side> b;
    QString lastOffer;
};

TEST_F(CallMedia, TwoPeersThroughTheRelayHearEachOthersToneWithinTwoSecondsOfConnecting)
{
    attach(*a);
    attach(*b);
    negotiate();
    ASSERT_TRUE(spinUntil([&] { return a->connected() && b->connected(); }, 5000)) << a->states.join(',').toStdString();
    QElapsedTimer sinceConnected;
    sinceConnected.start();
    // What b played must be a's 440 Hz, and the reverse for 880. The tolerances accept 415 to 465
    // Hz and 835 to 925 Hz in steps of 5, so a side that heard its own tone would fail.
    EXPECT_TRUE(spinUntil(
        [&] { return std::abs(playedTone(b->played) - 440) < 30 && std::abs(playedTone(a->played) - 880) < 50; }, 2000))
        << playedTone(b->played) << " " << playedTone(a->played);
    EXPECT_LT(sinceConnected.elapsed(), 2000);
    const QJsonObject stats = await(a->peer->stats(true));
    EXPECT_EQ(stats.value(QLatin1String("relay")).toInt(), 1) << QJsonDocument(stats).toJson().toStdString();
    // The peers were made relay only, so a single host or reflexive candidate on either side means
    // the policy was not applied.
    for (const QJsonObject &c : a->candidates + b->candidates)
        EXPECT_TRUE(c.value(QLatin1String("candidate")).toString().contains(QLatin1String(" typ relay")));
}

TEST_F(CallMedia, NothingIsSentBeforeTheMicrophoneOrWhileMutedAndSendingResumesWithinASecond)
{
    attach(*b);
    negotiate();
    ASSERT_TRUE(spinUntil([&] { return a->connected() && b->connected(); }, 5000));
    // b's tone reaching a shows the path works; all that while a sent nothing.
    ASSERT_TRUE(spinUntil([&] { return playedBytes(a->played) >= 3 * kTenthBytes; }, 3000));
    EXPECT_EQ(b->packetsIn(), 0);

    // Muted before the microphone is attached. In the other order packets could leave between the
    // two calls, and the zero count below would fail.
    a->peer->setMuted(true);
    attach(*a);
    // Waits for another 300 ms of b's sound, 3 * 9600 = 28800 bytes, instead of for a fixed time.
    // This shows media kept flowing after the attach, so b's count of 0 is down to the mute and
    // not to a stalled connection.
    const qint64 heard = playedBytes(a->played);
    ASSERT_TRUE(spinUntil([&] { return playedBytes(a->played) >= heard + 3 * kTenthBytes; }, 3000));
    EXPECT_EQ(b->packetsIn(), 0);

    a->peer->setMuted(false);
    QElapsedTimer sinceUnmuted;
    sinceUnmuted.start();
    EXPECT_TRUE(spinUntil([&] { return b->packetsIn() > 0; }, 1000));
    EXPECT_LT(sinceUnmuted.elapsed(), 1000);
}

TEST_F(CallMedia, AnAnswersCandidatesComeAfterItReturnedAndCloseReleasesOnce)
{
    const QString offer = await(a->peer->offer());
    bool answered = false;
    int early = 0;
    // Counts the candidates b emits while answer() is still running. A caller that sends frames as
    // they come would otherwise send a candidate ahead of the answer it belongs to.
    QObject::connect(b->peer.get(), &CallPeer::candidate, [&] { early += answered ? 0 : 1; });
    const QString answer = await(b->peer->answer(offer));
    answered = true;
    EXPECT_EQ(early, 0);
    await(a->peer->accept(answer));
    ASSERT_TRUE(spinUntil([&] { return !b->candidates.isEmpty(); }, 3000));
    EXPECT_TRUE(spinUntil([&] { return a->connected() && b->connected(); }, 5000));

    // Closing twice must release once, since TearDown and a case may both close the same peer. The
    // event loop then runs once more, so that a candidate or state already queued at the close
    // would show up in the counts.
    b->peer->close();
    b->peer->close();
    EXPECT_EQ(b->released(), 1);
    const qsizetype candidates = b->candidates.size();
    const qsizetype states = b->states.size();
    QCoreApplication::processEvents();
    EXPECT_EQ(b->candidates.size(), candidates);
    EXPECT_EQ(b->states.size(), states);
}

TEST_F(CallMedia, AnIceRestartAfterLeavingRelayOnlyGoesDirectWithTheSameFingerprint)
{
    attach(*a);
    attach(*b);
    negotiate();
    ASSERT_TRUE(spinUntil([&] { return a->connected() && b->connected(); }, 5000));
    const QString firstOffer = lastOffer;

    // Both sides leave relay only before the new offer. The states are cleared so that the old
    // "connected" does not end the wait below, and the candidate count marks where the new ones
    // start.
    a->peer->setConfig(rtcConfig(ticket, false));
    b->peer->setConfig(rtcConfig(ticket, false));
    a->states.clear();
    b->states.clear();
    const qsizetype before = a->candidates.size();
    negotiate(true);
    EXPECT_NE(ufragOf(lastOffer), ufragOf(firstOffer));
    EXPECT_EQ(fingerprintOf(lastOffer), fingerprintOf(firstOffer));
    // Neither side was closed, yet each logged one release: the restart replaces the connection
    // beneath the same CallPeer. The fingerprint must survive this, while the ufrag must change.
    EXPECT_EQ(a->released(), 1);
    EXPECT_EQ(b->released(), 1);
    ASSERT_TRUE(spinUntil([&] { return a->connected() && b->connected(); }, 5000)) << a->states.join(',').toStdString();
    bool host = false;
    for (qsizetype i = before; i < a->candidates.size(); ++i)
        host = host
               || a->candidates[i].value(QLatin1String("candidate")).toString().contains(QLatin1String(" typ host"));
    EXPECT_TRUE(host);
    const qint64 heard = playedBytes(b->played);
    // Tests for a different size and not a larger one, so it also holds if a new pipeline starts
    // the file over. The change of size also keeps the tone from before the restart from counting.
    EXPECT_TRUE(
        spinUntil([&] { return playedBytes(b->played) != heard && std::abs(playedTone(b->played) - 440) < 30; }, 3000));
}

TEST_F(CallMedia, ACertificateThatIsNotTheDescribedOneIsUntrustedAndNothingIsSent)
{
    attach(*a);
    attach(*b);
    bool untrusted = false;
    QObject::connect(a->peer.get(), &CallPeer::untrusted, [&] { untrusted = true; });
    lastOffer = await(a->peer->offer());
    QString answer = await(b->peer->answer(lastOffer));
    // Another fingerprint in b's answer: a hears from a certificate its description does not name.
    static const QRegularExpression fingerprint(QStringLiteral("a=fingerprint:sha-256 ([0-9A-F:]+)"));
    const QString real = fingerprint.match(answer).captured(1);
    ASSERT_FALSE(real.isEmpty());
    QString other = real;
    // Changes just the first hex digit, 0 to 1 or anything else to 0, so the answer still parses
    // and only the match with the certificate fails. Only a gets this answer; b keeps a's true
    // offer.
    other[0] = real[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    answer.replace(real, other);
    await(a->peer->accept(answer));
    EXPECT_TRUE(spinUntil([&] { return untrusted; }, 5000));
    // b's packets reach a's playback, which stays silent; a sends nothing.
    ASSERT_TRUE(spinUntil([&] { return playedBytes(a->played) >= 3 * kTenthBytes; }, 3000));
    // playedTone also gives 0 for a file under 100 ms, so the 300 ms waited for above are what
    // make this 0 mean silence.
    EXPECT_EQ(playedTone(a->played), 0);
    EXPECT_EQ(b->packetsIn(), 0);
}

// The sound server's name of the speaker a call's playback plays on now.
QString playingOn()
{
    auto listed = [](const QStringList &args) {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), args);
        pactl.waitForFinished(3000);
        return QString::fromUtf8(pactl.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    // The short lists are split by tabs. A playback row has its speaker's index in column 1, and a
    // speaker row has its index in column 0 and its name in column 1: "7, 2, ..." leads to "2,
    // spk1, ..." and gives "spk1". With several playbacks the last row wins; with none, or without
    // pactl, the result is empty.
    QString sinkIndex;
    for (const QString &row : listed({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}))
        sinkIndex = row.section(QLatin1Char('\t'), 1, 1);
    for (const QString &row : listed({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}))
        if (!sinkIndex.isEmpty() && row.section(QLatin1Char('\t'), 0, 0) == sinkIndex)
            return row.section(QLatin1Char('\t'), 1, 1);
    return {};
}

class CallMediaOnSpeakers : public CallMedia {
protected:
    void SetUp() override
    {
        // Only checked inside the namespace. Elsewhere start() skips with its own reason, even
        // when there is no sound server.
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER") && qgetenv("DOZ_TEST_NETNS") == "1") {
            if (qgetenv("CI") == "true")
                FAIL() << "the test run's sound server is not running";
            GTEST_SKIP() << "needs the test run's sound server (scripts/test)";
        }
        start(QStringLiteral("pulsesink"));
    }
};

TEST_F(CallMediaOnSpeakers, ALiveCallsPlaybackMovesToTheSelectedSpeaker)
{
    // Chosen before the call connects, so the playback has to open on spk1. Only a gets a
    // microphone, as b's playback is the only one watched. The second choice must move the running
    // stream without a new offer.
    await(b->devices._selectOutput(QStringLiteral("spk1")));
    attach(*a);
    negotiate();
    ASSERT_TRUE(spinUntil([&] { return playingOn() == QLatin1String("spk1"); }, 5000)) << playingOn().toStdString();
    await(b->devices._selectOutput(QStringLiteral("spk2")));
    EXPECT_EQ(b->devices.appliedSpeaker(), QStringLiteral("spk2"));
    EXPECT_TRUE(spinUntil([&] { return playingOn() == QLatin1String("spk2"); }, 2000)) << playingOn().toStdString();
}

// Two call controllers with real peers, their frames relayed by the stand-in over real live
// sockets, their media through the tests' TURN server.
class CallMediaControllers : public ::testing::Test {
protected:
    // One user with a controller, a live socket and real media. Frames of type "calls" or
    // "call_..." go to the controller and others are dropped; what the controller sends goes out
    // as compact JSON. Side::make is not used here: the controller has the engine, and
    // descriptions and candidates travel as frames.
    struct Person {
        Person(CallMediaControllers &t, const char *name, qint64 account, int tone)
            : media(t.dir.path(), name, tone), tickets(t.api),
              side(QString::fromLatin1(name), account, {.engine = &media.engine, .tickets = &tickets})
        {
            QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
                const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                const QString type = frame.value(QLatin1String("type")).toString();
                if (type == QLatin1String("calls") || type.startsWith(QLatin1String("call_")))
                    side.calls->onFrame(frame);
            });
            side.host->onSend = [this](const QJsonObject &frame) {
                socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
            };
            QNetworkRequest request(QUrl(t.server.origin().replace("http:", "ws:") + "/api/v1/ws"));
            // The token is "t" and the account number, and the fixture's accountOf cuts off the
            // first character to get it back: "t2" is account 2.
            request.setRawHeader("Authorization", "Bearer t" + QByteArray::number(account));
            socket.open(request);
        }
        CallController &calls() { return *side.calls; }

        // side holds pointers to media's engine and to tickets, so both are declared before it and
        // outlive it. The socket goes first, so no frame reaches a controller that is gone.
        Side media;
        ApiTurnTickets tickets;
        test::CallSide side;
        QWebSocket socket;
    };

    void SetUp() override
    {
        if (qgetenv("DOZ_TEST_NETNS") != "1")
            GTEST_SKIP() << "real media runs in CallMedia.InANetworkNamespace";
        if (!test::TestTurnServer::available())
            GTEST_SKIP() << "turnserver is not installed";
        ASSERT_TRUE(turn.start()) << turn.error().toStdString();
        relay.turnPort = turn.port();
        relay.accountOf = [](const QString &token) { return token.mid(1).toLongLong(); };
        a = std::make_unique<Person>(*this, "a", 1, 440);
        b = std::make_unique<Person>(*this, "b", 2, 880);
        for (Person *person : {a.get(), b.get()}) {
            ASSERT_TRUE(spinUntil([&] { return person->socket.state() == QAbstractSocket::ConnectedState; }));
            // The controller is told of the connection only once the socket is open, so that
            // nothing it sends is lost on a socket still connecting.
            person->calls().socketState(true);
        }
    }
    void TearDown() override
    {
        for (Person *person : {a.get(), b.get()})
            if (person)
                person->calls().dispose();
    }
    bool hearEachOther(int ms)
    {
        return spinUntil(
            [&] {
                return std::abs(playedTone(b->media.played) - 440) < 30
                       && std::abs(playedTone(a->media.played) - 880) < 50;
            },
            ms);
    }

    QTemporaryDir dir;
    test::TestTurnServer turn;
    test::StandIn server;
    test::StandInCalls relay{server};
    Api api{QUrl(server.origin())};
    std::unique_ptr<Person> a;
    std::unique_ptr<Person> b;
};

TEST_F(CallMediaControllers, TalkOverTheRelayAndComeBackAfterItWentSilent)
{
    detach(a->calls().start(BotInfo::fromPerson(QJsonObject{{"id", 2}, {"name", "Bình"}})), "call");
    ASSERT_TRUE(spinUntil([&] { return b->calls().phase() == CallPhase::incoming; }));
    detach(b->calls().answer(), "answer");
    ASSERT_TRUE(
        spinUntil([&] { return a->calls().phase() == CallPhase::active && b->calls().phase() == CallPhase::active; }));
    EXPECT_TRUE(hearEachOther(8000)) << playedTone(b->media.played) << " " << playedTone(a->media.played);
    // Waits until both sides have an emoji before reading them, since the comparison dereferences
    // two optionals.
    ASSERT_TRUE(spinUntil([&] { return a->calls().emoji() && b->calls().emoji(); }, 3000));
    EXPECT_EQ(*a->calls().emoji(), *b->calls().emoji());

    // The relay goes silent for 3 s, once the sides have counted packets for a while: both notice
    // and restart.
    spinUntil([] { return false; }, 2000);
    // The flags latch on the changed signal. A side may enter reconnecting and leave it between
    // two polls, so reading phase() in the wait could miss it. They are connected before the relay
    // pauses.
    bool aReconnected = false;
    bool bReconnected = false;
    QObject::connect(&a->calls(), &CallController::changed,
                     [&] { aReconnected = aReconnected || a->calls().phase() == CallPhase::reconnecting; });
    QObject::connect(&b->calls(), &CallController::changed,
                     [&] { bReconnected = bReconnected || b->calls().phase() == CallPhase::reconnecting; });
    turn.pause();
    QElapsedTimer paused;
    paused.start();
    // A loaded machine notices later: the relay stays silent until both did (3 s at the least).
    EXPECT_TRUE(spinUntil([&] { return aReconnected && bReconnected; }, 8000));
    // Fills up the rest of the 3 s: if both noticed after 1800 ms it waits another 1200, and after
    // 4500 ms it does not wait at all.
    spinUntil([] { return false; }, int(std::max<qint64>(0, 3000 - paused.elapsed())));
    turn.resume();
    QElapsedTimer resumed;
    resumed.start();
    const qint64 heard = playedBytes(b->media.played);
    EXPECT_TRUE(spinUntil(
        [&] {
            // playedTone reads the last 100 ms, so b's file must grow by more than that first;
            // then the whole window was recorded after the relay resumed. hearEachOther gets 0
            // because the outer wait already does the waiting.
            return a->calls().phase() == CallPhase::active && b->calls().phase() == CallPhase::active
                   && playedBytes(b->media.played) > heard + kTenthBytes && hearEachOther(0);
        },
        5000))
        << int(a->calls().phase()) << " " << int(b->calls().phase());
    EXPECT_LT(resumed.elapsed(), 5000);
}

// The threads of the calls' pipelines (webrtcbin names them after the element, "rtc": "rtc:pc" for
// the connection's own, where descriptions and DTLS transports are made).
QStringList callThreads()
{
    QStringList names;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        // A thread can end between the listing and this open; its file is then gone and it is left
        // out.
        if (comm.open(QIODevice::ReadOnly)) {
            const QString name = QString::fromUtf8(comm.readAll()).trimmed();
            if (name.startsWith(QLatin1String("rtc:")))
                names << name;
        }
    }
    return names;
}

// A step still holding a connection (an offer the loop will not resume as the program quits) kept
// its pipeline running into the libraries' own exit, where it crashed.
TEST_F(CallMediaControllers, ACallTornDownWhileItConnectsStopsItsPipelinesWithTheMedia)
{
    const auto connections = [] { return callThreads().count(QStringLiteral("rtc:pc")); };
    const qsizetype before = connections(); // what earlier cases of the program left
    detach(a->calls().start(BotInfo::fromPerson(QJsonObject{{"id", 2}, {"name", "Bình"}})), "call");
    ASSERT_TRUE(spinUntil([&] { return b->calls().phase() == CallPhase::incoming; }));
    detach(b->calls().answer(), "answer");
    // Waits for one new connection thread and not for an active call, so the teardown falls in the
    // middle of connecting.
    ASSERT_TRUE(spinUntil([&] { return connections() > before; }));
    for (std::unique_ptr<Person> *person : {&a, &b}) {
        (*person)->calls().dispose();
        // Destroys the person together with the engine and the media. The count is compared right
        // after the loop without waiting, so the threads must have stopped by the time this
        // returns. TearDown then finds both pointers null.
        person->reset();
    }
    // The connection's own thread stops; the ICE agent's idle one goes with the element.
    EXPECT_EQ(connections(), before) << callThreads().join(' ').toStdString();
}

// Needs no media, so it runs outside the namespace too. The ticket's server must arrive unchanged,
// and the second argument decides between "relay" and "all".
TEST(CallConfig, NewPeersAreRelayOnlyOnTheTicketsServers)
{
    TurnTicket ticket;
    ticket.iceServers = {QJsonObject{{"urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp"}}}};
    const QJsonObject relay = rtcConfig(ticket, true);
    EXPECT_EQ(relay.value(QLatin1String("iceServers")).toArray().first().toObject(), ticket.iceServers.first());
    EXPECT_EQ(relay.value(QLatin1String("iceTransportPolicy")), QLatin1String("relay"));
    EXPECT_EQ(rtcConfig(ticket, false).value(QLatin1String("iceTransportPolicy")), QLatin1String("all"));
    EXPECT_EQ(relay.value(QLatin1String("bundlePolicy")), QLatin1String("max-bundle"));
    EXPECT_EQ(relay.value(QLatin1String("rtcpMuxPolicy")), QLatin1String("require"));
    EXPECT_EQ(relay.value(QLatin1String("iceCandidatePoolSize")).toInt(), 2);
    EXPECT_EQ(relay.value(QLatin1String("sdpSemantics")), QLatin1String("unified-plan"));
}

} // namespace
} // namespace doz
