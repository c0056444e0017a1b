/*
 * Records the microphone with GStreamer, either into a file or as blocks of PCM for a callback. A
 * RecordRun is one recording: its capture pipeline delivers samples to take on a streaming thread,
 * which feeds them to a second pipeline that encodes the file, or posts them to the UI thread.
 * Impl works on the UI thread, owns the current run and tells the listeners about states and
 * levels. Start and stop are coroutines that wait on the run's gates, then compare their run with
 * the current one, since a cancel or a new start may have replaced it.
 */
#include "voice/record_package_backend.h"

#include "base/detach.h"
#include "base/await_gate.h"
#include "engine/clock.h"
#include "media/gst/gst_api.h"
#include "media/gst/gst_runtime.h"
#include "voice/clip_files.h"
#include "voice/pcm_level.h"
#include "base/copied.h"

#include <QByteArray>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace doz {

namespace {

// Plain strings, so that a failure can cross from a streaming thread to the UI thread after the
// GError it came from has been freed.
struct GstFailure {
    std::string type;
    std::string message;
};

RecorderError recorderErrorOf(const GstFailure &failure)
{
    return RecorderError(failure.type, failure.message);
}

// The recorder's callers tell a missing GStreamer by its recorder error type.
void openGstreamer()
{
    try {
        ensureGstreamer();
    } catch (const GstMissing &missing) {
        throw RecorderError("GstMissing", missing.what());
    }
}

} // namespace

// One run of the microphone, from a start to its stop or cancel. The streaming threads see only its
// thread-side members; everything they find goes to the UI thread through postToUiThread.
struct RecordRun {
    // Fixed before the pipelines run.
    bool stream = false;
    int rate = 48'000;
    QString path;
    GstElement *capture = nullptr;
    GstElement *encoder = nullptr;
    GstElement *appsrc = nullptr; // inside encoder
    GstElement *source = nullptr; // inside capture
    QByteArray chosenSource;      // the microphone asked for; empty for the system default
    std::weak_ptr<RecordRun> self;
    std::weak_ptr<RecordPackageBackend::Impl> owner;

    // Thread side.
    std::atomic<bool> paused{false};
    std::atomic<bool> firstSeen{false};
    std::atomic<int> levelBytes{0};
    quint64 samplesWritten = 0;    // the capture's streaming thread only
    QByteArray levelPending;       // the same
    bool earlyLevelTaken = false;  // the same
    bool earlyLevelCovers = false; // the same: the first stretch's level already went out
    std::mutex pushLock;           // held while a buffer goes to the encoder
    bool pushesClosed = false;     // under pushLock: the encoder takes nothing more

    // UI side.
    // Opened on the UI thread; each has one waiter, resumed right there.
    Gate started;
    std::optional<GstFailure> startFailure;
    Gate finished;
    std::optional<GstFailure> finishFailure;
    std::optional<double> lastLevel;
    bool stopping = false;
    bool lossReported = false;
    // The sound server moves a stream whose microphone went away to its default one instead of
    // failing it; this watch tells that move from the microphone asked for.
    Timer moveWatch;
    RecorderBackend::Blocks blocks;

    ~RecordRun() { teardown(); }
    static constexpr qint64 kMoveCheckMs = 500;

    void closePushes()
    {
        const std::lock_guard lock(pushLock);
        pushesClosed = true;
    }
    // Can run again on a run already torn down, since each pointer is cleared as it is released.
    // Pushes are closed first, and setting a pipeline to the null state waits for its streaming
    // threads, so no callback uses the run afterwards.
    void teardown()
    {
        closePushes();
        for (GstElement **pipeline : {&capture, &encoder}) {
            if (*pipeline) {
                gstApi().gst_element_set_state(*pipeline, GST_STATE_NULL);
                gstApi().gst_object_unref(*pipeline);
                *pipeline = nullptr;
            }
        }
        appsrc = nullptr;
        source = nullptr;
        moveWatch.cancel();
    }

    void post(std::function<void(RecordPackageBackend::Impl &, RecordRun &)> work) const;
    // Sets a pipeline down on a worker thread. The worker keeps the run alive (the pipeline's
    // streaming threads point at it) and lets it go on the UI thread.
    static void releaseOffThread(std::shared_ptr<RecordRun> run, GstElement *pipeline);
    void take(GstBuffer *buffer, const char *data, qsizetype size);
    void busMessage(GstMessage *message, bool fromCapture);
};

