// Real media through the stand-in media-room server: two clients of the library, each with a tone
// for a microphone and a file for a speaker, publish over WebRTC, subscribe to each other, and are
// listened to (Goertzel) while the server forwards their encrypted frames, mutes and drops them.

#include "call_rooms/media_room_client.h"
#include "media_room/frame_cryptor.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "media_room/transport.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/test_helpers.h"
#include "tone_share.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace doz {
namespace {

using test::await;
using test::MediaRoomStandIn;
using test::spinUntil;
using test::toneShare;

// Each test judges what a client plays by reading back the raw file its speaker writes, so a track
// that is lost, muted or not decrypted shows as a missing tone. A Speaker builds the transports,
// client, keys and room, and notes the room's signals in lists that the tests poll. The fixture
// lets both clients join before either listens, because joining publishes the microphone and
// listening waits for that publication. A second path decodes the payloads the server forwarded
// outside the client, so that sealed frames can be compared with opened ones.
const QString kTalkerAn = QStringLiteral("p_00000000000000a1");
const QString kTalkerBinh = QStringLiteral("p_00000000000000b2");
const QString kTalkerChi = QStringLiteral("p_00000000000000c3");
// 32 equal bytes in URL-safe base64. They would take 44 characters with the padding sign and take
// 43 without it.
const QString kMediaKeyText = QString::fromLatin1(
    QByteArray(32, 0x42).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
// Keys are stored and selected under this index, and it comes back as the last byte of the tail
// the encryption test expects.
constexpr int kMediaKeyIndex = 3;

// What a real Opus decoder makes of payloads 20 ms apart, as 48 kHz samples: none where it refuses them.
std::vector<std::int16_t> opusDecoded(const QList<QByteArray> &payloads)
{
    GError *error = nullptr;
    // Bare Opus payloads carry no header, so the caps must name rate and channels for the decoder.
    // With sync=false the samples come out as soon as they are decoded instead of at their
    // timestamps.
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=in format=time caps=audio/x-opus,rate=48000,channels=1,channel-mapping-family=0 ! opusdec ! "
        "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
        "appsink name=out sync=false",
        &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    // Looking up an element by name returns a new reference, so both are released at the end along
    // with the pipeline.
    GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime at = 0;
    for (const QByteArray &payload : payloads) {
        // The bytes are copied, so the buffer does not depend on the payload list.
        GstBuffer *buffer = gst_buffer_new_memdup(payload.constData(), gsize(payload.size()));
        // The pipeline works in time format and needs a timestamp on each buffer: payload 0 starts
        // at 0 ms, payload 1 at 20 ms, payload 2 at 40 ms.
        GST_BUFFER_PTS(buffer) = at;
        GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
        at += 20 * GST_MSECOND;
        // The push takes ownership of the buffer, so it is not released here.
        gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
    }
    // Without the end of stream the sink would never report its end, and the loop below would run
    // to its deadline.
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    std::vector<std::int16_t> samples;
    GstBus *bus = gst_element_get_bus(pipeline);
    const QDeadlineTimer deadline(5000);
    // The sink reports its end only once no more samples can be pulled, so the last decoded ones
    // are not lost. The deadline covers a pipeline that neither ends nor fails.
    while (!gst_app_sink_is_eos(GST_APP_SINK(out)) && !deadline.hasExpired()) {
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 20 * GST_MSECOND);
        if (!sample) {
            // A decoder that gives up on the stream says so on the bus, and no end comes.
            if (GstMessage *failed = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                gst_message_unref(failed);
                break;
            }
            continue;
        }
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *first = reinterpret_cast<const std::int16_t *>(map.data);
            // The size is in bytes and a mono S16 sample has two, so 20 ms arrive as 1920 bytes
            // and add 960 samples.
            samples.insert(samples.end(), first, first + map.size / 2);
            gst_buffer_unmap(buffer, &map);
        }
        // The buffer belongs to the sample, so it has to be unmapped before the sample is
        // released.
        gst_sample_unref(sample);
    }
    gst_object_unref(bus);
    // A pipeline must be stopped before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return samples;
}

