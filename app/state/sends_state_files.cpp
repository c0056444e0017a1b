// File sends: the staged file messages that stand in a chat until the server's copies arrive, the
// hand-off of a retryable batch to the chat's send chain, the direct send, the group-files rule,
// upload progress and the release of the chosen files; and the engine of sends through stored
// uploads, which keeps per-file bookkeeping so that an interrupted batch resumes without sending
// any file twice and falls back to one multipart request when the file store cannot take a file.

#include "state/sends_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "base/pending.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "net/send_errors.h"
#include "net/send_retry.h"
#include "net/store_upload.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/typing_state.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <utility>

namespace doz {

namespace {

// Files above this size report their upload progress to their bubbles.
constexpr qint64 kProgressAbove = 52'428'800;

// Matches by identity, not content: the staged lists and the pending sends hold copies of a
// message, so two copies count as the same file even when their text or file details differ. The
// chat is compared along with the id.
bool sameStagedFile(const ChatMessage &a, const ChatMessage &b)
{
    return a.botId == b.botId && a.id == b.id;
}

// Lets a plain function that returns a task report a failure through that task, so the caller
// meets it at its co_await and not at the call. The unreachable co_return below is what makes this
// a coroutine; without it the rethrow would leave the call directly.
QCoro::Task<> failWith(std::exception_ptr failure)
{
    std::rethrow_exception(failure);
    co_return;
}

// The same device as failWith for a task with a result: the co_return after the throw turns the
// function into a coroutine, so the cancellation travels in the task.
QCoro::Task<QList<ChatMessage>> cancelledSend()
{
    throw SendCancelled();
    co_return {};
}

QCoro::Task<QList<ChatMessage>> multipart(QPointer<Api> api, qint64 chatId, QList<IncomingFileRef> files,
                                          QString caption, std::optional<qint64> replyTo,
                                          std::optional<QString> clientId)
{
    // The client is held weakly because the caller may have waited since it took the pointer; a
    // client that went ends the send as cancelled.
    if (!api)
        throw SendCancelled();
    auto task = api->sendFiles(chatId, std::move(files), std::move(caption), replyTo, std::move(clientId));
    const QList<QJsonObject> answer = co_await task;
    QList<ChatMessage> messages;
    for (const QJsonObject &message : answer)
        messages.append(ChatMessage::fromJson(message));
    co_return messages;
}

// The send's end: the activity stops however it ended, the files go once it succeeded.
QCoro::Task<> finishFiles(QPointer<AppState> app, QCoro::Task<> send, std::function<void()> stopActivity,
                          QList<IncomingFileRef> files)
{
    // The failure is kept aside so that the activity stops on both outcomes before it goes on to
    // the caller. Files are released only past the rethrow: after a failed send their handles stay
    // usable for another attempt.
    std::exception_ptr failure;
    try {
        co_await send;
    } catch (...) {
        failure = std::current_exception();
    }
    if (stopActivity)
        stopActivity();
    if (failure)
        std::rethrow_exception(failure);
    // The state may have been destroyed during the send, and then there is nothing left to release
    // through.
    if (app)
        app->sends()._releaseFiles(files);
}

// Takes the Pending by value so that the coroutine's frame owns a handle for as long as the wait
// lasts.
QCoro::Task<> waitOn(Pending pending)
{
    auto waiter = pending.wait();
    co_await waiter;
}

// Digits run 0-9 and then a-z: 35 gives "z" and 36 gives "10".
QString base36(quint64 value)
{
    return QString::number(value, 36);
}

} // namespace

// ---- The composer's entry -----------------------------------------------------------------------

QCoro::Task<> SendsState::sendFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                    std::optional<qint64> replyTo, bool retryTemporary,
                                    QPointer<const QObject> composer)
{
    // Refused before the activity starts, so a group that can't take files never shows one. The
    // refusal comes back as a failed task, like every later failure of the send.
    if (isGroupChat(chatId) && !groupFilesOn())
        return failWith(std::make_exception_ptr(_groupFilesUnsupported()));
    std::function<void()> stop = _app.typing().personActivity(chatId, uploadAction(files));
    // The files are copied here rather than moved, because finishFiles needs the same list
    // afterwards to release them.
    auto told = _sendFilesTold(chatId, files, std::move(caption), std::move(composer), replyTo, retryTemporary);
    // The send, its activity and the release run on whether or not the caller waits.
    return waitOn(Pending::of(finishFiles(QPointer<AppState>(&_app), std::move(told), std::move(stop), files)));
}

