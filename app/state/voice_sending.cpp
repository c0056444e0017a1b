// Voice messages on the state's side: a recorded clip becomes an outbox entry shown at once as a
// pending voice message, the queue's callbacks, and one attempt on the chat's send chain (a stored
// upload and a voice receipt, a direct upload, or a plain file message where the server has no
// voice endpoint), and the look-up of a copy the server already has.

#include "state/voice_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "base/serial_chain.h"
#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "api/api_race.h"
#include "net/temporary_failure.h"
#include "engine/clock.h"
#include "api/incoming_file.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "net/send_errors.h"
#include "net/send_retry.h"
#include "net/store_upload.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "voice/clip_files.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "voice/voice_retry_store.h"
#include "voice/voice_session.h"

#include <QPointer>

#include <exception>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kVoiceRetryWindowMs = 300'000;
constexpr qint64 kPlainLookupMs = 20'000;

// Passes the queue's callbacks on to the voice state and keeps no data of its own. It holds a
// plain reference, so it must not outlive that state; the state owns it and gives the queue a raw
// pointer to it.
class StateQueueHooks final : public VoiceQueueHooks {
public:
    explicit StateQueueHooks(VoiceState &voice) : _voice(voice) {}

    QCoro::Task<ChatMessage> send(std::shared_ptr<OutboxEntry> entry, AbortSignal cut) override
    {
        return _voice._sendQueuedVoice(std::move(entry), std::move(cut));
    }
    QCoro::Task<std::optional<ChatMessage>> findSent(std::shared_ptr<OutboxEntry> entry) override
    {
        return _voice._findSentVoice(std::move(entry));
    }
    void stage(OutboxEntry &entry, bool retryMode) override { _voice._stageVoice(entry, retryMode); }
    void unstage(const OutboxEntry &entry) override { _voice._unstageVoice(entry); }
    void delivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message) override
    {
        _voice._voiceDelivered(entry, message);
    }
    void changed() override { _voice._voiceChanged(); }
    qint64 attemptLimit(const OutboxEntry &entry) override { return _voice._voiceAttemptLimit(entry); }
    QCoro::Task<> turn(std::shared_ptr<OutboxEntry> entry) override { return _voice._awaitVoiceTurn(std::move(entry)); }

private:
    VoiceState &_voice;
};

// Whether the signed-in account is the one given.
bool signedInAs(const AppState *app, qint64 account)
{
    // Accepts null, which a cleared QPointer yields, so callers can pass app.data() straight after
    // a wait. A disposed state and a signed-out one also answer false.
    return app && !app->disposed() && app->user() && app->user()->id == account;
}

ChatMessage messageOfAnswer(const QJsonObject &answer)
{
    return ChatMessage::fromJson(answer);
}

// The plain attempt's turn on the chain, kept apart from the lambda the chain holds.
QCoro::Task<> plainVoiceStep(QPointer<AppState> app, std::shared_ptr<OutboxEntry> entry, AbortSignal cut,
                             std::shared_ptr<std::optional<ChatMessage>> result,
                             std::shared_ptr<std::exception_ptr> error)
{
    // The outcome travels through the two shared holders and no exception leaves the step.
    // _sendQueuedVoice reads them once its turn on the chain has run and rethrows the error there.
    try {
        if (!app)
            throw ApiException(0, doz::tr("Không kết nối được máy chủ."));
        auto turn = app->voice()._plainVoiceTurn(entry, cut);
        result->emplace(co_await std::move(turn));
    } catch (...) {
        *error = std::current_exception();
    }
}

// The remember hook of a retry-mode stored upload: the resume record goes with the entry, so a
// restart resumes the upload instead of sending the clip again. A failed save is let go.
QCoro::Task<> rememberVoiceUpload(QPointer<AppState> app, std::shared_ptr<OutboxEntry> entry, QJsonObject record)
{
    // The record is put on the entry before the save, so a later try in this run can resume the
    // upload even when the save fails or the state is gone.
    entry->storeUpload = std::move(record);
    if (!app)
        co_return;
    try {
        auto saving = app->voice().voiceOutbox().put(*entry);
        co_await std::move(saving);
    } catch (...) {
    }
}

} // namespace

// One retry-mode send of an entry: the queue's cut, an upload cut of its own, and what the tries
// of its send retry share (the clip read once, the voice endpoint found missing).
struct VoiceRetryAttempt {
    std::shared_ptr<OutboxEntry> entry;
    std::shared_ptr<SendRetry> retry;
    // Separate from the queue's cut: it fires when that cut fires, and also when the attempt ends
    // as cancelled or expired, so that an upload still running is stopped in those cases too.
    AbortSignal uploadCut = AbortSignal::create();
    AbortSignal::Subscription onCut;
    bool cancelled = false;
    // Set when the server turns out to have no voice endpoint; it lasts for this attempt, so the
    // next send of the same entry asks for the endpoint again.
    bool voiceMissing = false;
    std::shared_ptr<IncomingFile> file;

    // Whether the attempt is still wanted; throws when it is not.
    void check(AppState *app) const
    {
        // The order decides which error is reported. SendCancelled ends the attempt quietly, while
        // SendRetryExpired is held as a failure for the user, so an attempt that is both cancelled
        // and out of time must count as cancelled. The group check in between throws its own
        // refusal.
        if (cancelled || !signedInAs(app, entry->account) || entry->finished)
            throw SendCancelled();
        app->sends()._checkGroupFiles(entry->chat);
        if (retry->cancelled())
            throw SendCancelled();
        if (retry->expired())
            throw SendRetryExpired();
    }
};

