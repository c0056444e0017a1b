#pragma once

// The sending concern: staged copies shown at once, one send chain per chat so that the texts,
// voice clips and file batches of a chat leave in the order they were made, retryable sends that
// stay on screen as "Chưa gửi được" with retry and discard, and the edit, forward and save sends.
//
// Two roads leave send(): the retryable one (a PendingSend with a client id, delivered under a
// SendRetry and kept on failure) and the immediate one (one request; a failure goes back to the
// caller and the staged copy goes).

#include "api/abort_signal.h"
#include "api/api_endpoints.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "api/incoming_file.h"
#include "models/chat_message.h"
#include "state/concern.h"
#include "state/state_guard.h"
#include "api/sync_mark.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class ApiException;
class LocalStore;
class PendingTexts;
struct PendingText;
class SendRetry;
class StoreUpload;

// A server client's origin as text: scheme, "://", host and a port the scheme does not imply.
QString textOrigin(const QUrl &url);

// The named arguments of SendsState::send.
struct SendOptions {
    std::optional<QString> clientId;
    std::optional<qint64> replyTo;
    bool retryTemporary = false;
    std::optional<ChatMessage> staged; // made by stage() beforehand
};

class SendsState : public StateConcern {
public:
    explicit SendsState(AppState &app);
    ~SendsState();

    // Staged ids are 2^52 + n, n from one counter of the process shared by every kind of staging.
    static constexpr qint64 kStagedBase = qint64(1) << 52;
    static constexpr int kKeyedAttempts = 3;
    static constexpr qint64 kKeyedPauseMs = 500;

    // One retryable send: a text, or a batch of files with an optional caption.
    struct PendingSend {
        qint64 chat = 0;
        // The session the send belongs to: once it ended, the send does nothing more.
        SessionGuard session;
        QString text;
        QList<IncomingFileRef> files;
        QList<ChatMessage> staged;
        bool storeFiles = false;
        std::optional<QString> clientId;
        std::optional<SyncMark> savedMark;
        // The composer that sent the files, while it is mounted.
        QPointer<const QObject> composer;
        std::optional<QString> filesKeyValue;
        // What a file batch through stored uploads keeps across its passes: the message made for
        // each file position, the positions the server refused as deleted, and the album id.
        QHash<int, ChatMessage> deliveredMembers;
        QSet<int> erasedMembers;
        std::optional<QString> albumId;
        AbortSignal finished; // ends with each pass, a discard or the session; stops the uploads
        AbortSignal stop;
        AbortSignal abort;
        std::optional<QDateTime> attemptStartedAt;
        std::optional<QString> attemptOrigin;
        bool recovering = false;
        std::optional<qint64> replyTo;
        std::shared_ptr<SendRetry> retry;
        std::optional<QString> problem;
        bool running = true;
        bool unconfirmed = false;
        bool userRetry = false;
        bool done = false;
        bool mayHaveArrived = false;
        // Since when the text waits to leave: when it was made, when the user asked again, or when
        // a restored text was sent again. Its time limit counts from here only while its chat's
        // chain is failing; a chain that delivers keeps it alive however long the queue ahead.
        std::optional<QDateTime> waitingSince;
        // Restored at the start: it leaves in its chat's first turn, ahead of what was typed since.
        bool restoredTurn = false;
        // When the send last failed for good (it shows "Chưa gửi được").
        std::optional<QDateTime> failedAt;

        // The client id every attempt of a file batch carries.
        QString filesKey();
    };
    using SendRef = std::shared_ptr<PendingSend>;

    // What a delivery attempt brought back: the server's messages and the origin that served them.
    struct Delivered {
        QList<ChatMessage> messages;
        QString home;
    };

