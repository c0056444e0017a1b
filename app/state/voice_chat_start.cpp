// The voice chat's side in the state: who may have one, the wish slot and the one start at a time,
// the links a driver reaches the app through, its settings and minimized panel, and its end.

#include "state/voice_chats_state.h"

#include "api/api.h"
#include "base/await_gate.h"
#include "base/copied.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "people/chat_bots.h"
#include "state/blocks_state.h"
#include "state/calls_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/voice_player.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"

#include <QDateTime>
#include <QMetaObject>

#include <stdexcept>
#include <utility>

namespace doz {

// Belongs to one session, so after an await it has to be fetched again under a guard: _s() then
// may give another session's fields. The background is shared because its detach can outlast the
// chat, while the driver has one owner.
struct VoiceChatsState::Fields {
    std::optional<qint64> wanted;   // the chat whose voice chat is wished next
    std::optional<qint64> starting; // the chat whose start runs
    Pending start;                  // the running sequence of starts
    int epoch = 0;                  // moved when a room takes the audio
    std::unique_ptr<VoiceChatDriver> driver;
    std::shared_ptr<VoiceChatBackground> background;
    QMetaObject::Connection sync;
    QMetaObject::Connection follow;
};

namespace {

bool recording(VoiceSession &session)
{
    return session.phase() != RecPhase::none;
}

// The background stays until its detach has ended: a step may outlive the chat.
QCoro::Task<> detached(std::shared_ptr<VoiceChatBackground> background)
{
    auto detaching = background->detach().settled();
    co_await detaching;
}

// An ended driver goes once the call that ended it has returned.
void retire(std::unique_ptr<VoiceChatDriver> driver, QObject *owner)
{
    // Deleting the driver here would pull it from under its own running call. Its ownership passes
    // to the owner object instead, and the disposal is queued on the driver itself, so the queued
    // call is dropped should the owner delete it first.
    if (!driver)
        return;
    VoiceChatDriver *ended = driver.release();
    ended->setParent(owner); // freed with the state at the latest
    QMetaObject::invokeMethod(
        ended,
        [ended] {
            ended->dispose();
            ended->deleteLater();
        },
        Qt::QueuedConnection);
}

// The links of one start: they never reach a later session or another account.
class AppVoiceChatLinks final : public VoiceChatLinks {
public:
    AppVoiceChatLinks(VoiceChatsState &chats, AppState &app)
        : _chats(chats), _app(&app), _guard(app.guard(SessionGuard::account))
    {
    }