// The share of the tone in the last 100 ms of samples; 0 when there are fewer.
double lastToneShare(const std::vector<std::int16_t> &samples, double frequency)
{
    // 4800 samples are 100 ms at 48 kHz; exactly that many are enough.
    if (samples.size() < 4800)
        return 0;
    // In 100 ms the tones of 440, 660 and 880 Hz make 44, 66 and 88 whole cycles, so one hardly
    // counts towards the share of another.
    return toneShare({samples.end() - 4800, samples.end()}, frequency);
}

// One member (a speaker of the room): the library's client and transports, a tone as its microphone, a file as its
// speaker.
struct Speaker {
    // The connections made here capture this, so a Speaker has to stay where it was built for as
    // long as its room lives.
    Speaker(const QString &folder, QString identity, int frequency) : identity(std::move(identity))
    {
        // The parameter of the same name has already been moved from, so the member is read.
        played = folder + QLatin1Char('/') + this->identity + QStringLiteral(".raw");
        RoomTransportOptions options;
        // A live source makes samples in real time, as a microphone does, instead of as fast as
        // they can be read.
        options.audio.micSource =
            QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(frequency);
        // Unbuffered writes reach the file at once, which lets lastWindow read the newest sound
        // while the room still plays.
        options.audio.playback = QStringLiteral("filesink name=speaker buffer-mode=unbuffered sync=false async=false "
                                                "location=%1")
                                     .arg(played);
        // The client is given a bare pointer to the factory, and the room options below one to the
        // keys, so both owners are members that outlive what uses them.
        transports.reset(doz_media_room_transports(&options));
        client.reset(doz_media_room_client(transports.get()));
        keys = await(client->makeKeyProvider(FrameKeyOptions{}));
        // Each client holds the key of all three members from the start, so a third one can join
        // later without any exchange of keys.
        for (const QString &who : {kTalkerAn, kTalkerBinh, kTalkerChi})
            await(keys->setKey(who, kMediaKeyIndex, kMediaKeyText));
        // This must be the index the keys were just stored under, or frames would be sealed under
        // one that no member has a key for.
        keys->setCurrentIndex(kMediaKeyIndex);
        MediaRoomOptions roomOptions;
        roomOptions.keyProvider = keys.get();
        room = client->makeRoom(roomOptions);
        QObject::connect(room.get(), &MediaRoom::trackSubscribed,
                         [this](const std::shared_ptr<MediaTrack> &t, const std::shared_ptr<TrackPublication> &p) {
                             // The list keeps repeats, so subscribing to a track a second time
                             // adds its id again, while the map below holds just the latest track
                             // of an id.
                             subscribed << p->trackId;
                             tracks.insert(p->trackId, t);
                         });
        // Each report replaces the last one, so the list holds who speaks now and not who has
        // spoken.
        QObject::connect(room.get(), &MediaRoom::activeSpeakersChanged,
                         [this](const QStringList &identities) { speaking = identities; });
        // The three link signals share one list, which keeps the order in which they came.
        QObject::connect(room.get(), &MediaRoom::reconnecting, [this] { states << QStringLiteral("reconnecting"); });
        QObject::connect(room.get(), &MediaRoom::reconnected, [this] { states << QStringLiteral("connected"); });
        QObject::connect(room.get(), &MediaRoom::disconnected,
                         [this](const QString &reason) { states << QStringLiteral("lost ") + reason; });
    }
    ~Speaker()
    {
        // The room goes first, because its handlers write to this object and its options point at
        // the keys.
        room->dispose();
        room.reset();
    }

    void join(MediaRoomStandIn &server)
    {
        MediaRoomOptions options;
        options.keyProvider = keys.get();
        // The microphone can be published only in a room that is connected, so the order of these
        // two is fixed.
        await(room->connect(server.url(), MediaRoomStandIn::token(identity), options), 15000);
        await(room->setMicrophoneEnabled(true), 15000);
    }

