// Voice messages on the state's side: a recorded clip becomes an outbox entry shown at once as a
// pending voice message, the queue's callbacks, and one attempt on the chat's send chain (a stored
// upload and a voice receipt, a direct upload, or a plain file message where the server has no
// voice endpoint), and the look-up of a copy the server already has.

#include "state/voice_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "api/api_race.h"
#include "files/incoming_file.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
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

#include <stdexcept>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kVoiceRetryWindowMs = 300'000;
constexpr qint64 kPlainLookupMs = 20'000;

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
    void stage(OutboxEntry &entry) override { _voice._stageVoice(entry); }
    void unstage(const OutboxEntry &entry) override { _voice._unstageVoice(entry); }
    void delivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message) override
    {
        _voice._voiceDelivered(entry, message);
    }
    void changed() override { _voice._voiceChanged(); }
    qint64 attemptLimit(const OutboxEntry &entry) override { return _voice._voiceAttemptLimit(entry); }

private:
    VoiceState &_voice;
};

// Whether the signed-in account is the one given.
bool signedInAs(const AppState *app, qint64 account)
{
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
    try {
        if (!app)
            throw ApiException(0, tr("Không kết nối được máy chủ."));
        auto turn = app->voice()._plainVoiceTurn(entry, cut);
        result->emplace(co_await std::move(turn));
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace

VoiceQueue &VoiceState::voiceQueue()
{
    if (!_voiceQueue) {
        _queueHooks = std::make_unique<StateQueueHooks>(*this);
        VoiceQueueSettings settings;
        settings.lookupLimitMs = kVoiceRetryWindowMs + kPlainLookupMs;
        _voiceQueue = std::make_unique<VoiceQueue>(_queueHooks.get(), &voiceRetryStore(), std::move(settings));
    }
    return *_voiceQueue;
}

QCoro::Task<std::shared_ptr<const OutboxEntry>> VoiceState::sendVoiceClip(qint64 chat, RecordedClip clip,
                                                                          std::optional<qint64> replyTo,
                                                                          bool retryTemporary, bool voiceMode)
{
    _app.sends()._checkGroupFiles(chat);
    if (!_app.user())
        throw std::runtime_error("sendVoiceClip: signed out");
    const qint64 account = _app.user()->id;
    voiceRetryNext = retryTemporary && !voiceMode && _app.sends().canRetryFiles(chat);
    // The queue stages the entry before its first wait, so only this entry sees the flag.
    auto adding = voiceQueue().add(account, chat, std::move(clip),
                                   VoiceAddOptions{voiceMode, replyTo, _app.api->isPerson(chat)});
    voiceRetryNext = false;
    co_return co_await std::move(adding);
}

std::shared_ptr<const OutboxEntry> VoiceState::outboxFor(const ChatMessage &message) const
{
    if (!message.pending || !_voiceQueue)
        return {};
    const QHash<QString, ChatMessage> &staged = _app.sends().stagedVoices;
    for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
        if (it.value().id == message.id && it.value().botId == message.botId)
            return _voiceQueue->byClientId(it.key());
    }
    return {};
}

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

void VoiceState::_stageVoice(OutboxEntry &entry)
{
    const bool ours = signedInAs(&_app, entry.account);
    if (entry.person && ours)
        _app.api->people->insert(entry.chat);
    _holdUnsupportedGroupVoice(entry);
    if (voiceRetryNext)
        voiceRetryStore().enable(entry);
    if (!ours)
        return;
    SendsState &sends = _app.sends();
    ChatMessage message;
    const auto known = sends.stagedVoices.constFind(entry.clientId);
    if (known != sends.stagedVoices.cend()) {
        message = *known;
        for (const ChatMessage &shown : _app.chatsState().window(entry.chat)) {
            if (shown.id == message.id)
                return;
        }
    } else {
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
    sends.stagedVoices.insert(entry.clientId, message);
    _app.chatsState()._upsert(message);
}

void VoiceState::_unstageVoice(const OutboxEntry &entry)
{
    SendsState &sends = _app.sends();
    if (entry.storeUpload) {
        const QJsonValue uploadId = entry.storeUpload->value(QLatin1String("upload_id"));
        if (uploadId.isString()) {
            for (const std::shared_ptr<StoreUpload> &uploader : std::as_const(sends.storeUploaders))
                detach(uploader->forgetUpload(uploadId.toString()), "voice upload forget");
        }
    }
    const auto staged = sends.stagedVoices.constFind(entry.clientId);
    if (staged == sends.stagedVoices.cend())
        return;
    const ChatMessage message = *staged;
    sends.stagedVoices.erase(staged);
    if (!_app.disposed())
        sends._drop(message);
}

void VoiceState::_voiceDelivered(const OutboxEntry &entry, const std::optional<ChatMessage> &message)
{
    _unstageVoice(entry);
    if (message && signedInAs(&_app, entry.account))
        _app.chatsState()._sent(*message);
}

void VoiceState::_voiceChanged()
{
    if (_app.disposed() || !_voiceQueue)
        return;
    // A reply the queue dropped (the quoted message is gone) leaves the pending row too.
    SendsState &sends = _app.sends();
    for (const VoiceQueue::EntryRef &entry : _voiceQueue->entries()) {
        const auto staged = sends.stagedVoices.find(entry->clientId);
        if (staged == sends.stagedVoices.end())
            continue;
        const std::optional<qint64> shown = staged->reply ? std::optional<qint64>(staged->reply->id) : std::nullopt;
        if (shown == entry->replyTo)
            continue;
        staged->reply = entry->replyTo ? std::optional(ReplyRef::makeIdOnly(*entry->replyTo)) : std::nullopt;
        _app.chatsState()._upsert(*staged, true);
    }
    _app.notifyListeners();
}

qint64 VoiceState::_voiceAttemptLimit(const OutboxEntry &entry)
{
    const qint64 patience = VoiceQueue::uploadPatience(entry);
    return voiceRetryStore().enabled(entry) ? patience + kVoiceRetryWindowMs : patience;
}

void VoiceState::_botChatDeleted(qint64 chat)
{
    if (_voiceQueue)
        _voiceQueue->dropChat(chat);
    // A clip held for review in the chat goes with it.
    if (const std::optional<RecordedClip> held = session().takeHeld(chat))
        detach(deleteVoiceClip(held->path), "voice: held clip delete");
}

QCoro::Task<ChatMessage> VoiceState::_sendQueuedVoice(std::shared_ptr<OutboxEntry> entry, AbortSignal cut)
{
    _app.sends()._checkGroupFiles(entry->chat);
    auto result = std::make_shared<std::optional<ChatMessage>>();
    auto error = std::make_shared<std::exception_ptr>();
    QPointer<AppState> app(&_app);
    auto chained = _app.sends()._onChain(
        entry->chat, [app, entry, cut, result, error] { return plainVoiceStep(app, entry, cut, result, error); });
    co_await std::move(chained);
    if (*error)
        std::rethrow_exception(*error);
    if (!*result)
        throw ApiException(0, tr("Không kết nối được máy chủ."));
    co_return std::move(**result);
}

QCoro::Task<ChatMessage> VoiceState::_plainVoiceTurn(std::shared_ptr<OutboxEntry> entry, AbortSignal cut)
{
    QPointer<AppState> app(&_app);
    const qint64 account = entry->account;
    const qint64 chat = entry->chat;
    const std::function<void()> check = [app, cut, account, chat] {
        if (cut.fired())
            throw ApiException(0, tr("Không kết nối được máy chủ."));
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
    const Api::VoiceUpload direct{cut,         autoText,    entry->clientId, entry->durationMs, entry->filename(),
                                  entry->mime, entry->path, entry->replyTo,  entry->voiceMode,  entry->waveform};
    QByteArray bytes;
    bool unsupported = false;
    std::optional<ChatMessage> sent;
    try {
        if (!store) {
            auto routed = _app.origins()._routed<QJsonObject>(
                chat, [direct, chat](Api &api) { return api.sendVoice(chat, direct); });
            sent = messageOfAnswer(co_await std::move(routed));
        } else {
            auto reading = readVoiceClip(entry->path);
            bytes = co_await std::move(reading);
            check();
            if (bytes.size() > limits.fileBytes)
                throw ApiException(413, tr("Tệp vượt kích thước cho phép."));
            auto routed = _app.origins()._routed<ChatMessage>(chat, [app, entry, bytes, cut](Api &api) {
                return app->voice()._sendStoreVoice(api, entry, bytes, cut);
            });
            sent = co_await std::move(routed);
        }
    } catch (const VoiceUnsupported &) {
        unsupported = true;
    }
    if (sent)
        co_return std::move(*sent);
    Q_ASSERT(unsupported);
    // The server has no voice endpoint: the clip goes as an ordinary file message.
    if (bytes.isEmpty()) {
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
        throw ApiException(500, tr("Chưa gửi được tin thoại — thử lại"));
    for (qsizetype i = 1; i < answer.size(); ++i) {
        if (app)
            app->chatsState()._sent(ChatMessage::fromJson(answer[i]));
    }
    co_return ChatMessage::fromJson(answer.first());
}

QCoro::Task<ChatMessage> VoiceState::_sendStoreVoice(Api &api, std::shared_ptr<OutboxEntry> entry, QByteArray bytes,
                                                     AbortSignal cut)
{
    QPointer<AppState> app(&_app);
    QPointer<Api> client(&api);
    const qint64 account = entry->account;
    const qint64 chat = entry->chat;
    const std::function<void()> check = [app, client, cut, account, chat] {
        if (cut.fired())
            throw ApiException(0, tr("Không kết nối được máy chủ."));
        if (!signedInAs(app.data(), account) || !client)
            throw std::runtime_error("voice entry of another account");
        app->sends()._checkGroupFiles(chat);
    };
    check();
    const bool autoText = _app.preferences().settings().voiceAutoText;
    const std::shared_ptr<StoreUpload> uploader = _app.sends()._storeUpload(api);
    const auto file = std::make_shared<IncomingFile>(entry->filename(), bytes, entry->mime);
    QString receipt;
    bool unavailable = false;
    try {
        auto uploading = uploader->send(
            chat, file, cut, false, check, QStringLiteral("voice"), [] {}, [] {}, {});
        receipt = co_await std::move(uploading);
    } catch (const StoreUnavailable &) {
        unavailable = true;
    }
    if (unavailable) {
        // The store cannot take it: the one-request upload, under the same client id.
        check();
        auto direct = client->sendVoice(chat, Api::VoiceUpload{cut, autoText, entry->clientId, entry->durationMs,
                                                               entry->filename(), entry->mime, entry->path,
                                                               entry->replyTo, entry->voiceMode, entry->waveform});
        co_return messageOfAnswer(co_await std::move(direct));
    }
    check();
    auto sending = client->sendVoiceReceipt(chat, Api::VoiceReceipt{receipt, autoText, check, entry->clientId,
                                                                    entry->durationMs, entry->replyTo, entry->voiceMode,
                                                                    entry->waveform});
    const ChatMessage message = messageOfAnswer(co_await std::move(sending));
    auto forgetting = uploader->forget(chat, file);
    co_await std::move(forgetting);
    co_return message;
}

QCoro::Task<std::optional<ChatMessage>> VoiceState::_findSentVoice(std::shared_ptr<OutboxEntry> entry)
{
    _app.sends()._checkGroupFiles(entry->chat);
    const qint64 chat = entry->chat;
    auto fetching = endpoint::withDeadline(
        _app.origins()._routed<HistoryPage>(chat, [chat](Api &api) { return api.history(chat); }), kPlainLookupMs,
        [] { return VoiceTimedOut("voice look-up"); });
    const HistoryPage page = co_await std::move(fetching);
    const QDateTime since = entry->firstTry.value_or(entry->at).addSecs(-60);
    for (auto it = page.messages.crbegin(); it != page.messages.crend(); ++it) {
        const ChatMessage &message = *it;
        if (message.fromBot || message.botId != chat || !message.file || !message.file->isVoice()
            || !message.file->voice)
            continue;
        if (message.file->voice->durationMs != entry->durationMs || message.date < since)
            continue;
        if (!entry->waveform.isEmpty() && message.file->voice->waveform != entry->waveform)
            continue;
        co_return message;
    }
    co_return std::nullopt;
}

} // namespace doz
