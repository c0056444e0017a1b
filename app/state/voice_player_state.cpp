// The voice concern's side of playback: the one player and what it asks of the state (where a
// message plays from, which one comes next, what "heard" does), the pauses a recording asks for,
// and the player's end at sign-out.

#include "api/api.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/voice_outbox.h"
#include "voice/voice_player.h"
#include "voice/voice_session.h"

#include <QJsonObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace doz {

namespace {

// The player's asks, answered from the signed-in session while it lasts.
class StatePlayerHost final : public VoicePlayerHost {
public:
    // Both pointers are guarded, so an ask that comes after the state or the output object was
    // deleted takes the fallback in the method asked instead of reaching a dead object.
    StatePlayerHost(QPointer<AppState> app, AppAudioOutput *output) : _app(std::move(app)), _output(output) {}

    QCoro::Task<PlaySource> sourceFor(Playable item) override
    {
        if (!_app)
            throw AudioEngineError(QStringLiteral("signed out"));
        // The task is handed on without being awaited, so this is an ordinary function and not a
        // coroutine: the throw above leaves the call itself, while failures inside voiceSourceFor
        // arrive when the task is awaited. speechPlan works the same way.
        return _app->voice().voiceSourceFor(std::move(item));
    }
    std::optional<Playable> nextUnheard(const Playable &item) override
    {
        if (!_app)
            return std::nullopt;
        return _app->voice().nextUnheard(item);
    }
    QCoro::Task<SpeechPlan> speechPlan(Playable item) override
    {
        if (!_app)
            throw AudioEngineError(QStringLiteral("signed out"));
        return _app->voice()._speechPlan(std::move(item));
    }
    std::function<void()> holdOutput() override
    {
        // A callable that does nothing, not an empty std::function: calling an empty one throws
        // std::bad_function_call, whereas this lets the player release its hold without testing
        // it.
        if (!_output)
            return [] {};
        return _output->begin();
    }
    bool recording() const override
    {
        if (!_app)
            return false;
        // Recording means holding or locked; in other phases of the session playback is not held
        // back.
        const RecPhase phase = _app->voice().session().phase();
        return phase == RecPhase::holding || phase == RecPhase::locked;
    }

private:
    QPointer<AppState> _app;
    QPointer<AppAudioOutput> _output;
};

} // namespace

// Makes the player on first use and hands out the same one afterwards. Methods that should act on
// an existing player test _player themselves, because calling this one would create it. The
// connections below use the state as their context and check a guarded pointer before they touch
// it.
VoicePlayer &VoiceState::voicePlayer()
{
    if (_player)
        return *_player;
    const QPointer<AppState> app(&_app);
    // The second setup value turns false once sign-out has begun, so a player made during or after
    // the leaving starts without the stored places.
    _player = std::make_unique<VoicePlayer>(std::make_unique<StatePlayerHost>(app, _audioOutput.get()),
                                            VoicePlayerSetup{_app._localStore, !_placesForgotten});
    QObject::connect(_player.get(), &VoicePlayer::heard, &_app, [app](const Playable &item) {
        if (app)
            app->voice()._heardVoice(item);
    });
    QObject::connect(_player.get(), &VoicePlayer::failed, &_app, [app](const Playable &) {
        if (app && !app->disposed())
            emit app->notices(doz::tr("Không phát được tin thoại này."));
    });
    QObject::connect(_player.get(), &VoicePlayer::speechFailed, &_app,
                     [app](const Playable &item, std::exception_ptr error) {
                         if (app)
                             app->voice()._speechError(item, std::move(error));
                     });
    QObject::connect(_player.get(), &VoicePlayer::speechRateSaved, &_app, [app](double rate) {
        if (app)
            detach(app->preferences().saveVoiceSettings(QJsonObject{{QStringLiteral("tts_rate"), rate}}),
                   "reading rate");
    });
    return *_player;
}

void VoiceState::setSpeechRate(double rate)
{
    // Nothing reads aloud before the player is made; it starts at the rate in force.
    if (_player)
        detach(_player->setSpeechRate(rate), "reading rate");
}

QCoro::Task<PlaySource> VoiceState::voiceSourceFor(Playable item)
{
    // A message still in the outbox plays from its local clip, with no headers and no request.
    // outboxFor answers nothing for a message that is not pending, so delivered messages fall
    // through to the server's file.
    if (item.message) {
        const std::shared_ptr<const OutboxEntry> entry = outboxFor(*item.message);
        if (entry && !entry->path.isEmpty())
            co_return PlaySource{entry->path, {}, false};
    }
    auto fromServer = audioSourceFor(std::move(item));
    co_return co_await fromServer;
}

QCoro::Task<PlaySource> VoiceState::audioSourceFor(Playable item)
{
    // Each link is tested before the next is followed: message, file, then a file id that is not
    // empty. Without an id there is no address to build, and the player gets an engine error
    // instead.
    if (!item.message || !item.message->file || item.message->file->id.isEmpty())
        throw AudioEngineError(QStringLiteral("no file"));
    Api &api = _app.origins().apiFor(item.chatId);
    // The address is built before the wait for the headers, so nothing after the wait uses the api
    // reference, whose client may have gone by then.
    const QString address = api.fileUrl(item.message->file->id).toString();
    auto passing = api._pass();
    HeaderList headers = co_await passing;
    co_return PlaySource{address, std::move(headers), false};
}