    std::shared_ptr<TrackPublication> publicationOf(const QString &other) const
    {
        // An identity the room does not know gives a null participant, which the next line turns
        // into no publication.
        const auto participant = room->remoteParticipants().value(other);
        if (!participant || participant->publications.isEmpty())
            return nullptr;
        // A Speaker publishes nothing but its microphone, so the first publication is the one
        // wanted.
        return participant->publications.first();
    }

    // Subscribes to the other's microphone once it is published.
    std::shared_ptr<TrackPublication> listenTo(const QString &other, const QString &notTrack = {})
    {
        std::shared_ptr<TrackPublication> publication;
        // The condition also stores the publication it finds. Passing notTrack makes the wait go
        // on past a track the caller already knows, as after a dropped link, when the old
        // publication may still be listed.
        spinUntil([&] { return (publication = publicationOf(other)) && publication->trackId != notTrack; }, 10000);
        if (publication)
            await(room->subscribe(publication));
        return publication;
    }

    // From now on only what is played later counts.
    void mark() { playedBefore = QFile(played).size(); }
    // The last 100 ms played since the mark.
    std::vector<std::int16_t> lastWindow() const
    {
        QFile file(played);
        // 9600 bytes are 4800 samples of 16 bits, 100 ms. A whole window has to lie after the
        // mark, so sound from before it cannot count.
        if (!file.open(QIODevice::ReadOnly) || file.size() < playedBefore + 9600)
            return {};
        // The file grows while it is read and may end inside a sample, so the size is rounded down
        // to an even one: at 19201 bytes reading starts at 19200 - 9600 = 9600.
        file.seek((file.size() & ~qint64(1)) - 9600);
        const QByteArray bytes = file.read(9600);
        std::vector<std::int16_t> samples(std::size_t(bytes.size()) / 2);
        std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
        return samples;
    }
    // Whether the tone is that share of what plays at least (two tones mixed share it).
    bool hears(double frequency, double share = 0.5) const
    {
        // The level is checked as well as the share: in near silence a few stray samples could
        // give a high share, so the root mean square must exceed 200. One tone alone has a share
        // near 1 and two equally loud ones about 0.5 each, which is why callers with two tones ask
        // for 0.25.
        const std::vector<std::int16_t> window = lastWindow();
        double energy = 0;
        for (const std::int16_t s : window)
            energy += double(s) * s;
        return !window.empty() && std::sqrt(energy / double(window.size())) > 200
               && toneShare(window, frequency) > share;
    }
    // Whether it plays that tone within ms.
    bool hearsWithin(double frequency, int ms, double share = 0.5) const
    {
        // Each poll reads the file again, so the window judged moves along with what is played.
        return spinUntil([&] { return hears(frequency, share); }, ms);
    }

    QString identity;
    QString played;
    // At 0 the whole file counts, until mark is called.
    qint64 playedBefore = 0;
    // Members are destroyed in reverse order, so the keys go before the client and the client
    // before the transports it uses.
    std::unique_ptr<MediaTransportFactory> transports;
    std::unique_ptr<MediaRoomClient> client;
    std::unique_ptr<FrameKeyProvider> keys;
    std::unique_ptr<MediaRoom> room;
    QStringList subscribed;
    QHash<QString, std::shared_ptr<MediaTrack>> tracks;
    QStringList states;
    QStringList speaking;
};

class RoomMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, so nothing there meets the null clients.
        if (qgetenv("DOZ_TEST_NETNS") != "1")
            GTEST_SKIP() << "real media runs in MediaRoom.InANetworkNamespace";
        // Forwarding is switched on before either client joins, so their media finds it ready.
        server.carryMedia();
        an = std::make_unique<Speaker>(dir.path(), kTalkerAn, 440);
        binh = std::make_unique<Speaker>(dir.path(), kTalkerBinh, 880);
        an->join(server);
        binh->join(server);
        anTrack = binh->listenTo(kTalkerAn);
        binhTrack = an->listenTo(kTalkerBinh);
        // A fatal failure here keeps the test body from running, so the tests may use both
        // publications unchecked.
        ASSERT_TRUE(anTrack && binhTrack);
    }

    // The folder and the server are declared before the speakers and so outlive them: the clients
    // are gone before the server they talk to and the folder they write in.
    QTemporaryDir dir;
    MediaRoomStandIn server;
    std::unique_ptr<Speaker> an;
    std::unique_ptr<Speaker> binh;
    std::shared_ptr<TrackPublication> anTrack;
    std::shared_ptr<TrackPublication> binhTrack;
};