namespace {

// Works like plainVoiceStep, with one difference: a state that is gone counts as a cancelled send
// and not as a lost connection, so it is not treated as a failure to hold for the user.
QCoro::Task<> retryVoiceStep(QPointer<AppState> app, std::shared_ptr<VoiceRetryAttempt> attempt,
                             std::shared_ptr<std::optional<ChatMessage>> result,
                             std::shared_ptr<std::exception_ptr> error)
{
    try {
        if (!app)
            throw SendCancelled();
        auto turn = app->voice()._retryVoiceTurn(attempt);
        result->emplace(co_await std::move(turn));
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace

VoiceQueue &VoiceState::voiceQueue()
{
    if (!_voiceQueue) {
        // The hooks are made before the queue, which takes a raw pointer to them.
        _queueHooks = std::make_unique<StateQueueHooks>(*this);
        VoiceQueueSettings settings;
        // 300,000 + 20,000 = 320,000 ms. A look-up in retry mode may use the whole retry window, a
        // plain one 20 seconds; a shorter limit here could cut off a retry that still had time
        // left.
        settings.lookupLimitMs = kVoiceRetryWindowMs + kPlainLookupMs;
        _voiceQueue = std::make_unique<VoiceQueue>(_queueHooks.get(), &voiceRetryStore(), std::move(settings));
    }
    return *_voiceQueue;
}

QCoro::Task<std::shared_ptr<const OutboxEntry>> VoiceState::sendVoiceClip(qint64 chat, RecordedClip clip,
                                                                          std::optional<qint64> replyTo,
                                                                          bool retryTemporary, bool voiceMode)
{
    // The group check and the account check come before the clip is added, so a refused clip
    // leaves no entry and no pending row behind.
    _app.sends()._checkGroupFiles(chat);
    if (!_app.user())
        throw std::runtime_error("sendVoiceClip: signed out");
    const qint64 account = _app.user()->id;
    // Retry mode needs all three: the caller asks for it, the clip does not belong to voice mode,
    // and the chat can retry files. With retryTemporary and voiceMode both true the clip goes the
    // plain way.
    const bool retryMode = retryTemporary && !voiceMode && _app.sends().canRetryFiles(chat);
    auto adding = voiceQueue().add(account, chat, std::move(clip),
                                   VoiceAddOptions{voiceMode, replyTo, _app.api->isPerson(chat), retryMode});
    co_return co_await std::move(adding);
}

// A pending message carries a made-up id and not the client id, so the entry is found by searching
// the staged rows for the same id and chat. Answers nothing for a message that is not pending, or
// before a queue exists; it does not create one.
std::shared_ptr<const OutboxEntry> VoiceState::outboxFor(const ChatMessage &message) const
{
    if (!message.pending || !_voiceQueue)
        return {};
    const QHash<QString, ChatMessage> &staged = _app.sends()._s().stagedVoices;
    for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
        if (it.value().id == message.id && it.value().botId == message.botId)
            return _voiceQueue->byClientId(it.key());
    }
    return {};
}

// Marks the entry as failed and waiting for the user, with the refusal's text and code, when its
// group cannot take files. Answers whether it did so. It changes the entry alone; the row and the
// chain are left to the caller.
bool VoiceState::_holdUnsupportedGroupVoice(OutboxEntry &entry)
{
    if (!isGroupChat(entry.chat) || _app.sends().groupFilesOn())
        return false;
    const ApiException refusal = SendsState::_groupFilesUnsupported();
    entry.state = OutboxState::failed;
    entry.needsUser = true;
    entry.failureText = refusal.message;
    entry.failureCode = refusal.code;
    return true;
}

// Settles the entry's state, reserves its place on the chat's send chain and shows its pending
// row, in that order. It serves new entries as well as ones brought back, so it may run again for
// a client id that is already staged.
void VoiceState::_stageVoice(OutboxEntry &entry, bool retryMode)
{
    const bool ours = signedInAs(&_app, entry.account);
    if (entry.person && ours)
        _app.api->people->insert(entry.chat);
    // The mark is left by undoDiscardVoice for a clip that had failed before it was discarded.
    // This and the group check must come before the turn is taken: an entry that waits for the
    // user must not block the chat's later sends.
    if (_s().voiceKeptFailed.contains(entry.clientId)) {
        entry.state = OutboxState::failed;
        entry.needsUser = true;
        entry.failureText = doz::tr("Chưa gửi được");
    }
    _holdUnsupportedGroupVoice(entry);
    if (retryMode)
        voiceRetryStore().enable(entry);
    // An entry of another account gets its retry setting but no turn and no row, since the chats
    // on screen belong to someone else.
    if (!ours)
        return;
    // Its place on the chat's chain is where it was made (or brought back), whatever its first
    // attempt waits for; a clip that waits for the user holds none.
    if (!(entry.state == OutboxState::failed && entry.needsUser))
        _voiceTurn(entry);
    SendsState &sends = _app.sends();
    ChatMessage message;
    // A row staged earlier is used again with its id, so the chat does not show the clip twice. If
    // the window still holds it there is nothing to do; if the window was reloaded without it, it
    // is put back below.
    const auto known = sends._s().stagedVoices.constFind(entry.clientId);
    if (known != sends._s().stagedVoices.cend()) {
        message = *known;
        for (const ChatMessage &shown : _app.chatsState().window(entry.chat)) {
            if (shown.id == message.id)
                return;
        }
    } else {
        // The counter is raised before it is added: at 4 it gives kStagedBase + 5 and stays at 5,
        // so two staged rows do not share an id.
        message.id = SendsState::kStagedBase + ++sends._stageSeq;
        message.botId = entry.chat;
        message.date = entry.at;
        message.pending = true;
        if (entry.replyTo)
            message.reply = ReplyRef::makeIdOnly(*entry.replyTo);
        ChatFile file;
        file.botId = entry.chat;
        file.kind = QStringLiteral("voice");
        file.name = entry.filename();
        file.mime = entry.mime;
        file.size = 0;
        VoiceInfo voice;
        voice.durationMs = entry.durationMs;
        voice.waveform = entry.waveform;
        voice.transcript.status = QStringLiteral("off");
        file.voice = voice;
        message.file = file;
    }
    // The map is filled before the row is shown, because outboxFor finds a pending message's entry
    // through it.
    sends._s().stagedVoices.insert(entry.clientId, message);
    _app.chatsState()._upsert(message);
}

// Clears what staging built up: the upload remembered by the uploaders, the turn on the chain and
// the pending row. Parts that are absent are skipped, so it also works for an entry that was never
// shown.
void VoiceState::_unstageVoice(const OutboxEntry &entry)
{
    SendsState &sends = _app.sends();
    if (entry.storeUpload) {
        const QJsonValue uploadId = entry.storeUpload->value(QLatin1String("upload_id"));
        if (uploadId.isString()) {
            for (const std::shared_ptr<StoreUpload> &uploader : std::as_const(sends._s().storeUploaders))
                detach(uploader->forgetUpload(uploadId.toString()), "voice upload forget");
        }
    }
    // The turn is taken out of the map and then ended, which lets the chat's next send go. Without
    // this the chain would stay blocked behind an entry that is gone.
    if (const std::shared_ptr<SerialChain::Turn> turn = _s().voiceTurns.take(entry.clientId))
        turn->end();
    const auto staged = sends._s().stagedVoices.constFind(entry.clientId);
    if (staged == sends._s().stagedVoices.cend())
        return;
    // A copy, because the erase in the next step invalidates the iterator, and the row is still
    // needed for the drop.
    const ChatMessage message = *staged;
    sends._s().stagedVoices.erase(staged);
    if (!_app.disposed())
        sends._drop(message);
}

// Ends an entry's life on this side: the retry is cancelled, the marks kept under its client id
// are removed and the pending row goes before the real message comes in. Without a message, or
// under another account, no message is added to the chat, but voiceDelivered is still emitted.
void VoiceState::_voiceDelivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message)
{
    const QString id = entry.clientId;
    _s().voiceKeptFailed.remove(id);
    if (const std::shared_ptr<SendRetry> retry = _s().voiceRetries.take(id))
        retry->cancel();
    _s().voiceFailures.remove(id);
    _s().voiceDeadlines.remove(id);
    _unstageVoice(entry);
    if (message && signedInAs(&_app, entry.account))
        _app.chatsState()._sent(*message, _app.origins()._homeOf(entry.chat));
    emit voiceDelivered(id, message);
}

void VoiceState::_voiceChanged()
{
    if (_app.disposed() || !_voiceQueue)
        return;
    const QList<VoiceQueue::EntryRef> entries = _voiceQueue->entries();
    // A failure record lives as long as the queue holds that very entry. Pointers are compared,
    // not client ids, so a record does not pass to another entry object that carries the same id.
    for (auto it = _s().voiceFailures.begin(); it != _s().voiceFailures.end();) {
        const bool held = std::any_of(entries.cbegin(), entries.cend(),
                                      [&](const VoiceQueue::EntryRef &entry) { return entry == it->entry; });
        it = held ? std::next(it) : _s().voiceFailures.erase(it);
    }
    // A failure in retry mode waits for the user, also after a restart (its held marker).
    for (const VoiceFailure &failure : std::as_const(_s().voiceFailures)) {
        OutboxEntry &entry = *failure.entry;
        if (entry.state != OutboxState::failed)
            continue;
        entry.needsUser = true;
        // Rethrowing is how the stored error's type is told apart: an ApiException brings its own
        // text for the user, anything else gets the general one.
        try {
            std::rethrow_exception(failure.error);
        } catch (const ApiException &api) {
            entry.failureText = api.message;
        } catch (...) {
            entry.failureText = doz::tr("Chưa gửi được");
        }
    }
    // A reply the queue dropped (the quoted message is gone) leaves the pending row too.
    SendsState &sends = _app.sends();
    for (const VoiceQueue::EntryRef &entry : entries) {
        const auto staged = sends._s().stagedVoices.find(entry->clientId);
        if (staged == sends._s().stagedVoices.end())
            continue;
        // Compares the quoted message shown in the row with the one in the entry, where none is a
        // value too. Rows that already agree are not written again.
        const std::optional<qint64> shown = staged->reply ? std::optional<qint64>(staged->reply->id) : std::nullopt;
        if (shown == entry->replyTo)
            continue;
        staged->reply = entry->replyTo ? std::optional(ReplyRef::makeIdOnly(*entry->replyTo)) : std::nullopt;
        _app.chatsState()._upsert(*staged, true);
    }
    // Must follow the loop over the failures: needsUser was set there, and this is what makes the
    // release give up the places of clips that failed, so that later sends in the chat can go on.
    _releaseVoiceTurns();
    emit queueChanged();
    _app.notifyListeners();
}

// A retry-mode attempt gets the whole retry window on top of the patience for one upload. With a
// patience of 60,000 ms the limit would be 360,000 ms, so the queue does not cut the attempt
// before its retries have had their time.
qint64 VoiceState::_voiceAttemptLimit(const OutboxEntry &entry)
{
    const qint64 patience = VoiceQueue::uploadPatience(entry);
    return voiceRetryStore().enabled(entry) ? patience + kVoiceRetryWindowMs : patience;
}

void VoiceState::_botChatDeleted(qint64 chat)
{
    // Tests the queue instead of asking voiceQueue(), which would create one just to drop nothing.
    if (_voiceQueue)
        _voiceQueue->dropChat(chat);
    // A clip held for review in the chat goes with it.
    if (const std::optional<RecordedClip> held = session().takeHeld(chat))
        detach(deleteVoiceClip(held->path), "voice: held clip delete");
}

// Retry-mode entries go through _retryVoiceSend, the others get a single try in their turn. Either
// way the send starts after the chat's earlier sends have given up their places on the chain.
QCoro::Task<ChatMessage> VoiceState::_sendQueuedVoice(std::shared_ptr<OutboxEntry> entry, AbortSignal cut)
{
    _app.sends()._checkGroupFiles(entry->chat);
    if (voiceRetryStore().enabled(*entry)) {
        auto retried = _retryVoiceSend(std::move(entry), std::move(cut));
        co_return co_await std::move(retried);
    }
    auto result = std::make_shared<std::optional<ChatMessage>>();
    auto error = std::make_shared<std::exception_ptr>();
    QPointer<AppState> app(&_app);
    auto chained = _inVoiceTurn(
        entry, [app, entry, cut, result, error] { return plainVoiceStep(app, entry, cut, result, error); });
    co_await std::move(chained);
    if (*error)
        std::rethrow_exception(*error);
    // Neither an error nor a message means the step did not come to an end; it is reported as a
    // lost connection, so the queue does not take it for a delivery.
    if (!*result)
        throw ApiException(0, doz::tr("Không kết nối được máy chủ."));
    co_return std::move(**result);
}

QCoro::Task<ChatMessage> VoiceState::_plainVoiceTurn(std::shared_ptr<OutboxEntry> entry, AbortSignal cut)
{
    QPointer<AppState> app(&_app);
    const qint64 account = entry->account;
    const qint64 chat = entry->chat;
    // Repeated after the waits below, because the account, the group's permission or the queue's
    // interest may have changed meanwhile. It throws, so the steps after it can rely on a
    // signed-in user.
    const std::function<void()> check = [app, cut, account, chat] {
        if (cut.fired())
            throw ApiException(0, doz::tr("Không kết nối được máy chủ."));
        if (!signedInAs(app.data(), account))
            throw std::runtime_error("voice entry of another account");
        app->sends()._checkGroupFiles(chat);
    };
    check();
    if (_app.chatsState().hasNewer(chat)) {
        auto open = _app.chatsState().openChat(chat, true);
        co_await std::move(open);
        check();
    }
    const AccountLimits limits = _app.user()->limits;
    const bool store = limits.store.has_value();
    const bool autoText = _app.preferences().settings().voiceAutoText;
    // Filled by position, so the order must follow the struct's members. The file name, the type
    // and the path are strings side by side; swapped ones would still compile.
    const Api::VoiceUpload direct{cut,         autoText,    entry->clientId, entry->durationMs, entry->filename(),
                                  entry->mime, entry->path, entry->replyTo,  entry->voiceMode,  entry->waveform};
    QByteArray bytes;
    bool unsupported = false;
    std::optional<ChatMessage> sent;
    try {
        // Without a store the upload is given the clip's path. With one, the bytes are read here
        // first, so that the size can be tested before anything is uploaded.
        if (!store) {
            auto routed = _app.origins()._routed<QJsonObject>(
                chat, [direct, chat](Api &api) { return api.sendVoice(chat, direct); });
            sent = messageOfAnswer(co_await std::move(routed));
        } else {
            auto reading = readVoiceClip(entry->path);
            bytes = co_await std::move(reading);
            check();
            // A clip of exactly fileBytes still passes; one byte more is refused with 413 before
            // any request is made.
            if (bytes.size() > limits.fileBytes)
                throw ApiException(413, doz::tr("Tệp vượt kích thước cho phép."));
            const auto file = std::make_shared<IncomingFile>(entry->filename(), bytes, entry->mime);
            auto routed = _app.origins()._routed<ChatMessage>(chat, [app, entry, file, cut, check](Api &api) {
                return app->voice()._sendStoreVoice(api, entry, file, cut, check);
            });
            sent = co_await std::move(routed);
        }
    } catch (const VoiceUnsupported &) {
        // Kept as a flag because C++ does not allow co_await inside a catch handler; the fallback
        // has to wait for requests, so it runs after the block. The same pattern is used for the
        // other failures in these coroutines.
        unsupported = true;
    }
    if (sent)
        co_return std::move(*sent);
    Q_ASSERT(unsupported);
    // The server has no voice endpoint: the clip goes as an ordinary file message.
    if (bytes.isEmpty()) {
        // The bytes are still empty when the direct road was tried; after the store road they are
        // already there and the clip is not read twice.
        auto reading = readVoiceClip(entry->path);
        bytes = co_await std::move(reading);
    }
    check();
    const auto file = std::make_shared<IncomingFile>(entry->filename(), bytes, entry->mime);
    const std::optional<qint64> replyTo = entry->replyTo;
    const QString clientId = entry->clientId;
    auto routed = _app.origins()._routed<QList<QJsonObject>>(chat, [chat, file, replyTo, clientId](Api &api) {
        return api.sendFiles(chat, {file}, QString(), replyTo, clientId);
    });
    const QList<QJsonObject> answer = co_await std::move(routed);
    if (answer.isEmpty())
        throw ApiException(500, doz::tr("Chưa gửi được tin thoại — thử lại"));
    // The first message is returned and becomes the delivery of this entry. Further ones have no
    // entry behind them, so they are put into the chat here, unless the state has gone meanwhile.
    for (qsizetype i = 1; i < answer.size(); ++i) {
        if (app)
            app->chatsState()._sent(ChatMessage::fromJson(answer[i]), app->origins()._homeOf(chat));
    }
    co_return ChatMessage::fromJson(answer.first());
}

// Sends in two steps: the file goes to the store, then its receipt goes to the chat as a voice
// message. The automatic mode, used by retries, also saves the resume record and reports progress.
// VoiceUnsupported is not caught here, so the caller can fall back to a file message.
QCoro::Task<ChatMessage> VoiceState::_sendStoreVoice(Api &api, std::shared_ptr<OutboxEntry> entry,
                                                     std::shared_ptr<IncomingFile> file, AbortSignal cut,
                                                     std::function<void()> ours, bool automatic)
{
    QPointer<AppState> app(&_app);
    QPointer<Api> client(&api);
    // The caller's check, and the home client must still be there.
    const std::function<void()> check = [client, ours] {
        ours();
        if (!client)
            throw SendCancelled();
    };
    check();
    const bool autoText = _app.preferences().settings().voiceAutoText;
    const std::shared_ptr<StoreUpload> uploader = _app.sends()._storeUpload(api);
    StoreUpload::SendOptions options;
    // A record from an earlier try or an earlier run lets the upload go on where it stopped;
    // without one it starts from the beginning.
    options.resume = entry->storeUpload;
    StoreUpload::Callback moved = [] {};
    if (automatic) {
        moved = [app, entry] {
            if (app)
                app->voice()._voiceStoreProgress(*entry);
        };
        options.remember = [app, entry](QJsonObject record) { return rememberVoiceUpload(app, entry, record); };
    }
    QString receipt;
    bool unavailable = false;
    try {
        auto uploading = uploader->send(entry->chat, file, cut, automatic, check, QStringLiteral("voice"), moved, moved,
                                        std::move(options));
        receipt = co_await std::move(uploading);
    } catch (const StoreUnavailable &) {
        unavailable = true;
    }
    if (unavailable) {
        // The store cannot take it: the one-request upload, under the same client id.
        check();
        auto direct = client->sendVoice(
            entry->chat, Api::VoiceUpload{cut, autoText, entry->clientId, entry->durationMs, entry->filename(),
                                          entry->mime, entry->path, entry->replyTo, entry->voiceMode, entry->waveform});
        co_return messageOfAnswer(co_await std::move(direct));
    }
    // Checked between the two steps: a clip given up during the upload must not appear in the
    // chat, and it is the receipt that makes the message.
    check();
    auto sending = client->sendVoiceReceipt(entry->chat, Api::VoiceReceipt{receipt, autoText, check, entry->clientId,
                                                                           entry->durationMs, entry->replyTo,
                                                                           entry->voiceMode, entry->waveform});
    const ChatMessage message = messageOfAnswer(co_await std::move(sending));
    if (app) {
        // The upload is forgotten after the message was accepted. If sending the receipt fails,
        // the exception skips this step, and the next try can still use what was uploaded.
        auto forgetting = uploader->forget(entry->chat, file);
        co_await std::move(forgetting);
    }
    co_return message;
}

// Looks for a copy the server already has, so that a clip whose answer got lost is not sent twice.
// Retry mode repeats the look-up within its window; otherwise one request gets 20 seconds and then
// fails as timed out.
QCoro::Task<std::optional<ChatMessage>> VoiceState::_findSentVoice(std::shared_ptr<OutboxEntry> entry)
{
    _app.sends()._checkGroupFiles(entry->chat);
    const qint64 chat = entry->chat;
    HistoryPage page;
    if (voiceRetryStore().enabled(*entry)) {
        auto fetching = _retryVoiceLookup(entry);
        std::optional<ChatMessage> found = co_await std::move(fetching);
        co_return found;
    }
    auto fetching = endpoint::withDeadline(
        _app.origins()._routed<HistoryPage>(chat, [chat](Api &api) { return api.history(chat); }), kPlainLookupMs,
        [] { return VoiceTimedOut("voice look-up"); });
    page = co_await std::move(fetching);
    co_return sentVoiceIn(page, *entry);
}

QCoro::Task<std::optional<ChatMessage>> VoiceState::_retryVoiceLookup(std::shared_ptr<OutboxEntry> entry)
{
    QPointer<AppState> app(&_app);
    const QString id = entry->clientId;
    const qint64 chat = entry->chat;
    const std::shared_ptr<SendRetry> retry = SendRetry::make();
    // Registered like a send, so that during the look-up the clip can be discarded and a returning
    // connection wakes it.
    _s().voiceRetries.insert(id, retry);
    const qint64 remaining = _voiceRetryRemaining(*entry);
    std::exception_ptr failure;
    HistoryPage page;
    try {
        auto fetching = retry->run<HistoryPage>(
            [app, entry, chat]() -> QCoro::Task<HistoryPage> {
                if (!signedInAs(app.data(), entry->account) || entry->finished)
                    throw SendCancelled();
                return app->origins()._routed<HistoryPage>(chat, [chat](Api &api) { return api.history(chat); });
            },
            true, {.timeLimitMs = remaining});
        page = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!app)
        throw SendCancelled();
    if (failure) {
        // After a failed look-up no send follows, so the window is closed and the next attempt
        // starts a full one. A cancelled look-up is not held; other failures are, and then wait
        // for the user.
        _s().voiceDeadlines.remove(id);
        if (!failureIs<SendCancelled>(failure)) {
            try {
                auto holding = _holdFailedVoice(entry, failure);
                co_await std::move(holding);
            } catch (...) {
                failure = std::current_exception(); // the marker's failure is what the attempt reports
            }
        }
        // Removed when the map still holds this very retry: another attempt may have registered
        // its own under the same client id during the wait. The state is reached through the
        // guarded pointer, as this object may be gone.
        if (app && app->voice()._s().voiceRetries.value(id) == retry)
            app->voice()._s().voiceRetries.remove(id);
        std::rethrow_exception(failure);
    }
    if (_s().voiceRetries.value(id) == retry)
        _s().voiceRetries.remove(id);
    // The deadline stays: the send that follows uses the rest of the same window.
    co_return sentVoiceIn(page, *entry);
}

// Goes through the page from its end and takes the first voice message of the user in this chat
// with the same duration and, if the entry has one, the same waveform. The duration must match to
// the millisecond. A page without a match gives nothing, and the clip counts as not sent.
std::optional<ChatMessage> VoiceState::sentVoiceIn(const HistoryPage &page, const OutboxEntry &entry)
{
    const qint64 chat = entry.chat;
    // One minute of leeway for clocks that differ: with a first try at 10:00:00, a message dated
    // 09:59:00 still counts and one dated 09:58:59 does not. Before any try the time of recording
    // is used.
    const QDateTime since = entry.firstTry.value_or(entry.at).addSecs(-60);
    for (auto it = page.messages.crbegin(); it != page.messages.crend(); ++it) {
        const ChatMessage &message = *it;
        if (message.fromBot || message.botId != chat || !message.file || !message.file->isVoice()
            || !message.file->voice)
            continue;
        if (message.file->voice->durationMs != entry.durationMs || message.date < since)
            continue;
        if (!entry.waveform.isEmpty() && message.file->voice->waveform != entry.waveform)
            continue;
        return message;
    }
    return std::nullopt;
}

// Runs one retry-mode send: registers the retry, follows the queue's cut, waits for the turn and
// lets _retryVoiceTurn repeat the tries. A failure that is not a cancellation is held for the user
// before it is reported, and the records of the attempt are cleared at the end.
QCoro::Task<ChatMessage> VoiceState::_retryVoiceSend(std::shared_ptr<OutboxEntry> entry, AbortSignal cut)
{
    QPointer<AppState> app(&_app);
    const QString id = entry->clientId;
    auto attempt = std::make_shared<VoiceRetryAttempt>();
    attempt->entry = entry;
    attempt->retry = SendRetry::make();
    _s().voiceRetries.insert(id, attempt->retry);
    // The old failure must go before the new attempt, or the next _voiceChanged would still find
    // it for this entry.
    _s().voiceFailures.remove(id);
    // The attempt owns the subscription, so the callback takes a weak pointer; a strong one could
    // keep the attempt alive through its own subscription.
    const std::weak_ptr<VoiceRetryAttempt> weak = attempt;
    attempt->onCut = cut.subscribe([weak, app] {
        if (const std::shared_ptr<VoiceRetryAttempt> cutOff = weak.lock()) {
            // Set before the retry is cancelled, so that what the cancelling wakes already finds
            // the attempt unwanted. It also tells the code after the wait that the failure was
            // held here and must not be held again.
            cutOff->cancelled = true;
            cutOff->retry->cancel();
            cutOff->uploadCut.fire();
            // The queue cuts an entry it still holds only at the attempt's time limit (an echo, a
            // delivery, a sign-out or an erasure take it out first): that is a failure like any
            // other, held for the user, never a quiet go-round that keeps the clip sending. Recorded
            // now, before the queue tells its failure.
            if (app && !app->disposed())
                detach(app->voice()._holdFailedVoice(cutOff->entry,
                                                     std::make_exception_ptr(VoiceTimedOut("voice upload"))),
                       "voice: held at its limit");
        }
    });

    auto result = std::make_shared<std::optional<ChatMessage>>();
    auto error = std::make_shared<std::exception_ptr>();
    auto chained = _inVoiceTurn(entry,
                                [app, attempt, result, error] { return retryVoiceStep(app, attempt, result, error); });
    co_await std::move(chained);
    if (!app)
        throw SendCancelled();
    std::exception_ptr failure = *error;
    if (!failure && !*result)
        failure = std::make_exception_ptr(SendCancelled());
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const UnsafeFileSend &unsafe) {
            // The wrapper had one purpose, to keep the retry from repeating a file send that may
            // have been written. What is held and reported is the error inside it.
            failure = unsafe.error;
        } catch (...) {
        }
        const bool cancelled = attempt->cancelled || failureIs<SendCancelled>(failure);
        // A cancelled or expired retry may leave its last try running; the cut stops that upload.
        if (cancelled || failureIs<SendRetryExpired>(failure))
            attempt->uploadCut.fire();
        if (!cancelled) {
            try {
                auto holding = _holdFailedVoice(entry, failure);
                co_await std::move(holding);
            } catch (...) {
                failure = std::current_exception(); // the marker's failure is what the attempt reports
            }
        }
    }
    if (app) {
        VoiceState &voice = app->voice();
        if (voice._s().voiceRetries.value(id) == attempt->retry)
            voice._s().voiceRetries.remove(id);
        voice._s().voiceDeadlines.remove(id);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(**result);
}

