#pragma once

#include <QHash>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>

#include <optional>

class QNetworkReply;
class QSslSocket;
class QTimer;

namespace doz {

struct OutgoingRequest;

// The HTTP client of every write: JSON writes (POST, PUT, DELETE), multipart sends and raw uploads of
// file bytes. It opens its connections itself so that:
//
// - each socket closes abortively (SO_LINGER on, 0 s): an aborted or failed upload frees its socket at
//   once instead of lingering over unsent data;
// - a write is sent at most once. A connection that closes before the answer fails the request and
//   nothing here sends it again; whether to repeat a write is the caller's decision (client ids,
//   retry rules). The usual QNetworkAccessManager does not give that promise: it may send a request
//   again on its own when a kept-alive connection drops before the answer, and it counts PUT and
//   DELETE among the requests it may repeat;
// - the desktop's proxy is honoured the way reads honour it: the proxy factory's answer for the URL
//   (the application proxy, or the system configuration when the application uses it). Through an
//   HTTP proxy a plain "http" URL goes to the proxy; an "https" URL is tunnelled with CONNECT. Through
//   a SOCKS5 proxy the host name goes to the proxy (no lookup on this machine). For "https" TLS runs
//   end to end with the server either way, so no proxy can read tickets, tokens or bytes.
//
// One connection per origin (scheme, host, port and proxy) is kept alive after a complete answer
// and taken by the next request to that origin; it closes after a short idle time, when the server
// closes it, or when an answer asks for the end of the connection. Requests that find it busy open
// connections of their own, which close after their answer.
class RawUploadClient : public QObject {
    Q_OBJECT
public:
    explicit RawUploadClient(QObject *parent = nullptr);
    ~RawUploadClient() override;

    // How long a kept-alive connection waits for its next request.
    static constexpr int kIdleMs = 10'000;

    // The proxy to use. None (the default) asks the application's proxy settings for each URL.
    void setProxy(std::optional<QNetworkProxy> proxy) { _proxy = std::move(proxy); }

    // Starts the request; the reply behaves as a QNetworkReply of the usual client (metaDataChanged
    // when the headers are in, readyRead, finished, errors). The caller owns the reply.
    QNetworkReply *send(OutgoingRequest &request);

    // The kept-alive connection of an origin, handed over to the caller, or null when there is none
    // that is still open and quiet.
    QSslSocket *takeIdle(const QString &origin);
    // Keeps a connection whose answer is complete for the next request to the origin.
    void keepIdle(const QString &origin, QSslSocket *socket);

private:
    struct Idle {
        QPointer<QSslSocket> socket;
        QTimer *timer = nullptr;
    };
    void dropIdle(const QString &origin);

    std::optional<QNetworkProxy> _proxy;
    QHash<QString, Idle> _idle;
};

} // namespace doz
