#include "voice/ui/session_composer_voice.h"

#include "base/detach.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/ui/record_bar.h"
#include "voice/voice_outbox.h"

#include <QPointer>

#include <utility>

namespace doz {

SessionComposerVoice::SessionComposerVoice(AppState &state) : _state(state)
{
    state.voice().session().setOnChanged([self = QPointer<SessionComposerVoice>(this)] {
        if (self)
            emit self->changed();
    });
    connect(&state, &AppState::changed, this, &SessionComposerVoice::_followEntries);
}

SessionComposerVoice::~SessionComposerVoice() = default;

std::optional<qint64> SessionComposerVoice::recordingChat() const
{
    return _state.voice().session().chat();
}

RecPhase SessionComposerVoice::phase() const
{
    return _state.voice().session().phase();
}

bool SessionComposerVoice::holdsClip(qint64 chatId) const
{
    return _state.voice().session().holds(chatId);
}

QCoro::Task<bool> SessionComposerVoice::start(qint64 chatId, bool locked)
{
    co_return co_await _state.voice().session().start(chatId, locked);
}

QCoro::Task<std::optional<VoiceClip>> SessionComposerVoice::finish()
{
    QPointer<SessionComposerVoice> self(this);
    const std::optional<RecordedClip> clip = co_await _state.voice().session().stopForSend();
    if (!clip || !self)
        co_return std::nullopt;
    co_return _toPort(*clip);
}

std::optional<VoiceClip> SessionComposerVoice::takeHeld(qint64 chatId)
{
    const std::optional<RecordedClip> clip = _state.voice().session().takeHeld(chatId);
    if (!clip)
        return std::nullopt;
    return _toPort(*clip);
}

void SessionComposerVoice::putBack(qint64 chatId, VoiceClip clip)
{
    _state.voice().session().putBack(chatId, _fromPort(clip));
}

void SessionComposerVoice::bin(qint64 chatId, VoiceClip clip)
{
    _state.voice().session().bin(chatId, _fromPort(clip));
}

bool SessionComposerVoice::undoBin(qint64 chatId)
{
    return _state.voice().session().undoBin(chatId);
}

QCoro::Task<> SessionComposerVoice::pause()
{
    co_await _state.voice().session().pause();
}

QCoro::Task<> SessionComposerVoice::resume()
{
    co_await _state.voice().session().resume();
}

void SessionComposerVoice::stopToReview()
{
    detach(_state.voice().session().stopToReview(), "voice: stop to review");
}

RecordBarView *SessionComposerVoice::makeRecordBar(qint64 chatId, bool wide, RecordBarActions actions)
{
    VoiceState &voice = _state.voice();
    return new RecordBar(voice.session(), chatId, wide, std::move(actions), &voice.voicePlayer());
}

void SessionComposerVoice::pausePlayback()
{
    _state.voice().pausePlayback();
}

void SessionComposerVoice::stopVoicePreview()
{
    _state.voice().stopVoicePreview();
}

QCoro::Task<VoiceOutboxRef> SessionComposerVoice::sendVoiceClip(qint64 chatId, VoiceClip clip,
                                                                std::optional<qint64> replyTo, bool retryTemporary)
{
    QPointer<SessionComposerVoice> self(this);
    const RecordedClip recorded = _fromPort(clip);
    const std::shared_ptr<const OutboxEntry> entry = co_await _state.voice().sendVoiceClip(chatId, recorded, replyTo,
                                                                                           retryTemporary);
    auto followed = std::make_shared<VoiceOutboxEntry>();
    if (self) {
        _clips.remove(clip.path);
        _followed.append({followed, entry});
        _followEntries();
    }
    co_return followed;
}

VoiceClip SessionComposerVoice::_toPort(const RecordedClip &clip)
{
    _clips.insert(clip.path, clip);
    return VoiceClip{clip.path, clip.durationMs};
}

RecordedClip SessionComposerVoice::_fromPort(const VoiceClip &clip) const
{
    RecordedClip recorded = _clips.value(clip.path);
    recorded.path = clip.path;
    recorded.durationMs = int(clip.durationMs);
    if (recorded.ext.isEmpty()) {
        recorded.ext = clip.path.endsWith(QLatin1String(".wav")) ? QStringLiteral("wav") : QStringLiteral("m4a");
        recorded.mime = recorded.ext == QLatin1String("wav") ? QStringLiteral("audio/wav")
                                                             : QStringLiteral("audio/mp4");
    }
    return recorded;
}

void SessionComposerVoice::_followEntries()
{
    _followed.removeIf([](const auto &pair) {
        const std::shared_ptr<VoiceOutboxEntry> shown = pair.first.lock();
        if (!shown)
            return true;
        shown->delivered = pair.second->finished;
        shown->lastErrorCode = pair.second->failureCode;
        return false;
    });
}

} // namespace doz