// The order of the tests decides mixed batches: only images give the photo action, one video among
// images gives the video action, and an image with a PDF gives the document action. The isEmpty
// test matters because all_of is true for an empty list; with it, an empty batch ends as a
// document.
QString SendsState::uploadAction(const QList<IncomingFileRef> &files)
{
    if (!files.isEmpty()
        && std::all_of(files.cbegin(), files.cend(), [](const IncomingFileRef &f) { return f->isImage(); }))
        return QStringLiteral("upload_photo");
    if (std::any_of(files.cbegin(), files.cend(),
                    [](const IncomingFileRef &f) { return f->mime().startsWith(QLatin1String("video/")); }))
        return QStringLiteral("upload_video");
    return QStringLiteral("upload_document");
}

// Without a signed-in user the answer is no, so group file sends are refused rather than tried.
bool SendsState::groupFilesOn() const
{
    return _app.user() && _app.user()->features.groupFiles;
}

// The throwing form of the rule. Staging, the direct send and the stored-upload engine each call
// it anew, since the user's features are read at that moment and a queued batch may run well after
// it was staged.
void SendsState::_checkGroupFiles(qint64 chatId) const
{
    if (isGroupChat(chatId) && !groupFilesOn())
        throw _groupFilesUnsupported();
}

// Built locally with a status and a code, so callers handle this refusal just like an error the
// server answered with.
ApiException SendsState::_groupFilesUnsupported()
{
    return ApiException(400, doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."),
                        QStringLiteral("group_files_unsupported"));
}

bool SendsState::canRetryFiles(qint64 chatId) const
{
    if (isGroupChat(chatId) && !groupFilesOn())
        return false;
    return canRetryComposer(chatId);
}

// Chooses between the chat's send chain and a direct send. Only the queued route stages messages
// and keeps the composer. It also fixes here whether the batch uses stored uploads, while the
// direct route reads the account's limits when it runs.
QCoro::Task<> SendsState::_sendFilesTold(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                         QPointer<const QObject> composer, std::optional<qint64> replyTo,
                                         bool retryTemporary)
{
    if (retryTemporary && canRetryFiles(chatId)) {
        const bool store = _app.user() && _app.user()->limits.store.has_value();
        return _queueFiles(chatId, files, std::move(caption), replyTo, store, std::move(composer));
    }
    return _sendFilesNow(chatId, std::move(files), std::move(caption), replyTo);
}

// ---- Staging and the hand-off to the chain -------------------------------------------------------

QList<ChatMessage> SendsState::stageFiles(qint64 chatId, const QList<IncomingFileRef> &files, const QString &caption,
                                          std::optional<qint64> replyTo)
{
    // Checked before anything is registered, so a refusal leaves no staged message behind.
    _checkGroupFiles(chatId);
    std::optional<QString> album;
    // Album names and message ids draw on one counter. With the counter at 10, two files get the
    // album "pending-11" and the ids kStagedBase + 12 and kStagedBase + 13, so no two staged items
    // share a number. A single file gets no album.
    if (files.size() >= 2)
        album = QStringLiteral("pending-%1").arg(++_stageSeq);
    QList<ChatMessage> staged;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const IncomingFileRef &file = files[i];
        ChatMessage message;
        message.id = kStagedBase + ++_stageSeq;
        message.botId = chatId;
        // The caption stands on the first file alone, as it does when the batch is sent; the reply
        // below goes on every file.
        message.text = i == 0 ? caption : QString();
        message.date = _app._clock();
        message.pending = true;
        message.album = album;
        if (replyTo)
            message.reply = ReplyRef::makeIdOnly(*replyTo);
        ChatFile shown;
        shown.botId = chatId;
        shown.name = file->name();
        shown.mime = file->mime();
        shown.size = file->size();
        // Only two kinds exist here, so a video is staged as a document.
        shown.kind = file->isImage() ? QStringLiteral("photo") : QStringLiteral("document");
        message.file = shown;
        staged.append(message);
        // Both lists are filled before the chat gets the message, so waitingFile can already find
        // the file when the bubble is shown.
        _s()._stagedMessages.append(message);
        _s().stagedFiles.append({message, file});
        _app.chatsState()._upsert(message);
    }
    return staged;
}