// Finds the unheard voice message with the smallest id above the given one, whatever the order of
// the window. After message 10, a window holding unheard 14, 12 and 9 gives 12. The search covers
// the chat's current window, so a message outside it is not found; chats with persons give
// nothing.
std::optional<Playable> VoiceState::nextUnheard(const Playable &item) const
{
    if (_app.api->isPerson(item.chatId))
        return std::nullopt;
    const ChatsState &chats = _app.chatsState();
    const ChatMessage *best = nullptr;
    for (const ChatMessage &message : chats.window(item.chatId)) {
        if (message.id <= item.messageId || message.pending || !message.file || !message.file->isVoice()
            || chats.isDeleted(item.chatId, message.id))
            continue;
        if (!Playable::of(message).unheard())
            continue;
        if (!best || message.id < best->id)
            best = &message;
    }
    if (!best)
        return std::nullopt;
    return Playable::of(*best);
}

// Marks the message as heard on screen first and tells the server afterwards. A message already
// marked returns at once, so it causes no second request. If the request fails, that is logged and
// the local mark stays.
void VoiceState::_heardVoice(const Playable &item)
{
    if (!item.message || !item.message->file || !item.message->file->voice || item.message->file->voice->listened)
        return;
    _app.chatsState()._markListened(item.chatId, item.messageId);
    _app.notifyListeners();
    // People and groups see the mark through their own clients.
    if (isGroupChat(item.chatId) || _app.api->isPerson(item.chatId))
        return;
    // The lambda takes its data as parameters and captures nothing. It is destroyed when this
    // method returns, while the detached coroutine may still be waiting; parameters are kept in
    // the coroutine's frame, captures would be gone with the lambda.
    auto marking = [](QPointer<AppState> app, qint64 chat, qint64 id) -> QCoro::Task<> {
        if (!app)
            co_return;
        try {
            auto sending = app->origins().apiFor(chat).markListened(chat, id);
            co_await sending;
        } catch (...) {
            debugPrint(QStringLiteral("listened: ") + failureTypeName(std::current_exception()));
        }
    };
    detach(marking(QPointer<AppState>(&_app), item.chatId, item.messageId), "listened");
}

void VoiceState::pausePlayback()
{
    // Uses the player if there is one and does not create it. Loading is tested first, since such
    // an item is stopped rather than paused; a player that is idle or already paused is left as it
    // is.
    if (!_player)
        return;
    if (_player->loading())
        detach(_player->stop(), "voice player: stop");
    else if (_player->current() && _player->playing())
        detach(_player->pause(), "voice player: pause");
}

void VoiceState::stopVoicePreview()
{
    // Stops a preview and leaves a playing message alone, so closing a preview does not cut off
    // playback from a chat.
    if (_player && _player->current() && _player->current()->kind == PlayableKind::preview)
        detach(_player->stop(), "voice player: stop");
}

void VoiceState::_stopPlaybackOf(qint64 chatId, const QSet<qint64> &ids)
{
    if (!_player || !_player->current())
        return;
    const Playable &item = *_player->current();
    // A preview plays on even if its chat and message ids happen to match: the ids given here name
    // chat messages.
    if (item.kind != PlayableKind::preview && item.chatId == chatId && ids.contains(item.messageId))
        detach(_player->stop(), "voice player: stop");
}

namespace {

QCoro::Task<> forgetAndStop(QPointer<VoicePlayer> player)
{
    if (!player)
        co_return;
    // The stop keeps the place of what plays before it waits on the engine: the places are
    // forgotten after that, so that none of the leaving account's is written again.
    auto stopping = player->stop();
    // QCoro tasks run from the call up to their first suspension, so stop() has already done its
    // first part here. The pointer is tested again because that part ran other code. The stop is
    // awaited last, after the forgetting is complete.
    if (player) {
        auto forgetting = player->forget();
        co_await forgetting;
    }
    co_await stopping;
}

// Owns the dropped player until its engine is gone.
QCoro::Task<> disposeDropped(std::shared_ptr<VoicePlayer> player)
{
    auto disposing = player->dispose();
    co_await disposing;
}

} // namespace

// Gives the stop a limited time, so a stuck audio engine cannot hold up the sign-out. If the stop
// ends in time the player is kept for later use; otherwise it is taken out and disposed of, again
// within a limit.
QCoro::Task<> VoiceState::_stopVoicePlayerForSignOut()
{
    // A player made from now on reads no places; the one made, if any, forgets them.
    _placesForgotten = true;
    if (!_player)
        co_return;
    const QPointer<AppState> app(&_app);
    VoicePlayer *player = _player.get();
    const Pending stopping = Pending::of(forgetAndStop(QPointer<VoicePlayer>(player)));
    std::exception_ptr failure;
    try {
        auto bounded = stopping.within(kPlayerStopLimitMs);
        co_await bounded;
    } catch (...) {
        failure = std::current_exception();
    }
    // The state is tested before _player is read below, because this object may have gone during
    // the wait.
    if (!failure || !app)
        co_return;
    debugPrint(QStringLiteral("voice player: sign-out stop failed (") + failureTypeName(failure) + QStringLiteral(")"));
    // Another player may have taken the place while this one was being stopped; that one must not
    // be released in its stead.
    if (_player.get() != player)
        co_return;
    // The next use makes a fresh player; this one ends on its own.
    const std::shared_ptr<VoicePlayer> dropped(_player.release(), [](VoicePlayer *p) { p->deleteLater(); });
    // The dispose task holds its own share of the player, so the player outlives this method if
    // the wait below gives up first. When the last share goes, deleteLater leaves the deletion to
    // the event loop.
    const Pending disposing = Pending::of(disposeDropped(dropped));
    try {
        auto bounded = disposing.within(kPlayerStopLimitMs);
        co_await bounded;
    } catch (...) {
        debugPrint(QStringLiteral("voice player: sign-out dispose failed (") + failureTypeName(std::current_exception())
                   + QStringLiteral(")"));
    }
}

} // namespace doz