QCoro::Task<ChatMessage> VoiceState::_retryVoiceTurn(std::shared_ptr<VoiceRetryAttempt> attempt)
{
    QPointer<AppState> app(&_app);
    attempt->check(&_app);
    // Asked for when the turn has come, so waiting behind other sends uses up none of the window.
    // If a look-up went before, its deadline is still known and the send gets what is left of it.
    const qint64 remaining = _voiceRetryRemaining(*attempt->entry);
    const std::shared_ptr<OutboxEntry> entry = attempt->entry;
    // Tries are idempotent: every road carries the entry's client id, and a fallback file send that
    // may have written is turned into an error the retry does not repeat.
    auto running = attempt->retry->run<ChatMessage>(
        [app, attempt]() -> QCoro::Task<ChatMessage> {
            if (!app)
                throw SendCancelled();
            return app->voice()._retryVoiceTry(attempt);
        },
        true,
        {.onLateSuccess =
             [app, entry](ChatMessage late) {
                 // A try that succeeds after the retry stopped waiting for it still produced a
                 // message on the server. It is settled here, or the clip would stay in the outbox
                 // although it has arrived.
                 if (app)
                     app->voice()._lateVoice(entry, late);
             },
         .timeLimitMs = remaining});
    co_return co_await std::move(running);
}