TEST_F(RoomMedia, EachHearsTheOthersToneThroughTheServerOnTheLoopback)
{
    // Both directions share one limit of 3 s. If binh needs 1200 ms, an has 1800 left, and never
    // less than 1 ms.
    QDeadlineTimer both(3000);
    EXPECT_TRUE(binh->hearsWithin(440, 3000));
    EXPECT_TRUE(an->hearsWithin(880, int(std::max<qint64>(both.remainingTime(), 1))));
    // One subscription on each side, to the other's track, also shows that nobody is subscribed to
    // itself.
    EXPECT_EQ(an->subscribed, QStringList{binhTrack->trackId});
    EXPECT_EQ(binh->subscribed, QStringList{anTrack->trackId});
    // Without a candidate the loop below would pass while checking nothing.
    ASSERT_FALSE(server.media()->candidatesSeen.isEmpty());
    for (const QString &address : std::as_const(server.media()->candidatesSeen))
        EXPECT_EQ(address, QStringLiteral("127.0.0.1"));
}

TEST_F(RoomMedia, TheServerForwardsOnlyFramesEncryptedUnderTheKeyIndex)
{
    ASSERT_TRUE(binh->hearsWithin(440, 3000));
    const test::MediaForwarder::Payloads payloads = server.media()->payloads();
    // A handful of frames must have passed, or the equal counts below would say little.
    ASSERT_GT(payloads.forwarded, 10);
    EXPECT_EQ(payloads.tailed, payloads.forwarded);
    // The last byte, 03, is kMediaKeyIndex.
    EXPECT_EQ(payloads.lastTail, QByteArray::fromHex("0c03"));

    // What the server forwards is no Opus a decoder plays as the tone; opened with the room's key,
    // the same frames are.
    QList<QByteArray> sealed;
    // 50 payloads of 20 ms make one second. Only the last 100 ms are measured, which leaves the
    // decoder time to settle after starting in the middle of a stream.
    ASSERT_TRUE(spinUntil(
        [&] { return (sealed = server.media()->payloads().latest.value(anTrack->trackId)).size() == 50; }, 3000));
    FrameCryptor cryptor;
    // Frames are opened with the sender's key, so it is set under an's identity and index, derived
    // from the same text the clients use.
    cryptor.setFrameKey(kTalkerAn, kMediaKeyIndex, FrameCryptor::deriveFrameKey(kMediaKeyText));
    QList<QByteArray> opened;
    for (const QByteArray &frame : sealed) {
        // The opened frame is shorter than the sealed one, so a buffer of the sealed size is
        // enough, and it is cut to the returned size below.
        QByteArray plain(frame.size(), '\0');
        const std::optional<std::size_t> size = cryptor.decrypt(
            *cryptor.participant(kTalkerAn), reinterpret_cast<const std::uint8_t *>(frame.constData()),
            std::size_t(frame.size()), reinterpret_cast<std::uint8_t *>(plain.data()));
        ASSERT_TRUE(size);
        plain.truncate(qsizetype(*size));
        opened << plain;
    }
    EXPECT_GT(lastToneShare(opusDecoded(opened), 440), 0.5);
    // This passes with noise and also when the decoder refuses the payloads, since too few samples
    // give a share of 0.
    EXPECT_LT(lastToneShare(opusDecoded(sealed), 440), 0.1);
}

