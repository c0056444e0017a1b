#pragma once

#include <QNetworkProxy>
#include <QObject>

#include <optional>

class QNetworkReply;

namespace doz {

struct OutgoingRequest;

// The second HTTP client, for raw uploads of file bytes. It opens its connections itself so that each
// socket closes abortively (SO_LINGER on, 0 s): an aborted or failed upload frees its socket at once
// instead of lingering over unsent data. One connection per request.
//
// Through an HTTP proxy a plain "http" URL goes to the proxy; an "https" URL is tunnelled with
// CONNECT and TLS runs end to end with the upload host, so neither the upload ticket nor the bytes
// are ever readable by the proxy.
class RawUploadClient : public QObject {
    Q_OBJECT
public:
    explicit RawUploadClient(QObject *parent = nullptr);

    // The proxy to use. None (the default) asks the application's proxy settings for each URL.
    void setProxy(std::optional<QNetworkProxy> proxy) { _proxy = std::move(proxy); }

    // Starts the request; the reply behaves as a QNetworkReply of the usual client (metaDataChanged
    // when the headers are in, readyRead, finished, errors). The caller owns the reply.
    QNetworkReply *send(OutgoingRequest &request);

private:
    std::optional<QNetworkProxy> _proxy;
};

} // namespace doz