    void say(const QString &text) override
    {
        if (_app && !_app->disposed())
            emit _app->notices(text);
    }
    QCoro::Task<QString> sendClip(qint64 chatId, RecordedClip clip) override
    {
        // The clip's file is this call's to clean up even when it refuses: it is deleted before
        // the failure is thrown, or it would stay on the disk with nothing pointing to it.
        if (!_guard) {
            auto deleting = deleteVoiceClip(clip.path);
            co_await deleting;
            throw std::runtime_error("voice chat belongs to an earlier account");
        }
        auto sending = _app->voice().sendVoiceClip(chatId, std::move(clip), std::nullopt, false, true);
        const std::shared_ptr<const OutboxEntry> entry = co_await sending;
        co_return copied(entry->clientId);
    }
    QCoro::Task<> speak(qint64 chatId, qint64 messageId, ReadingWindow window) override
    {
        if (!_live())
            co_return;
        auto reading = _chats._voiceChatSpeak(chatId, messageId, std::move(window));
        co_await reading;
    }
    QCoro::Task<> pauseSpeaking() override
    {
        // Pausing and resuming reach the player only while its item is a voice chat reading, so
        // playback the user started elsewhere is left alone.
        if (VoicePlayer *player = _reading()) {
            auto pausing = player->pause();
            co_await pausing;
        }
    }
    QCoro::Task<> resumeSpeaking() override
    {
        if (VoicePlayer *player = _reading()) {
            auto resuming = player->resume();
            co_await resuming;
        }
    }
    QCoro::Task<> stopSpeaking() override
    {
        if (!_live())
            co_return;
        auto stopping = _chats._voiceChatStop();
        co_await stopping;
    }
    int readingSegment() override { return _live() ? _app->voice().voicePlayer().segment() : 0; }
    void flushOutbox() override
    {
        if (_live())
            _app->voice().voiceQueue().kick(true);
    }
    void setRoute(VoiceRoute route) override
    {
        if (!_live())
            return;
        // The background is looked up at the time of the call, and there is none before the chat
        // is in place or after it has ended. The change runs detached because this method cannot
        // wait.
        if (VoiceChatBackground *background = _chats._voiceChatBackground())
            doz::detach(background->setRoute(route), "voice chat route");
    }
    QMetaObject::Connection audible(QObject *receiver, std::function<void(bool)> onChange) override
    {
        // An empty connection is a valid answer: disconnecting it has no effect.
        if (!_live())
            return {};
        return QObject::connect(&_app->voice().voicePlayer(), &VoicePlayer::audible, receiver, std::move(onChange));
    }

private:
    // Two tests for two stages: the pointer is null once the state object is destroyed, and
    // disposed() covers one that is shut down but still there.
    bool _live() const { return _app && !_app->disposed(); }
    // The player while a reading of the voice chat is its latest item.
    VoicePlayer *_reading() const
    {
        if (!_live())
            return nullptr;
        VoicePlayer &player = _app->voice().voicePlayer();
        return player.requested() && player.requested()->voiceMode ? &player : nullptr;
    }