QCoro::Task<ChatMessage> VoiceState::_retryVoiceTry(std::shared_ptr<VoiceRetryAttempt> attempt)
{
    QPointer<AppState> app(&_app);
    const std::shared_ptr<OutboxEntry> entry = attempt->entry;
    const qint64 chat = entry->chat;
    const std::function<void()> check = [app, attempt] {
        if (!app)
            throw SendCancelled();
        attempt->check(app.data());
    };
    // Reads the clip once per attempt; later tries find owner->file filled. The lambda is a
    // coroutine without captures, so what it needs after the wait lies in its parameters.
    const auto readClip = [](QPointer<AppState> guard, std::shared_ptr<VoiceRetryAttempt> owner) -> QCoro::Task<> {
        if (owner->file)
            co_return;
        auto reading = readVoiceClip(owner->entry->path);
        const QByteArray bytes = co_await std::move(reading);
        if (!guard)
            throw SendCancelled();
        owner->file = std::make_shared<IncomingFile>(owner->entry->filename(), bytes, owner->entry->mime);
    };
    if (_app.chatsState().hasNewer(chat)) {
        auto open = _app.chatsState().openChat(chat, true);
        co_await std::move(open);
    }
    check();
    if (!attempt->voiceMissing) {
        std::optional<ChatMessage> sent;
        try {
            // A copy, because the waits below may outlast the account object it comes from.
            const AccountLimits limits = _app.user()->limits;
            if (!limits.store) {
                const bool autoText = _app.preferences().settings().voiceAutoText;
                const Api::VoiceUpload direct{attempt->uploadCut, autoText,       entry->clientId, entry->durationMs,
                                              entry->filename(),  entry->mime,    entry->path,     entry->replyTo,
                                              entry->voiceMode,   entry->waveform};
                auto routed = _app.origins()._routed<QJsonObject>(
                    chat, [direct, chat](Api &api) { return api.sendVoice(chat, direct); });
                sent = messageOfAnswer(co_await std::move(routed));
            } else {
                auto reading = readClip(app, attempt);
                co_await std::move(reading);
                check();
                if (attempt->file->size() > limits.fileBytes)
                    throw ApiException(413, doz::tr("Tệp vượt kích thước cho phép."));
                const std::shared_ptr<IncomingFile> file = attempt->file;
                const AbortSignal uploadCut = attempt->uploadCut;
                auto routed = _app.origins()._routed<ChatMessage>(chat, [app, entry, file, uploadCut, check](Api &api) {
                    return app->voice()._sendStoreVoice(api, entry, file, uploadCut, check, true);
                });
                sent = co_await std::move(routed);
            }
        } catch (const VoiceUnsupported &) {
            // Later tries of this send go straight to the file message.
            attempt->voiceMissing = true;
        }
        if (sent)
            co_return std::move(*sent);
    }

    // The server has no voice endpoint: the clip goes as a file message. Until its answer it may
    // have written, so the entry is held meanwhile and a discard waits.
    auto reading = readClip(app, attempt);
    co_await std::move(reading);
    check();
    const QString id = entry->clientId;
    // The count under voiceWrites tells how many file sends may be writing for this client id, and
    // the token tells which began last. A try that was given up may still be running when the next
    // one starts, so the count can rise above one.
    const auto token = std::make_shared<int>(0);
    ++_s().voiceWrites[id];
    _s().voiceWriteToken.insert(id, token);
    _app.notifyListeners();
    const auto countDown = [id, token](QPointer<AppState> guard) {
        if (!guard)
            return;
        VoiceState &voice = guard->voice();
        const auto writes = voice._s().voiceWrites.find(id);
        if (writes == voice._s().voiceWrites.end())
            return;
        // From 2 the count goes to 1 and the token stays; from 1 both are removed, and the clip
        // can be discarded again. Listeners are told because canDiscardVoice depends on it.
        if (*writes <= 1) {
            voice._s().voiceWrites.erase(writes);
            voice._s().voiceWriteToken.remove(id);
        } else {
            --*writes;
        }
        guard->notifyListeners();
    };
    std::exception_ptr failure;
    QList<QJsonObject> answer;
    try {
        // The entry is held before the request goes out. If the app ends before the answer, the
        // clip waits for the user after the restart and is not sent a second time on its own.
        auto holding = voiceRetryStore().hold(*entry);
        co_await std::move(holding);
        check();
        const std::shared_ptr<IncomingFile> file = attempt->file;
        const std::optional<qint64> replyTo = entry->replyTo;
        auto routed = app->origins()._routed<QList<QJsonObject>>(
            chat, [chat, file, replyTo, id](Api &api) { return api.sendFiles(chat, {file}, QString(), replyTo, id); });
        answer = co_await std::move(routed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!app)
        throw SendCancelled();
    if (failure) {
        bool refusedBeforeWrite = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException &api) {
            refusedBeforeWrite = api.rejectedBeforeWrite;
        } catch (...) {
        }
        VoiceState &voice = app->voice();
        // This try must be the latest and the sole one that may be writing. If an older send is
        // still open, its outcome is unknown, and the hold must stay although this one was
        // refused.
        const bool onlyWrite = voice._s().voiceWriteToken.value(id) == token && voice._s().voiceWrites.value(id) == 1;
        if (refusedBeforeWrite && onlyWrite && entry->state == OutboxState::sending
            && signedInAs(app.data(), entry->account)) {
            // Nothing reached the server: the entry is not held for it, and the retry goes again.
            try {
                auto releasing = voice.voiceRetryStore().release(*entry);
                co_await std::move(releasing);
            } catch (...) {
                failure = std::current_exception();
            }
        } else if (temporarySendFailure(failure)) {
            // A temporary failure would normally be repeated, but this request may have reached
            // the server and a repeat could post the file twice. The wrapper makes the retry stop;
            // _retryVoiceSend takes it off again.
            failure = std::make_exception_ptr(UnsafeFileSend(failure));
        }
        // Needed on the failing road as well: a count left behind would keep canDiscardVoice
        // refusing the clip while it is sending.
        countDown(app);
        std::rethrow_exception(failure);
    }
    countDown(app);
    if (answer.isEmpty())
        throw ApiException(500, doz::tr("Chưa gửi được tin thoại — thử lại"));
    const ChatMessage first = ChatMessage::fromJson(answer.first());
    VoiceState &voice = app->voice();
    // The answer is late when the entry has stopped sending during the request, or when the queue
    // now holds another entry object, or none, under this id. Returning the message would then not
    // be enough, so _lateVoice settles it.
    const bool late = entry->state != OutboxState::sending || voice.voiceQueue().byClientId(id).get() != entry.get();
    if (late)
        voice._lateVoice(entry, first);
    for (qsizetype i = 1; i < answer.size(); ++i)
        app->chatsState()._sent(ChatMessage::fromJson(answer[i]), app->origins()._homeOf(chat));
    co_return first;
}

