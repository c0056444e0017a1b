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

#include "net/abort_signal.h"
#include "net/api_exception.h"
#include "net/api_path.h"
#include "net/api_reply.h"
#include "net/ticket_box.h"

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

class RawUploadClient;

// Query parameters in the order they are sent.
using Query = QList<QPair<QString, QString>>;
// Runs between the steps of a write; throws to cancel it (the send paths' "same session" test).
using Check = std::function<void()>;

// A file of a multipart send: its name, size, media type and a reader of a byte range [start, end).
struct UploadFile {
    QString name;
    qint64 size = 0;
    QString type;
    std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)> readRange;
};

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
    // the account id, group-files switch and the request, transport and peer listeners; no token
    // and no refused-token listener, so a node's 401 never signs the account out.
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
    QCoro::Task<QList<QJsonObject>> sendFiles(qint64 chatId, QList<UploadFile> files, QString caption,
                                              std::optional<qint64> replyTo = {},
                                              std::optional<QString> clientId = {});
    QCoro::Task<QJsonObject> sendVoice(qint64 chatId, VoiceUpload voice);
    QCoro::Task<QJsonObject> sendFileReceipt(qint64 chatId, FileReceipt receipt);
    QCoro::Task<QJsonObject> sendVoiceReceipt(qint64 chatId, VoiceReceipt receipt);

    // Resumable uploads: the reservation and a renewed ticket (whole answer maps), and raw byte ranges.
    QCoro::Task<QJsonObject> reserveUpload(qint64 chatId, UploadFile file, Check check, QString kind);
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

    // Listeners (none when empty).
    std::function<void(const QString &token)> tokenListener;
    std::function<void()> refusedTokenListener;
    std::function<void(bool success, bool degraded)> requestResultListener;
    std::function<void()> transportFailureListener;
    std::function<void(qint64 chatId, bool needsUpdate)> peerNeedsUpdateListener;
    // The caller's abort signal of the request being reported, only while requestResultListener runs.
    AbortSignal completing;

    bool _bearerSession() const { return !tickets && !token.isEmpty(); }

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
    QCoro::Task<HeaderList> _pass();
    QCoro::Task<HeaderList> _passBeforeWrite();
    void _httpResult(int status, const AbortSignal &abortTrigger);
    QUrl _u(const ApiPath &path, const Query &query = {}, const QString &scheme = {}) const;
    static void _applyHeaders(QNetworkRequest &request, const HeaderList &headers);

    // Files to groups need the account's group_files feature.
    void _checkFileSendAllowed(qint64 chatId) const;
    ApiPath _avatarPath(std::optional<qint64> botId, std::optional<qint64> groupChatId) const;

private:
    QNetworkReply *_start(OutgoingRequest &request, RawUploadClient *client);
    void _forget(const AbortSignal &handle);
    RawUploadClient *_uploadClient();

    QNetworkAccessManager *_http;
    RawUploadClient *_uploads = nullptr;
    QList<AbortSignal> _inFlight;
};

} // namespace doz