// Not a coroutine: staging is complete when this returns, and only the delivery waits for the
// chain. A staging error is turned into a failed task.
QCoro::Task<> SendsState::_queueFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                      std::optional<qint64> replyTo, bool storeFiles, QPointer<const QObject> composer)
{
    QList<ChatMessage> staged;
    try {
        staged = stageFiles(chatId, files, caption, replyTo);
    } catch (...) {
        return failWith(std::current_exception());
    }
    // One record is shared by the whole batch: three files give three entries in _pendingSends
    // that all point to it, so any of the staged messages leads back to the batch.
    auto pending = std::make_shared<PendingSend>();
    pending->chat = chatId;
    // Taken when the batch is queued, so that it is tied to the session that asked for the send
    // and not to the one in which the chain reaches it.
    pending->session = _app.guard();
    pending->text = caption;
    pending->files = files;
    // Runs parallel to files: staged[i] is the bubble of files[i]. waitingFile and the two
    // _storeMember functions rely on equal positions, so neither list may be reordered or
    // shortened alone.
    pending->staged = staged;
    pending->storeFiles = storeFiles;
    pending->composer = std::move(composer);
    pending->replyTo = replyTo;
    pending->finished = AbortSignal::create();
    for (const ChatMessage &message : std::as_const(staged)) {
        // Ownership moves from the staged lists to the pending sends. There is no wait inside the
        // loop, so no other code on this thread sees a message that belongs to neither.
        _s()._stagedMessages.removeIf([&message](const ChatMessage &m) { return sameStagedFile(m, message); });
        _s().stagedFiles.removeIf([&message](const auto &entry) { return sameStagedFile(entry.first, message); });
        _s()._pendingSends.append({message, pending});
        _app.chatsState()._upsert(message);
    }
    QPointer<AppState> app(&_app);
    // The chain may run this much later, so the state is held weakly and tested, while the
    // captured shared pointer keeps the batch alive until then.
    return _onChain(chatId, [app, pending]() -> QCoro::Task<> {
        if (!app)
            return failWith(std::make_exception_ptr(SendCancelled()));
        return app->sends()._deliverPending(pending);
    });
}

// ---- The direct send ----------------------------------------------------------------------------

QCoro::Task<> SendsState::_sendFilesNow(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                        std::optional<qint64> replyTo)
{
    _checkGroupFiles(chatId);
    QPointer<AppState> app(&_app);
    const SessionGuard guard = _immediateGuard();
    // The guard is copied into the closure, which may therefore outlive this frame. The same
    // question is needed in two forms: active answers it, check throws SendCancelled.
    const std::function<bool()> active = [guard] { return guard.live(); };
    const std::function<void()> check = [active] {
        if (!active())
            throw SendCancelled();
    };
    if (_app.chatsState().hasNewer(chatId)) {
        // Failing to open the chat doesn't stop the send, so the error is swallowed; an ended
        // session does stop it, which is why check follows the catch.
        try {
            auto open = _app.chatsState().openChat(chatId, true);
            co_await open;
        } catch (...) {
        }
        check();
    }
    const AccountLimits limits = _app.user() ? _app.user()->limits : AccountLimits{};
    const bool store = limits.store.has_value();
    if (store) {
        // All sizes are tested before the first request, so one file over the limit refuses the
        // whole batch with nothing sent. A file of exactly the limit passes.
        for (const IncomingFileRef &file : std::as_const(files)) {
            if (file->size() > limits.fileBytes)
                throw ApiException(413, doz::tr("Tệp vượt kích thước cho phép."));
        }
    }
    auto routed = _app.origins()._routedAt<QList<ChatMessage>>(
        chatId,
        [app, chatId, files, caption, replyTo, store, check, active](Api &api) -> QCoro::Task<QList<ChatMessage>> {
            if (!app)
                return cancelledSend();
            // The null job marks a direct send: no staged bubbles to replace, no retry to inform
            // and no abort signal. Check and active stand in for the job's own state.
            if (store)
                return app->sends()._sendStoreFiles(api, chatId, files, caption, replyTo, nullptr, check, active);
            return multipart(QPointer<Api>(&api), chatId, files, caption, replyTo, std::nullopt);
        });
    std::pair<QList<ChatMessage>, QString> sent;
    try {
        sent = co_await routed;
    } catch (...) {
        // A send of an ended session ends as cancelled, whatever its last request met.
        check();
        throw;
    }
    // Tested again after the wait, so messages of an ended session aren't merged into the store of
    // the next one.
    check();
    for (const ChatMessage &message : std::as_const(sent.first))
        _app.chatsState()._sent(message, sent.second);
}

