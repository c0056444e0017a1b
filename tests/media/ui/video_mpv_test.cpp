// The video engines over real libmpv (null audio, software output, offscreen) and stand-ins that serve
// media files made at test time.
#include "api/api.h"
#include "api/ticket_box.h"
#include "base/debug_log.h"
#include "media/ui/mpv_library.h"
#include "media/ui/video_engine.h"

#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QProcess>
#include <QScopeGuard>
#include <QStringList>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace doz::test {
namespace {

using namespace std::chrono_literals;

// Also a static that outlives the fixtures; MpvEngineTest empties it in SetUp.
QStringList &printed()
{
    static QStringList lines;
    return lines;
}

void capturePrint(const QString &line)
{
    printed().append(line);
}

// An 8 s 320×180 clip with sound, made once per run into the build folder.
QByteArray media(const QString &name, const QStringList &codecs)
{
    const QString dir = QStringLiteral(DOZ_BINARY_DIR "/test-media");
    const QString path = dir + QLatin1Char('/') + name;
    // The check goes by name alone, so a clip already in the folder is used as it is. After
    // changing the codec arguments, delete the file or give it another name.
    if (!QFile::exists(path)) {
        QDir().mkpath(dir);
        QProcess ffmpeg;
        // Picture and tone both come from ffmpeg's own generators, so no source media is needed.
        QStringList args{"-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=size=320x180:rate=25:duration=8",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:duration=8"};
        // Test programs run side by side: each makes its own part file and the first rename wins.
        const QString part = path + QStringLiteral(".part.") + QString::number(QCoreApplication::applicationPid());
        // The codecs list holds output options and so must stand before the output name. It also
        // has to name the format with "-f", because ffmpeg cannot tell it from a name ending in
        // ".part." and a process id.
        args << codecs << "-t"
             << "8" << part;
        ffmpeg.start(QStringLiteral("ffmpeg"), args);
        // A timeout, a missing ffmpeg or a failed run marks the test as failed and returns empty
        // bytes, without stopping the caller.
        if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0) {
            ADD_FAILURE() << "ffmpeg could not make " << name.toStdString() << ": "
                          << ffmpeg.readAllStandardError().toStdString();
            return {};
        }
        // QFile::rename does not replace an existing file. The program that comes second therefore
        // fails here, drops its own part file and reads the winner's below.
        if (!QFile::rename(part, path))
            QFile::remove(part);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray mp4()
{
    // Made on the first call and kept for the rest of the process. "+faststart" puts the index at
    // the front of the file, so playing can begin before the end has arrived.
    static const QByteArray bytes = media(QStringLiteral("clip.mp4"), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                                                       "aac", "-movflags", "+faststart", "-f", "mp4"});
    return bytes;
}

QByteArray webm()
{
    static const QByteArray bytes = media(QStringLiteral("clip.webm"),
                                          {"-c:v", "libvpx", "-b:v", "300k", "-c:a", "libvorbis", "-f", "webm"});
    return bytes;
}

// Null audio output, so the tests need no sound device.
const HeaderList nullAudio{{"ao", "null"}};

// Opens and notes the end, whatever it was.
QCoro::Task<> openNoting(VideoEngine *engine, QString address, bool *done)
{
    const HeaderList headers{{"Authorization", "Bearer own"}};
    try {
        // The engine and the flag come as raw pointers and must outlive this coroutine, which may
        // stay suspended here. The address is taken by value, so it lives in the coroutine's
        // frame.
        co_await engine->open(std::move(address), headers);
    } catch (...) {
        // a failed open is an end too
    }
    *done = true;
}

class MpvEngineTest : public ::testing::Test {
protected:
    StandIn server;
    StandInFiles files{server};
    int claims = 0;
    int releases = 0;

    void SetUp() override
    {
        printed().clear();
        setDebugPrintSink(&capturePrint);
    }
    void TearDown() override
    {
        setDebugPrintSink(nullptr);
        server.release();
        spinOnce();
    }

    // A plain count without a check for repeats: a release called twice shows up as more releases
    // than claims.
    GuardedVideoEngine::Claim claim()
    {
        return [this] {
            ++claims;
            return [this] { ++releases; };
        };
    }
    // The player engine and the guard over it.
    std::unique_ptr<VideoEngine> guarded(VideoPlayerLayer **layer = nullptr)
    {
        auto player = makeMpvPlayer(nullAudio);
        // Taken before the player moves into the engine; the pointer is good only until the engine
        // is disposed.
        if (layer)
            *layer = player.get();
        return std::make_unique<GuardedVideoEngine>(std::make_unique<MpvVideoEngine>(std::move(player)), claim());
    }
    // Reads the status afresh at each poll and returns false when the time runs out. Callers
    // assert on it and print the status error to explain a failure.
    static bool waitFor(VideoEngine &engine, const std::function<bool(const VideoStatus &)> &pred,
                        int timeoutMs = 15000)
    {
        return spinUntil([&] { return pred(engine.status().value()); }, timeoutMs);
    }
    // Looks for the secret anywhere within a line, so a ticket inside a longer header or address
    // is found too.
    bool logsHold(const QByteArray &secret) const
    {
        for (const QString &line : printed()) {
            if (line.toUtf8().contains(secret))
                return true;
        }
        return false;
    }
};

TEST_F(MpvEngineTest, ThePlayerIsMadeWithTheTitleAndBufferSizes)
{
    VideoPlayerLayer *layer = nullptr;
    auto engine = guarded(&layer);
    EXPECT_EQ(layer->property("title"), "DOZ Chat");
    // 16 × 1024 × 1024 bytes, so 16 MiB forward and as much backward.
    EXPECT_EQ(layer->property("demuxer-max-bytes"), "16777216");
    EXPECT_EQ(layer->property("demuxer-max-back-bytes"), "16777216");
    // Acceleration is off unless a test turns it on; the OpenGL test below sees another value
    // here.
    EXPECT_EQ(layer->property("hwdec"), "no");
    EXPECT_EQ(engine->status().value(), VideoStatus::initial);
    await(engine->dispose());
}

TEST(MpvLibrary, TheFirstPlayerLoadsTheLibraryAndAMissingOneIsNamedInTheFailure)
{
    auto player = makeMpvPlayer(nullAudio);
    EXPECT_TRUE(MpvLibrary::loaded());
    EXPECT_EQ(player->property("title"), "DOZ Chat");

    try {
        MpvLibrary::load("libdoz-no-such-player.so.9");
        // Reached only if the load did not throw; a failure of another type would leave the test
        // as an unexpected exception.
        ADD_FAILURE() << "a missing library loaded";
    } catch (const MediaLibraryMissing &e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("libdoz-no-such-player.so.9"));
        EXPECT_THAT(e.what(), testing::HasSubstr("could not be loaded"));
    }
}

// Whether a picture shows in the middle of the view with black bands above and below it.
bool letterboxed(QOpenGLWidget *view)
{
    const QImage shot = view->grabFramebuffer();
    if (shot.isNull())
        return false;
    const int middle = shot.height() / 2;
    bool picture = false;
    // Every fourth pixel of the middle row is enough: one that is brighter than 40 out of 255
    // counts as picture, so an all-black frame does not pass.
    for (int x = 0; x < shot.width(); x += 4)
        picture = picture || shot.pixelColor(x, middle).lightness() > 40;
    // Row 3 lies inside the upper band at both sizes used: 320×240 leaves 30 px above the picture,
    // and 400×300 leaves about 37 px above one of 400×225.
    const QColor band = shot.pixelColor(shot.width() / 2, 3);
    return picture && band.lightness() < 10;
}

TEST_F(MpvEngineTest, AcceleratedOutputDrawsWithOpenGLInTheViewThatShowsIt)
{
    // The offscreen platform has no OpenGL widgets; CI runs this on a virtual display.
    QOpenGLContext probe;
    if (QGuiApplication::platformName() == QLatin1String("offscreen") || !probe.create())
        GTEST_SKIP() << "no OpenGL widgets on this platform";
    // Must come before the player is made, since the player's "hwdec" value is checked right after
    // it is created.
    setVideoAcceleration(true);
    // A failed ASSERT returns from the test at once; the guard turns acceleration off again even
    // then, so later tests start with the default.
    const auto restore = qScopeGuard([] { setVideoAcceleration(false); });
    files.add(QStringLiteral("clip"), mp4(), "video/mp4");
    VideoPlayerLayer *layer = nullptr;
    auto engine = guarded(&layer);
    EXPECT_EQ(layer->property("hwdec"), "auto-safe");
    // The view belongs to the caller, and it is dropped below before the engine is disposed.
    std::unique_ptr<QWidget> inline_(engine->view());
    auto *inlineView = qobject_cast<QOpenGLWidget *>(inline_.get());
    ASSERT_TRUE(inlineView);
    inlineView->resize(320, 240); // 30 px of black above and below the 320×180 picture
    inlineView->show();
    await(engine->open(server.url(QStringLiteral("/api/v1/files/clip")), {{"Authorization", "Bearer own"}}));
    ASSERT_TRUE(waitFor(*engine, [](const VideoStatus &s) { return s.width > 0 && s.playing; }))
        << engine->status().value().error.toStdString();
    EXPECT_TRUE(spinUntil([&] { return letterboxed(inlineView); }));

    // A second view (full screen) takes the picture over, and gives it back when it goes.
    std::unique_ptr<QWidget> full(engine->view());
    auto *fullView = qobject_cast<QOpenGLWidget *>(full.get());
    fullView->resize(400, 300);
    fullView->show();
    EXPECT_TRUE(spinUntil([&] { return letterboxed(fullView); }));
    full.reset();
    EXPECT_TRUE(spinUntil([&] { return letterboxed(inlineView); }));
    EXPECT_TRUE(engine->status().value().error.isEmpty());

    inline_.reset();
    await(engine->dispose());
    EXPECT_EQ(claims, releases);
}

TEST_F(MpvEngineTest, ANodeFilePlaysOnATicketThatNoLogLineHolds)
{
    // Two servers: this one gives out the ticket, while the fixture's server plays the node that
    // holds the file.
    StandIn home;
    home.on("POST", "/api/v1/ticket").json(200, QJsonObject{{"ticket", "node-ticket-secret"}, {"expires_at", 4e9}});
    files.add(QStringLiteral("clip"), mp4(), "video/mp4");
    Api own{QUrl(home.origin())};
    own.token = QStringLiteral("own-token");
    // Shared, because the pass function below keeps its own hold on the node's Api for as long as
    // the engine may ask for a ticket.
    std::shared_ptr<Api> node(own.at(server.origin()).release());

    // Three layers: renewing over the guard over the player engine. A reopen by the outer one
    // therefore passes through the guard like any other open.
    RenewingEngine engine(
        guarded(), [node](bool renew) { return node->playerPass(renew); }, &TicketBox::now);
    std::unique_ptr<QWidget> view(engine.view());
    view->resize(160, 120);
    view->show();
    await(engine.open(node->fileUrl(QStringLiteral("clip")).toString(), {}));
    ASSERT_TRUE(waitFor(engine, [](const VideoStatus &s) { return s.width > 0 && s.duration > 0s && s.playing; }))
        << engine.status().value().error.toStdString();
    const VideoStatus status = engine.status().value();
    // A file's stated length can differ a little from the 8 s asked for, hence the tolerance of
    // 0.2 s.
    EXPECT_NEAR(double(status.duration.count()) / 1e6, 8.0, 0.2);
    EXPECT_EQ(status.width, 320);
    EXPECT_EQ(status.height, 180);
    EXPECT_TRUE(status.error.isEmpty());
    EXPECT_EQ(claims, 1);
    // The picture reaches the view: something in it is not black.
    EXPECT_TRUE(spinUntil([&] {
        const QImage shot = view->grab().toImage();
        for (int y = 0; y < shot.height(); y += 4) {
            for (int x = 0; x < shot.width(); x += 4) {
                if (shot.pixelColor(x, y).lightness() > 40)
                    return true;
            }
        }
        return false;
    }));

    const auto asked = server.requests("GET", "/api/v1/files/clip");
    ASSERT_FALSE(asked.isEmpty());
    // The player may send more than one request for a file, and each has to carry the ticket and
    // not the user's own token.
    for (const RecordedRequest &r : asked)
        EXPECT_EQ(r.header("authorization"), "Bearer node-ticket-secret");
    EXPECT_FALSE(logsHold("node-ticket-secret"));
    EXPECT_FALSE(logsHold("own-token"));

    await(engine.pause());
    EXPECT_EQ(releases, 1);
    view.reset(); // a view goes before its engine
    await(engine.dispose());
    EXPECT_EQ(claims, 1);
    // The pause has already released the claim, so dispose must not release it again.
    EXPECT_EQ(releases, 1);
}

TEST_F(MpvEngineTest, OpenedNearTheEndItPlaysThenCompletesAndReleasesTheAudio)
{
    struct Case {
        const char *id;
        // A function and not the bytes, so a clip is made only when its case runs.
        QByteArray (*bytes)();
        const char *type;
    };
    for (const Case &c : {Case{"mp4", &mp4, "video/mp4"}, Case{"webm", &webm, "video/webm"}}) {
        SCOPED_TRACE(c.id);
        claims = releases = 0;
        files.add(QString::fromLatin1(c.id), c.bytes(), c.type);
        auto engine = guarded();
        // Starting at 7 s of 8 leaves about one second to play, which keeps the wait for
        // completion short.
        await(engine->open(server.url(QStringLiteral("/api/v1/files/") + c.id), {{"Authorization", "Bearer own"}}, 7s));
        ASSERT_TRUE(waitFor(*engine, [](const VideoStatus &s) { return s.playing && !s.buffering; }))
            << engine->status().value().error.toStdString();
        // One second of slack, as a start position may land a little before the one asked for.
        EXPECT_GE(engine->status().value().position, 6s);
        EXPECT_EQ(engine->status().value().width, 320);
        ASSERT_TRUE(waitFor(*engine, [](const VideoStatus &s) { return s.completed; }));
        EXPECT_FALSE(engine->status().value().playing);
        EXPECT_EQ(claims, 1);
        EXPECT_EQ(releases, 1);
        EXPECT_TRUE(engine->status().value().error.isEmpty());
        // Play again starts over from the beginning.
        await(engine->play());
        // A position under 3 s can only come from a fresh start, because this run began near 7 s.
        ASSERT_TRUE(waitFor(*engine, [](const VideoStatus &s) { return s.playing && s.position < 3s; }));
        // The end gave the first claim back, so playing again takes a second one, which the
        // dispose below releases.
        EXPECT_EQ(claims, 2);
        await(engine->dispose());
        EXPECT_EQ(releases, 2);
    }
}

TEST_F(MpvEngineTest, ARedirectToAnotherOriginGetsNoAuthorization)
{
    StandIn other;
    StandInFiles otherFiles(other);
    otherFiles.add(QStringLiteral("moved"), mp4(), "video/mp4");
    server.on("GET", "/api/v1/files/away")
        .json(302, QJsonObject(), {{"Location", other.url(QStringLiteral("/api/v1/files/moved")).toUtf8()}});
    auto engine = guarded();
    await(engine->open(server.url(QStringLiteral("/api/v1/files/away")), {{"Authorization", "Bearer secret-one"}}));
    // A width means that the player followed the redirect and read the file; only then do the
    // checks on the second server's requests say something.
    ASSERT_TRUE(waitFor(*engine, [](const VideoStatus &s) { return s.width > 0; }))
        << engine->status().value().error.toStdString();
    EXPECT_EQ(server.requests("GET", "/api/v1/files/away").first().header("authorization"), "Bearer secret-one");
    const auto moved = other.requests("GET", "/api/v1/files/moved");
    ASSERT_FALSE(moved.isEmpty());
    for (const RecordedRequest &r : moved)
        EXPECT_TRUE(r.header("authorization").isEmpty());
    EXPECT_FALSE(logsHold("secret-one"));
    await(engine->dispose());
}

TEST_F(MpvEngineTest, AStreamDroppedMidBodyEndsFailedOrCompleted)
{
    files.add(QStringLiteral("clip"), mp4(), "video/mp4");
    files.dropMidBody(60'000);
    VideoPlayerLayer *layer = nullptr;
    auto engine = guarded(&layer);
    QStringList lines;
    QObject::connect(layer, &VideoPlayerLayer::logEntry,
                     [&](const QString &prefix, const QString &, const QString &text) {
                         lines << QStringLiteral("[%1] %2").arg(prefix, text);
                     });
    await(engine->open(server.url(QStringLiteral("/api/v1/files/clip")), {{"Authorization", "Bearer own"}}));
    // Both ends are accepted, as the player may report the cut as an error or take it as the end
    // of the file. The limit is 30 s, twice the usual one.
    ASSERT_TRUE(waitFor(
        *engine, [](const VideoStatus &s) { return !s.error.isEmpty() || s.completed; }, 30000));
    const VideoStatus status = engine->status().value();
    // Writes the outcome to the test output, since the assertions alone would not tell which of
    // the two ends it was.
    std::printf("video test: a dropped stream ends with error \"%s\", completed %d\n", qPrintable(status.error),
                int(status.completed));
    for (const QString &line : lines)
        std::printf("video test: the player logged %s\n", qPrintable(line));
    // Whichever end it was, playing has stopped, and the claim must be back by the time dispose is
    // done.
    EXPECT_FALSE(status.playing);
    await(engine->dispose());
    EXPECT_EQ(claims, releases);
}

TEST_F(MpvEngineTest, DisposeDuringAnOpenIsClean)
{
    files.add(QStringLiteral("clip"), mp4(), "video/mp4");
    server.replace("GET", "/api/v1/files/held").stall();
    struct Case {
        const char *name;
        const char *path;
    };
    for (const Case &c : {Case{"while the server holds the answer", "/api/v1/files/held"},
                          Case{"while the player loads", "/api/v1/files/clip"}}) {
        SCOPED_TRACE(c.name);
        claims = releases = 0;
        auto engine = guarded();
        bool opened = false;
        // Started but not awaited, so the open is still under way when dispose is called. The task
        // is kept in a variable until the round ends.
        auto opening = openNoting(engine.get(), server.url(QString::fromLatin1(c.path)), &opened);
        // The result is not checked: this only gives the request up to 2 s to reach the server,
        // and dispose follows either way.
        spinUntil([&] { return server.requests().size() > 0; }, 2000);
        await(engine->dispose());
        // Dispose has to let the pending open come to an end; an open left suspended would never
        // set the flag.
        ASSERT_TRUE(spinUntil([&] { return opened; }));
        EXPECT_EQ(claims, 1);
        EXPECT_EQ(releases, 1);
        // Only after the open has ended, because openNoting works on the raw engine pointer.
        engine.reset();
        // Otherwise the next round would find this round's request and dispose before its own was
        // sent.
        server.clearRequests();
    }
}

} // namespace
} // namespace doz::test