TEST_F(RoomMedia, TheServerNamesTheSpeakersByTheLevelTheirPacketsCarry)
{
    ASSERT_TRUE(spinUntil([&] { return binh->speaking.size() == 2; }, 3000)) << binh->speaking.join(", ").toStdString();
    EXPECT_TRUE(binh->speaking.contains(kTalkerAn));
    EXPECT_TRUE(binh->speaking.contains(kTalkerBinh));
    // Silence from an has to take it off the list while binh, who still sends its tone, stays on.
    await(an->room->setMicrophoneEnabled(false));
    EXPECT_TRUE(spinUntil([&] { return binh->speaking == QStringList{kTalkerBinh}; }, 3000))
        << binh->speaking.join(", ").toStdString();
    EXPECT_EQ(an->speaking, QStringList{kTalkerBinh});
}

TEST_F(RoomMedia, ADisabledTrackIsNoLongerForwardedAndAServerMuteMutesItsOwner)
{
    ASSERT_TRUE(binh->hearsWithin(440, 3000));
    await(binh->room->disable(anTrack));
    EXPECT_TRUE(spinUntil([&] { return !binh->hears(440); }, 3000));
    // Disabling concerns binh's subscription alone, so the other direction must play on.
    EXPECT_TRUE(an->hearsWithin(880, 3000));
    await(binh->room->enable(anTrack));
    EXPECT_TRUE(binh->hearsWithin(440, 3000));

    bool muted = false;
    // The local flag tells that the muted publication is an's own, so the mute set on the server
    // reached the owner.
    QObject::connect(an->room.get(), &MediaRoom::trackMuted,
                     [&](const std::shared_ptr<TrackPublication> &p) { muted = p->local; });
    server.setMuted(anTrack->trackId, true);
    EXPECT_TRUE(spinUntil([&] { return muted; }, 3000));
    EXPECT_TRUE(spinUntil([&] { return !binh->hears(440); }, 3000));
}

TEST_F(RoomMedia, AnUnsubscribedTrackLeavesTheMixAndComesBackWhenSubscribedAgain)
{
    // A third client of this test alone, destroyed at its end, before the fixture's server.
    Speaker chi(dir.path(), kTalkerChi, 660);
    chi.join(server);
    const std::shared_ptr<TrackPublication> chiTrack = an->listenTo(kTalkerChi);
    ASSERT_TRUE(chiTrack);
    // Two tones of equal level have about half of the energy each, so 0.25 leaves a margin for
    // both.
    ASSERT_TRUE(spinUntil([&] { return an->hears(660, 0.25) && an->hears(880, 0.25); }, 3000));

    // As the room drops a track: unsubscribed, then stopped. The other track, on the same
    // connection, plays on alone.
    await(an->room->unsubscribe(chiTrack));
    await(an->tracks.value(chiTrack->trackId)->stop());
    // With 660 Hz still in the mix the share of 880 Hz would be near half, so 0.9 passes only when
    // it plays alone.
    EXPECT_TRUE(an->hearsWithin(880, 3000, 0.9));

    await(an->room->subscribe(chiTrack));
    EXPECT_EQ(an->subscribed.count(chiTrack->trackId), 2) << "the track plays again on a chain of its own";
    EXPECT_TRUE(spinUntil([&] { return an->hears(660, 0.25) && an->hears(880, 0.25); }, 3000));
}

TEST_F(RoomMedia, ADroppedLinkComesBackWithBothTones)
{
    ASSERT_TRUE(binh->hearsWithin(440, 3000));
    server.drop(kTalkerAn);
    // Sound played before this point no longer counts, or the old tones in the files would pass
    // for a restored link.
    an->mark();
    binh->mark();
    ASSERT_TRUE(spinUntil([&] { return an->states.contains(QStringLiteral("connected")); }, 10000))
        << an->states.join(", ").toStdString();
    EXPECT_EQ(an->states.first(), QStringLiteral("reconnecting"));
    // The server forgot both of an's subscriptions and its track: each side asks again.
    anTrack = binh->listenTo(kTalkerAn, anTrack->trackId);
    ASSERT_TRUE(anTrack);
    EXPECT_TRUE(binh->hearsWithin(440, 10000));
    // No listenTo is called for an, so its room has to bring back the subscription to binh by
    // itself.
    EXPECT_TRUE(an->hearsWithin(880, 10000));
}

} // namespace
} // namespace doz
