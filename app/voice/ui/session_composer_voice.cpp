/*
 * Answers the composer's voice calls by passing them to the recording session, the voice queue and
 * the voice chats reached through the app state. No recording state is copied here, so each query
 * reads the session at the moment it is asked. Two signals wired in the constructor tell the
 * composer when to ask again. Calls that take time are coroutines the composer awaits, except the
 * stop to review, which is started and left to run.
 */
#include "voice/ui/session_composer_voice.h"

#include "base/detach.h"
#include "base/value_notifier.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "voice/ui/record_bar.h"
#include "voice/voice_outbox.h"

#include <utility>

namespace doz {

SessionComposerVoice::SessionComposerVoice(AppState &state) : _state(state)
{
    state.voice().session();
    // Signal to signal: the composer listens to the port alone. With the port as receiver, Qt
    // drops both connections when it is destroyed.
    connect(&state.voice().recordingChanged, &ValueSignal::changed, this, &ComposerVoice::changed);
    connect(&state.voice(), &VoiceState::queueChanged, this, &ComposerVoice::entriesChanged);
}

SessionComposerVoice::~SessionComposerVoice() = default;

bool SessionComposerVoice::voiceChatBusy() const
{
    return _state.voiceChats().voiceChatBusy();
}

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

QCoro::Task<std::optional<RecordedClip>> SessionComposerVoice::finish()
{
    // The session hands back the chat's id along with the clip; only the clip goes on to the
    // composer.
    std::optional<std::pair<qint64, RecordedClip>> done = co_await _state.voice().session().finish();
    if (!done)
        co_return std::nullopt;
    // A member of a local is not moved by itself on co_return, so without std::move the clip would
    // be copied.
    co_return std::move(done->second);
}

std::optional<RecordedClip> SessionComposerVoice::takeHeld(qint64 chatId)
{
    return _state.voice().session().takeHeld(chatId);
}

void SessionComposerVoice::putBack(qint64 chatId, RecordedClip clip)
{
    _state.voice().session().putBack(chatId, std::move(clip));
}

void SessionComposerVoice::bin(qint64 chatId, RecordedClip clip)
{
    _state.voice().session().bin(chatId, std::move(clip));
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
    // The port's method returns void and cannot be awaited, so the session's coroutine runs
    // detached under this label. The caller must not take the review as ready when this returns.
    detach(_state.voice().session().stopToReview(), "voice: stop to review");
}

RecordBarView *SessionComposerVoice::makeRecordBar(qint64 chatId, bool wide)
{
    VoiceState &voice = _state.voice();
    // Made without a parent: the caller must put the bar in a widget or delete it. The bar keeps a
    // reference to the session, which therefore has to outlive it.
    return new RecordBar(voice.session(), chatId, wide, &voice.voicePlayer());
}

void SessionComposerVoice::pausePlayback()
{
    _state.voice().pausePlayback();
}

void SessionComposerVoice::stopVoicePreview()
{
    _state.voice().stopVoicePreview();
}

void SessionComposerVoice::lock()
{
    _state.voice().session().lock();
}

QCoro::Task<bool> SessionComposerVoice::releasedEarly()
{
    co_return co_await _state.voice().session().releasedEarly();
}

std::optional<MicFault> SessionComposerVoice::fault() const
{
    return _state.voice().session().fault();
}

std::optional<qint64> SessionComposerVoice::faultChat() const
{
    return _state.voice().session().faultChat();
}

void SessionComposerVoice::clearFault()
{
    _state.voice().session().clearFault();
}

QCoro::Task<std::shared_ptr<const OutboxEntry>> SessionComposerVoice::sendVoiceClip(qint64 chatId, RecordedClip clip,
                                                                                    std::optional<qint64> replyTo,
                                                                                    bool retryTemporary)
{
    co_return co_await _state.voice().sendVoiceClip(chatId, std::move(clip), replyTo, retryTemporary);
}

} // namespace doz
