#pragma once

// A player's host that plays through the scripted engine, holds the speaker on the test's output and
// reads the test's recording flag; a test overrides what else it answers.

#include "voice/audio_devices.h"
#include "voice/scripted_audio_engine.h"
#include "voice/voice_player.h"

#include <functional>
#include <memory>
#include <utility>

namespace doz::scripted_audio {

class ScriptedPlayerHost : public VoicePlayerHost {
public:
    ScriptedPlayerHost(std::shared_ptr<EngineScript> script, ScriptedEngine *&engine, AppAudioOutput &output,
                       const bool *recording = nullptr)
        : _script(std::move(script)), _engine(engine), _output(output), _recording(recording)
    {
    }

    std::unique_ptr<AudioEngine> makeEngine() override
    {
        auto made = std::make_unique<ScriptedEngine>(_script);
        _engine = made.get();
        return made;
    }
    std::function<void()> holdOutput() override { return _output.begin(); }
    bool recording() const override { return _recording && *_recording; }

private:
    std::shared_ptr<EngineScript> _script;
    ScriptedEngine *&_engine;
    AppAudioOutput &_output;
    const bool *_recording;
};

} // namespace doz::scripted_audio