    // ---- The operations screens call ----
    QCoro::Task<> send(qint64 chatId, QString text, SendOptions options = {});
    ChatMessage stage(qint64 chatId, const QString &text, std::optional<ReplyRef> reply = std::nullopt);
    bool canRetryComposer(qint64 chatId) const;
    // The failure text under a staged message; none while it sends or after a restart's restore.
    std::optional<QString> sendProblem(const ChatMessage &message) const;
    // Sends the failed texts of the message's chat again, oldest first, up to and including this
    // one: a retry never lets a text overtake an older one that also failed.
    void retrySend(const ChatMessage &message);
    // Every failed text of the chat again, oldest first.
    void retryAllSends(qint64 chatId);
    // The failed sends of a chat, oldest first.
    QList<ChatMessage> failedSends(qint64 chatId) const;
    void discardSend(const ChatMessage &message);

    // Edits, forwards and saves (sends_state_edits.cpp): outside the chains, nothing staged.
    QCoro::Task<> edit(ChatMessage message, QString text);
    QCoro::Task<ForwardReply> forwardTo(qint64 targetChatId, QList<ChatMessage> messages, QString clientId);
    QCoro::Task<ForwardReply> saveToSavedReply(QList<ChatMessage> messages,
                                               std::optional<QString> clientId = std::nullopt);
    // A keyed request is repeated after a lost connection, at most 3 times in all, 500 ms apart.
    QCoro::Task<ForwardReply> _keyedRetry(std::optional<QString> clientId,
                                          std::function<QCoro::Task<ForwardReply>()> request);