struct RecordPackageBackend::Impl {
    std::shared_ptr<RecordRun> run;
    std::map<int, std::shared_ptr<RecorderListener>> stateListeners;
    std::map<int, std::shared_ptr<RecorderListener>> levelListeners;
    int nextListener = 1;
    int levelIntervalMs = VoiceRecorder::kLevelIntervalMs;
    bool disposed = false;

    // Dropping the backend stops the pipelines without telling the listeners or deleting an
    // unfinished file; those steps belong to endRun.
    ~Impl()
    {
        if (run)
            run->teardown();
    }

    void emitState(RecorderState state)
    {
        // A copy, because a listener may add or drop registrations while it is being called; the
        // copied pointers also keep each listener alive for the round.
        const auto listeners = stateListeners;
        for (const auto &[id, listener] : listeners)
            if (listener)
                listener->stateChanged(state);
    }
    void emitLevel(double dbfs)
    {
        const auto listeners = levelListeners;
        for (const auto &[id, listener] : listeners)
            if (listener)
                listener->levelMeasured(dbfs);
    }
    // At 48000 Hz and a 100 ms interval this is 2 * 4800 = 9600 bytes. The result is even, so that
    // no sample is split, and at least 2, so that the loop in take moves forward.
    int bytesPerLevel(int rate) const { return std::max(2, 2 * int(qint64(rate) * levelIntervalMs / 1000)); }

    // The microphone ended or failed while nobody asked: its users hear a stop.
    void unaskedEnd(RecordRun &r)
    {
        // Told once per run: an error may be followed by more messages, and a stop in progress
        // reports its own end. The run stays in place, so the caller still has to stop or cancel
        // it.
        if (run.get() != &r || r.stopping || r.lossReported)
            return;
        r.lossReported = true;
        emitState(RecorderState::stopped);
    }
    void checkStillOnChosenSource(RecordRun &r)
    {
        if (!r.source || r.chosenSource.isEmpty() || r.stopping)
            return;
        gchar *current = nullptr;
        // pulsesrc reports here the device its stream is really on; a null answer is not counted
        // as a move. The string is a copy that has to be freed.
        gstApi().g_object_get(r.source, "current-device", &current, nullptr);
        const bool moved = current && r.chosenSource != QByteArray(current);
        gstApi().g_free(current);
        if (moved)
            unaskedEnd(r);
    }
    void failed(RecordRun &r, bool fromCapture, GstFailure failure)
    {
        // The gate tells the phases apart. Before it opens, any failure belongs to start; while
        // stopping, an encoder failure belongs to stop; the rest is an unasked end. The failure is
        // stored before the gate opens, because opening resumes the waiter at once.
        if (!r.started.isOpen()) {
            r.startFailure = std::move(failure);
            r.started.open();
        } else if (r.stopping && !fromCapture) {
            r.finishFailure = std::move(failure);
            r.finished.open();
        } else {
            unaskedEnd(r);
        }
    }
    void ended(RecordRun &r, bool fromCapture)
    {
        if (!fromCapture) {
            r.finished.open();
            return;
        }
        if (!r.started.isOpen()) {
            r.startFailure = GstFailure{"RecorderEnded", "the microphone ended before it gave anything"};
            r.started.open();
            return;
        }
        unaskedEnd(r);
    }

    void build(RecordRun &r, const RecorderConfig &config);
    void endRun(bool discard);

    static QCoro::Task<> start(std::shared_ptr<Impl> self, RecorderConfig config, QString path, Blocks blocks);
    static QCoro::Task<std::optional<QString>> stop(std::shared_ptr<Impl> self);
};

void RecordRun::post(std::function<void(RecordPackageBackend::Impl &, RecordRun &)> work) const
{
    // The weak pointers are locked only on the UI thread, so work is skipped once the backend or
    // the run is gone, and a last reference taken here is not dropped on a streaming thread.
    postToUiThread([owner = owner, self = self, work = std::move(work)] {
        const auto impl = owner.lock();
        const auto run = self.lock();
        if (impl && run)
            work(*impl, *run);
    });
}