// ---- What the views and the composer ask ----------------------------------------------------------

QList<IncomingFileRef> SendsState::unsentFiles(qint64 chatId, const QList<IncomingFileRef> &files) const
{
    // Only the chat and the file are compared, not the client in the key, so a file that landed
    // through any client counts as handled. A file whose message was deleted on the server counts
    // too; sending it again would bring it back.
    const auto handled = [this, chatId](const IncomingFileRef &file) {
        const auto matches = [chatId, &file](const StoreKey &key) {
            return std::get<1>(key) == chatId && std::get<2>(key) == file;
        };
        return std::any_of(_s().storeDelivered.cbegin(), _s().storeDelivered.cend(),
                           [&matches](const auto &entry) { return matches(entry.first); })
               || std::any_of(_s().storeErased.cbegin(), _s().storeErased.cend(), matches);
    };
    QList<IncomingFileRef> out;
    for (const IncomingFileRef &file : files) {
        if (!handled(file))
            out.append(file);
    }
    return out;
}

// Removes only a staged message that no send has taken over. One that belongs to a pending send,
// is being sent now or is a staged voice is left alone, because its own send has to settle it.
void SendsState::discardStaged(const ChatMessage &message)
{
    if (!message.pending || _sendOf(message))
        return;
    if (std::any_of(_s()._sendingNow.cbegin(), _s()._sendingNow.cend(),
                    [&message](const ChatMessage &m) { return sameStagedFile(m, message); }))
        return;
    for (auto it = _s().stagedVoices.cbegin(); it != _s().stagedVoices.cend(); ++it) {
        if (sameStagedFile(it.value(), message))
            return;
    }
    _s()._stagedMessages.removeIf([&message](const ChatMessage &m) { return sameStagedFile(m, message); });
    _s().stagedFiles.removeIf([&message](const auto &entry) { return sameStagedFile(entry.first, message); });
    _drop(message);
}

// Looks in the batch first and then among files staged but not yet queued. Once a batch with files
// is found its answer is final: a message that is not in it gives null without a look at the
// second list.
IncomingFileRef SendsState::waitingFile(const ChatMessage &message) const
{
    if (const SendRef send = _sendOf(message); send && !send->files.isEmpty()) {
        for (qsizetype i = 0; i < send->staged.size(); ++i) {
            if (sameStagedFile(send->staged[i], message))
                return send->files.value(i);
        }
        return nullptr;
    }
    for (const auto &entry : _s().stagedFiles) {
        if (sameStagedFile(entry.first, message))
            return entry.second;
    }
    return nullptr;
}

// Empty both when no file waits and when none of its progress was reported. Only files above
// 52,428,800 bytes (50 MiB) report, so for smaller ones an empty answer is normal.
std::optional<double> SendsState::fileSendProgress(const ChatMessage &message) const
{
    const IncomingFileRef file = waitingFile(message);
    if (!file)
        return std::nullopt;
    const auto found = _s().fileProgress.find(file);
    if (found == _s().fileProgress.end())
        return std::nullopt;
    return found->second;
}

// Null handles are skipped. The progress entry goes together with the file, so a released file no
// longer shows a fraction.
void SendsState::_releaseFiles(const QList<IncomingFileRef> &files)
{
    for (const IncomingFileRef &file : files) {
        if (!file)
            continue;
        _s().fileProgress.erase(file);
        file->dispose(); // runs the release once however often it is asked
    }
}

