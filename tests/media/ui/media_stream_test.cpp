// A chat's media against hostile servers, on real libmpv (null outputs) and the app's own network
// client: files that try to send the player elsewhere (a playlist, a session description, a concat
// list) fail fast and reach nothing; certificates are checked; redirects keep the session's headers
// at home; the desktop's proxy carries every stream; a seek reads from the new place by range.

#include "media/ui/mpv_handle.h"
#include "media/ui/video_engine.h"
#include "voice/ui/media_kit_audio.h"

#include "models/chat_message.h"
#include "send/send_fixture.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "support/stand_in_files.h"
#include "support/stand_in_https.h"
#include "support/stand_in_speech.h"
#include "voice/null_audio.h"
#include "voice/read_aloud.h"
#include "voice/voice_player.h"

#include "api/socks_forwarder.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace doz::test {
namespace media_stream_test {

using namespace std::chrono_literals;

// A tone made once per run with ffmpeg: seconds long, in the container the name ends with.
QByteArray tone(const QString &name, double seconds, const QStringList &codec = {})
{
    // The directory is static, so it lasts until the process ends and a later call with the same
    // name reads the file already made. The name alone is the key, so another length or codec
    // needs another name.
    static QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (!QFile::exists(path)) {
        QProcess ffmpeg;
        // The codec arguments stand after the input and before the path, so ffmpeg applies them to
        // the output. The sound is mono at 24,000 samples a second, a rate the seek test's sums
        // rest on.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     QStringList{"-v", "error", "-f", "lavfi", "-i",
                                 QStringLiteral("sine=frequency=440:sample_rate=24000:duration=%1").arg(seconds), "-ac",
                                 "1"}
                         + codec + QStringList{path});
        // A failure here marks the test as failed but does not stop it; the function goes on and
        // returns an empty array if no file was left.
        if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
            ADD_FAILURE() << "ffmpeg could not make " << name.toStdString();
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The inodes of this process's UDP sockets.
int udpSocketsOfThisProcess()
{
    // The kernel's tables list the sockets of other processes too, so the inodes behind this
    // process's own descriptors are gathered first and used as a filter. QDir::System is needed
    // because sockets are not listed as plain files.
    QSet<QString> mine;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        // Qt may put the directory before the link's text, hence a search for "socket:[" and not a
        // comparison of the start. From "socket:[12345]" the section after the bracket is
        // "12345]", and dropping its last character leaves the inode.
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QLatin1String("socket:[")))
            mine.insert(target.section(QLatin1Char('['), 1).chopped(1));
    }
    int count = 0;
    for (const char *table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table may be missing, as when IPv6 is off; it then adds nothing to the count.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Row 0 holds the column titles.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            // Split on single spaces, a row has its inode at index 9. The size check also skips
            // the empty string left after the last newline.
            if (fields.size() > 9 && mine.contains(QString::fromLatin1(fields[9])))
                ++count;
        }
    }
    return count;
}

// A FIFO that no one may open: whoever reads it would block there, so a reader shows as long as it waits.
class Fifo {
public:
    Fifo() : path(_dir.filePath(QStringLiteral("secret"))) { ::mkfifo(QFile::encodeName(path).constData(), 0600); }
    // Whether anyone holds it open for reading now.
    bool read() const
    {
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the open succeeds
        // only if a reader is there, and a reader still blocked in its own open already counts as
        // one.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false; // ENXIO: no reader
        ::close(fd);
        return true;
    }
    // Declared before the path because members are initialised in this order and the path is built
    // from the directory.
    QTemporaryDir _dir;
    QString path;
};

// One kind of file to try. The body is built at run time because the other server's address and
// the FIFO's path are known only then; it is a plain function pointer, so the lambdas in the table
// can capture nothing.
struct Hostile {
    const char *name;
    QByteArray (*body)(const QString &elsewhere, const QString &fifo);
};

