#pragma once

// Short sounds that tell a hands-free user what happens without looking: a click when an utterance
// went out, a tick or a spoken waiting hint while the assistant thinks, a spoken hint when a long
// reply is read only in part, and the tones of a call. AssetCues plays them from the app's assets
// on an engine of its own, one at a time, and lets the caller wait until the sound has finished.

#include "engine/clock.h"
#include "models/voice_list.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AudioEngine;
class Gate;

enum class VoiceSound { sent, tick, waiting, rest, ring, connected, incoming, ended };
enum class CallToneStyle { soft, bright };

// "ring", "waiting" …
QString voiceSoundName(VoiceSound sound);

// The asset of a sound ("assets/voice/…"). Spoken cues are per built-in voice and interface
// language: an unknown voice reads with the first built-in male voice when it is male, else with the
// first built-in voice, as does no voice at all.
QString cueAsset(VoiceSound sound, const std::optional<VoiceChoice> &choice);

class AssetCues final : public QObject {
public:
    // The voice of the spoken cues now; none for the call hosts, whose tones need none.
    using VoiceFunction = std::function<std::optional<VoiceChoice>()>;

    explicit AssetCues(VoiceFunction voice = {}, QObject *parent = nullptr);
    ~AssetCues() override;

    // Plays the sound; completes when it has finished (and its tail), after 6 s at the latest, or at
    // once when nothing can be played. started runs just before the sound starts. Never fails.
    QCoro::Task<> play(VoiceSound sound, std::function<void()> started = {});
    // Stops the sound that plays and cancels any play still preparing.
    QCoro::Task<> stop();
    // Stops for good and lets the engine go.
    QCoro::Task<> dispose();

private:
    std::optional<QString> _pick(VoiceSound sound);
    bool _inBundle(const QString &path);
    QCoro::Task<> _stopPlayback();
    void _onCompleted();
    void _complete();

    VoiceFunction _voice;
    std::shared_ptr<AudioEngine> _engine;
    QHash<QString, bool> _present;
    QSet<QString> _reported;
    bool _disposed = false;
    int _generation = 0;
    std::shared_ptr<Gate> _pending;
    qint64 _tailMs = 0;
    Timer _tailTimer;
    QMetaObject::Connection _completedSubscription;
    QMetaObject::Connection _errorSubscription;
};

} // namespace doz
