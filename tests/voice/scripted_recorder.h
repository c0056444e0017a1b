#pragma once

// A recorder backend that answers from a script and notes what it was asked, for the tests of what
// sits over the recorder.

#include "base/serial_chain.h"
#include "engine/clock.h"
#include "voice/record_package_backend.h"
#include "voice/voice_recorder.h"

#include <QFile>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace doz {
namespace scripted_recorder {

// What the scripted recorder answers and what it was asked.
struct RecorderScript {
    bool permission = true;
    std::shared_ptr<ChainGate> permissionGate; // the permission question waits for it
    QList<AudioEncoder> confirmed{AudioEncoder::aacLc, AudioEncoder::wav};
    bool checkThrows = false;
    QStringList failingDevices;           // a start on one of these throws ("" is the system default)
    std::shared_ptr<ChainGate> startGate; // a start waits for it
    QByteArray written = "clip bytes";    // what a start leaves in the file
    bool stopThrows = false;
    bool pauseThrows = false;
    std::shared_ptr<ChainGate> closeGate; // a dispose waits for it
    std::function<void()> startFails;     // called at each start; throws to fail it
    QList<std::optional<QString>> starts; // the device of each start
    int cancels = 0;
    std::shared_ptr<RecorderListener> states; // who hears the recorder's states and failures
    std::shared_ptr<RecorderListener> levels; // who hears its levels

    // Streams.
    QStringList silentDevices;      // a stream start there gives nothing and times out ("" as above)
    RecorderBackend::Blocks stream; // where the running stream's blocks go; empty when none runs
    int stops = 0;
    int disposes = 0;
    bool disposed = false;
    std::map<int, std::shared_ptr<RecorderListener>> subscribed; // state listeners still subscribed
    int nextListener = 1;

    // One block of the running stream, on the UI thread as the pipeline hands it; false when none runs.
    bool feed(const QByteArray &pcm)
    {
        if (!stream)
            return false;
        const RecorderBackend::Blocks blocks = stream;
        blocks(pcm);
        return true;
    }
    // The run ends: the subscribed hear a stop, asked for or not, and no block follows.
    void endRun()
    {
        stream = {};
        const auto listeners = subscribed;
        for (const auto &[id, listener] : listeners)
            listener->stateChanged(RecorderState::stopped);
    }
    // The stream ends without being asked.
    void endStream() { endRun(); }
};

// Whether the device (none: the system default) is on the list.
inline bool listed(const QStringList &devices, const std::optional<InputDevice> &device)
{
    return devices.contains(device ? device->id : QString());
}

class ScriptedRecorder final : public RecorderBackend {
public:
    explicit ScriptedRecorder(std::shared_ptr<RecorderScript> script) : _script(std::move(script)) {}
    QCoro::Task<bool> hasPermission(bool) override
    {
        auto script = _script;
        if (auto gate = script->permissionGate)
            co_await ChainGate::Awaiter{gate};
        co_return script->permission; // co_return-ok: a bool
    }
    QCoro::Task<bool> canEncode(AudioEncoder encoder) override
    {
        if (_script->checkThrows)
            throw std::runtime_error("no codec list");
        co_return _script->confirmed.contains(encoder);
    }
    QCoro::Task<> start(RecorderConfig config, QString path) override
    {
        auto script = _script;
        script->starts << (config.device ? std::optional<QString>(config.device->id) : std::nullopt);
        if (auto gate = script->startGate)
            co_await ChainGate::Awaiter{gate};
        if (script->startFails)
            script->startFails();
        if (listed(script->failingDevices, config.device))
            throw RecorderError("gst-resource-error-quark", "no such source");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(script->written);
        _path = path;
    }
    // Fails as the GStreamer recorder does: released, an input that will not open, or one that stays
    // silent past the start limit.
    QCoro::Task<> startStream(RecorderConfig config, Blocks blocks) override
    {
        auto script = _script;
        if (script->disposed)
            throw RecorderError("RecorderDisposed", "the recorder was released");
        if (script->stream)
            script->endRun();
        script->starts << (config.device ? std::optional<QString>(config.device->id) : std::nullopt);
        if (auto gate = script->startGate)
            co_await ChainGate::Awaiter{gate};
        if (script->startFails)
            script->startFails();
        if (listed(script->failingDevices, config.device))
            throw RecorderError("gst-resource-error-quark", "no such source");
        if (listed(script->silentDevices, config.device)) {
            co_await sleepFor(RecordPackageBackend::kStartLimitMs);
            throw RecorderError("RecorderTimeout", "the microphone gave nothing");
        }
        script->stream = blocks ? std::move(blocks) : [](const QByteArray &) {};
    }
    QCoro::Task<> pause() override
    {
        if (_script->pauseThrows)
            throw RecorderError("gst-core-error-quark", "the pipeline will not pause");
        co_return;
    }
    QCoro::Task<> resume() override { co_return; }
    QCoro::Task<std::optional<QString>> stop() override
    {
        ++_script->stops;
        if (_script->stream) {
            _script->endRun();
            co_return std::nullopt;
        }
        if (_script->stopThrows)
            throw RecorderError("gst-stream-error-quark", "the muxer failed");
        co_return _path.isEmpty() ? std::nullopt : std::optional<QString>(_path);
    }
    QCoro::Task<> cancel() override
    {
        ++_script->cancels;
        if (_script->stream)
            _script->endRun();
        co_return;
    }
    QCoro::Task<> dispose() override
    {
        auto script = _script;
        ++script->disposes;
        if (script->stream)
            script->endRun();
        script->disposed = true;
        script->subscribed.clear();
        if (auto gate = script->closeGate)
            co_await ChainGate::Awaiter{gate};
    }
    std::unique_ptr<RecorderSubscription> onStateChanged(std::shared_ptr<RecorderListener> listener) override
    {
        // Ends its registration when dropped, as the real one does.
        struct Ends final : RecorderSubscription {
            std::weak_ptr<RecorderScript> script;
            int id = 0;
            ~Ends() override
            {
                if (auto s = script.lock())
                    s->subscribed.erase(id);
            }
        };
        _script->states = listener;
        auto ends = std::make_unique<Ends>();
        ends->script = _script;
        ends->id = _script->nextListener++;
        _script->subscribed[ends->id] = std::move(listener);
        return ends;
    }
    std::unique_ptr<RecorderSubscription> onLevel(int intervalMs, std::shared_ptr<RecorderListener> listener) override
    {
        EXPECT_EQ(intervalMs, 50);
        _script->levels = std::move(listener);
        return std::make_unique<RecorderSubscription>();
    }

private:
    std::shared_ptr<RecorderScript> _script;
    QString _path;
};

} // namespace scripted_recorder
} // namespace doz
