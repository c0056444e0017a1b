// The voice concern's side of reading aloud: which messages may be read, a reading's start on the
// player, its plan from the chat's home server, what a failed reading leaves behind for the
// read-aloud buttons and tells the user, and the names of the voices.

#include "api/api.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "people/chat_bots.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/read_aloud.h"
#include "voice/voice_player.h"
#include "voice/voice_session.h"

#include <QPointer>

#include <exception>
#include <optional>
#include <utility>

namespace doz {

namespace {

// Gets a plan in two requests: startSpeech first, then speechPlanFor works from its answer. Both
// go to the same api, which is held by reference and must outlive the coroutine; the voice is
// taken by value so it survives the suspensions.
QCoro::Task<SpeechPlan> planOn(Api &api, qint64 chat, qint64 id, QString voice, bool voiceMode)
{
    auto starting = api.startSpeech(chat, id, voice, voiceMode);
    const SpeechStart answer = co_await starting;
    auto planning = speechPlanFor(api, chat, answer);
    co_return co_await planning;
}

// The server refuses the voice it was asked for.
bool refusesVoice(const ApiException &error)
{
    // Status 400 alone is not enough, since other bad requests share it; the message must also
    // speak of a voice ("giọng"). The retry in _speechPlan hangs on that wording.
    return error.status == 400 && error.message.toLower().contains(QStringLiteral("giọng"));
}

// The sender's name, else the chat partner's; empty when neither is known.
QString senderName(const AppState &app, const ChatMessage &message)
{
    if (message.from && !message.from->name.isEmpty())
        return message.from->name;
    if (const std::optional<BotInfo> partner = app.chatsState().bots().get(message.botId))
        return partner->name();
    return QString();
}

} // namespace

// Starts a reading, or resumes one that broke off. While a recording is held or locked it returns
// before touching any mark, so a failed reading stays resumable.
QCoro::Task<> VoiceState::speak(ChatMessage message)
{
    const RecPhase phase = session().phase();
    if (phase == RecPhase::holding || phase == RecPhase::locked)
        co_return;
    const QString key = Playable::speech(message).key();
    // The failure mark goes as soon as a new attempt starts. The counter moves only if there was a
    // mark, which tells the buttons to look again.
    if (_s()._failedReadings.remove(key))
        speechMarks.setValue(speechMarks.value() + 1);
    SpeechOptions options;
    // After a failure at segment 3, _speechError has stored 3 and this reading begins there.
    // Taking the entry also removes it, so the next reading starts at 0 unless this one fails too.
    options.from = _s()._failedSegments.take(key).value_or(0);
    options.rate = _app.preferences().settings().ttsRate;
    options.label = doz::trf("Đọc to · {name}", {{QStringLiteral("name"), senderName(_app, message)}});
    auto playing = voicePlayer().play(Playable::speech(message, std::move(options)));
    co_await playing;
}

// Every condition must hold, from the account's feature to text that is more than blanks. The last
// one excludes messages the server has already answered with 422, so they are not offered again.
bool VoiceState::canSpeak(const ChatMessage &message) const
{
    const qint64 chat = message.botId;
    return _app.preferences().ttsOn() && message.fromBot && !message.pending && message.kindHint.isEmpty()
           && !message.text.trimmed().isEmpty() && !isGroupChat(chat) && !_app.api->isPerson(chat)
           && !_s()._nothingToRead.contains(Playable::speech(message).key());
}

// True between a failed reading and the next speak() for the same key. A 422 does not count, as it
// goes into _nothingToRead instead.
bool VoiceState::speechFailed(const ChatMessage &message) const
{
    return _s()._failedReadings.contains(Playable::speech(message).key());
}

// Asks for the plan with the chosen voice and, if the server refuses that voice, once more with
// its gender. The item's fields are copied out first because the routed call may run its lambda
// after a suspension.
QCoro::Task<SpeechPlan> VoiceState::_speechPlan(Playable item)
{
    const qint64 chat = item.chatId;
    const qint64 id = item.messageId;
    const bool voiceMode = item.voiceMode;
    const QString voice = _app.preferences().settings().ttsVoice;
    std::optional<QString> alias;
    try {
        auto planning = _app.origins()._routed<SpeechPlan>(
            chat, [chat, id, voice, voiceMode](Api &api) { return planOn(api, chat, id, voice, voiceMode); });
        co_return co_await planning;
    } catch (const ApiException &error) {
        // Only the alias is worked out here, because co_await is not allowed inside a catch
        // handler; the second request follows the block. A voice that is already "female" or
        // "male" has no alias, so its refusal is rethrown and there is no further retry.
        alias = refusesVoice(error) ? _app.preferences()._voiceAlias(voice) : std::nullopt;
        if (!alias)
            throw;
    }
    // A server that knows only the genders: once more with the voice's gender.
    auto again = _app.origins()._routed<SpeechPlan>(
        chat, [chat, id, voice = *alias, voiceMode](Api &api) { return planOn(api, chat, id, voice, voiceMode); });
    co_return co_await again;
}

// Sorts a failed reading into the marks that speak(), canSpeak() and speechFailed() read, then
// tells the user. A disposed state is left untouched.
void VoiceState::_speechError(const Playable &item, std::exception_ptr error)
{
    if (_app.disposed())
        return;
    const QString key = item.key();
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const SpeechSegmentFailed &failed) {
        // The segment is kept so that speak() can continue there instead of reading the beginning
        // again.
        _s()._failedSegments.put(key, failed.segment());
        _s()._failedReadings.add(key);
        text = doz::tr("Máy đọc đang bận");
    } catch (const ApiException &failed) {
        // With 422 a retry cannot help, so the message is marked unreadable rather than failed.
        // Other statuses leave it open to another try; for 0 and 429 the exception's own message
        // is shown.
        if (failed.status == 422) {
            _s()._nothingToRead.add(key);
            text = doz::tr("Tin này không có chữ để đọc");
        } else {
            _s()._failedReadings.add(key);
            if (failed.status == 409)
                text = doz::tr("Đọc to đang tắt");
            else if (failed.status == 503)
                text = doz::tr("Máy đọc đang bận");
            else if (failed.status == 0 || failed.status == 429)
                text = failed.message;
            else
                text = doz::tr("Chưa đọc được đoạn này");
        }
    } catch (...) {
        _s()._failedReadings.add(key);
        text = doz::tr("Chưa đọc được đoạn này");
    }
    // Each branch above has added a mark, so the counter moves unconditionally.
    speechMarks.setValue(speechMarks.value() + 1);
    _app.notifyListeners();
    emit _app.notices(text);
}