void RecordRun::releaseOffThread(std::shared_ptr<RecordRun> run, GstElement *pipeline)
{
    if (!pipeline)
        return;
    // Going to the null state can block while the device or file closes. The caller must have
    // cleared its own pointer first, or teardown would release the pipeline a second time.
    QThreadPool::globalInstance()->start([run, pipeline]() mutable {
        gstApi().gst_element_set_state(pipeline, GST_STATE_NULL);
        gstApi().gst_object_unref(pipeline);
        // The empty task exists only for its capture: the run's last reference may be this one,
        // and its destructor cancels a UI-side timer.
        postToUiThread([keep = std::move(run)] {});
    });
}

void RecordRun::take(GstBuffer *buffer, const char *data, qsizetype size)
{
    // Comes before the pause check, so that start wakes even if the recording is paused before its
    // first samples.
    if (!firstSeen.exchange(true))
        post([](RecordPackageBackend::Impl &, RecordRun &r) { r.started.open(); });
    if (paused.load())
        return;
    if (stream) {
        // A deep copy, since the mapped bytes are gone when take returns.
        post([pcm = QByteArray(data, size)](RecordPackageBackend::Impl &impl, RecordRun &r) {
            if (impl.run.get() == &r && !r.stopping && r.blocks)
                r.blocks(pcm);
        });
    } else if (const std::lock_guard lock(pushLock); !pushesClosed && appsrc) {
        // Timestamps count the samples written, so a paused span leaves no gap in the file.
        GstBuffer *copy = reinterpret_cast<GstBuffer *>(gstApi().gst_mini_object_copy(GST_MINI_OBJECT_CAST(buffer)));
        const quint64 samples = quint64(size) / 2;
        // At 44100 Hz, two buffers of 480 samples start at 0 and 10884353 ns. The second lasts
        // 21768707 - 10884353 = 10884354 ns: taking the difference of two scaled positions keeps
        // rounding from adding up, and each buffer starts where the last one ended.
        const GstClockTime at = gstApi().gst_util_uint64_scale(samplesWritten, GST_SECOND, guint64(rate));
        samplesWritten += samples;
        GST_BUFFER_PTS(copy) = at;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(copy) = gstApi().gst_util_uint64_scale(samplesWritten, GST_SECOND, guint64(rate)) - at;
        // The push takes over the copy's reference, so it is not released here.
        gstApi().gst_app_src_push_buffer(reinterpret_cast<GstAppSrc *>(appsrc), copy);
    }
    levelPending.append(data, size);
    const int chunk = levelBytes.load();
    auto postLevel = [this](double dbfs) {
        post([dbfs](RecordPackageBackend::Impl &impl, RecordRun &r) {
            if (impl.run.get() != &r || r.stopping)
                return;
            r.lastLevel = dbfs;
            impl.emitLevel(dbfs);
        });
    };
    // The first stretch's level is read from the first samples, so the live wave moves at once; it
    // still counts as that stretch's one level.
    if (!earlyLevelTaken && chunk > 0) {
        earlyLevelTaken = earlyLevelCovers = true;
        postLevel(dbfsOfPcm16(levelPending.constData(), std::min<qsizetype>(levelPending.size(), chunk)));
    }
    // With chunks of 9600 bytes and buffers of 1920, the first buffer gives the early level, the
    // fifth completes the first chunk without a second report, and the tenth gives the next level.
    while (chunk > 0 && levelPending.size() >= chunk) {
        const double dbfs = dbfsOfPcm16(levelPending.constData(), chunk);
        levelPending.remove(0, chunk);
        if (std::exchange(earlyLevelCovers, false))
            continue;
        postLevel(dbfs);
    }
}

void RecordRun::busMessage(GstMessage *message, bool fromCapture)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gstApi().gst_message_parse_error(message, &error, &debug);
        GstFailure failure{error ? gstApi().g_quark_to_string(error->domain) : "GstError",
                           error && error->message ? error->message : "unknown"};
        if (error)
            gstApi().g_error_free(error);
        gstApi().g_free(debug);
        post([fromCapture, failure = std::move(failure)](RecordPackageBackend::Impl &impl, RecordRun &r) {
            impl.failed(r, fromCapture, failure);
        });
        break;
    }
    case GST_MESSAGE_EOS:
        post([fromCapture](RecordPackageBackend::Impl &impl, RecordRun &r) { impl.ended(r, fromCapture); });
        break;
    default:
        break;
    }
}

