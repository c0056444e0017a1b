// How long the voice engine takes from open to sound against a bare libmpv handle, and what the
// small probe of live streams saves on a segment that the server makes as it is read.
//
//   goal: voice_start_vs_bare_mpv      engine open + play to "started" / bare handle load to moving time,
//                                      the same file from the same server: the engine through the
//                                      app's own stream, the bare handle through libmpv's own http
//   goal: stream_start_vs_default_probe  a paced mp3 segment opened as a stream / the same open with the
//                                        demuxer's default probe (the same cache waits)
//
// Both sides of the second goal open the same address through the engine; only the probe differs.
// The lines above the goals also show the probe where it acts, from open to the demuxer's first
// position, and the segment opened with no stream tuning at all. A stream's initial cache wait
// holds the sound back until a second of it lies ahead of what the output already took (about
// 1.3 s arrived), and libmpv looks again only every 0.2 s while it waits; the default probe of an
// mp3 reads less than that (about 0.6 s of sound, some 4 KB at 48 kbit/s), so what the small probe
// saves on the open is spent waiting, at any pace of the stream.

#include "media/ui/mpv_library.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"
#include "voice/ui/media_kit_audio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

namespace doz {
namespace {

double medianOfRuns(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool makeTone(const QString &path, const QStringList &codec)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                             QStringLiteral("lavfi"), QStringLiteral("-i"),
                             QStringLiteral("sine=frequency=440:sample_rate=48000:duration=3"), QStringLiteral("-ac"),
                             QStringLiteral("1")}
                     + codec + QStringList{path});
    return ffmpeg.waitForFinished(30'000) && ffmpeg.exitCode() == 0;
}

// The engines play on the null output in real time, as a speaker would. With streamCache the player
// is made with the stream's cache waits already set, so that an open of an ordinary source differs
// from a stream's only in the probe.
void useNullOutput(bool streamCache = false)
{
    MediaKitAudio::setPlayerFactory([streamCache](const MpvOptions &options) {
        MpvOptions changed;
        for (const auto &option : options) {
            if (option.first != "ao")
                changed.append(option);
        }
        changed.append({QByteArray("ao"), QByteArray("null")});
        if (streamCache) {
            changed.append({QByteArray("cache-pause-initial"), QByteArray("yes")});
            changed.append({QByteArray("cache-pause-wait"), QByteArray("1.0")});
        }
        return std::make_unique<VoiceNativePlayer>(changed);
    });
}

struct StartTimes {
    double opened = 0;   // open to the player's first position: the demuxer has its stream
    double sounding = 0; // open to the engine's "started"
    QString tuning;      // probe size and cache waits the player opened with
};

// Milliseconds from open to the demuxer's first position and to the engine's "started" (0 when it
// never came).
StartTimes engineStart(const PlaySource &source)
{
    MediaKitAudio engine(nullptr);
    StartTimes times;
    bool started = false;
    QElapsedTimer timer;
    QObject::connect(&engine, &AudioEngine::started, [&] { started = true; });
    QObject::connect(engine.player(), &VoiceNativePlayer::positionChanged, [&] {
        if (times.opened == 0)
            times.opened = double(timer.nsecsElapsed()) / 1e6;
    });
    timer.start();
    test::await(engine.open(source), 30'000);
    test::await(engine.play());
    QStringList tuning;
    for (const char *name : {"demuxer-lavf-probesize", "cache-pause-initial", "cache-pause-wait"})
        tuning.append(engine.player()->get(name).value_or(QStringLiteral("?")));
    times.tuning = tuning.join(QLatin1Char(' '));
    if (!test::spinUntil([&] { return started; }, 30'000))
        return times;
    times.sounding = double(timer.nsecsElapsed()) / 1e6;
    test::await(engine.dispose());
    return times;
}

double engineStartMs(const PlaySource &source)
{
    return engineStart(source).sounding;
}

// Milliseconds a bare handle takes from loadfile to a time position that moves. The loop goes on
// turning while it waits, so that the stand-in on this thread answers.
double bareStartMs(const QString &address)
{
    const MpvLibrary &mpv = MpvLibrary::get();
    mpv_handle *h = mpv.mpv_create();
    const std::initializer_list<std::pair<const char *, const char *>> options = {
        {"vo", "null"}, {"vid", "no"},          {"ao", "null"},    {"idle", "yes"},
        {"ytdl", "no"}, {"load-scripts", "no"}, {"terminal", "no"}};
    for (const auto &[name, value] : options)
        mpv.mpv_set_option_string(h, name, value);
    mpv.mpv_initialize(h);
    mpv.mpv_observe_property(h, 0, "time-pos", MPV_FORMAT_DOUBLE);
    QObject waker;
    mpv.mpv_set_wakeup_callback(
        h,
        [](void *context) {
            QMetaObject::invokeMethod(
                static_cast<QObject *>(context), [] {}, Qt::QueuedConnection);
        },
        &waker);
    QElapsedTimer timer;
    timer.start();
    const QByteArray file = address.toUtf8();
    const char *args[] = {"loadfile", file.constData(), "replace", nullptr};
    mpv.mpv_command(h, args);
    double first = -1;
    double ms = 0;
    while (ms == 0 && timer.elapsed() < 30'000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        for (mpv_event *event = mpv.mpv_wait_event(h, 0); event->event_id != MPV_EVENT_NONE;
             event = mpv.mpv_wait_event(h, 0)) {
            if (event->event_id != MPV_EVENT_PROPERTY_CHANGE)
                continue;
            const auto *p = static_cast<mpv_event_property *>(event->data);
            if (p->format != MPV_FORMAT_DOUBLE || !p->data)
                continue;
            const double at = *static_cast<double *>(p->data);
            if (first < 0) {
                first = at;
            } else if (at > first && ms == 0) {
                ms = double(timer.nsecsElapsed()) / 1e6;
            }
        }
    }
    mpv.mpv_set_wakeup_callback(h, nullptr, nullptr);
    mpv.mpv_terminate_destroy(h);
    return ms;
}

} // namespace
} // namespace doz

int main(int argc, char **argv)
{
    using namespace doz;
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const int runs = qEnvironmentVariableIsSet("DOZ_BENCH_RUNS") ? qEnvironmentVariableIntValue("DOZ_BENCH_RUNS") : 20;
    QTemporaryDir dir;
    const QString m4a = dir.filePath(QStringLiteral("tone.m4a"));
    const QString mp3 = dir.filePath(QStringLiteral("segment.mp3"));
    if (!makeTone(m4a, {QStringLiteral("-c:a"), QStringLiteral("aac")})
        // A read-aloud segment as a speech service streams it: 24 kHz mono mp3 at 48 kbit/s, without the
        // length header a live stream cannot write.
        || !makeTone(mp3, {QStringLiteral("-ar"), QStringLiteral("24000"), QStringLiteral("-c:a"),
                           QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("48k"),
                           QStringLiteral("-id3v2_version"), QStringLiteral("0"), QStringLiteral("-write_xing"),
                           QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("mp3")})) {
        std::fprintf(stderr, "voice_play_bench: ffmpeg could not make the clips\n");
        return 2;
    }
    useNullOutput();
    test::StandIn server;
    test::StandInFiles files(server);
    QFile segment(mp3);
    segment.open(QIODevice::ReadOnly);
    // Produced a little faster than it plays (48 kbit/s), as read-aloud speech arrives.
    files.addThrottled(QStringLiteral("seg"), segment.readAll(), 8000, "audio/mpeg");
    QFile tone(m4a);
    tone.open(QIODevice::ReadOnly);
    files.add(QStringLiteral("voice"), tone.readAll(), "audio/mp4");
    const QString voiceUrl = server.url(QStringLiteral("/api/v1/files/voice"));
    const PlaySource voice{voiceUrl, {{"Authorization", "Bearer bench"}}, false};
    const auto stream = [&](bool tuned) {
        return PlaySource{server.url(QStringLiteral("/api/v1/files/seg")), {}, tuned};
    };

    // A first round of each, unmeasured: loading the library and its decoders is no one's start.
    engineStartMs(voice);
    bareStartMs(voiceUrl);

    std::vector<double> engine, bare;
    for (int i = 0; i < runs; ++i) {
        engine.push_back(engineStartMs(voice));
        bare.push_back(bareStartMs(voiceUrl));
    }
    // Turn about, so that drift of the machine falls on all three alike.
    std::vector<double> tunedSound, probeSound, untunedSound, tunedOpen, probeOpen;
    QString tunedWith, probeWith, untunedWith;
    for (int i = 0; i < runs; ++i) {
        useNullOutput();
        const StartTimes tuned = engineStart(stream(true));
        // The stream's cache waits set when the player is made: an open as an ordinary source then
        // differs from the stream's only in the probe.
        useNullOutput(true);
        const StartTimes probe = engineStart(stream(false));
        useNullOutput();
        const StartTimes untuned = engineStart(stream(false));
        tunedSound.push_back(tuned.sounding);
        tunedOpen.push_back(tuned.opened);
        probeSound.push_back(probe.sounding);
        probeOpen.push_back(probe.opened);
        untunedSound.push_back(untuned.sounding);
        tunedWith = tuned.tuning;
        probeWith = probe.tuning;
        untunedWith = untuned.tuning;
    }
    const double e = medianOfRuns(engine), b = medianOfRuns(bare);
    const double t = medianOfRuns(tunedSound), p = medianOfRuns(probeSound), u = medianOfRuns(untunedSound);
    const double to = medianOfRuns(tunedOpen), po = medianOfRuns(probeOpen);
    std::printf("one file over http: engine open to sound %.2f ms (its own stream), bare handle load to moving time "
                "%.2f ms (libmpv's http)\n",
                e, b);
    std::printf("paced segment, probe size and cache waits: stream \"%s\", default probe \"%s\", untuned \"%s\"\n",
                qPrintable(tunedWith), qPrintable(probeWith), qPrintable(untunedWith));
    std::printf("paced segment to demuxer open: stream tuning %.2f ms, default probe %.2f ms (%.2f x)\n", to, po,
                po > 0 ? to / po : 0);
    std::printf("paced segment to sound: stream tuning %.2f ms, default probe %.2f ms, untuned %.2f ms\n", t, p, u);
    // The second goal compares probes only when the two sides opened with the same cache waits.
    const bool onlyProbe = tunedWith.section(QLatin1Char(' '), 1) == probeWith.section(QLatin1Char(' '), 1)
                           && tunedWith.section(QLatin1Char(' '), 0, 0) != probeWith.section(QLatin1Char(' '), 0, 0);
    if (!onlyProbe)
        std::fprintf(stderr, "voice_play_bench: the stream sides differ in more than the probe\n");
    const double startRatio = b > 0 ? e / b : 0;
    const double streamRatio = p > 0 ? t / p : 0;
    std::printf("goal: voice_start_vs_bare_mpv %.2f x limit 1.3 %s\n", startRatio,
                e > 0 && b > 0 && startRatio <= 1.3 ? "pass" : "miss");
    std::printf("goal: stream_start_vs_default_probe %.2f x limit 0.8 %s\n", streamRatio,
                onlyProbe && t > 0 && p > 0 && streamRatio <= 0.8 ? "pass" : "miss");
    return 0;
}
