// A click's way from one room member's microphone to the other's speaker through the stand-in
// media server, against two bare webrtcbin pipelines connected directly, in the same run. Both
// paths read their microphone from a UDP port this program feeds with 10 ms of PCM at a time, and
// play to a UDP port it listens on, so that one clock times both: from the datagram that starts
// a burst of tone to the first loud datagram played. Runs in a network namespace with only the
// loopback (scripts/in-netns, entered by the program itself).

#include "call_rooms/media_room_client.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "media_room/transport.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/test_helpers.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "bare_webrtc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

using namespace doz;
using Clock = std::chrono::steady_clock;

namespace {

// An odd number, so that when every click is heard the median is a real middle value. main accepts
// a path from 7 clicks heard, which is 15 / 2 rounded down.
constexpr int kClicks = 15;
constexpr int kRate = 48000;
// 480 samples of 16 bits, so each microphone datagram carries 960 bytes.
constexpr int kChunk = kRate / 100; // 10 ms
// A UDP datagram says nothing about its format, so this has to agree with what ClickLine::_feed()
// writes: 16-bit mono samples at kRate.
constexpr const char *kRawCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

// Opens a UDP socket on the loopback; port 0 lets the system choose one, which portOf() reads
// back. The caller owns the descriptor and gets -1 when the bind fails.
int udpSocket(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // recv gives up after 20 ms, so the listening thread gets to look at its stop flag even when
    // nothing is played.
    timeval wait{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

std::uint16_t portOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// A free UDP port on the loopback for a GStreamer source to bind.
std::uint16_t freePort()
{
    // The port is released again before it is returned, because the GStreamer source has to bind
    // it itself. It is a number that was free a moment ago, not a reservation.
    const int fd = udpSocket(0);
    const std::uint16_t port = portOf(fd);
    close(fd);
    return port;
}

// Feeds a microphone port with silence and, when asked, 100 ms of 1 kHz; hears the speaker port
// and times each burst from its first datagram sent to its first loud datagram heard.
class ClickLine {
public:
    ClickLine() : _speaker(udpSocket(0)), _out(udpSocket(0)), _micPort(freePort())
    {
        // The threads start in the constructor's body, after all members are initialised, since
        // both loops use the sockets and atomics at once.
        _threads.emplace_back([this] { _feed(); });
        _threads.emplace_back([this] { _hear(); });
    }
    ~ClickLine()
    {
        // Stop, join, then close: the loops use the descriptors until they end. Each sees the flag
        // soon, _feed() after its 10 ms step and _hear() after at most one receive timeout.
        _stop = true;
        for (std::thread &t : _threads)
            t.join();
        close(_speaker);
        close(_out);
    }
    std::uint16_t micPort() const { return _micPort; }
    std::uint16_t speakerPort() const { return portOf(_speaker); }

    // Milliseconds from the burst to its sound, or -1 when none was heard within a second.
    double click()
    {
        // The old time is cleared before the burst is armed; otherwise the wait below would end at
        // once on the previous click's sound. Ten chunks of 10 ms make the 100 ms tone.
        _heardAt = Clock::time_point{};
        _burst = 10;
        const bool heard = test::spinUntil([&] { return _heardAt.load() != Clock::time_point{}; }, 1000);
        const double ms = heard ? std::chrono::duration<double, std::milli>(_heardAt.load() - _sentAt.load()).count()
                                : -1;
        // The tone ends and the line goes quiet before the next one.
        test::spinUntil([&] { return _quietFor > 20; }, 2000);
        return ms;
    }

private:
    void _feed()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(_micPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::int16_t> chunk(kChunk);
        // The phase runs on through silence. One period of 1 kHz is 48 samples, so a chunk holds
        // exactly ten and every burst begins at a zero crossing.
        long phase = 0;
        Clock::time_point next = Clock::now();
        while (!_stop) {
            const int burst = _burst.load();
            for (int i = 0; i < kChunk; ++i, ++phase)
                chunk[std::size_t(i)] = burst > 0 ? std::int16_t(
                                            12000 * std::sin(2 * std::numbers::pi * 1000 * double(phase) / kRate))
                                                  : 0;
            // The time is stored before the count drops below 10 and before the datagram leaves.
            // _hear() relies on this: a count under 10 means _sentAt belongs to the present burst.
            if (burst == 10)
                _sentAt = Clock::now();
            if (burst > 0)
                --_burst;
            sendto(_out, chunk.data(), chunk.size() * 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            // The next deadline follows from the last one, not from the present time, so small
            // delays don't add up. After a late step sleep_until returns at once and the loop
            // catches up.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    void _hear()
    {
        std::vector<std::int16_t> buffer(8192);
        while (!_stop) {
            const ssize_t got = recv(_speaker, buffer.data(), buffer.size() * 2, 0);
            if (got <= 0)
                continue;
            // recv counts bytes, so there are half as many samples. Widening to int before abs
            // keeps -32768 in range.
            int peak = 0;
            for (ssize_t i = 0; i < got / 2; ++i)
                peak = std::max(peak, std::abs(int(buffer[std::size_t(i)])));
            // The threshold is an eighth of the tone's amplitude of 12000, which leaves room for
            // loss in the codec while silence stays below it.
            if (peak > 1500) {
                // Reset before _heardAt is stored, so that click(), once it sees the sound, cannot
                // take an old quiet count for the end of this tone.
                _quietFor = 0;
                // Only the first loud datagram of a burst is timed. A count still at 10 means the
                // burst has not been sent, so loud sound then is left over from before.
                if (_heardAt.load() == Clock::time_point{} && _sentAt.load() != Clock::time_point{}
                    && _burst.load() < 10)
                    _heardAt = Clock::now();
            } else {
                ++_quietFor;
            }
        }
    }

    int _speaker;
    int _out;
    // Declared after the two sockets and so chosen while they are bound, which keeps it from being
    // one of their ports.
    std::uint16_t _micPort;
    std::atomic<bool> _stop{false};
    // Chunks of tone still to send: set to 10 by click(), counted down by _feed().
    std::atomic<int> _burst{0};
    std::atomic<int> _quietFor{0};

    std::atomic<Clock::time_point> _sentAt{};
    // The zero time point means nothing heard yet; click() puts it back before each burst.
    std::atomic<Clock::time_point> _heardAt{};
    std::vector<std::thread> _threads;
};

// The source stamps each buffer with its arrival time, and the queue moves the work after it to a
// thread of its own.
QString micLine(std::uint16_t port)
{
    return QStringLiteral("udpsrc port=%1 caps=\"%2\" do-timestamp=true ! queue")
        .arg(port)
        .arg(QLatin1String(kRawCaps));
}

// With sync=false the sink sends each buffer as it comes instead of holding it for its clock time,
// so that wait is not in the measured delay.
QString speakerLine(std::uint16_t port)
{
    return QStringLiteral("audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
                          "udpsink name=speaker host=127.0.0.1 port=%1 sync=false async=false")
        .arg(port);
}

// Works on its own copy, so the caller's order stays. For an even count it takes the upper of the
// two middle values: of 14, the eighth.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Clicks that were not heard are left out, so the list can be shorter than kClicks; main checks
// its length.
std::vector<double> clicks(ClickLine &line)
{
    std::vector<double> ms;
    for (int i = 0; i < kClicks; ++i)
        if (const double one = line.click(); one >= 0)
            ms.push_back(one);
    return ms;
}

// The bare pair: one sends the microphone, the other plays what comes.
struct Bare : bench::BarePeer {
    // Empty means this peer plays nothing. It has to be set before makeBare(), as barePad() reads
    // it when a pad appears.
    QString playback;
};

void barePad(GstElement *, GstPad *pad, gpointer data)
{
    // The signal was connected with a BarePeer pointer, so the void pointer goes back to that type
    // first and only then down to Bare.
    auto *bare = static_cast<Bare *>(static_cast<bench::BarePeer *>(data));
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || bare->playback.isEmpty())
        return;
    const QByteArray line = (QStringLiteral("rtpopusdepay ! opusdec ! ") + bare->playback).toUtf8();
    GstElement *sink = gst_parse_bin_from_description(line.constData(), TRUE, nullptr);
    // The pipeline takes ownership of the new bin. It is added and brought to the pipeline's state
    // before the link, so the first packets meet elements that are already running.
    gst_bin_add(GST_BIN(bare->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void makeBare(Bare &bare, const QString &source)
{
    const QByteArray line = (source
                             + QStringLiteral(
                                 " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
                                 "opusenc frame-size=20 dtx=true ! rtpopuspay pt=111 ! "
                                 "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 "
                                 "! webrtcbin name=rtc bundle-policy=max-bundle"))
                                .toUtf8();
    bare.pipeline = gst_parse_launch(line.constData(), nullptr);
    bare.webrtc = gst_bin_get_by_name(GST_BIN(bare.pipeline), "rtc");
    GstWebRTCICE *ice = nullptr;
    // g_object_get hands over a reference, released below once the loopback address has been given
    // to the ICE agent.
    g_object_get(bare.webrtc, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(ice);
    bench::bareWatch(bare);
    // Connected before the pipeline plays, so that no pad can appear unheard.
    g_signal_connect(bare.webrtc, "pad-added", G_CALLBACK(barePad), static_cast<bench::BarePeer *>(&bare));
    gst_element_set_state(bare.pipeline, GST_STATE_PLAYING);
}

// Milliseconds per click over the direct pair.
std::vector<double> directClicks(ClickLine &line)
{
    Bare a, b;
    b.playback = speakerLine(line.speakerPort());
    makeBare(a, micLine(line.micPort()));
    makeBare(b, QStringLiteral("audiotestsrc is-live=true wave=silence"));
    bench::bareNegotiate(a, b);
    std::vector<double> ms;
    if (test::spinUntil([&] { return a.up && b.up; }, 10000)) {
        test::spinUntil([] { return false; }, 1000); // media flowing
        ms = clicks(line);
    }
    // Runs whether or not the pair connected. Going to the NULL state stops the streaming threads
    // before the last references are dropped.
    for (Bare *bare : {&a, &b}) {
        gst_element_set_state(bare->pipeline, GST_STATE_NULL);
        gst_object_unref(bare->webrtc);
        gst_object_unref(bare->pipeline);
    }
    return ms;
}

// One member of the room: the library's client and transports.
struct Member {
    Member(const QString &identity, RoomTransportOptions options) : identity(identity)
    {
        transports.reset(doz_media_room_transports(&options));
        client.reset(doz_media_room_client(transports.get()));
        keys = test::await(client->makeKeyProvider(FrameKeyOptions{}));
        roomOptions.keyProvider = keys.get();
        room = client->makeRoom(roomOptions);
    }
    // The room is disposed and destroyed while its client, keys and transports still exist. The
    // rest goes in reverse order of declaration, so the transports outlive the client made from
    // them.
    ~Member()
    {
        room->dispose();
        room.reset();
    }
    QString identity;
    std::unique_ptr<MediaTransportFactory> transports;
    std::unique_ptr<MediaRoomClient> client;
    std::unique_ptr<FrameKeyProvider> keys;
    MediaRoomOptions roomOptions;
    std::unique_ptr<MediaRoom> room;
};

// Milliseconds per click from one member to the other through the stand-in media server.
std::vector<double> roomClicks(ClickLine &line)
{
    const QString an = QStringLiteral("p_00000000000000a1");
    const QString binh = QStringLiteral("p_00000000000000b2");
    const QString key = QString::fromLatin1(
        QByteArray(32, 0x42).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    test::MediaRoomStandIn server;
    server.carryMedia();
    RoomTransportOptions talking;
    talking.audio.micSource = micLine(line.micPort());
    // The talker's playback is thrown away and the listener's microphone is silent, so the speaker
    // port hears only the talker's tone after its way through the server.
    talking.audio.playback = QStringLiteral("fakesink name=speaker sync=false async=false");
    RoomTransportOptions hearing;
    hearing.audio.micSource = QStringLiteral("audiotestsrc is-live=true wave=silence");
    hearing.audio.playback = speakerLine(line.speakerPort());
    Member talker(an, talking);
    Member listener(binh, hearing);
    for (Member *member : {&talker, &listener}) {
        // Each member holds the key of both identities under index 1, and index 1 is made current,
        // before it connects.
        for (const QString &who : {an, binh})
            test::await(member->keys->setKey(who, 1, key));
        member->keys->setCurrentIndex(1);
        test::await(
            member->room->connect(server.url(), test::MediaRoomStandIn::token(member->identity), member->roomOptions),
            15000);
    }
    test::await(talker.room->setMicrophoneEnabled(true), 15000);
    std::shared_ptr<TrackPublication> track;
    // The publication reaches the listener some time after the talker's microphone is on, and
    // until then the participant itself may be missing.
    test::spinUntil(
        [&] {
            const auto participant = listener.room->remoteParticipants().value(an);
            if (participant && !participant->publications.isEmpty())
                track = participant->publications.first();
            return bool(track);
        },
        10000);
    if (!track)
        return {};
    bool subscribed = false;
    // Connected before the subscription is asked for, as the signal could otherwise come before
    // anyone listens.
    QObject::connect(listener.room.get(), &MediaRoom::trackSubscribed, [&] { subscribed = true; });
    test::await(listener.room->subscribe(track));
    if (!test::spinUntil([&] { return subscribed; }, 10000))
        return {};
    test::spinUntil([] { return false; }, 1000); // media flowing
    return clicks(line);
}

} // namespace

int main(int argc, char **argv)
{
    // Comes first, so that every socket opened afterwards belongs to the namespace.
    bench::enterNetworkNamespace(argc, argv, "room_audio_bench");
    QCoreApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    std::vector<double> direct, room;
    {
        // Each path gets its own line. The end of the block joins its threads and closes its
        // sockets before the next path starts.
        ClickLine line;
        direct = directClicks(line);
    }
    {
        ClickLine line;
        room = roomClicks(line);
    }
    // Also keeps the medians below from being the -1 of an empty list, for example when a path
    // never connected.
    if (direct.size() < kClicks / 2 || room.size() < kClicks / 2) {
        std::fprintf(stderr, "room_audio_bench: clicks heard: direct %zu, room %zu of %d\n", direct.size(), room.size(),
                     kClicks);
        return 1;
    }
    const double directMs = median(direct);
    const double roomMs = median(room);
    const double ratio = roomMs / directMs;
    std::printf("click to sink: room via the stand-in %.1f ms, direct webrtcbin pair %.1f ms (median of %zu and %zu)\n",
                roomMs, directMs, room.size(), direct.size());
    // A miss is printed but still exits with 0. A room median of 90 ms against 60 ms direct gives
    // 1.50 and passes, as the limit itself counts.
    std::printf("goal: room_audio_latency_vs_direct %.2f x limit 1.5 %s\n", ratio, ratio <= 1.5 ? "pass" : "miss");
    return 0;
}
