// How long the voice engine takes from open to sound against a bare libmpv handle, and what the
// small probe of live streams saves on a slowly produced segment.
//
//   goal: voice_start_vs_bare_mpv      engine open + play to "started" / bare handle load to moving time
//   goal: stream_start_vs_default_probe  a paced segment with the stream tuning / with the default probe

#include "media/ui/mpv_library.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"
#include "voice/ui/media_kit_audio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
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

// Milliseconds from open to the engine's "started" (0 when it never came).
double engineStartMs(const PlaySource &source)
{
    MediaKitAudio engine(nullptr);
    bool started = false;
    QObject::connect(&engine, &AudioEngine::started, [&] { started = true; });
    QElapsedTimer timer;
    timer.start();
    test::await(engine.open(source), 30'000);
    test::await(engine.play());
    if (!test::spinUntil([&] { return started; }, 30'000))
        return 0;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    test::await(engine.dispose());
    return ms;
}

// Milliseconds a bare handle takes from loadfile to a time position that moves.
double bareStartMs(const QString &path)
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
    QElapsedTimer timer;
    timer.start();
    const QByteArray file = QFile::encodeName(path);
    const char *args[] = {"loadfile", file.constData(), "replace", nullptr};
    mpv.mpv_command(h, args);
    double first = -1;
    double ms = 0;
    while (timer.elapsed() < 30'000) {
        mpv_event *event = mpv.mpv_wait_event(h, 1.0);
        if (event->event_id != MPV_EVENT_PROPERTY_CHANGE)
            continue;
        const auto *p = static_cast<mpv_event_property *>(event->data);
        if (p->format != MPV_FORMAT_DOUBLE || !p->data)
            continue;
        const double at = *static_cast<double *>(p->data);
        if (first < 0) {
            first = at;
        } else if (at > first) {
            ms = double(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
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
        || !makeTone(mp3, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                           QStringLiteral("48k"), QStringLiteral("-id3v2_version"), QStringLiteral("0"),
                           QStringLiteral("-write_xing"), QStringLiteral("0"), QStringLiteral("-f"),
                           QStringLiteral("mp3")})) {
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
    const PlaySource local{m4a, {}, false};
    const auto stream = [&](bool tuned) {
        return PlaySource{server.url(QStringLiteral("/api/v1/files/seg")), {}, tuned};
    };

    // A first round of each, unmeasured: loading the library and its decoders is no one's start.
    engineStartMs(local);
    bareStartMs(m4a);

    std::vector<double> engine, bare, tuned, plain;
    for (int i = 0; i < runs; ++i) {
        engine.push_back(engineStartMs(local));
        bare.push_back(bareStartMs(m4a));
    }
    // The same cache waits on both sides: only the probe differs.
    for (int i = 0; i < runs; ++i) {
        useNullOutput();
        tuned.push_back(engineStartMs(stream(true)));
        useNullOutput(true);
        plain.push_back(engineStartMs(stream(false)));
    }
    const double e = medianOfRuns(engine), b = medianOfRuns(bare);
    const double t = medianOfRuns(tuned), p = medianOfRuns(plain);
    std::printf("engine open to sound %.2f ms, bare handle load to moving time %.2f ms\n", e, b);
    std::printf("paced segment to sound: stream tuning %.2f ms, default probe %.2f ms\n", t, p);
    const double startRatio = b > 0 ? e / b : 0;
    const double streamRatio = p > 0 ? t / p : 0;
    std::printf("goal: voice_start_vs_bare_mpv %.2f x limit 1.3 %s\n", startRatio,
                e > 0 && b > 0 && startRatio <= 1.3 ? "pass" : "miss");
    std::printf("goal: stream_start_vs_default_probe %.2f x limit 0.8 %s\n", streamRatio,
                t > 0 && p > 0 && streamRatio <= 0.8 ? "pass" : "miss");
    return 0;
}