namespace {

GstFlowReturn onRecordSample(GstAppSink *sink, gpointer data)
{
    // The sample is owned here and must be released below; its buffer is only borrowed from it.
    GstSample *sample = gstApi().gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    if (GstBuffer *buffer = gstApi().gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gstApi().gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            static_cast<RecordRun *>(data)->take(buffer, reinterpret_cast<const char *>(map.data), qsizetype(map.size));
            gstApi().gst_buffer_unmap(buffer, &map);
        }
    }
    gstApi().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
    return GST_FLOW_OK;
}

GstBusSyncReply onCaptureMessage(GstBus *, GstMessage *message, gpointer data)
{
    // Runs on the thread that posted the message. Every message is dropped after being handled,
    // because nothing here reads the bus's queue.
    static_cast<RecordRun *>(data)->busMessage(message, true);
    return GST_BUS_DROP;
}

GstBusSyncReply onEncoderMessage(GstBus *, GstMessage *message, gpointer data)
{
    static_cast<RecordRun *>(data)->busMessage(message, false);
    return GST_BUS_DROP;
}

// Elements made for one pipeline; those not yet handed to it are released when a step fails.
class RecordElements {
public:
    ~RecordElements()
    {
        for (GstElement *element : _loose)
            gstApi().gst_object_unref(element);
    }
    GstElement *make(const char *factory)
    {
        GstElement *element = gstApi().gst_element_factory_make(factory, nullptr);
        if (!element)
            throw RecorderError("RecorderMissingElement", std::string("no GStreamer element ") + factory);
        // Sinking the floating reference makes this list an owner, so an element is released
        // exactly once if a later step throws before addAndLink.
        _loose.push_back(reinterpret_cast<GstElement *>(gstApi().gst_object_ref_sink(element)));
        return element;
    }
    // Puts every element made so far into the pipeline and links them in order.
    void addAndLink(GstElement *pipeline)
    {
        for (GstElement *element : _loose) {
            gstApi().gst_bin_add(reinterpret_cast<GstBin *>(pipeline), element);
            gstApi().gst_object_unref(element); // the pipeline holds it now
        }
        // The list is emptied before linking: the pipeline owns the elements by now, and the
        // destructor must not release them again if a link fails.
        const std::vector<GstElement *> chain = std::move(_loose);
        _loose.clear();
        for (size_t i = 1; i < chain.size(); ++i)
            if (!gstApi().gst_element_link(chain[i - 1], chain[i]))
                throw RecorderError("RecorderLinkFailed", "the recording pipeline could not be linked");
    }

private:
    std::vector<GstElement *> _loose;
};

bool gstHasElement(const char *name)
{
    GstElementFactory *factory = gstApi().gst_element_factory_find(name);
    if (!factory)
        return false;
    gstApi().gst_object_unref(factory);
    return true;
}

GstCaps *recordPcmCaps(int rate)
{
    // Mono 16-bit samples throughout: take, the level and the timestamps all count 2 bytes per
    // sample.
    return gstApi().gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, rate, nullptr);
}

void watchRecordBus(GstElement *pipeline, GstBusSyncHandler handler, RecordRun *run)
{
    GstBus *bus = gstApi().gst_element_get_bus(pipeline);
    // The bus keeps the bare pointer, so the run has to outlive the pipeline's last message;
    // teardown and releaseOffThread see to that.
    gstApi().gst_bus_set_sync_handler(bus, handler, run, nullptr);
    gstApi().gst_object_unref(bus);
}

} // namespace