    // ---- What other parts of the state use ----
    // Appends a step to the chat's chain: it starts when every earlier step of the chat ended.
    QCoro::Task<> _onChain(qint64 chatId, std::function<QCoro::Task<>()> step);
    // A retryable file batch: its staged messages show at once and it leaves on the chat's chain.
    QCoro::Task<> _queueFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                              std::optional<qint64> replyTo, bool storeFiles, QPointer<const QObject> composer);
    QCoro::Task<> _deliverPending(SendRef send);
    // The one attempt of a pass (the chat's window, the pending-text write, the request).
    QCoro::Task<Delivered> _attempt(SendRef send, std::function<void()> check);
    void _pendingDelivered(const SendRef &send, const QList<ChatMessage> &messages, const QString &home);
    // Removes a staged (or any) message from view.
    void _drop(const ChatMessage &message);
    // The session's teardown: every send of it ends.
    void _cancelPendingSends();
    // Paused retries after a connection failure go again at once.
    void _wakePendingRetries();
    // A socket came up or a request of the origin succeeded (home "" is the own origin): text
    // requests to an origin that keeps client ids, hanging for over 3 s, are aborted and sent again
    // at once; never the request whose answer reported it (completing).
    void _recoverTextSends(const QString &home, const AbortSignal &completing = {});
    // The live echo (or the catch-up's copy) of an own message ends its send.
    void _acknowledgePendingText(const ChatMessage &echo);
    // The staged messages of a chat held by the send registries, oldest first.
    QList<ChatMessage> _stagedOf(qint64 chatId) const;
    SendRef _sendOf(const ChatMessage &message) const;
    // Rewrites the signed-in account's stored pending texts from the pending sends.
    QCoro::Task<> _keepPendingTexts();
    // The stored texts of an account come back once per sign-in, first shown as sending.
    QCoro::Task<> _showPendingTexts(qint64 accountId);
    QCoro::Task<> _readPendingTexts(qint64 userId);
    // After the home socket opened: marks rewound to the texts' earliest, caught up; what no echo
    // confirmed shows as not sent.
    QCoro::Task<> _confirmPendingTexts();
    PendingTexts &_pendingTexts();
    // Where an account's outbox, upload records and origin flags are kept: its private device file,
    // or the secure store when the state has no device files.
    LocalStore *_deviceStore(std::optional<qint64> userId) const;
    // Texts an older version kept in the keychain come over to the device file once.
    QCoro::Task<> _takeOverLegacyTexts(qint64 userId, SessionGuard guard);
    // Shows stored texts as restored sends (those not known by client id); whether any came back.
    bool _restoreTexts(const QList<PendingText> &texts, const SessionGuard &guard);
    // The chat's first turn of the session, held for its restored texts until they are confirmed.
    void _reserveRestoredTurn(qint64 chatId);
    // Hands the held turns to the restored texts that go (all, or only those of chats with none).
    void _releaseRestoredTurns(bool all);
    QCoro::Task<> _sendRestored(qint64 chatId, SerialChain::Turn turn);
    // The chat's oldest restored send still waiting for its turn.
    SendRef _nextRestored(qint64 chatId) const;

    // Whether a chat's chain is failing: its sends meet temporary failures and wait them out, and
    // only that time counts against the limit of the sends waiting behind.
    void _chainFailing(qint64 chatId);
    void _chainDelivered(qint64 chatId);
    qint64 _failingMs(const SendRef &send) const;

    // Origins known to keep a text's client id, and the one load of each origin's stored flag.
    QSet<QString> _textDedupe;
    QHash<QString, Pending> _textDedupeLoads;
    QCoro::Task<> _loadTextDedupe(QString origin);
    void _rememberTextDedupe(const QString &origin);
    static QString textDedupeKey(const QString &origin);

    // ---- File sends (sends_state_files.cpp) ----
    // The composer's entry: refuses a group without group files, shows the upload activity to the
    // peer of a person chat while the send runs, and releases the files once it succeeded. With
    // retryTemporary (and canRetryFiles) the files are staged and leave on the chat's chain; else
    // they go at once and a failure reaches the caller with the files kept.
    QCoro::Task<> sendFiles(qint64 chatId, QList<IncomingFileRef> files, QString caption, std::optional<qint64> replyTo,
                            bool retryTemporary = false, QPointer<const QObject> composer = {});
    // The activity word a person chat's peer sees while the files go up.
    static QString uploadAction(const QList<IncomingFileRef> &files);
    bool groupFilesOn() const;
    void _checkGroupFiles(qint64 chatId) const;
    static ApiException _groupFilesUnsupported();
    // One staged message per file (an album "pending-<n>" for two or more), shown at once.
    QList<ChatMessage> stageFiles(qint64 chatId, const QList<IncomingFileRef> &files, const QString &caption,
                                  std::optional<qint64> replyTo);
    QCoro::Task<> _sendFilesTold(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                 QPointer<const QObject> composer, std::optional<qint64> replyTo, bool retryTemporary);
    QCoro::Task<> _sendFilesNow(qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                std::optional<qint64> replyTo);
    bool canRetryFiles(qint64 chatId) const;
    // Those of the files that no stored-upload send of the chat delivered or saw erased.
    QList<IncomingFileRef> unsentFiles(qint64 chatId, const QList<IncomingFileRef> &files) const;
    // Drops a staged message no send owns (the file itself is not released).
    void discardStaged(const ChatMessage &message);
    IncomingFileRef waitingFile(const ChatMessage &message) const;
    // The upload fraction of a staged message's file; none for small files and multipart sends.
    std::optional<double> fileSendProgress(const ChatMessage &message) const;
    void _releaseFiles(const QList<IncomingFileRef> &files);
    void _releaseFiles(const SendRef &send);

    // Stored uploads: one uploader per server client, and what a batch keeps per file so that an
    // interrupted send resumes without sending any file twice.
    std::shared_ptr<StoreUpload> _storeUpload(Api &api);
    // The messages made from receipts in file order, then those of the multipart fallback. check
    // throws when the send must stop; ours is false once the send left this session.
    QCoro::Task<QList<ChatMessage>> _sendStoreFiles(Api &api, qint64 chatId, QList<IncomingFileRef> files,
                                                    QString caption, std::optional<qint64> replyTo, SendRef job,
                                                    std::function<void()> check, std::function<bool()> ours);
    void _storeMemberErased(const SendRef &job, int position);
    void _storeMemberDelivered(const SendRef &job, int position, const ChatMessage &message, const QString &home);
    void _forgetStoreSend(const SendRef &send);
    QString _newAlbumId();

    // (client, chat, file): the file by identity.
    using StoreKey = std::tuple<const Api *, qint64, IncomingFileRef>;
    // The teardown's part: the files of the session's file sends are released.
    void _endFileSends();

    // The session's part: every send of the session and what it keeps; it goes with the session.
    struct Fields {
        QHash<const Api *, std::shared_ptr<StoreUpload>> storeUploaders;
        std::map<StoreKey, ChatMessage> storeDelivered;
        std::set<StoreKey> storeErased;
        std::map<StoreKey, QString> storeAlbums;
        // Staged file messages not (or not yet) owned by a pending send, with their files.
        QList<std::pair<ChatMessage, IncomingFileRef>> stagedFiles;
        // Upload fractions of large files going through stored uploads.
        std::map<IncomingFileRef, double> fileProgress;
        // The staged messages of queued voice clips, by client id (the voice queue keeps them).
        QHash<QString, ChatMessage> stagedVoices;
        QList<ChatMessage> _stagedMessages;
        QList<ChatMessage> _sendingNow;
        // Staged message -> its send, in the order the messages were mapped.
        QList<std::pair<ChatMessage, SendRef>> _pendingSends;
        QHash<qint64, SerialChain> _sendChains;
        // Since when each failing chat's chain has met temporary failures without a delivery.
        QHash<qint64, QDateTime> _failingSince;
        // Turns held ahead of anything typed since the start, by chat, for the restored texts.
        std::map<qint64, SerialChain::Turn> _restoredTurns;
        bool _textsConfirmed = false; // the session's confirmation of restored texts has run
        // The account whose stored texts were shown, and that restore while it runs.
        std::optional<qint64> _restoredTextsOf;
        Pending _restoringTexts;
    };
    Fields &_s();
    const Fields &_s() const;

    qint64 _stageSeq = 0;
    int keptTextWrites = 0; // rewrites of the pending texts asked (tests, diagnostics)