// Records why an attempt failed and sets the marker that makes the entry wait for the user. It
// does nothing for another account, a finished entry or one the queue no longer holds, since there
// is no row left to show the failure on.
QCoro::Task<> VoiceState::_holdFailedVoice(std::shared_ptr<OutboxEntry> entry, std::exception_ptr failure)
{
    const QString id = entry->clientId;
    if (!signedInAs(&_app, entry->account) || entry->finished || voiceQueue().byClientId(id).get() != entry.get())
        co_return;
    // Recorded before the wait for the marker: _voiceChanged may run meanwhile and must already
    // find the failure.
    _s().voiceFailures.insert(id, VoiceFailure{entry, failure});
    auto holding = voiceRetryStore().hold(*entry);
    co_await std::move(holding);
}

// Settles a message that arrived after its attempt was given up. An entry the queue no longer
// holds is marked finished and the message goes straight to the chat; for one it still holds, the
// state and the kind of message decide.
void VoiceState::_lateVoice(std::shared_ptr<OutboxEntry> entry, const ChatMessage &message)
{
    if (_app.disposed() || !signedInAs(&_app, entry->account) || entry->finished)
        return;
    VoiceQueue &queue = voiceQueue();
    if (queue.byClientId(entry->clientId).get() != entry.get()) {
        entry->finished = true;
        _s().voiceKeptFailed.remove(entry->clientId);
        _app.chatsState()._sent(message, _app.origins()._homeOf(entry->chat));
        return;
    }
    // Either the clip has already failed, or the answer is a plain file message. The entry leaves
    // the sending state before it is discarded, with no time for an undo, and _voiceDelivered then
    // replaces the pending row with the message.
    if (entry->state != OutboxState::sending || !message.file || !message.file->isVoice()) {
        entry->finished = true;
        entry->state = OutboxState::failed;
        queue.discard(entry->clientId, 0);
        _voiceDelivered(*entry, message);
        return;
    }
    // Still sending, and the answer is a voice message: the queue is asked to match it with its
    // entry, and the message goes into the chat if it does.
    entry->needsUser = false;
    if (queue.echoed(message))
        _app.chatsState()._sent(message, _app.origins()._homeOf(entry->chat));
}