void RecordPackageBackend::Impl::build(RecordRun &r, const RecorderConfig &config)
{
    GstCaps *caps = recordPcmCaps(r.rate);
    // Drops this function's own caps reference on every way out, including a throw from make; the
    // elements keep theirs.
    struct CapsRef {
        GstCaps *caps;
        ~CapsRef() { gstApi().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps)); }
    } capsRef{caps};

    // Stored in the run before an element can fail, so that the run's destructor releases a
    // half-built pipeline.
    r.capture = reinterpret_cast<GstElement *>(
        gstApi().gst_object_ref_sink(gstApi().gst_pipeline_new("doz-microphone")));
    RecordElements mic;
    GstElement *source = mic.make("pulsesrc");
    r.source = source;
    if (config.device) {
        // A property, never pipeline text: a device name cannot change what the pipeline is.
        r.chosenSource = config.device->id.toUtf8();
        gstApi().g_object_set(source, "device", r.chosenSource.constData(), nullptr);
    }
    GstElement *filter = mic.make("capsfilter");
    gstApi().g_object_set(filter, "caps", caps, nullptr);
    // Gain and noise suppression where the machine has them. Echo cancellation needs the played
    // signal, which the media player sends to the sound server out of this pipeline's reach.
    if ((config.autoGain || config.noiseSuppress) && gstHasElement("webrtcdsp")) {
        GstElement *dsp = mic.make("webrtcdsp");
        gstApi().g_object_set(dsp, "echo-cancel", FALSE, "gain-control", gboolean(config.autoGain), "noise-suppression",
                              gboolean(config.noiseSuppress), nullptr);
    }
    GstElement *sink = mic.make("appsink");
    gstApi().g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onRecordSample;
    gstApi().gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink *>(sink), &callbacks, &r, nullptr);
    mic.addAndLink(r.capture);
    watchRecordBus(r.capture, onCaptureMessage, &r);

    if (r.stream)
        return;
    // A pipeline of its own lets stop end the file's stream and wait for it while the microphone
    // closes.
    r.encoder = reinterpret_cast<GstElement *>(gstApi().gst_object_ref_sink(gstApi().gst_pipeline_new("doz-clip")));
    RecordElements clip;
    r.appsrc = clip.make("appsrc");
    // A push never blocks and the queue has no size limit, so a slow disk does not hold up the
    // microphone's thread. The format is time because take stamps each buffer.
    gstApi().g_object_set(r.appsrc, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", guint64(0), "block", FALSE,
                          "is-live", FALSE, nullptr);
    if (config.encoder == AudioEncoder::aacLc) {
        GstElement *aac = clip.make("voaacenc");
        gstApi().g_object_set(aac, "bitrate", gint(config.bitRate), nullptr);
        // mp4mux writes its index at the end of the stream, so the file cannot be played until
        // stop has seen that end.
        clip.make("mp4mux");
    } else {
        clip.make("wavenc");
    }
    GstElement *file = clip.make("filesink");
    gstApi().g_object_set(file, "location", QFile::encodeName(r.path).constData(), nullptr);
    clip.addAndLink(r.encoder);
    watchRecordBus(r.encoder, onEncoderMessage, &r);
}

void RecordPackageBackend::Impl::endRun(bool discard)
{
    if (!run)
        return;
    // Taken out of run first, so that a listener called below already finds the recorder idle, and
    // one that starts again does not have its new run torn down.
    const std::shared_ptr<RecordRun> ending = std::move(run);
    run.reset();
    ending->stopping = true;
    ending->teardown();
    // The file goes only after teardown has closed it. A stream run has no file of its own.
    if (discard && !ending->stream && !ending->path.isEmpty())
        detach(deleteVoiceClip(ending->path), "voice clip discard");
    emitState(RecorderState::stopped);
}

