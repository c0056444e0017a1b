#pragma once

#include "api/abort_signal.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkReply;

namespace doz {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The value of a header by name, compared without regard to case; none when absent.
std::optional<QByteArray> headerValue(const HeaderList &headers, QByteArrayView name);

// A request as the request builder of the frame makes it; the frame sends it.
struct OutgoingRequest {
    QNetworkRequest request;
    QByteArray method = "GET";
    std::optional<QByteArray> body; // raw body, none for no body
    // Raw uploads only: called with the end offset of every 256 KiB slice handed to the connection.
    std::function<void(qint64)> onBytesSent;
    // Bytes the connection reads ahead of the reader; 0 for no bound. A big body read piece by
    // piece sets a bound, so the network waits for the reader instead of piling up in memory.
    qint64 readAhead = 0;
};

// A response whose headers have arrived; its body honours the abort signal of its request. While the
// body is unread the request stays in its client's in-flight set; reading it to the end, cancel(),
// an abort or dropping the last copy takes it out.
class ApiReply {
public:
    ApiReply() = default;
    // Takes over the reply (deleted later). done runs once when the body is finished with;
    // transportFailure for a broken body that was not aborted by the client.
    ApiReply(QNetworkReply *reply, const AbortSignal &abort, std::function<void()> done,
             std::function<void()> transportFailure);

    int status() const;
    QUrl url() const;
    QString reasonPhrase() const;
    std::optional<qint64> contentLength() const;
    const HeaderList &headers() const;
    std::optional<QByteArray> header(QByteArrayView name) const;

    // The whole body. Throws TransportError when it broke or the request was aborted.
    QCoro::Task<QByteArray> readAll();
    // The next piece of the body, none at its end. Throws as readAll.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    // Drops the rest of the body and releases the request.
    void cancel();

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace doz