std::shared_ptr<SerialChain::Turn> VoiceState::_voiceTurn(const OutboxEntry &entry)
{
    // A reference into the map, which [] fills with an empty pointer for a new id. The first call
    // takes the place on the chat's chain and later ones return the same place, so the order is
    // fixed by the first call, normally at staging. Do not insert into voiceTurns while the
    // reference is in use.
    std::shared_ptr<SerialChain::Turn> &turn = _s().voiceTurns[entry.clientId];
    if (!turn)
        turn = std::make_shared<SerialChain::Turn>(_app.sends()._s()._sendChains[entry.chat].take());
    return turn;
}

// Ends the turns of entries that have left the queue or that wait for the user. An entry that is
// retried later takes a new place at the end of the chain.
void VoiceState::_releaseVoiceTurns()
{
    QHash<QString, std::shared_ptr<SerialChain::Turn>> &turns = _s().voiceTurns;
    for (auto it = turns.begin(); it != turns.end();) {
        const VoiceQueue::EntryRef entry = _voiceQueue ? _voiceQueue->byClientId(it.key()) : nullptr;
        if (entry && !(entry->state == OutboxState::failed && entry->needsUser)) {
            ++it;
            continue;
        }
        // The pointer is copied out first, since the erase drops the map's share and the turn must
        // still be there to be ended.
        const std::shared_ptr<SerialChain::Turn> turn = it.value();
        it = turns.erase(it);
        turn->end();
    }
}