QCoro::Task<> RecordPackageBackend::Impl::start(std::shared_ptr<Impl> self, RecorderConfig config, QString path,
                                                Blocks blocks)
{
    if (self->disposed)
        throw RecorderError("RecorderDisposed", "the recorder was released");
    // A recording still in progress is discarded with its file; a new start does not finish it.
    self->endRun(true);
    openGstreamer();

    auto run = std::make_shared<RecordRun>();
    run->self = run;
    run->owner = self;
    run->stream = bool(blocks);
    run->rate = config.sampleRate > 0 ? config.sampleRate : 48'000;
    run->path = std::move(path);
    run->blocks = std::move(blocks);
    run->levelBytes = self->bytesPerLevel(run->rate);
    self->build(*run, config);
    self->run = run;

    // The encoder runs before the microphone does, since an appsrc refuses buffers until its
    // pipeline is started.
    if (run->encoder && gstApi().gst_element_set_state(run->encoder, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        self->endRun(true);
        throw RecorderError("RecorderEncoderFailed", "the encoder would not start");
    }
    // The result is not read here: a microphone that cannot start wakes the wait below through its
    // error message or the limit.
    gstApi().gst_element_set_state(run->capture, GST_STATE_PLAYING);

    // The microphone's first samples, an error of the pipeline, or the limit: whichever comes first.
    const std::weak_ptr<RecordRun> weak = run;
    Clock &clock = Clock::current();
    const TimerId limit = clock.singleShot(kStartLimitMs, nullptr, [weak] {
        if (auto r = weak.lock(); r && !r->started.isOpen()) {
            r->startFailure = GstFailure{"RecorderTimeout", "the microphone gave nothing"};
            r->started.open();
        }
    });
    co_await run->started.wait();
    clock.cancel(limit);

    if (self->run != run)
        co_return; // cancelled, stopped or released meanwhile: the caller undoes its side
    if (run->startFailure) {
        const GstFailure failure = *run->startFailure;
        self->endRun(true);
        throw recorderErrorOf(failure);
    }
    self->emitState(RecorderState::recording);
    // The system default has no fixed device to compare with, so only a named microphone is
    // watched. The captures are weak because the timer belongs to the run and would otherwise keep
    // it alive.
    if (!run->chosenSource.isEmpty()) {
        run->moveWatch.startRepeating(RecordRun::kMoveCheckMs, [weakSelf = std::weak_ptr<Impl>(self), weak] {
            const auto impl = weakSelf.lock();
            const auto r = weak.lock();
            if (impl && r)
                impl->checkStillOnChosenSource(*r);
        });
    }
}

QCoro::Task<std::optional<QString>> RecordPackageBackend::Impl::stop(std::shared_ptr<Impl> self)
{
    const std::shared_ptr<RecordRun> run = self->run;
    if (!run)
        co_return std::nullopt;
    // Set before anything is closed, so that levels, blocks and microphone errors that arrive from
    // now on are ignored.
    run->stopping = true;
    run->moveWatch.cancel();
    if (run->stream || !run->appsrc) {
        self->endRun(false);
        co_return std::nullopt;
    }
    // Nothing reaches the encoder after its end of stream; the microphone closes on a worker thread
    // while the encoder finishes the file.
    run->closePushes();
    gstApi().gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc *>(run->appsrc));
    run->source = nullptr;
    RecordRun::releaseOffThread(run, std::exchange(run->capture, nullptr));
    const std::weak_ptr<RecordRun> weak = run;
    Clock &clock = Clock::current();
    const TimerId limit = clock.singleShot(kFinishLimitMs, nullptr, [weak] {
        if (auto r = weak.lock(); r && !r->finished.isOpen()) {
            r->finishFailure = GstFailure{"RecorderTimeout", "the encoder did not finish the file"};
            r->finished.open();
        }
    });
    co_await run->finished.wait();
    clock.cancel(limit);
    const std::optional<GstFailure> failure = run->finishFailure;
    // The file was flushed at its end of stream; the encoder is set down off the UI thread too.
    run->appsrc = nullptr;
    RecordRun::releaseOffThread(run, std::exchange(run->encoder, nullptr));
    // Still the current run unless a cancel, a dispose or a new start ended it during the wait.
    // This also sends the stopped state, before a failure is thrown.
    if (self->run == run)
        self->endRun(false);
    if (failure)
        throw recorderErrorOf(*failure);
    co_return copied(run->path); // a second stop waiting on the same run reads it too
}

RecordPackageBackend::RecordPackageBackend() : _impl(std::make_shared<Impl>()) {}

RecordPackageBackend::~RecordPackageBackend() = default;

QCoro::Task<bool> RecordPackageBackend::hasPermission(bool)
{
    co_return true;
}

QCoro::Task<bool> RecordPackageBackend::canEncode(AudioEncoder encoder)
{
    // Missing libraries make this throw rather than answer false; false means that the libraries
    // are there but an element is not.
    openGstreamer();
    if (!gstHasElement("pulsesrc") || !gstHasElement("appsink") || !gstHasElement("appsrc")
        || !gstHasElement("filesink"))
        co_return false;
    co_return encoder == AudioEncoder::aacLc ? gstHasElement("voaacenc") && gstHasElement("mp4mux")
                                             : gstHasElement("wavenc");
}

