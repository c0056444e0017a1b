#pragma once

// The client of one server origin's HTTP interface: the request frame (authorisation, deadlines,
// abort, typed errors), the identifiers several features send, the uploads, and the endpoint
// operations. Endpoint groups live in their own sources (api_uploads.cpp, ...), all on the frame:
//
//     QCoro::Task<QJsonObject> Api::someEndpoint(qint64 chatId, QString itemId)
//     {
//         auto task = _send("POST", chatPath(chatId) + "/items/" + itemId, {.body = QJsonObject{...}});
//         QJsonObject answer = co_await std::move(task);
//         co_return answer;
//     }
//
// Paths are ApiPath values: literals verbatim, every other text one percent-encoded segment.
// Bind tasks to named locals before co_await (GCC 12 mishandles temporaries in co_await).

#include "api/api_endpoints.h"
#include "api/abort_signal.h"
#include "api/api_exception.h"
#include "api/api_path.h"
#include "api/api_reply.h"
#include "api/room_key_router.h"
#include "api/ticket_box.h"
#include "api/difference.h"
#include "api/sync_mark.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace doz {

class IncomingFile;
class RawUploadClient;

// Query parameters in the order they are sent.
using Query = QList<QPair<QString, QString>>;
// Runs between the steps of a write; throws to cancel it (the send paths' "same session" test).
using Check = std::function<void()>;

// The whole answer of a raw upload request, not interpreted.
struct RawResponse {
    int status = 0;
    HeaderList headers;
    QByteArray body;
    std::optional<QByteArray> header(QByteArrayView name) const { return headerValue(headers, name); }
};

// Options of the frame's requests (named arguments: {.query = ..., .abort = ...}).
struct ApiGetOptions {
    Query query;
    std::optional<qint64> timeoutMs;
    AbortSignal abort;
};
struct ApiSendOptions {
    std::optional<QJsonObject> body; // none: no body
    Query query;
    Check check;
    std::optional<qint64> timeoutMs;
    AbortSignal abort;
};
struct ApiHeaderOptions {
    AbortSignal abortTrigger;
    RawUploadClient *client = nullptr; // the upload client instead of the usual one
    bool headerDeadline = true;
    std::optional<qint64> timeoutMs; // default 20 s for GET, 30 s for other methods
};
// Options of a raw upload.
struct UploadBytesOptions {
    std::optional<QByteArray> bytes;
    std::function<void(qint64)> onBytesSent;
    QString range; // "Content-Range" when not empty
};