QCoro::Task<> VoiceState::_awaitVoiceTurn(std::shared_ptr<OutboxEntry> entry)
{
    // The local share keeps the turn alive during the wait, even if _releaseVoiceTurns removes it
    // from the map meanwhile.
    const std::shared_ptr<SerialChain::Turn> turn = _voiceTurn(*entry);
    auto previous = turn->wait();
    co_await previous;
}

// Waits for the turn and then runs the step, but does not end the turn afterwards. The place is
// given up by _unstageVoice or _releaseVoiceTurns, so between two attempts of a clip a later
// message does not overtake it.
QCoro::Task<> VoiceState::_inVoiceTurn(std::shared_ptr<OutboxEntry> entry, std::function<QCoro::Task<>()> step)
{
    auto turn = _awaitVoiceTurn(std::move(entry));
    co_await std::move(turn);
    auto running = step();
    co_await std::move(running);
}

// Reaches look-ups and sends alike, as both register their retry in the same map.
void VoiceState::_wakeVoiceRetries()
{
    for (const std::shared_ptr<SendRetry> &retry : std::as_const(_s().voiceRetries))
        retry->wakeOnConnection();
}

void VoiceState::_voiceStoreProgress(const OutboxEntry &entry)
{
    if (const std::shared_ptr<SendRetry> retry = _s().voiceRetries.value(entry.clientId))
        retry->madeProgress();
    // The deadline is set anew, not extended: progress 200 seconds into a window moves its end to
    // 500 seconds after the start. A slow upload that keeps moving therefore does not run out of
    // time.
    _s().voiceDeadlines.insert(entry.clientId, Clock::current().nowMs() + kVoiceRetryWindowMs);
}