QCoro::Task<> RecordPackageBackend::start(RecorderConfig config, QString path)
{
    // The shared Impl is passed by value, so the coroutine can finish even if this object is
    // destroyed while it waits.
    return Impl::start(_impl, std::move(config), std::move(path), {});
}

QCoro::Task<> RecordPackageBackend::startStream(RecorderConfig config, Blocks blocks)
{
    // Impl::start takes an empty callback to mean a file recording, so a stream without one gets a
    // callback that does nothing.
    if (!blocks)
        blocks = [](const QByteArray &) {};
    return Impl::start(_impl, std::move(config), QString(), std::move(blocks));
}

QCoro::Task<> RecordPackageBackend::pause()
{
    if (!_impl->run)
        throw RecorderError("RecorderNotRecording", "nothing is being recorded");
    // The pipelines keep running; take throws the samples away until resume, which is why going on
    // needs no new start.
    _impl->run->paused = true;
    _impl->emitState(RecorderState::paused);
    co_return;
}

QCoro::Task<> RecordPackageBackend::resume()
{
    if (!_impl->run)
        throw RecorderError("RecorderNotRecording", "nothing is being recorded");
    _impl->run->paused = false;
    _impl->emitState(RecorderState::recording);
    co_return;
}

QCoro::Task<std::optional<QString>> RecordPackageBackend::stop()
{
    return Impl::stop(_impl);
}

QCoro::Task<> RecordPackageBackend::cancel()
{
    _impl->endRun(true);
    co_return;
}

QCoro::Task<> RecordPackageBackend::dispose()
{
    // endRun comes before the lists are cleared, so the listeners still hear the stop. After this,
    // start throws.
    _impl->endRun(true);
    _impl->disposed = true;
    _impl->stateListeners.clear();
    _impl->levelListeners.clear();
    co_return;
}

namespace {

// Ends one listener's registration when dropped.
class RecorderListenerHandle final : public RecorderSubscription {
public:
    explicit RecorderListenerHandle(std::function<void()> end) : _end(std::move(end)) {}
    ~RecorderListenerHandle() override { _end(); }

private:
    std::function<void()> _end;
};

} // namespace

std::unique_ptr<RecorderSubscription> RecordPackageBackend::onStateChanged(std::shared_ptr<RecorderListener> listener)
{
    const int id = _impl->nextListener++;
    _impl->stateListeners[id] = std::move(listener);
    // Weak, so that a handle kept longer than the backend does nothing when dropped.
    return std::make_unique<RecorderListenerHandle>([weak = std::weak_ptr<Impl>(_impl), id] {
        if (auto impl = weak.lock())
            impl->stateListeners.erase(id);
    });
}

std::unique_ptr<RecorderSubscription> RecordPackageBackend::onLevel(int intervalMs,
                                                                    std::shared_ptr<RecorderListener> listener)
{
    const int id = _impl->nextListener++;
    _impl->levelListeners[id] = std::move(listener);
    // The interval is shared: the latest listener with a positive one sets it for all of them, and
    // a running recording takes it up from its next buffer. Zero or less leaves it as it is.
    if (intervalMs > 0) {
        _impl->levelIntervalMs = intervalMs;
        if (_impl->run)
            _impl->run->levelBytes = _impl->bytesPerLevel(_impl->run->rate);
    }
    // A listener that joins a running recording hears its current level at once.
    if (const auto &run = _impl->run; run && run->lastLevel && !run->stopping) {
        // Sent through the event loop, so it arrives after the caller has its handle, and looked
        // up by id again, so a listener dropped in between hears nothing.
        postToUiThread(
            [weak = std::weak_ptr<Impl>(_impl), runWeak = std::weak_ptr<RecordRun>(run), id, level = *run->lastLevel] {
                const auto impl = weak.lock();
                const auto r = runWeak.lock();
                if (!impl || !r || impl->run != r || r->stopping)
                    return;
                if (const auto found = impl->levelListeners.find(id); found != impl->levelListeners.end())
                    if (found->second)
                        found->second->levelMeasured(level);
            });
    }
    return std::make_unique<RecorderListenerHandle>([weak = std::weak_ptr<Impl>(_impl), id] {
        if (auto impl = weak.lock())
            impl->levelListeners.erase(id);
    });
}

} // namespace doz