class Api : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kGroupIdBase = 1'000'000'000'000; // chat ids below minus this are groups
    static constexpr qint64 kMaxMultipartFile = 52'428'800;   // 50 MiB, inclusive
    static constexpr qint64 kProgressSlice = 262'144;         // 256 KiB

    // The service's web origin (https).
    static QUrl defaultOrigin();

    explicit Api(QUrl origin = defaultOrigin(), std::shared_ptr<QSet<qint64>> people = {},
                 std::shared_ptr<TicketBox> tickets = {}, QObject *parent = nullptr);
    ~Api() override;

    // The client of another origin: tickets from this (own) client, the same people set, a copy of
    // the account id and group-files switch; its request, transport and peer reports are passed on as
    // this client's own (a listener of its own may take their place); no token and no refusal passed
    // on, so a node's 401 never signs the account out.
    std::unique_ptr<Api> at(const QString &origin);
    // POST "/api/v1/ticket" for a node origin (own client only).
    QCoro::Task<TicketBox::Ticket> ticketFor(QString url);

    // Paths and scopes of a chat.
    ApiPath chatPath(qint64 chatId) const;
    bool isPerson(qint64 chatId) const;
    QJsonObject _forBoth(qint64 chatId, bool both) const;

    // 8 lowercase hex digits from the secure random source, fixed for the process.
    static QString deviceId();
    // deviceId + "_" + 8 more hex digits.
    static QString newClientId();
    // "people,callsmic,groupcall"
    static QString caps();
    static Query _caps() { return {{QStringLiteral("caps"), caps()}}; }

    // Aborts every request of this client in flight.
    void abortRequests();
    int inFlightCount() const { return int(_inFlight.size()); }

    // GET "/api/v1/version": the answer's version, "" when absent (the health probe).
    QCoro::Task<QString> webVersion(AbortSignal abort);
    // GET "/api/v1/desktop/macos": the release record of the desktop build.
    QCoro::Task<QJsonObject> desktopBuild();
    // GET "/api/v1/desktop/linux": the Linux client's own release record, of the same shape.
    QCoro::Task<QJsonObject> desktopLinuxBuild();

    // --- Sends and file transfers -----------------------------------------------------------
    struct VoiceUpload {
        AbortSignal abort;
        bool autoText = false;
        QString clientId;
        qint64 durationMs = 0;
        QString fileName; // "voice." + the clip's extension
        QString mediaType;
        QString filePath;
        std::optional<qint64> replyTo;
        bool voiceMode = false;
        QList<int> waveform;
    };
    struct FileReceipt {
        QString receipt;
        QString caption;
        std::optional<QString> album;
        Check check;
        QString clientId;
        std::optional<qint64> replyTo;
    };
    struct VoiceReceipt {
        QString receipt;
        bool autoText = false;
        Check check;
        QString clientId;
        qint64 durationMs = 0;
        std::optional<qint64> replyTo;
        bool voiceMode = false;
        QList<int> waveform;
    };

    // Each answers the stored message object(s) as sent by the server.
    QCoro::Task<QJsonObject> sendText(qint64 chatId, QString text, std::optional<QString> clientId = {},
                                      std::optional<qint64> replyTo = {}, AbortSignal abort = {});
    // Posts every file as one multipart request. The body is streamed: each file is read through
    // IncomingFile::readRange in pieces while the request goes out, so no file is held in memory whole.
    QCoro::Task<QList<QJsonObject>> sendFiles(qint64 chatId, QList<std::shared_ptr<IncomingFile>> files,
                                              QString caption, std::optional<qint64> replyTo = {},
                                              std::optional<QString> clientId = {});
    QCoro::Task<QJsonObject> sendVoice(qint64 chatId, VoiceUpload voice);
    QCoro::Task<QJsonObject> sendFileReceipt(qint64 chatId, FileReceipt receipt);
    QCoro::Task<QJsonObject> sendVoiceReceipt(qint64 chatId, VoiceReceipt receipt);

    // Resumable uploads: the reservation and a renewed ticket (whole answer maps), and raw byte ranges.
    QCoro::Task<QJsonObject> reserveUpload(qint64 chatId, std::shared_ptr<IncomingFile> file, Check check,
                                           QString kind);
    QCoro::Task<QJsonObject> refreshUploadTicket(qint64 chatId, QString uploadId, Check check);
    QCoro::Task<RawResponse> uploadBytes(QByteArray method, QUrl url, QString ticket, AbortSignal abort,
                                         UploadBytesOptions options = {});
    // The avatar key of the new picture.
    QCoro::Task<QString> uploadAvatar(QByteArray picture, std::optional<qint64> botId = {},
                                      std::optional<qint64> groupChatId = {});

    // Addresses and headers (no request).
    QUrl fileUrl(const QString &fileId, bool thumb = false) const;
    QUrl linkImageUrl(const QString &url) const;
    QUrl speechUrl(qint64 chatId, const QString &speechId, int segment, std::optional<QString> format = {},
                   bool m4a = false) const;
    QUrl voiceSampleUrl(const QString &voiceId) const;
    HeaderList imageHeaders() const;
    struct PlayerPass {
        HeaderList headers;
        qint64 expiryMs = 0;
    };
    // Node clients only: a ticket valid 120 s more for the media players.
    QCoro::Task<PlayerPass> playerPass(bool renew = false);

    // Stored files. openFile's abort is the download's cancel signal.
    QCoro::Task<ApiReply> openFile(QString fileId, AbortSignal abort = {});
    QCoro::Task<QUrl> fileLink(QString fileId);
    QCoro::Task<> checkFile(QString fileId);
    // The bytes of a picture at an address with the given headers, and the HTTP status (0 when no
    // answer came). Never throws: a picture that does not load is a status, not an error.
    struct PictureFetch {
        int status = 0;
        QByteArray bytes;
    };
    QCoro::Task<PictureFetch> fetchPicture(QUrl url, HeaderList headers);

    // ==== Endpoint operations ========================================================================
    // Each is one request through the frame; failures are ApiException (status 0: no connection or
    // deadline), a missing or mistyped required reply key a TypeError. Sources: api_account.cpp,
    // api_chats.cpp, api_people.cpp, api_calls.cpp, search/search_client.cpp.

    // Account and session (own origin).
    QCoro::Task<std::optional<Account>> me(); // none when the server answers 401
    // POST "/api/v1/register" ("register" is a C++ keyword).
    QCoro::Task<Account> registerAccount(QString username, QString password, QString name, bool acceptTerms);
    QCoro::Task<Account> login(QString username, QString password);
    QCoro::Task<> logout(); // the token is forgotten whatever the outcome
    QCoro::Task<> deleteAccount(QString password);
    QCoro::Task<> changePassword(QString current, QString next);
    // DELETE "/api/v1/quick/keys/<key id>": a quick sign-in key of a forgotten card (404: already gone).
    QCoro::Task<> quickDelete(QString keyId);
    QCoro::Task<QString> putAbout(QString about);
    QCoro::Task<QString> choosePresetAvatar(QString presetId, std::optional<qint64> botId = {},
                                            std::optional<qint64> groupChatId = {});
    QCoro::Task<> removeAvatar(std::optional<qint64> botId = {}, std::optional<qint64> groupChatId = {});
    QCoro::Task<AvatarCatalogReply> avatarCatalog(QString etag);
    QCoro::Task<Privacy> privacy();
    QCoro::Task<Privacy> putPrivacy(QJsonObject changes);
    QCoro::Task<Prefs> prefs();
    QCoro::Task<Prefs> saveSettings(QJsonObject changes);
    QCoro::Task<Prefs> saveChatPref(qint64 chatId, QJsonObject changes);
    QCoro::Task<> saveDraft(qint64 chatId, QString text);
    QCoro::Task<QStringList> servers();

    // Chats and messages.
    QCoro::Task<QList<ChatSummary>> chats();
    QCoro::Task<ChatList> chatsWithMark();
    // GET "/api/v1/chats/difference": what changed since the mark (a 404: the origin has none).
    QCoro::Task<Difference> difference(SyncMark mark);
    QCoro::Task<HistoryPage> history(qint64 chatId, qint64 before = 0);
    QCoro::Task<HistoryWindow> historyAround(qint64 chatId, qint64 messageId, int limit = 50);
    QCoro::Task<ReadState> markRead(qint64 chatId, qint64 upTo);
    QCoro::Task<ChatMessage> edit(qint64 chatId, qint64 messageId, QString text);
    QCoro::Task<> recall(qint64 chatId, qint64 messageId, bool forBoth);
    QCoro::Task<DeleteReply> deleteMessages(qint64 chatId, QList<qint64> ids, bool forBoth);
    QCoro::Task<ClearReply> clearChat(qint64 chatId, qint64 upto, bool forBoth);
    QCoro::Task<ForwardReply> forward(qint64 targetChatId, qint64 fromChatId, QList<qint64> ids, QString clientId);
    QCoro::Task<ForwardReply> forwardToGroup(qint64 targetGroupChatId, qint64 fromChatId, QList<qint64> ids,
                                             QString clientId);
    QCoro::Task<ForwardReply> saveToSaved(qint64 fromChatId, QList<qint64> ids, std::optional<QString> clientId = {});
    QCoro::Task<SavedInfo> savedInfo();
    QCoro::Task<> pin(qint64 chatId, qint64 messageId, std::optional<bool> remember = {});
    QCoro::Task<> unpin(qint64 chatId, qint64 messageId);
    QCoro::Task<qint64> unpinAll(qint64 chatId);
    QCoro::Task<PinPage> pinList(qint64 chatId, qint64 offset, bool rememberedOnly);
    static constexpr qint64 kPinBarDeadlineMs = 15'000;
    QCoro::Task<QJsonObject> pinBar(qint64 chatId); // the reply object, for the pins' own reader
    QCoro::Task<SeenBy> seenBy(qint64 groupChatId, qint64 messageId);
    QCoro::Task<> pressButton(qint64 chatId, qint64 messageId, QString data);
    static constexpr qint64 kConsentDeadlineMs = 5'000;
    QCoro::Task<bool> consentNeeded(qint64 botId);
    QCoro::Task<> giveConsent(qint64 botId);
    QCoro::Task<QList<Member>> groupConsentNeeded(qint64 groupChatId);
    QCoro::Task<QList<Member>> giveGroupConsent(qint64 groupChatId, QList<qint64> botIds);
    QCoro::Task<> showPlan(qint64 chatId);
    QCoro::Task<> hidePlan(qint64 chatId, QString planId);

    // People and contacts.
    QCoro::Task<QList<PersonInfo>> contacts();
    QCoro::Task<PersonInfo> person(QString name);
    QCoro::Task<PersonInfo> putContact(qint64 personId, std::optional<QString> alias = {});
    QCoro::Task<> deleteContact(qint64 personId);
    QCoro::Task<QList<PersonInfo>> searchPeople(QString query);
    QCoro::Task<QList<Member>> searchAccounts(QString query);
    // Bots.
    QCoro::Task<QList<BotInfo>> searchBots(QString query);
    QCoro::Task<BotInfo> findBot(QString username);
    QCoro::Task<QList<BotInfo>> myBots();
    QCoro::Task<CreatedBot> createBot(QString username, QString name);
    QCoro::Task<BotInfo> renameBot(qint64 botId, QString name);
    QCoro::Task<QString> rotateToken(qint64 botId);
    QCoro::Task<> deleteBot(qint64 botId);
    QCoro::Task<UsageReport> botUsage(qint64 botChatId);
    // Groups (group chat ids; the path carries the server's group id).
    QCoro::Task<QList<GroupPreview>> searchGroups(QString query);
    QCoro::Task<GroupPreview> findGroup(QString invite, QString username);
    QCoro::Task<BotInfo> joinGroup(QString invite, QString username);
    QCoro::Task<BotInfo> createGroup(QString title, std::optional<qint64> leaderId, QList<qint64> members);
    QCoro::Task<BotInfo> groupInfo(qint64 groupChatId);
    QCoro::Task<BotInfo> updateGroup(qint64 groupChatId, std::optional<bool> isPublic, std::optional<QString> username);
    QCoro::Task<BotInfo> rotateInvite(qint64 groupChatId);
    QCoro::Task<> leaveGroup(qint64 groupChatId);
    QCoro::Task<> deleteGroup(qint64 groupChatId);
    QCoro::Task<> addMember(qint64 groupChatId, qint64 accountId);
    QCoro::Task<> removeMember(qint64 groupChatId, qint64 accountId);
    QCoro::Task<> setRole(qint64 groupChatId, qint64 accountId, QString role);
    // Blocks and reports.
    QCoro::Task<QList<Member>> blocks();
    QCoro::Task<QList<Member>> block(qint64 accountId);
    QCoro::Task<QList<Member>> unblock(qint64 accountId);
    QCoro::Task<> report(qint64 accountId, qint64 chatId, qint64 messageId, QString note, QString reason);
    // Chat folders: every write carries the caller's version; a stale one fails with 409
    // "folders_changed" whose body is the current snapshot (FolderSnapshot::fromConflict).
    QCoro::Task<FolderSnapshot> folders();
    QCoro::Task<CreatedFolder> createFolder(qint64 version, QString title, QString emoji, QList<qint64> chats);
    QCoro::Task<FolderSnapshot> updateFolder(qint64 version, qint64 folderId, QList<qint64> chats, QString emoji,
                                             QString title);
    QCoro::Task<FolderSnapshot> deleteFolder(qint64 version, qint64 folderId);
    QCoro::Task<FolderSnapshot> orderFolders(qint64 version, QList<qint64> ids);
    QCoro::Task<FolderSnapshot> setFolderChat(qint64 version, qint64 folderId, qint64 chatId, bool member);

    // One-to-one calls.
    QCoro::Task<QJsonObject> turnTicket(); // the reply object, for the TURN ticket's own reader
    QCoro::Task<> reportCall(QString callId, std::optional<int> rating = {}, std::optional<QJsonObject> quality = {});
    QCoro::Task<CallHistory> callHistory(int pageSize, std::optional<qint64> before = {},
                                         std::optional<QString> beforeId = {});
    QCoro::Task<> callsSeen();
    QCoro::Task<qint64> clearCalls();                // the missed count
    QCoro::Task<qint64> deleteCall(QString entryId); // the missed count
    // Group call rooms (server group ids); replies are handed on unparsed.
    QCoro::Task<QJsonObject> createGroupCall(qint64 groupId, QString deviceId, QString publicKey);
    QCoro::Task<QJsonObject> joinCallRoom(QString roomId, QString deviceId, QString publicKey);
    QCoro::Task<> declineGroupCall(QString callId);
    QCoro::Task<> manageCallRoom(QString roomId, QString action, QString identity);
    // Voice.
    QCoro::Task<VoiceList> voices();
    QCoro::Task<SpeechStart> startSpeech(qint64 chatId, qint64 messageId, QString voice, bool voiceMode);
    QCoro::Task<> markListened(qint64 chatId, qint64 messageId); // nothing is sent for a person chat
    QCoro::Task<ChatMessage> retryTranscript(qint64 chatId, qint64 messageId);
    QCoro::Task<ChatMessage> editTranscript(qint64 chatId, qint64 messageId, QString text);
    // Storage and share links: sub-paths are path segments below the base, each encoded on its own.
    QCoro::Task<QJsonObject> storageGet(QStringList subPath, Query query = {});
    QCoro::Task<QJsonObject> storageDelete(QJsonObject selection);
    QCoro::Task<QJsonObject> shareGet(QStringList subPath, Query query = {});
    QCoro::Task<QJsonObject> shareSend(QByteArray method, QStringList subPath, std::optional<QJsonObject> body = {});
    QCoro::Task<QList<ChatMessage>> shared(qint64 personChatId, QString kind, qint64 before = 0);

    // Message search of this origin: one page of 30, one retry when the server is busy. Fails with
    // SearchOffline, SearchOff, SearchUnsupported, ApiException, or TransportError::aborted() when
    // abort fires.
    QCoro::Task<SearchPage> searchMessages(QString query, AbortSignal abort, std::optional<qint64> chatId = {},
                                           bool firstPage = true, std::optional<QString> cursor = {});
    // ==== End of endpoint operations =================================================================

    // --- State --------------------------------------------------------------------------------
    const QUrl origin;
    // Present exactly on node clients.
    const std::shared_ptr<TicketBox> tickets;
    // Chat ids known to be person chats; shared by the own client and every node client.
    const std::shared_ptr<QSet<qint64>> people;
    qint64 accountId = 0;
    bool groupFiles = false;
    // The session token of the own origin ("" when signed out).
    QString token;
    // Room-key frames of this origin's live socket, routed to their room key sessions.
    RoomKeyRouter roomKeys;

    // The caller's abort signal of the request being reported, only while requestResult is emitted.
    AbortSignal completing;

    bool _bearerSession() const { return !tickets && !token.isEmpty(); }
    // The authorisation headers of this client: the session token, or on a node a ticket valid 60 s more.
    QCoro::Task<HeaderList> _pass();
    // An address on this origin (the given scheme or the origin's; its port only when it names one).
    QUrl _u(const ApiPath &path, const Query &query = {}, const QString &scheme = {}) const;

