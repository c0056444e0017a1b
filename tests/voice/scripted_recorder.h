#pragma once

// A recorder backend that answers from a script and notes what it was asked, for the tests of what
// sits over the recorder.

#include "base/serial_chain.h"
#include "voice/voice_recorder.h"

#include <QFile>
#include <QStringList>

#include <functional>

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
    QStringList failingDevices;           // a start on one of these throws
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
};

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
        if (config.device && script->failingDevices.contains(config.device->id))
            throw RecorderError("gst-resource-error-quark", "no such source");
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(script->written);
        _path = path;
    }
    QCoro::Task<> startStream(RecorderConfig, Blocks) override { co_return; }
    QCoro::Task<> pause() override
    {
        if (_script->pauseThrows)
            throw RecorderError("gst-core-error-quark", "the pipeline will not pause");
        co_return;
    }
    QCoro::Task<> resume() override { co_return; }
    QCoro::Task<std::optional<QString>> stop() override
    {
        if (_script->stopThrows)
            throw RecorderError("gst-stream-error-quark", "the muxer failed");
        co_return _path.isEmpty() ? std::nullopt : std::optional<QString>(_path);
    }
    QCoro::Task<> cancel() override
    {
        ++_script->cancels;
        co_return;
    }
    QCoro::Task<> dispose() override
    {
        if (auto gate = _script->closeGate)
            co_await ChainGate::Awaiter{gate};
    }
    std::unique_ptr<RecorderSubscription> onStateChanged(std::shared_ptr<RecorderListener> listener) override
    {
        _script->states = std::move(listener);
        return std::make_unique<RecorderSubscription>();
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