    VoiceChatsState &_chats;
    QPointer<AppState> _app;
    SessionGuard _guard;
};

} // namespace

// Ties the voice chat to the calls, sockets, outgoing clips and session changes of the app. _links
// is the receiver of all these connections, so they end with it. A one-to-one call ends just the
// running chat, while a room also drops the wish and stops a start under way.
VoiceChatsState::VoiceChatsState(AppState &app) : StateConcern(app)
{
    // A one-to-one call takes the audio when it is answered, a room at every join.
    QObject::connect(&_app.calls(), &CallsState::callTookAudio, &_links, [this] { endVoiceChat(); });
    QObject::connect(&_app.calls(), &CallsState::roomTookAudio, &_links, [this] { _endBotVoiceForRoom(); });
    QObject::connect(&_app.origins(), &OriginsState::ownSocketChanged, &_links, [this](bool up) {
        // The driver is looked up when the signal arrives, not when the connection is made, so the
        // news reaches whichever chat runs then.
        if (VoiceChatDriver *driver = voiceChat())
            driver->network(up);
    });
    QObject::connect(&_app.voice(), &VoiceState::voiceDelivered, &_links,
                     [this](const QString &clientId, const std::optional<ChatMessage> &message) {
                         if (VoiceChatDriver *driver = voiceChat())
                             driver->delivered(clientId, message);
                     });
    // _s() now answers for another session, so the driver seen through it may differ without
    // _setVoiceChat having run; listeners have to be told here.
    QObject::connect(&_app, &AppState::sessionReplaced, &_links, [this] {
        _refreshMinimized();
        emit voiceChatChanged();
    });
}

VoiceChatsState::~VoiceChatsState()
{
    // Set before the driver is disposed: its end callback may come back into _ended, which then
    // returns at once instead of working on a half-destroyed object.
    _closing = true;
    Fields &s = _s();
    QObject::disconnect(s.sync);
    QObject::disconnect(s.follow);
    // Moved out first, so voiceChat() already gives null while the driver shuts down.
    if (std::unique_ptr<VoiceChatDriver> driver = std::move(s.driver))
        driver->dispose();
}

VoiceChatsState::Fields &VoiceChatsState::_s() const
{
    return _app.current().part<Fields>();
}

bool VoiceChatsState::voiceChatOn() const
{
    return _app.user() && _app.user()->features.voiceChat;
}

// Asked before a start, again after its waits, and on every state change while a chat runs, so a
// condition added here also ends running chats.
bool VoiceChatsState::canVoiceChat(qint64 chatId) const
{
    if (!factories.driver || !voiceChatOn())
        return false;
    if (_app.chatsState().isSaved(chatId) || isGroupChat(chatId) || _app.api->isPerson(chatId))
        return false;
    const std::optional<BotInfo> bot = _app.chatsState().bots().get(chatId);
    // A chat whose bot is not known passes; only a known group bot is refused.
    if (bot && bot->isGroup)
        return false;
    return !_app.blocks().isBlocked(chatId) && !_app.calls().roomCallBusy();
}

bool VoiceChatsState::voiceChatBusy() const
{
    const Fields &s = _s();
    // A start counts as busy from its first step until its Pending is cleared, which covers the
    // time before a driver exists.
    return s.driver || s.start;
}

VoiceChatDriver *VoiceChatsState::voiceChat() const
{
    return _s().driver.get();
}

VoiceChatBackground *VoiceChatsState::_voiceChatBackground() const
{
    return _s().background.get();
}

// Runs at most one sequence of starts per session; a call made meanwhile just changes the wish.
// While A starts, asking for B and then C leaves C as the wish, so B is passed over. Asking for A
// again withdraws the wish. The callers all wait on the same sequence and see its failure.
QCoro::Task<> VoiceChatsState::startVoiceChat(qint64 chatId)
{
    if (_app.calls().roomCallBusy())
        co_return;
    Fields &s = _s();
    if (!s.start) {
        // The wish has to be in place before the sequence is made, because the sequence reads it
        // in its first step and ends at once without one.
        s.wanted = chatId;
        s.start = Pending::of(_voiceChatStarts());
        // Cleared once it has ended, unless a later sequence took its place.
        auto clear = [](QPointer<Session> session, Pending start) -> QCoro::Task<> {
            // The values come in as parameters, not captures: captures live in the lambda object,
            // which is gone while this coroutine still waits.
            auto ending = start.settled();
            co_await ending;
            if (session && !session->ended() && session->part<Fields>().start == start)
                session->part<Fields>().start = Pending();
        };
        detach(clear(QPointer<Session>(&_app.current()), s.start), "voice chat start");
    } else if (s.starting == chatId) {
        s.wanted.reset();
    } else {
        s.wanted = chatId;
    }
    // A copy of its own, since the fields can go with their session during the wait.
    const Pending start = s.start;
    auto waiting = start.wait();
    co_await waiting;
}

// Starts the wished chats one after another until no wish is left. The wish is taken out before
// its start runs, so one made during that start is noticed by the loop.
QCoro::Task<> VoiceChatsState::_voiceChatStarts()
{
    auto check = _app.guard();
    while (check && _s().wanted) {
        const qint64 chat = *_s().wanted;
        _s().starting = chat;
        _s().wanted.reset();
        try {
            auto starting = _startVoiceChat(chat);
            co_await starting;
        } catch (...) {
            // A failed start also drops the wish made behind it, and the error goes to all who
            // wait. With the session gone the fields are left alone, since _s() would then give
            // those of its successor.
            if (check) {
                _s().starting.reset();
                _s().wanted.reset();
            }
            throw;
        }
    }
    if (check) {
        _s().starting.reset();
        _s().wanted.reset();
    }
}

// Brings up one voice chat: clears the audio, builds the background and the driver, waits for the
// last chat's background to close, then installs and starts the driver. The driver is put into the
// fields only after the last wait, so until then giving up means undoing local objects.
QCoro::Task<> VoiceChatsState::_startVoiceChat(qint64 chatId)
{
    if (!canVoiceChat(chatId))
        co_return;
    const SessionGuard check = _app.guard(SessionGuard::account);
    const int epoch = _s().epoch;
    // Asked again after the waits, since blocks, calls and the account can change during them. The
    // guard comes first, so the fields are not read for an ended account. The epoch catches a room
    // that took the audio even if it has already let go: a start begun at epoch 0 stops once it
    // reads 1.
    const auto gone = [this, check, epoch, chatId] {
        return !check || _s().driver || _s().epoch != epoch || !canVoiceChat(chatId);
    };

    if (VoiceChatDriver *running = voiceChat()) {
        // The chat already runs, so its panel is brought back instead of starting a second one.
        if (running->chatId() == chatId) {
            running->restore();
            co_return;
        }
        running->end(); // its end callback clears it before end returns
    }
    // A recording under way stays as its chat's clip for review; what plays stops.
    if (recording(_app.voice().session())) {
        auto stopping = _app.voice().session().stopToReview();
        co_await stopping;
        if (gone())
            co_return;
    }
    // Asks for the player only if one exists, so none is created just to be stopped.
    if (VoicePlayer *player = _app.voice().voicePlayerIfMade()) {
        auto stopping = player->stop();
        co_await stopping;
    }
    if (gone())
        co_return;

    std::shared_ptr<VoiceChatBackground> background(factories.background());
    background->setReleaseHook([]() -> QCoro::Task<> { co_return; });
    // A box for the driver's address: the end callback has to be handed over before the driver
    // exists. It is filled right after the factory returns and reads null until then.
    auto made = std::make_shared<const VoiceChatDriver *>(nullptr);
    VoiceChatDriverArgs args;
    args.output = &_app.voice().audioOutput();
    args.settings = _settings();
    args.chatId = chatId;
    const std::optional<BotInfo> bot = _app.chatsState().bots().get(chatId);
    args.chatName = bot ? bot->name() : QString();
    args.links = std::make_shared<AppVoiceChatLinks>(*this, _app);
    // Every desktop offers the device choice.
    args.devices = &_app.voice().audioDevices();
    // Looks the chosen voice up at each call, so a later change of the setting is followed. The
    // loaded list comes first, then the built-in voices by id; without a match there is no voice.
    args.cueVoice = [app = QPointer<AppState>(&_app)]() -> std::optional<VoiceChoice> {
        if (!app)
            return std::nullopt;
        const QString id = app->preferences().settings().ttsVoice;
        if (const std::optional<VoiceList> &voices = app->preferences().voices())
            if (std::optional<VoiceChoice> choice = voices->find(voices->chosen(id)))
                return choice;
        for (const VoiceChoice &choice : builtInVoices())
            if (choice.id == id)
                return choice;
        return std::nullopt;
    };
    // Remembers the session the chat began in, so its end is booked there even when another
    // session is current by then. Holding the background keeps it alive for its detach.
    args.onEnd = [this, app = QPointer<AppState>(&_app), session = QPointer<Session>(&_app.current()), made,
                  background] {
        if (app)
            _ended(session, *made, background);
    };
    std::unique_ptr<VoiceChatDriver> driver = factories.driver(std::move(args));
    // The factory may give no driver. Nothing has been attached or installed yet, so there is
    // nothing to undo.
    if (!driver)
        co_return;
    *made = driver.get();

    // The last chat's background has to let go before the new one attaches. The wait is bounded,
    // and neither a timeout nor a failure of the old detach keeps the new chat from starting.
    if (const Pending last = _voiceChatDetach) {
        try {
            auto waiting = last.within(kDetachWaitMs);
            co_await waiting;
        } catch (const WaitTimedOut &) {
            debugPrint(QStringLiteral("voice chat: the last one never closed"));
        } catch (...) {
            // Its failure was the last one's.
        }
    }
    background->attach(driver.get());
    // A recording can have begun during the waits above, so it is looked for once more before the
    // microphone is needed.
    if (!gone() && recording(_app.voice().session())) {
        auto stopping = _app.voice().session().stopToReview();
        co_await stopping;
    }
    // The driver is not in the fields yet, so no one else will clean it up: the background it was
    // attached to is detached first, then the driver is disposed.
    if (gone()) {
        auto detaching = background->detach().settled();
        co_await detaching;
        driver->dispose();
        co_return;
    }

    // Fetched only now, after the last wait. From here to the end nothing is awaited, so the
    // reference stays good.
    Fields &s = _s();
    // Set before the driver, because _setVoiceChat emits a signal and its listeners should find
    // the background in place.
    s.background = background;
    VoiceChatDriver *running = driver.get();
    // gone() has just found no driver in the fields, so there is normally none to retire here.
    retire(_setVoiceChat(s, std::move(driver)), &_app);
    // The voice settings, the barge-in choice, the account's features and a room's phase tell their
    // changes only through the coarse signal.
    s.sync = QObject::connect(&_app, &AppState::changed, &_links, [this] { _syncVoiceChat(); });
    // Comes after the installation, so a driver that ends while starting is found and cleared by
    // _ended. Its deletion is only queued, which keeps the pointer usable in the next lines.
    running->start();
    // Reports an outage only for a socket that was up before; one that has not connected yet is
    // not taken for a lost network.
    if (_app.origins().socketWasUp() && !_app.origins().socketUp())
        running->network(false);
    _app.notifyListeners();
}

// Cleans up after a driver that ended, called from its end callback. The background is detached
// even when the session is gone; the fields are touched only if it still exists, and the driver is
// cleared only if it is still the one installed.
void VoiceChatsState::_ended(QPointer<Session> session, const VoiceChatDriver *driver,
                             std::shared_ptr<VoiceChatBackground> background)
{
    if (_closing)
        return;
    Fields *s = session ? &session->part<Fields>() : nullptr;
    if (s && s->driver.get() == driver)
        QObject::disconnect(s->sync);
    // Kept for the next start to wait on, and set before the change signal below, so a start made
    // in answer to that signal already finds it.
    _voiceChatDetach = Pending::of(detached(background));
    if (!s)
        return;
    if (s->background == background)
        s->background.reset();
    // The pointer is null if the end came before the factory returned, and two nulls would compare
    // equal, hence the extra test.
    if (driver && s->driver.get() == driver) {
        retire(_setVoiceChat(*s, nullptr), &_app);
        if (!_app.disposed())
            _app.notifyListeners();
    }
}

// Swaps the driver and gives the old one back for the caller to retire. The swap is done before
// the signals go out, so listeners that ask for the voice chat see the new state.
std::unique_ptr<VoiceChatDriver> VoiceChatsState::_setVoiceChat(Fields &s, std::unique_ptr<VoiceChatDriver> driver)
{
    if (driver && driver == s.driver)
        return nullptr;
    // The old driver's changes must stop counting before it is replaced.
    QObject::disconnect(s.follow);
    std::unique_ptr<VoiceChatDriver> old = std::exchange(s.driver, std::move(driver));
    if (s.driver)
        s.follow = QObject::connect(s.driver.get(), &KeptVoiceChat::changed, &_links, [this] { _refreshMinimized(); });
    _refreshMinimized();
    emit voiceChatChanged();
    return old;
}

void VoiceChatsState::_refreshMinimized()
{
    const VoiceChatDriver *driver = voiceChat();
    voiceChatMinimized.setValue(driver && driver->view().minimized);
}

VoiceChatSettings VoiceChatsState::_settings() const
{
    const UserSettings &settings = _app.preferences().settings();
    // Filled by position: the order has to match the fields of VoiceChatSettings.
    return VoiceChatSettings{settings.voiceAutoread, _app.preferences().voiceBargeIn(), settings.voiceHoldToTalk,
                             settings.voiceSilenceMs};
}

// Runs on every coarse change of the state, so the settings and the queue are handed over without
// checking whether they differ.
void VoiceChatsState::_syncVoiceChat()
{
    VoiceChatDriver *driver = voiceChat();
    if (!driver || driver->finished())
        return;
    if (!canVoiceChat(driver->chatId())) {
        driver->end(); // blocked, switched off, or a room took the audio
        return;
    }
    driver->applySettings(_settings());
    driver->outboxChanged(_app.voice().voiceQueue());
}

void VoiceChatsState::endVoiceChat()
{
    // Does not clear the fields itself: the driver's end callback leads to _ended, which does.
    if (VoiceChatDriver *driver = voiceChat())
        driver->end();
}

void VoiceChatsState::_endBotVoiceForRoom()
{
    Fields &s = _s();
    // Moving the epoch makes a start under way give up at its next gone() check, and dropping the
    // wish keeps the sequence from going on to another chat.
    ++s.epoch;
    s.wanted.reset();
    endVoiceChat();
}

void VoiceChatsState::_endForSignOut()
{
    // Dropped before the end, so a running sequence finds no further chat to start while the
    // account signs out.
    _s().wanted.reset();
    endVoiceChat();
}

void VoiceChatsState::_endVoiceChatFor(qint64 chatId)
{
    VoiceChatDriver *driver = voiceChat();
    if (driver && driver->chatId() == chatId)
        driver->end();
}

void VoiceChatsState::_voiceChatMessage(const ChatMessage &message, bool edited)
{
    if (VoiceChatDriver *driver = voiceChat())
        driver->serverMessage(message, edited);
}

void VoiceChatsState::_voiceChatBotTyping(qint64 chatId, const QString &status)
{
    if (VoiceChatDriver *driver = voiceChat())
        driver->botTyping(chatId, status);
}

// Reads one message aloud and returns when the reading is over, not when it begins. Throws
// ReadingDropped if the message is deleted before or during the reading, so the driver can tell
// that from a normal finish.
QCoro::Task<> VoiceChatsState::_voiceChatSpeak(qint64 chatId, qint64 messageId, VoiceChatLinks::ReadingWindow window)
{
    ChatsState &chats = _app.chatsState();
    if (chats.isDeleted(chatId, messageId))
        throw ReadingDropped();
    std::optional<ChatMessage> message;
    for (const ChatMessage &loaded : chats.window(chatId))
        if (loaded.id == messageId)
            message = loaded;
    if (!message) {
        // Not loaded: the reading needs only the ids, the server has the text.
        message.emplace();
        message->id = messageId;
        message->botId = chatId;
        message->fromBot = true;
        message->date = _app._clock();
    }
    const std::optional<BotInfo> bot = chats.bots().get(chatId);
    SpeechOptions options;
    options.rate = _app.preferences().settings().ttsRate;
    options.label = doz::trf("Gọi thoại · {name}", {{QStringLiteral("name"), bot ? bot->name() : QString()}});
    options.window = std::move(window);
    options.voiceMode = true;
    const Playable item = Playable::speech(*message, std::move(options));

    // The reading has finished once the player's latest item is another one (ended, stopped,
    // replaced or refused), or the player went.
    VoicePlayer &player = _app.voice().voicePlayer();
    const QPointer<AppState> self(&_app);
    auto finished = std::make_shared<Gate>();
    // Lives in this coroutine, so both connections end with it however it is left.
    QObject watch;
    // Compares by item: pausing keeps the same item and does not count as the end, while a
    // replaced or cleared one opens the gate.
    const auto left = [finished, &player, item] {
        if (!player.requested() || !player.requested()->same(&item))
            finished->open();
    };
    QObject::connect(&player, &VoicePlayer::requestedChanged, &watch, left);
    QObject::connect(&player, &QObject::destroyed, &watch, [finished] { finished->open(); });
    auto playing = player.play(item);
    // Checked once by hand, because a refused item may never have become the latest one, and then
    // no later signal has to come. If the gate is open already, the wait below ends at once.
    left();
    co_await playing;
    co_await finished->wait();
    // The state may have gone during the reading; nothing of it may be touched after that.
    if (!self || self->disposed())
        co_return;
    if (self->chatsState().isDeleted(chatId, messageId))
        throw ReadingDropped();
}

QCoro::Task<> VoiceChatsState::_voiceChatStop()
{
    VoicePlayer *player = _app.voice().voicePlayerIfMade();
    // Stops only a reading of the voice chat; a clip or message played by other means goes on.
    if (!player || !player->requested() || !player->requested()->voiceMode)
        co_return;
    auto stopping = player->stop();
    co_await stopping;
}

} // namespace doz