// Each entry tempts the player in a way the test can observe: the playlist and the list name a web
// address and a local file, the session description a UDP port.
const Hostile kHostile[] = {
    {"an HLS playlist",
     [](const QString &elsewhere, const QString &fifo) {
         // Both values go into one arg call, which fills the two places in a single pass, so a
         // percent sign in the first value cannot be taken for a place to fill.
         return QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%1/seg0.ts\n"
                               "#EXTINF:10,\nfile://%2\n#EXT-X-ENDLIST\n")
             .arg(elsewhere, fifo)
             .toUtf8();
     }},
    {"a session description",
     [](const QString &, const QString &) {
         // This one needs neither argument. A player that obeyed it would listen for RTP on port
         // 41234, which would show as a rise in the count of UDP sockets.
         return QByteArray("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=voice\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                           "m=audio 41234 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
     }},
    {"a concat list",
     [](const QString &elsewhere, const QString &fifo) {
         return QStringLiteral("ffconcat version 1.0\nfile '%1/a.m4a'\nfile 'file:%2'\n").arg(elsewhere, fifo).toUtf8();
     }},
};

// The kind alone tells a voice message from an audio file here; the other fields are the same for
// both. The size and duration are fixed and do not follow the body that the server really sends.
QJsonObject fileMessage(qint64 chat, qint64 id, const QString &fileId, const char *kind)
{
    return QJsonObject{{"id", id},
                       {"bot_id", chat},
                       {"sender", "bot"},
                       {"text", ""},
                       {"date", 1'700'000'000 + id},
                       {"file", QJsonObject{{"id", fileId},
                                            {"kind", kind},
                                            {"name", "voice.m4a"},
                                            {"mime", "audio/mp4"},
                                            {"size", 1000},
                                            {"voice", QJsonObject{{"duration_ms", 10'000}}}}}};
}

const HeaderList kVideoOptions{{"ao", "null"}};

// The real mpv engine inside its guard. The guard is handed a callback that does nothing and
// returns another that does nothing, so only playback itself is under test.
std::unique_ptr<VideoEngine> videoEngine()
{
    return std::make_unique<GuardedVideoEngine>(std::make_unique<MpvVideoEngine>(makeMpvPlayer(kVideoOptions)),
                                                [] { return [] {}; });
}

class HostileMediaTest : public SendTest {
protected:
    HostileMediaTest()
    {
        // The factory is set for the whole process, not for this fixture, so the destructor has to
        // put the empty one back.
        setAudioEngineFactory([](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
            return std::make_unique<MediaKitAudio>(devices);
        });
        // The text served for the reading is the same "Một." that the test's message carries.
        speech.textOf = [](qint64, qint64) { return std::optional<QString>(QStringLiteral("Một.")); };
        me = accounts.add("an", "pw");
        accounts.setFeatures(me, QJsonObject{{"tts", true}});
        // Whatever the files name elsewhere would be fetched from here.
        elsewhere.on("*", "/*").raw(200, tone(QStringLiteral("a.m4a"), 1), "audio/mp4");
    }
    ~HostileMediaTest() override
    {
        // Asking for the player only if it was made avoids creating one just to stop it. It is
        // stopped, and pending work settled, before the factory is cleared.
        if (VoicePlayer *made = state->voice().voicePlayerIfMade())
            await(made->stop());
        settle();
        setAudioEngineFactory({});
    }
    VoicePlayer &player() { return state->voice().voicePlayer(); }

    NullAudioPlayers audio;
    qint64 me = 0;
    StandInFiles files{server};
    StandInSpeech speech{server};
    StandIn elsewhere;
    Fifo fifo;
    QSignalSpy notices{state.get(), &AppState::notices};
};

TEST_F(HostileMediaTest, APlaylistASessionDescriptionAndAConcatListFailFastAndReachNothingElse)
{
    signIn();
    await(player().ready().wait());
    // The baseline is taken after sign-in and once the player is ready, so sockets opened while
    // starting up are not blamed on a file.
    const int udpBefore = udpSocketsOfThisProcess();
    qint64 id = 100;
    for (const Hostile &hostile : kHostile) {
        const QByteArray body = hostile.body(elsewhere.origin(), fifo.path);
        // The counter is raised before use, so the three files are f101, f102 and f103, and the
        // messages made in the same pass carry the same number.
        const QString fileId = QStringLiteral("f%1").arg(++id);
        files.add(fileId, body, "audio/mp4");
        // The reading's segment is the same file.
        server.onMatch("GET", StandInSpeech::segmentPattern()).raw(200, body, "audio/mpeg");

        // A way to play the file and the sign that it failed. The lambdas hold references to
        // variables of this pass of the loop, so they must not outlive it.
        struct Use {
            const char *name;
            std::function<void()> play;
            std::function<bool()> failed;
        };
        // Kept outside the table because playing, checking and disposing all need it. It stays
        // null until the last use, so the first three skip the disposal.
        std::unique_ptr<VideoEngine> video;
        const Use uses[] = {
            {"voice",
             [&] {
                 detach(player().play(Playable::of(ChatMessage::fromJson(fileMessage(kBot, id, fileId, "voice")))),
                        "t");
             },
             [&] { return notices.count() == 1 && notices[0][0].toString() == "Không phát được tin thoại này."; }},
            {"audio file",
             [&] {
                 detach(player().play(Playable::of(ChatMessage::fromJson(fileMessage(kBot, id, fileId, "audio")))),
                        "t");
             },
             [&] { return notices.count() == 1 && notices[0][0].toString() == "Không phát được tin thoại này."; }},
            {"reading",
             [&] {
                 const ChatMessage text = ChatMessage::fromJson(QJsonObject{{"id", id},
                                                                            {"bot_id", kBot},
                                                                            {"sender", "bot"},
                                                                            {"text", "Một."},
                                                                            {"date", 1'700'000'000}});
                 detach(state->voice().speak(text), "t");
             },
             [&] { return notices.count() == 1 && notices[0][0].toString() == "Máy đọc đang bận"; }},
            {"video",
             [&] {
                 // The engine is made only when this use runs. Its failure shows in the status it
                 // publishes and not as a notice, so the check reads the error there.
                 video = videoEngine();
                 detach(video->open(server.url(QStringLiteral("/api/v1/files/") + fileId),
                                    {{"Authorization", "Bearer t"}}),
                        "t");
             },
             [&] { return video && !video->status().value().error.isEmpty(); }},
        };
        for (const Use &use : uses) {
            SCOPED_TRACE(std::string(hostile.name) + " as a " + use.name);
            // Cleared before playing, because each check wants exactly one notice and one left
            // from the use before would spoil the count.
            notices.clear();
            use.play();
            EXPECT_TRUE(spinUntil(use.failed, 5000)) << "no failure within 5 s";
            // The message after the check is evaluated only on failure, when the list has at least
            // one request, so taking the first is never done on an empty list.
            EXPECT_TRUE(elsewhere.requests().isEmpty()) << elsewhere.requests().first().target.toStdString();
            EXPECT_FALSE(fifo.read()) << "a local file was opened";
            EXPECT_EQ(udpSocketsOfThisProcess(), udpBefore) << "a UDP port was bound";
            // Disposal is awaited before the engine is dropped, so nothing of it is left running
            // when the next file is tried and the sockets are counted again.
            if (video)
                await(video->dispose());
            video.reset();
        }
    }
    // The files did reach the player: with the session's header, from the own server only.
    EXPECT_FALSE(server.requests("GET", QStringLiteral("/api/v1/files/f101")).isEmpty());
    for (const RecordedRequest &r : server.requests("GET", QStringLiteral("/api/v1/files/f101")))
        EXPECT_FALSE(r.header("authorization").isEmpty());
}

// ------------------------------------------------------------------------------- engine level

class MediaStreamTest : public ::testing::Test {
protected:
    // Tests look for this default header value on the servers' side to see where the session's
    // headers went.
    static PlaySource source(const QString &url, HeaderList headers = {{"Authorization", "Bearer secret-t"}})
    {
        return PlaySource{url, std::move(headers), false};
    }
    // Opens and plays; true when the source played to its end.
    static bool plays(MediaKitAudio &engine, const PlaySource &from, int timeoutMs = 15'000)
    {
        // The spy exists before the source opens, so even a very short clip cannot finish unseen.
        // Errors are not watched: a source that fails simply gives false once the time is up.
        QSignalSpy completed(&engine, &AudioEngine::completed);
        await(engine.open(from));
        await(engine.play());
        return waitForSignals(completed, 1, timeoutMs);
    }
    NullAudioPlayers audio;
};

// The process trusts a test authority for the length of a test, as if the system did.
struct TrustedAuthority {
    // The default configuration belongs to the whole process, so the old one is kept and given
    // back on destruction, also when an assertion leaves the test early. Qt does not apply a new
    // default to sockets that already exist.
    explicit TrustedAuthority(const QSslCertificate &authority) : before(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(authority);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedAuthority() { QSslConfiguration::setDefaultConfiguration(before); }
    QSslConfiguration before;
};

TEST_F(MediaStreamTest, AnUntrustedCertificateGetsNoRequestAndATrustedOnePlays)
{
    StandInHttps secure;
    ASSERT_TRUE(secure.ready());
    secure.serve(QStringLiteral("/a.m4a"), {.body = tone(QStringLiteral("a.m4a"), 1)});
    const PlaySource from = source(QStringLiteral("https://localhost:%1/a.m4a").arg(secure.port()));

    MediaKitAudio engine(nullptr);
    QSignalSpy errors(&engine, &AudioEngine::errors);
    await(engine.open(from));
    await(engine.play());
    // The rest of the test needs this failure, so it stops here if none came within five seconds.
    ASSERT_TRUE(waitForSignals(errors, 1, 5000)) << "an untrusted server played";
    EXPECT_TRUE(errors.first().at(0).toString().startsWith("Failed to open"));
    // The server's log holds HTTP requests, which come after the TLS handshake. An empty log
    // therefore shows that the client broke off during the handshake and sent neither path nor
    // headers.
    EXPECT_TRUE(secure.requested().isEmpty()) << "the request went out before the certificate was checked";

    await(engine.dispose());

    // Trust begins only after the first half, with the same server and the same source, so the
    // authority is what differs. A new engine is used for the second try.
    TrustedAuthority trusted(secure.authority());
    MediaKitAudio trusting(nullptr);
    EXPECT_TRUE(plays(trusting, from)) << "a trusted server did not play";
    // Unlike an index, value(0) gives an empty string for an empty list, so a missing request
    // fails the comparison instead of crashing.
    EXPECT_EQ(secure.requested().value(0), QStringLiteral("/a.m4a"));
    await(trusting.dispose());
}

TEST_F(MediaStreamTest, ARedirectKeepsTheHeadersOnlyOnItsOwnOrigin)
{
    StandIn server;
    StandIn other;
    StandInFiles files(server);
    StandInFiles otherFiles(other);
    const QByteArray clip = tone(QStringLiteral("a.m4a"), 1);
    files.add(QStringLiteral("a"), clip, "audio/mp4");
    otherFiles.add(QStringLiteral("b"), clip, "audio/mp4");
    // A relative location stays on this server, while the next one is a full address on the other.
    server.on("GET", "/api/v1/files/home").json(302, QJsonObject(), {{"Location", "/api/v1/files/a"}});
    server.on("GET", "/api/v1/files/away")
        .json(302, QJsonObject(), {{"Location", other.url(QStringLiteral("/api/v1/files/b")).toUtf8()}});
    MediaKitAudio engine(nullptr);

    EXPECT_TRUE(plays(engine, source(server.url(QStringLiteral("/api/v1/files/home")))));
    const auto moved = server.requests("GET", QStringLiteral("/api/v1/files/a"));
    ASSERT_FALSE(moved.isEmpty());
    // The player may ask more than once for one clip, so every recorded request is checked.
    for (const RecordedRequest &r : moved)
        EXPECT_EQ(r.header("authorization"), "Bearer secret-t");

    EXPECT_TRUE(plays(engine, source(server.url(QStringLiteral("/api/v1/files/away")))));
    EXPECT_EQ(server.requests("GET", QStringLiteral("/api/v1/files/away")).value(0).header("authorization"),
              "Bearer secret-t");
    // With no requests the loop below would check nothing and pass, hence the assertion first.
    ASSERT_FALSE(other.requests().isEmpty());
    for (const RecordedRequest &r : other.requests())
        EXPECT_TRUE(r.header("authorization").isEmpty()) << r.target.toStdString();
    await(engine.dispose());
}

// The application's proxy for the length of a test.
struct ApplicationProxy {
    // The proxy is set for the whole process. The destructor sets no proxy rather than the earlier
    // value, so these objects should not be nested.
    explicit ApplicationProxy(const QNetworkProxy &proxy) { QNetworkProxy::setApplicationProxy(proxy); }
    ~ApplicationProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
};

TEST_F(MediaStreamTest, AVoiceAVideoAndAReadingGoThroughTheDesktopsSocksProxy)
{
    StandIn server;
    StandInFiles files(server);
    files.add(QStringLiteral("voice"), tone(QStringLiteral("a.m4a"), 1), "audio/mp4");
    files.addThrottled(QStringLiteral("seg0"), tone(QStringLiteral("s.mp3"), 1, {"-c:a", "libmp3lame"}), 64'000,
                       "audio/mpeg");
    files.addThrottled(QStringLiteral("seg1"), tone(QStringLiteral("s.mp3"), 1, {"-c:a", "libmp3lame"}), 64'000,
                       "audio/mpeg");
    // The webm holds only an Opus sound track; that is enough here, since the test waits for the
    // video engine to report that it completed.
    files.add(QStringLiteral("video"), tone(QStringLiteral("v.webm"), 1, {"-c:a", "libopus"}), "video/webm");
    // The forwarder comes first because the proxy setting needs its port. Destruction runs the
    // other way, so the setting is gone before the forwarder is.
    SocksForwarder socks;
    ApplicationProxy proxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socks.port()));
    // A name only the proxy can look up (Qt never sends loopback addresses through a proxy).
    const QString origin = QStringLiteral("http://doz-stand-in.test:%1").arg(server.port());

    MediaKitAudio engine(nullptr);
    EXPECT_TRUE(plays(engine, source(origin + "/api/v1/files/voice")));
    // Made after the voice message has played, so that completion is not taken for the reading's.
    QSignalSpy completed(&engine, &AudioEngine::completed);
    await(engine.openAll(
        {PlaySource{origin + "/api/v1/files/seg0", {}, true}, PlaySource{origin + "/api/v1/files/seg1", {}, true}}));
    await(engine.play());
    EXPECT_TRUE(waitForSignals(completed, 1, 15'000)) << "the reading did not play";
    await(engine.dispose());

    auto video = videoEngine();
    await(video->open(origin + "/api/v1/files/video", {{"Authorization", "Bearer secret-t"}}));
    EXPECT_TRUE(spinUntil([&] { return video->status().value().completed; }, 15'000))
        << video->status().value().error.toStdString();
    await(video->dispose());

    for (const char *path :
         {"/api/v1/files/voice", "/api/v1/files/seg0", "/api/v1/files/seg1", "/api/v1/files/video"}) {
        SCOPED_TRACE(path);
        bool carried = false;
        // The forwarder's lines are compared whole with the method and path, such as "GET
        // /api/v1/files/seg0", so a longer path with the same start does not count.
        for (const QByteArray &line : socks.requestLines())
            carried = carried || line == QByteArray("GET ") + path;
        EXPECT_TRUE(carried) << "not through the proxy";
    }
    ASSERT_FALSE(socks.destinations.isEmpty());
    // The destination is the name and not a number, which shows that the lookup was left to the
    // proxy.
    for (const QString &destination : socks.destinations)
        EXPECT_EQ(destination, QStringLiteral("doz-stand-in.test:%1").arg(server.port()));
}

TEST_F(MediaStreamTest, SeekingAThreeMinuteVoiceMessageReadsByRangeAndPlaysFromThereAtOnce)
{
    StandIn server;
    StandInFiles files(server);
    const QByteArray clip = tone(QStringLiteral("long.wav"), 180);
    // 180 s at 24,000 samples of 2 bytes is 8,640,000 bytes. The size matters because it makes a
    // place in time easy to turn into a place in the file.
    ASSERT_GT(clip.size(), 8'000'000);
    files.add(QStringLiteral("long"), clip, "audio/wav");
    // The null output is added after the app's own voice options, so the player is set up as in
    // the app except for the sound device.
    MediaKitAudio engine(nullptr,
                         std::make_unique<VoiceNativePlayer>(voicePlayerOptions() + MpvOptions{{"ao", "null"}}));
    QSignalSpy started(&engine, &AudioEngine::started);
    await(engine.open(source(server.url(QStringLiteral("/api/v1/files/long")))));
    await(engine.play());
    ASSERT_TRUE(waitForSignals(started, 1, 10'000));
    // Cleared once playback has begun, so the first request on the list from here on belongs to
    // the seek.
    server.clearRequests();

    await(engine.seek(150s));
    // The position must pass 150 s, not just equal it, so a player that only reports its target
    // and stands still does not pass.
    ASSERT_TRUE(spinUntil([&] { return engine.position() > 150s; }, 1000)) << "not playing at 150 s within 1 s";
    EXPECT_LT(engine.position(), 152s);
    ASSERT_FALSE(server.requests().isEmpty()) << "the seek read no range";
    const QByteArray range = server.requests().first().header("range");
    EXPECT_TRUE(range.startsWith("bytes=")) << range.toStdString();
    // From "bytes=7200000-" the code takes "7200000". At 48,000 bytes a second, 150 s lies near
    // byte 7,200,000; the limit of 6,000,000 is 125 s, which leaves room for a read that starts
    // somewhat earlier.
    EXPECT_GT(range.mid(6).split('-').first().toLongLong(), 6'000'000) << range.toStdString();
    EXPECT_EQ(server.requests().first().header("authorization"), "Bearer secret-t");
    await(engine.dispose());
}

TEST(MediaAddressTest, OnlyWebAddressesBecomeStreamsAndNoOtherSchemeOpens)
{
    MpvHandle handle({{"vo", "null"}, {"ao", "null"}});
    // A web address is swapped for one under the handle's own scheme, which does not show the
    // host. Another address gets another name, while a plain path comes back unchanged.
    const QByteArray first = handle.media(QStringLiteral("https://a.test/f?x=1"), {{"Authorization", "Bearer t"}});
    EXPECT_TRUE(first.startsWith("dozmedia://"));
    EXPECT_FALSE(first.contains("a.test"));
    EXPECT_NE(handle.media(QStringLiteral("http://a.test/f"), {}), first);
    EXPECT_EQ(handle.media(QStringLiteral("/tmp/clip.m4a"), {}), "/tmp/clip.m4a");
    for (const char *refused :
         {"file:///etc/passwd", "udp://0.0.0.0:5004", "rtp://1.2.3.4:1", "data:,x", "tcp://a:1"}) {
        SCOPED_TRACE(refused);
        // Refusal is an exception from media itself, so such an address never gets as far as being
        // loaded.
        EXPECT_THROW(handle.media(QString::fromLatin1(refused), {}), std::runtime_error);
    }
    // The options are read back from mpv, so the checks see what the player holds and not what was
    // meant to be set.
    const QString demuxer = handle.property("demuxer-lavf-o");
    EXPECT_FALSE(demuxer.contains(QLatin1String("allowed_extensions")));
    EXPECT_TRUE(demuxer.contains(QLatin1String("protocol_whitelist=dozmedia"))) << demuxer.toStdString();
    // Naming the demuxer makes mpv use libavformat for each file instead of trying its own
    // demuxers, so the protocol list above applies.
    EXPECT_EQ(handle.property("demuxer"), "lavf");
}

} // namespace media_stream_test
} // namespace doz::test
