// The voice chat's side of its chat's traffic: each utterance leaves as a voice message, the outbox's
// deliveries and the server's echoes tell which messages are the user's own clips, and the bot's
// messages, typing and the connection reach the session.

#include "voice_chat/voice_chat_driver.h"

#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "voice/clip_files.h"
#include "voice/voice_outbox.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "voice_chat/voice_chat_links.h"

#include <QLatin1Char>
#include <QPointer>

#include <exception>
#include <utility>

namespace doz {

namespace {

// A voice message of the user's own can be claimed for this long after it arrived: at 30,000 ms it
// is still kept, at 30,001 ms _claim drops it.
constexpr qint64 kClaimMs = 30'000;
constexpr int kRecentVoices = 8;
constexpr qint64 kTypingMs = 7'000;

// Must be called inside a catch block, because std::current_exception gives a null pointer
// anywhere else.
QString failureLine(const char *what)
{
    return QStringLiteral("voice chat: ") + QLatin1String(what) + QStringLiteral(" (")
           + failureTypeName(std::current_exception()) + QLatin1Char(')');
}

// The transcript text of a voice message, when it has one that is not blank.
QString transcriptOf(const ChatMessage &message)
{
    if (!message.file || !message.file->voice)
        return {};
    return message.file->voice->transcript.text.trimmed();
}

} // namespace

// Takes one utterance from recording to outbox. Each way to fail while the driver is alive and
// unfinished feeds SendFailed; success records the client id in _sent, and a Sent event follows
// later through delivered.
QCoro::Task<> SessionVoiceChatDriver::_send(QCoro::Task<std::optional<RecordedClip>> pending)
{
    // The driver may be destroyed during either co_await, so self is tested before a member is
    // touched again. The local copy of the links keeps them alive across the second wait.
    QPointer<SessionVoiceChatDriver> self(this);
    const std::shared_ptr<VoiceChatLinks> links = _links;
    const qint64 chat = _botId;
    std::optional<RecordedClip> clip;
    bool kept = true;
    try {
        clip = co_await pending;
    } catch (...) {
        debugPrint(failureLine("the sentence was not kept"));
        kept = false;
    }
    // Nobody will send this clip any more, so its file is deleted here; self is tested first
    // because _finished is a member.
    if (!self || _finished) {
        if (clip)
            doz::detach(deleteVoiceClip(clip->path), "voice chat clip");
        co_return;
    }
    if (!kept)
        _say(doz::tr("Không lưu được câu vừa nói"));
    if (!clip) {
        feed(SendFailed{});
        co_return;
    }
    // Both are copied before the clip is moved into sendClip; _matches compares them later with
    // the server's message.
    const int durationMs = clip->durationMs;
    const QList<int> waveform = clip->waveform;
    QString clientId;
    bool queued = true;
    try {
        auto sending = links->sendClip(chat, std::move(*clip));
        clientId = co_await sending;
    } catch (...) {
        debugPrint(failureLine("not queued"));
        queued = false;
    }
    if (!self || _finished)
        co_return;
    if (!queued) {
        feed(SendFailed{});
        co_return;
    }
    _sent.insert(clientId);
    _durations[clientId] = durationMs;
    _waveforms[clientId] = waveform;
    // The delivery can be reported before sendClip has given the client id. delivered has then
    // parked it in _early, and it is replayed now that _sent knows the id.
    const auto early = _early.constFind(clientId);
    if (early != _early.constEnd()) {
        // Copied out because the erase destroys the stored value.
        const std::optional<ChatMessage> message = *early;
        _early.erase(early);
        delivered(clientId, message);
    }
}

// Moves a clip from _sent to _settled, directly when the message is known, or by way of
// _awaitingClaim when the delivery came without one. A repeated report for a settled clip is
// ignored, and one for a waiting clip counts only if it brings the message.
void SessionVoiceChatDriver::delivered(const QString &clientId, const std::optional<ChatMessage> &message)
{
    if (_finished || _settled.contains(clientId))
        return;
    if (_awaitingClaim.contains(clientId)) {
        if (message)
            _settle(clientId, *message);
        return;
    }
    if (_sent.remove(clientId)) {
        // The failure mark moves to _failedBefore, where _settle picks it up for the Sent event.
        if (_reportedFailed.remove(clientId))
            _failedBefore.insert(clientId);
        if (message) {
            _settle(clientId, *message);
        } else {
            _awaitingClaim.append(clientId);
            _claim();
        }
        return;
    }
    // The queueing call has not answered yet: kept until it does.
    if (!message && _early.contains(clientId))
        return;
    // A report with a message replaces an earlier empty one; the test above keeps an empty one
    // from replacing anything.
    _early.insert(clientId, message);
}

// Tells whether a server message is this clip by comparing recording data. A clip recorded as 2400
// ms does not match a voice of 2401 ms; with an equal duration the waveforms must be equal too,
// unless the clip has none.
bool SessionVoiceChatDriver::_matches(const QString &clientId, const ChatMessage &message) const
{
    const auto duration = _durations.constFind(clientId);
    const bool durationKnown = duration != _durations.constEnd();
    if (!message.file || !message.file->voice)
        return !durationKnown;
    const VoiceInfo &voice = *message.file->voice;
    if (durationKnown && voice.durationMs != *duration)
        return false;
    const QList<int> waveform = _waveforms.value(clientId);
    return waveform.isEmpty() || voice.waveform == waveform;
}

// Pairs waiting clips with recently received voice messages, trying the newest message first. It
// runs when either side gains an entry, so the delivery and the echo may come in any order.
void SessionVoiceChatDriver::_claim()
{
    const qint64 now = _clock.nowMs();
    _recent.removeIf([now](const RecentVoice &recent) { return now - recent.receivedMs > kClaimMs; });
    // Looped over as a copy, since _settle removes ids from _awaitingClaim.
    const QList<QString> awaiting = _awaitingClaim;
    for (const QString &clientId : awaiting) {
        for (qsizetype i = _recent.size() - 1; i >= 0; --i) {
            if (!_matches(clientId, _recent.at(i).message))
                continue;
            // Taken out by value before settling, because _settle edits _recent as well and a
            // reference into it would not last.
            const ChatMessage message = _recent.takeAt(i).message;
            _settle(clientId, message);
            break;
        }
        if (_finished)
            return;
    }
}

// All records are updated before the first feed, so whatever the event sets off already finds the
// clip settled and the message id among the user's own.
void SessionVoiceChatDriver::_settle(const QString &clientId, const ChatMessage &message)
{
    _awaitingClaim.removeAll(clientId);
    _durations.remove(clientId);
    _waveforms.remove(clientId);
    _settled.insert(clientId);
    // An echo still listed must not be claimed by a second clip with the same duration and
    // waveform.
    _recent.removeIf([&message](const RecentVoice &recent) { return recent.message.id == message.id; });
    _ownIds.insert(message.id);
    feed(Sent{message.id, _failedBefore.remove(clientId)});
    const QString transcript = transcriptOf(message);
    if (!transcript.isEmpty())
        feed(TranscriptText{transcript});
}

void SessionVoiceChatDriver::outboxChanged(const VoiceQueue &queue)
{
    if (_finished)
        return;
    // A copy, so _sent may change while SendFailed is being handled.
    const QSet<QString> sent = _sent;
    for (const QString &clientId : sent) {
        if (_reportedFailed.contains(clientId))
            continue;
        const VoiceQueue::EntryRef entry = queue.byClientId(clientId);
        if (!entry || entry->state != OutboxState::failed)
            continue;
        // Marked before feeding, so further queue changes do not report the same clip again.
        _reportedFailed.insert(clientId);
        feed(SendFailed{});
    }
}

void SessionVoiceChatDriver::serverMessage(const ChatMessage &message, bool edited)
{
    if (_finished || message.botId != _botId)
        return;
    if (message.fromBot) {
        if (edited)
            feed(BotEdited{message});
        else
            feed(BotMessage{message});
        // A new message without a kind hint ends the typing status at once instead of leaving it
        // to the timer; edits and hinted messages leave it alone.
        if (!edited && message.kindHint.isEmpty()) {
            _typingTimer.cancel();
            if (!_view.botStatus.isEmpty())
                feed(BotStatus{QString()});
        }
        return;
    }
    // Ids already settled are not listed again; otherwise their echo could be claimed for another
    // clip.
    if (!edited && message.file && message.file->isVoice() && !_ownIds.contains(message.id)) {
        _recent.append(RecentVoice{_clock.nowMs(), message});
        while (_recent.size() > kRecentVoices)
            _recent.removeFirst();
        _claim();
    }
    // Transcripts usually come as edits of the clip's message.
    if (!_finished && _ownIds.contains(message.id)) {
        const QString transcript = transcriptOf(message);
        if (!transcript.isEmpty())
            feed(TranscriptText{transcript});
    }
}

void SessionVoiceChatDriver::botTyping(qint64 chatId, const QString &status)
{
    if (_finished || chatId != _botId)
        return;
    // An empty status means that typing has ended, so typing without a text is shown as an
    // ellipsis.
    feed(BotStatus{status.isEmpty() ? QStringLiteral("…") : status});
    _typingTimer.start(kTypingMs, [this] { feed(BotStatus{QString()}); });
}

// Passes on changes only: a second loss in a row, or a return without a loss before it, feeds
// nothing.
void SessionVoiceChatDriver::network(bool up)
{
    if (_finished)
        return;
    if (!up && !_offline) {
        _offline = true;
        feed(NetworkLost{});
    } else if (up && _offline) {
        _offline = false;
        feed(NetworkBack{});
    }
}

} // namespace doz