// The id first passes through the list's chosen(), so the label may be that of a different voice
// than the one asked for. If that finds nothing, the built-in default voice is used, and an empty
// string is the last resort.
QString VoiceState::voiceLabel(const QString &voiceId) const
{
    const std::optional<VoiceList> &loaded = _app.preferences().voices();
    const VoiceList list = loaded ? *loaded : VoiceList::builtIn();
    std::optional<VoiceChoice> voice = list.find(list.chosen(voiceId));
    if (!voice)
        voice = VoiceList::builtIn().find(defaultVoiceId());
    if (!voice)
        return QString();
    return voice->name + QStringLiteral(" · ") + voice->subtitle();
}

// Unlike voiceLabel(), this looks up exactly the given id and puts no other voice in its place; an
// unknown id is returned as it is.
QString VoiceState::voiceName(const QString &voiceId) const
{
    const std::optional<VoiceList> &loaded = _app.preferences().voices();
    std::optional<VoiceChoice> voice = loaded ? loaded->find(voiceId) : std::nullopt;
    if (!voice)
        voice = VoiceList::builtIn().find(voiceId);
    return voice ? voice->name : voiceId;
}

QString VoiceState::voiceSender(const ChatMessage &message) const
{
    if (!message.fromBot)
        return doz::tr("Bạn");
    return senderName(_app, message);
}

} // namespace doz
