#pragma once

// An audio engine the test drives by hand. It fails as the libmpv engine does: an open that cannot
// play completes and then tells the reason on `errors`; only a cancelled open throws. Its calls can
// be held (a stop or dispose that never answers) until the test lets them go.

#include "base/await_gate.h"
#include "voice/audio_engine.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace doz::scripted_audio {

struct EngineScript {
    // Open texts sent on `errors` right after the open (as "Failed to open …").
    QString openError;
    bool holdOpens = false;
    bool holdStops = false;
    bool holdDisposes = false;
    int made = 0;
    int disposed = 0;
    QList<PlaySource> opens;
    QList<Micros> starts;
    QList<int> startIndexes; // of the playlists opened
    QList<double> rates;
    int plays = 0;
    int pauses = 0;
    int stops = 0;
    QList<Micros> seeks;
    std::vector<std::shared_ptr<Gate>> held;

    // Lets every held call go on.
    void release()
    {
        const std::vector<std::shared_ptr<Gate>> gates = std::exchange(held, {});
        for (const std::shared_ptr<Gate> &gate : gates)
            gate->open();
    }
};

class ScriptedEngine final : public AudioEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : _script(std::move(script)) { ++_script->made; }

    QCoro::Task<> open(PlaySource source, Micros start) override
    {
        const int generation = ++_openGen;
        _script->opens.append(source);
        _script->starts.append(start);
        setPlaying(false);
        setPosition(start);
        if (_script->holdOpens)
            co_await hold();
        if (generation != _openGen)
            throw AudioEngineError(QStringLiteral("Audio open cancelled"));
        if (!_script->openError.isEmpty())
            emit errors(_script->openError);
    }
    QCoro::Task<> openAll(QList<PlaySource> sources, int startIndex) override
    {
        _script->startIndexes.append(startIndex);
        setIndex(startIndex);
        co_await open(sources.value(startIndex), Micros(0));
    }
    QCoro::Task<> play() override
    {
        ++_script->plays;
        setPlaying(true);
        co_return;
    }
    QCoro::Task<> pause() override
    {
        ++_script->pauses;
        setPlaying(false);
        if (_sounding) {
            _sounding = false;
            emit stopped();
        }
        co_return;
    }
    QCoro::Task<> seek(Micros position) override
    {
        _script->seeks.append(position);
        setPosition(position);
        co_return;
    }
    QCoro::Task<> setRate(double rate) override
    {
        _script->rates.append(rate);
        co_return;
    }
    QCoro::Task<> stop() override
    {
        ++_openGen;
        ++_script->stops;
        setPlaying(false);
        if (_sounding) {
            _sounding = false;
            emit stopped();
        }
        if (_script->holdStops)
            co_await hold();
    }
    QCoro::Task<> dispose() override
    {
        if (_script->holdDisposes)
            co_await hold();
        ++_script->disposed;
    }

    // The player moves on to a position while playing; the first forward step makes sound.
    void playTo(Micros position)
    {
        const bool forward = position > this->position();
        setPosition(position);
        if (playing() && forward && !_sounding) {
            _sounding = true;
            emit started();
        }
    }
    void knowDuration(Micros duration) { setDuration(duration); }
    void end()
    {
        setPlaying(false);
        if (_sounding) {
            _sounding = false;
            emit stopped();
        }
        emit completed();
    }
    void fail(const QString &text) { emit errors(text); }
    // The playlist moves on to the item.
    void moveTo(int index) { setIndex(index); }

private:
    struct Held {
        std::shared_ptr<Gate> gate;
        bool await_ready() const noexcept { return gate->isOpen(); }
        void await_suspend(std::coroutine_handle<> handle) { gate->wait().await_suspend(handle); }
        void await_resume() const noexcept {}
    };
    Held hold()
    {
        auto gate = std::make_shared<Gate>();
        _script->held.push_back(gate);
        return Held{gate};
    }

    std::shared_ptr<EngineScript> _script;
    int _openGen = 0;
    bool _sounding = false;
};

} // namespace doz::scripted_audio
