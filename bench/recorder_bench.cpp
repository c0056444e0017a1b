// The recorder's own cost on the test rig's microphone ("testmic" of scripts/test's sound server):
// from VoiceRecorder.start to its first level against a bare microphone pipeline to its first
// buffer, and from stop to the finished clip of a 10 s take against the same encoder draining alone.
// Wall time: the work is the sound server's and GStreamer's threads, not this one's. Runs with
// PULSE_SERVER set (DOZ_BENCH_RUNS changes the number of runs, 20 by default).

#include "engine/clock.h"
#include "support/test_helpers.h"
#include "media/gst/gst_runtime.h"
#include "voice/voice_recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace doz;

namespace {

const InputDevice kBenchMic{QStringLiteral("testmic"), QStringLiteral("Mic-test"), InputKind::unknown};

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void passTime(int ms)
{
    QElapsedTimer timer;
    timer.start();
    test::spinUntil([&] { return timer.elapsed() >= ms; }, ms + 2000);
}

// Milliseconds from the start of the recorder to its first level.
double recorderFirstLevelMs()
{
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kBenchMic); });
    QElapsedTimer timer;
    timer.start();
    test::await(recorder.start());
    if (!test::spinUntil([&] { return !recorder.levels().isEmpty(); }, 5000))
        return 0;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    test::await(recorder.cancel());
    return ms;
}

GstFlowReturn onBareSample(GstAppSink *sink, gpointer data)
{
    if (GstSample *sample = gst_app_sink_pull_sample(sink))
        gst_sample_unref(sample);
    static_cast<std::atomic<bool> *>(data)->store(true);
    return GST_FLOW_OK;
}

// Milliseconds from the start of a bare microphone pipeline to its first buffer.
double bareFirstBufferMs()
{
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *source = gst_element_factory_make("pulsesrc", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(source, "device", "testmic", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    gst_element_link(source, sink);
    std::atomic<bool> seen{false};
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onBareSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &seen, nullptr);
    QElapsedTimer timer;
    timer.start();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (!seen.load() && timer.elapsed() < 5000)
        QCoreApplication::processEvents();
    const double ms = seen.load() ? double(timer.nsecsElapsed()) / 1e6 : 0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ms;
}

// Milliseconds from stop to the finished clip of a take of takeMs.
double recorderFinishMs(int takeMs)
{
    VoiceRecorder recorder([] { return std::optional<InputDevice>(kBenchMic); });
    test::await(recorder.start());
    passTime(takeMs);
    QElapsedTimer timer;
    timer.start();
    const std::optional<RecordedClip> clip = test::await(recorder.stop());
    const double ms = clip ? double(timer.nsecsElapsed()) / 1e6 : 0;
    if (clip)
        QFile::remove(clip->path);
    return ms;
}

// Milliseconds the encoder alone takes to finish a file once takeMs of PCM has gone through it.
double bareDrainMs(int takeMs)
{
    const QString path = QDir::temp().filePath(QStringLiteral("doz-recorder-bench.m4a"));
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("appsrc", nullptr);
    GstElement *aac = gst_element_factory_make("voaacenc", nullptr);
    GstElement *mux = gst_element_factory_make("mp4mux", nullptr);
    GstElement *file = gst_element_factory_make("filesink", nullptr);
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, 48000, nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", guint64(0), nullptr);
    gst_caps_unref(caps);
    g_object_set(aac, "bitrate", 48000, nullptr);
    g_object_set(file, "location", QFile::encodeName(path).constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, aac, mux, file, nullptr);
    gst_element_link_many(src, aac, mux, file, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The take in 10 ms buffers of a quiet tone, then time for the encoder to take it all in.
    const int buffers = takeMs / 10;
    for (int i = 0; i < buffers; ++i) {
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 960, nullptr);
        gst_buffer_memset(buffer, 0, 0x10, 960);
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * 10 * GST_MSECOND;
        GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    QElapsedTimer settle;
    settle.start();
    while (gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) > 0 && settle.elapsed() < 5000)
        QCoreApplication::processEvents();
    passTime(200);
    QElapsedTimer timer;
    timer.start();
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double ms = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS ? double(timer.nsecsElapsed()) / 1e6 : 0;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    QFile::remove(path);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "recorder_bench: PULSE_SERVER is not set (run it inside scripts/test's sound server)\n");
        return 2;
    }
    const int runs = qEnvironmentVariableIsSet("DOZ_BENCH_RUNS") ? qEnvironmentVariableIntValue("DOZ_BENCH_RUNS") : 20;
    ensureGstreamer();
    // A first round of each, unmeasured: plug-in loading and the server's first stream are not the recorder's.
    recorderFirstLevelMs();
    bareFirstBufferMs();

    std::vector<double> recorderStart, bareStart, recorderFinish, bareFinish;
    for (int i = 0; i < runs; ++i) {
        recorderStart.push_back(recorderFirstLevelMs());
        bareStart.push_back(bareFirstBufferMs());
    }
    for (int i = 0; i < runs; ++i) {
        recorderFinish.push_back(recorderFinishMs(10'000));
        bareFinish.push_back(bareDrainMs(10'000));
    }
    const double rs = medianOf(recorderStart), bs = medianOf(bareStart);
    const double rf = medianOf(recorderFinish), bf = medianOf(bareFinish);
    std::printf("recorder start to first level %.2f ms, bare pipeline to first buffer %.2f ms\n", rs, bs);
    std::printf("recorder stop to clip %.2f ms, encoder drain alone %.2f ms\n", rf, bf);
    const double startRatio = bs > 0 ? rs / bs : 0;
    const double finishRatio = bf > 0 ? rf / bf : 0;
    std::printf("goal: recorder_start_vs_bare %.2f x limit 1.5 %s\n", startRatio,
                rs > 0 && bs > 0 && startRatio <= 1.5 ? "pass" : "miss");
    std::printf("goal: recorder_finish_vs_bare %.2f x limit 1.3 %s\n", finishRatio,
                rf > 0 && bf > 0 && finishRatio <= 1.3 ? "pass" : "miss");
    return 0;
}