// Reads or opens the window that a look-up and the send after it share. A look-up at 0 sets the
// deadline to 300,000 ms; a send that starts at 120,000 gets 180,000. Once a known deadline has
// passed, the result is zero or negative.
qint64 VoiceState::_voiceRetryRemaining(const OutboxEntry &entry)
{
    const qint64 now = Clock::current().nowMs();
    const auto known = _s().voiceDeadlines.constFind(entry.clientId);
    const qint64 deadline = known != _s().voiceDeadlines.cend() ? *known : now + kVoiceRetryWindowMs;
    _s().voiceDeadlines.insert(entry.clientId, deadline);
    return deadline - now;
}

// ---- Unsent voice messages ----------------------------------------------------------------------

bool VoiceState::canDiscardVoice(const ChatMessage &message) const
{
    const std::shared_ptr<const OutboxEntry> entry = outboxFor(message);
    if (!entry)
        return false;
    // An entry that is not sending can be discarded at once; the rules about retries and open file
    // sends concern a running attempt.
    if (entry->state != OutboxState::sending)
        return true;
    // A send under its retry may be called off, unless a fallback file send may be writing it.
    return _s().voiceRetries.contains(entry->clientId) && !_s().voiceWrites.contains(entry->clientId);
}

bool VoiceState::voiceRetryActive(const ChatMessage &message) const
{
    const std::shared_ptr<const OutboxEntry> entry = outboxFor(message);
    return entry && _s().voiceRetries.contains(entry->clientId);
}

// Discards the clip and returns its entry, which the caller needs for undoDiscardVoice. An empty
// answer means that nothing was discarded.
std::shared_ptr<const OutboxEntry> VoiceState::discardVoice(const ChatMessage &message, qint64 undoForMs)
{
    const std::shared_ptr<const OutboxEntry> entry = outboxFor(message);
    if (!entry || !canDiscardVoice(message))
        return {};
    const QString id = entry->clientId;
    _s().voiceKeptFailed.remove(id);
    if (entry->state == OutboxState::sending) {
        const std::shared_ptr<SendRetry> retry = _s().voiceRetries.value(id);
        if (!retry)
            return {};
        // The retry is cancelled first, then the entry leaves the sending state, and then it is
        // discarded. The attempt ends as cancelled, so no failure is held for a clip the user took
        // back.
        retry->cancel();
        voiceQueue().failSending(id);
    }
    voiceQueue().discard(id, undoForMs);
    return entry;
}

// Brings a discarded clip back in one of three ways: a plain entry returns to the queue directly,
// a retry-mode entry that had failed returns as failed, and one that was still to be sent has its
// hold released first. A finished entry stays gone.
QCoro::Task<> VoiceState::undoDiscardVoice(std::shared_ptr<const OutboxEntry> entry)
{
    if (!entry || entry->finished)
        co_return;
    const QString id = entry->clientId;
    if (!voiceRetryStore().enabled(*entry)) {
        voiceQueue().undo(id);
        co_return;
    }
    _s().voiceFailures.remove(id);
    _s().voiceDeadlines.remove(id);
    if (entry->needsUser) {
        // It comes back as it went: failed, waiting for the user's retry.
        _s().voiceKeptFailed.insert(id);
        // The mark must be set before this call, because _stageVoice reads it when the entry is
        // brought back; otherwise the clip would be sent without the user asking.
        voiceQueue().undo(id);
        co_return;
    }
    QPointer<AppState> app(&_app);
    auto releasing = voiceRetryStore().release(*entry);
    co_await std::move(releasing); // a failed release is not retried, and the undo does not happen
    // Everything is tested again after the wait: the state may be gone, the account changed, or a
    // late answer may have finished the entry.
    if (app && !entry->finished && signedInAs(app.data(), entry->account))
        app->voice().voiceQueue().undo(id);
}

// Starts a failed clip again at the user's wish. The message is taken by value, so the coroutine's
// frame keeps its own copy across the wait.
QCoro::Task<> VoiceState::retryVoice(ChatMessage message)
{
    const std::shared_ptr<const OutboxEntry> entry = outboxFor(message);
    if (!entry)
        co_return;
    if (isGroupChat(entry->chat) && !_app.sends().groupFilesOn()) {
        // The entry stays failed with the group's refusal.
        _app.notifyListeners();
        emit _app.notices(SendsState::_groupFilesUnsupported().message);
        co_return;
    }
    const QString id = entry->clientId;
    _s().voiceKeptFailed.remove(id);
    if (!voiceRetryStore().enabled(*entry)) {
        voiceQueue().retry(id);
        co_return;
    }
    // A new retry window starts with the next try.
    _s().voiceFailures.remove(id);
    _s().voiceDeadlines.remove(id);
    QPointer<AppState> app(&_app);
    // While a file send may still be writing, the hold stays: released, the clip could go out by
    // itself after a restart although that send had arrived.
    if (!_s().voiceWrites.contains(id)) {
        auto releasing = voiceRetryStore().release(*entry);
        co_await std::move(releasing);
    }
    if (app && !entry->finished && signedInAs(app.data(), entry->account))
        app->voice().voiceQueue().retry(id);
}

} // namespace doz