private:
    // The context of this concern's connections to the signals of lower concerns: they end with it.
    QObject _links;
    // One text request on the client the router chose; an answer of none asks for another at once.
    struct TextAnswer {
        bool given = false;
        QJsonObject message;
    };
    QCoro::Task<TextAnswer> _textAttempt(SendRef send, std::function<void()> check, std::optional<QString> wireId,
                                         Api *api);
    QCoro::Task<> _readTextDedupe(QString origin);
    bool _keepsClientIds(qint64 chatId, const SendRef &send) const;
    // Queues a pass of a failed or restored send on its chat's chain.
    void _queuePass(const SendRef &send, bool userRetry);
    // An older text of the same chat that failed after this one was made: this one must not
    // overtake it, so it is held as failed too.
    bool _behindFailed(const SendRef &send) const;
    std::unique_ptr<PendingTexts> _pendingTextStore;
    bool _textsNotKeptTold = false; // the device refused the outbox once: the user heard of it

    QCoro::Task<> _afterWrite(Pending written, SendRef send);
    QCoro::Task<> _sendNow(qint64 chatId, QString text, std::optional<ChatMessage> staged,
                           std::optional<qint64> replyTo, SessionGuard guard, std::optional<QString> clientId);
    // What an immediate send lives by: the signed-in account's session, or the session alone while
    // nobody is signed in (an offline restore).
    SessionGuard _immediateGuard();
    QCoro::Task<Delivered> _sendPendingText(SendRef send, std::function<void()> check);
    bool _ours(const SendRef &send) const;
    // Forwarded or saved copies: each marks its chat read up to it and is merged.
    void _mergeCopies(const ForwardReply &reply);
    void _checkActive(const SendRef &send) const;
    void _unmap(const ChatMessage &message);
    bool _windowHolds(qint64 chatId, qint64 messageId) const;
    void _filteredWords(qint64 chatId, const QString &sent, const QString &got);
};

} // namespace doz