void SendsState::_releaseFiles(const SendRef &send)
{
    _releaseFiles(send->files);
}

// ---- Stored uploads ---------------------------------------------------------------------------------

std::shared_ptr<StoreUpload> SendsState::_storeUpload(Api &api)
{
    // One uploader per client, made on first use. The reference points into the map, so filling it
    // below stores the new uploader for later calls.
    std::shared_ptr<StoreUpload> &uploader = _s().storeUploaders[&api];
    if (!uploader) {
        const std::optional<qint64> account = _app.user() ? std::optional(_app.user()->id) : std::nullopt;
        // Upload records go to the account's private file: no upload waits on the keychain.
        uploader = std::make_shared<StoreUpload>(&api, account, &Clock::current(), _deviceStore(account));
        if (_app._deviceFiles)
            uploader->takeOverFrom(_app._localStore);
    }
    return uploader;
}

QString SendsState::_newAlbumId()
{
    // The clock is clamped at zero because a negative time would wrap to a huge unsigned number.
    // One second after the epoch is 1,000,000 microseconds, "lfls" in base 36; with the counter at
    // 7 the id is "alfls7". The counter keeps apart two ids made within one millisecond.
    const qint64 micros = _app._clock().toMSecsSinceEpoch() * 1000;
    return QStringLiteral("a") + base36(quint64(std::max<qint64>(0, micros))) + QString::number(++_stageSeq);
}