signals:
    // The session token was set or cleared ("").
    void tokenChanged(const QString &token);
    // The own origin refused the session token (401); never on a node.
    void tokenRefused();
    // Every answer: success for 200–399, degraded for 502, 520–527 and a timeout.
    void requestResult(bool success, bool degraded);
    // A request failed on the way (not by its abort).
    void transportFailure();
    // A text send told whether the person's app needs an update.
    void peerNeedsUpdate(qint64 chatId, bool needsUpdate);

protected:
    // --- The frame ------------------------------------------------------------------------------
    // Given the combined abort signal, makes the request.
    using RequestBuilder = std::function<OutgoingRequest(const AbortSignal &combined)>;

    QCoro::Task<QJsonObject> _get(ApiPath path, ApiGetOptions options = {});
    QCoro::Task<QJsonObject> _send(QByteArray method, ApiPath path, ApiSendOptions options = {});
    // Sends and waits for the answer's headers. Throws TransportError (connection, abort) or the
    // no-connection ApiException with timedOut when the header deadline passes.
    QCoro::Task<ApiReply> _headers(RequestBuilder build, ApiHeaderOptions options = {});
    // Reads the whole body and judges it: the JSON object, or throws ApiException.
    QCoro::Task<QJsonObject> _read(ApiReply reply, bool notifyUnauthorized = true);
    QJsonObject _judge(int status, const HeaderList &headers, const QByteArray &body, bool notifyUnauthorized);
    static bool _rejectedBeforeWrite(int status, const HeaderList &headers, const QJsonObject &body,
                                     const QByteArray &bodyText);
    QCoro::Task<HeaderList> _passBeforeWrite();
    void _httpResult(int status, const AbortSignal &abortTrigger);
    static void _applyHeaders(QNetworkRequest &request, const HeaderList &headers);

    // Files to groups need the account's group_files feature.
    void _checkFileSendAllowed(qint64 chatId) const;
    ApiPath _avatarPath(std::optional<qint64> botId, std::optional<qint64> groupChatId) const;

private:
    // Endpoint helpers.
    struct ChatSnapshotCapture;
    QCoro::Task<QList<ChatSummary>> _chats(std::shared_ptr<ChatSnapshotCapture> capture);
    void _tookSession(const QJsonObject &reply);
    void _forgetSession();

    QNetworkReply *_start(OutgoingRequest &request, RawUploadClient *client);
    void _forget(const AbortSignal &handle);
    RawUploadClient *_uploadClient();

    QNetworkAccessManager *_http;
    RawUploadClient *_uploads = nullptr;
    QList<AbortSignal> _inFlight;
};

} // namespace doz