// Works in phases: settle the album, upload every file, turn each upload into a message, send the
// rest by multipart, clear the bookkeeping. What has landed is recorded per client, chat and file,
// and for a queued batch also by position in the job. Any failure leaves these records in place,
// and the next attempt reads them to skip finished files. The result holds messages in file order
// and leaves out erased ones, so it can be shorter than the input.
QCoro::Task<QList<ChatMessage>> SendsState::_sendStoreFiles(Api &apiRef, qint64 chatId, QList<IncomingFileRef> files,
                                                            QString caption, std::optional<qint64> replyTo, SendRef job,
                                                            std::function<void()> check, std::function<bool()> ours)
{
    QPointer<AppState> app(&_app);
    QPointer<Api> api(&apiRef);
    // Used only as part of the key and never dereferenced; calls after a wait go through the weak
    // pointer instead.
    const Api *client = &apiRef;
    // Read up front, because the client may be gone when the messages are merged.
    const QString home = _app.origins()._originOf(apiRef);
    const std::function<void()> checkActive = [check] {
        if (check)
            check();
    };
    // True once the session has ended or the job was finished elsewhere. A missing ours counts as
    // still active.
    const auto left = [ours, job] { return (ours && !ours()) || (job && job->done); };
    const auto key = [client, chatId](const IncomingFileRef &file) { return StoreKey(client, chatId, file); };
    // After every wait: a state object that went ends the send.
    const auto alive = [app] {
        if (!app)
            throw SendCancelled();
    };

    QList<ChatMessage> sent;
    std::exception_ptr failure;
    try {
        _checkGroupFiles(chatId);
        checkActive();

        std::optional<QString> album;
        // A single file normally has no album, but it keeps one recorded earlier: if two of three
        // files landed and the third is sent again alone, it still joins the other two.
        if (!files.isEmpty() && (files.size() >= 2 || _s().storeAlbums.count(key(files.first())))) {
            const auto known = _s().storeAlbums.find(key(files.first()));
            if (known != _s().storeAlbums.end()) {
                album = known->second;
            } else {
                const QString fresh = _newAlbumId();
                // An album recorded for the first file wins, then the one the job already carries,
                // and a new id is the last choice. This keeps a resumed batch in one album.
                album = job && job->albumId ? *job->albumId : fresh;
            }
        }
        if (album) {
            if (job)
                job->albumId = album;
            // Recorded under every file, so the lookup works whichever of them comes first in the
            // next attempt.
            for (const IncomingFileRef &file : std::as_const(files))
                _s().storeAlbums[key(file)] = *album;
        }
        const std::shared_ptr<StoreUpload> uploader = _storeUpload(apiRef);

        // The uploads, one after another; the file store may turn a file away, and then that file
        // and those after it go by multipart.
        QHash<int, QString> receipts;
        // Index of the first file that doesn't go through the store; the full size means none was
        // refused. If the store turns away index 2 of four files, 0 and 1 are sent as receipts and
        // 2 and 3 by multipart.
        int stop = int(files.size());
        for (int i = 0; i < files.size(); ++i) {
            checkActive();
            const IncomingFileRef file = files[i];
            // Files settled in an earlier attempt are not uploaded again. The job's positions
            // serve a queued batch; the keyed records below also serve a direct send, which has no
            // job.
            if (job && (job->deliveredMembers.contains(i) || job->erasedMembers.contains(i)))
                continue;
            if (_s().storeDelivered.count(key(file)) || _s().storeErased.count(key(file)))
                continue;
            StoreUpload::Callback moving;
            if (job && job->retry) {
                const std::shared_ptr<SendRetry> retry = job->retry;
                moving = [retry] { retry->madeProgress(); };
            }
            StoreUpload::SendOptions options;
            if (file->size() > kProgressAbove) {
                options.progress = [app, ours, job, file](double fraction) {
                    // Progress may still be reported after the send has ended. Without these tests
                    // it would put back an entry that the release had already removed.
                    if (!app || app->disposed() || (ours && !ours()) || (job && job->done))
                        return;
                    app->sends()._s().fileProgress[file] = fraction;
                    app->notifyListeners();
                };
            }
            bool unavailable = false;
            try {
                auto upload = uploader->send(chatId, file, job ? job->finished : AbortSignal(), bool(job), checkActive,
                                             file->isImage() ? QStringLiteral("photo") : QStringLiteral("document"),
                                             moving, moving, options);
                receipts[i] = co_await upload;
            } catch (const StoreUnavailable &) {
                // Only this refusal leads to multipart. Any other error leaves through the outer
                // catch, with the records kept for a resume.
                unavailable = true;
            }
            alive();
            if (unavailable) {
                // Later files aren't offered to the store even if it might take them, which keeps
                // the messages in file order.
                stop = i;
                break;
            }
        }

        // The receipts, in file order; each file's message replaces its staged one as it lands.
        for (int i = 0; i < stop; ++i) {
            checkActive();
            const IncomingFileRef file = files[i];
            if ((job && job->erasedMembers.contains(i)) || _s().storeErased.count(key(file)))
                continue;
            std::optional<ChatMessage> made;
            // A message made in an earlier attempt is put in the result without a new request. If
            // only the keyed record knew of it, _storeMemberDelivered brings the job up to date
            // and replaces the bubble; if the job knew already, that call does nothing.
            if (job && job->deliveredMembers.contains(i)) {
                made = job->deliveredMembers.value(i);
            } else if (const auto kept = _s().storeDelivered.find(key(file)); kept != _s().storeDelivered.end()) {
                made = kept->second;
            }
            if (made) {
                sent.append(*made);
                if (job)
                    _storeMemberDelivered(job, i, *made, home);
                continue;
            }
            if (!api)
                throw SendCancelled();
            Api::FileReceipt receipt;
            receipt.receipt = receipts.value(i);
            receipt.caption = i == 0 ? caption : QString();
            receipt.album = album;
            receipt.check = checkActive;
            // The id of the upload serves as the client id. The upload is forgotten only after an
            // answer has come, so a repeat after a lost answer can carry the same id.
            receipt.clientId = uploader->uploadId(chatId, file).value_or(QString());
            receipt.replyTo = replyTo;
            QJsonObject answer;
            bool erased = false;
            try {
                auto post = api->sendFileReceipt(chatId, receipt);
                answer = co_await post;
            } catch (const ApiException &e) {
                // Status and code must both match: the message was made earlier and has since been
                // deleted. That settles the file, so it is recorded as erased and the batch goes
                // on; every other error ends the attempt.
                if (e.status != 410 || e.code != QLatin1String("message_deleted"))
                    throw;
                erased = true;
            }
            alive();
            if (erased) {
                if (left())
                    throw SendCancelled();
                auto forget = uploader->forget(chatId, file);
                co_await forget;
                alive();
                _s().fileProgress.erase(file);
                file->dispose();
                _s().storeErased.insert(key(file));
                if (job)
                    _storeMemberErased(job, i);
                continue;
            }
            const ChatMessage message = ChatMessage::fromJson(answer);
            if (left())
                throw SendCancelled();
            if (job && job->retry)
                job->retry->madeProgress(); // a receipt is progress; an ended retry throws
            auto forget = uploader->forget(chatId, file);
            co_await forget;
            alive();
            // Asked a second time because forgetting the upload was another wait. The records
            // below must not be written for a send that ended meanwhile.
            if (left())
                throw SendCancelled();
            _s().fileProgress.erase(file);
            file->dispose();
            // This record is what a direct send resumes from and what unsentFiles reads.
            _s().storeDelivered[key(file)] = message;
            if (job)
                _storeMemberDelivered(job, i, message, home);
            sent.append(message);
        }

        // The multipart fallback for what the file store turned away.
        if (stop < files.size()) {
            checkActive();
            QList<IncomingFileRef> rest;
            for (int i = stop; i < files.size(); ++i) {
                if (!job || (!job->deliveredMembers.contains(i) && !job->erasedMembers.contains(i)))
                    rest.append(files[i]);
            }
            if (!rest.isEmpty()) {
                QList<ChatMessage> made;
                std::exception_ptr refused;
                try {
                    // The caption goes along only if the fallback starts at the first file;
                    // otherwise that file has been dealt with in the receipts loop, which gives it
                    // the caption.
                    auto post = multipart(api, chatId, rest, stop == 0 ? caption : QString(), replyTo, std::nullopt);
                    made = co_await post;
                } catch (...) {
                    refused = std::current_exception();
                }
                if (refused) {
                    // The request may have made messages: the retry driver must not send it again.
                    const bool rejected = [&refused] {
                        // A stored exception can be inspected only by throwing it again, hence the
                        // small lambda.
                        try {
                            std::rethrow_exception(refused);
                        } catch (const ApiException &e) {
                            return e.rejectedBeforeWrite;
                        } catch (...) {
                            return false;
                        }
                    }();
                    // Wrapped only for a queued batch, a temporary failure and a request not known
                    // to be rejected before it wrote anything. An error marked rejectedBeforeWrite
                    // passes unchanged, as does a permanent one, and a direct send always gets the
                    // original.
                    if (job && temporarySendFailure(refused) && !rejected)
                        throw UnsafeFileSend(refused);
                    std::rethrow_exception(refused);
                }
                alive();
                // These messages are only returned: unlike the receipts, they don't replace their
                // staged bubbles here.
                sent.append(made);
            }
            // The refused files may have upload records as well, and after the multipart request
            // those have no further use.
            for (int i = stop; i < files.size(); ++i) {
                auto forget = uploader->forget(chatId, files[i]);
                co_await forget;
                alive();
            }
        }

        // The batch is over: its bookkeeping goes.
        if (album) {
            // Clearing by album also reaches files missing from this call. If one of three files
            // landed and the other two were sent again, the record of the first goes here too. The
            // entry's key is used for both erasures before the entry itself is removed.
            for (auto it = _s().storeAlbums.begin(); it != _s().storeAlbums.end();) {
                if (std::get<1>(it->first) == chatId && it->second == *album) {
                    _s().storeDelivered.erase(it->first);
                    _s().storeErased.erase(it->first);
                    it = _s().storeAlbums.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Covers a single file without an album, which the loop above can't find.
        for (const IncomingFileRef &file : std::as_const(files)) {
            _s().storeDelivered.erase(key(file));
            _s().storeErased.erase(key(file));
        }
        co_return sent;
    } catch (...) {
        failure = std::current_exception();
    }
    // What was delivered shows; the bookkeeping stays for the next attempt with the same files.
    if (!job && app && (!ours || ours())) {
        // Only for a direct send: a job's messages were shown one by one as they landed, and after
        // a success _sendFilesNow shows the returned list itself.
        for (const ChatMessage &message : std::as_const(sent))
            _app.chatsState()._sent(message, home);
    }
    std::rethrow_exception(failure);
}

// Settles a file that has no message to show: its bubble goes and nothing replaces it. A position
// already settled either way is left untouched, so repeated calls are harmless.
void SendsState::_storeMemberErased(const SendRef &job, int position)
{
    if (job->deliveredMembers.contains(position) || job->erasedMembers.contains(position))
        return;
    job->erasedMembers.insert(position);
    if (position < job->staged.size()) {
        const ChatMessage staged = job->staged[position];
        _unmap(staged);
        _drop(staged);
    }
    _app.notifyListeners();
}

void SendsState::_storeMemberDelivered(const SendRef &job, int position, const ChatMessage &message,
                                       const QString &home)
{
    // A resumed batch calls this again for members that landed before; returning here keeps their
    // messages from being merged twice.
    if (job->deliveredMembers.contains(position))
        return;
    job->deliveredMembers.insert(position, message);
    if (position < job->staged.size()) {
        const ChatMessage staged = job->staged[position];
        // The staged message is unlinked from its send and dropped before the server's copy is
        // merged, so the file doesn't stand in the chat twice.
        _unmap(staged);
        _drop(staged);
    }
    _app.chatsState()._sent(message, home);
    _app.notifyListeners();
}

// Wipes all that a resume would rely on, so a later send of these files starts afresh. Batches
// that don't use stored uploads have no such records and return at once.
void SendsState::_forgetStoreSend(const SendRef &send)
{
    if (!send->storeFiles || send->files.isEmpty())
        return;
    const qint64 chat = send->chat;
    QSet<QString> albums;
    if (send->albumId)
        albums.insert(*send->albumId);
    for (const auto &[key, album] : _s().storeAlbums) {
        if (std::get<1>(key) == chat && send->files.contains(std::get<2>(key)))
            albums.insert(album);
    }
    // The list is widened through the albums: if this batch holds B and C, and A was recorded
    // under the same album by an earlier attempt, A is forgotten too. It must be gathered before
    // the album entries are erased below.
    QList<IncomingFileRef> files = send->files;
    for (const auto &[key, album] : _s().storeAlbums) {
        if (std::get<1>(key) == chat && albums.contains(album) && !files.contains(std::get<2>(key)))
            files.append(std::get<2>(key));
    }
    std::erase_if(_s().storeAlbums, [chat, &albums](const auto &entry) {
        return std::get<1>(entry.first) == chat && albums.contains(entry.second);
    });
    const auto ofBatch = [chat, &files](const StoreKey &key) {
        return std::get<1>(key) == chat && files.contains(std::get<2>(key));
    };
    std::erase_if(_s().storeDelivered, [&ofBatch](const auto &entry) { return ofBatch(entry.first); });
    std::erase_if(_s().storeErased, ofBatch);
    // Every uploader is told, since the records are matched without regard to the client. The
    // calls are detached, so this function doesn't wait for them.
    for (const std::shared_ptr<StoreUpload> &uploader : std::as_const(_s().storeUploaders)) {
        for (const IncomingFileRef &file : std::as_const(files))
            detach(uploader->forget(chat, file), "store upload forget");
    }
    send->deliveredMembers.clear();
    send->erasedMembers.clear();
    send->albumId.reset();
}

void SendsState::_endFileSends()
{
    // The files are gathered first and released afterwards, because _releaseFiles erases from
    // fileProgress, one of the maps walked here. A file found in several places is listed once,
    // and null handles are left out.
    QList<IncomingFileRef> files;
    const auto add = [&files](const IncomingFileRef &file) {
        if (file && !files.contains(file))
            files.append(file);
    };
    for (const auto &entry : std::as_const(_s().stagedFiles))
        add(entry.second);
    for (const auto &entry : _s().storeDelivered)
        add(std::get<2>(entry.first));
    for (const StoreKey &key : _s().storeErased)
        add(std::get<2>(key));
    for (const auto &entry : _s().storeAlbums)
        add(std::get<2>(entry.first));
    for (const auto &entry : _s().fileProgress)
        add(entry.first);
    _releaseFiles(files);
}

} // namespace doz
