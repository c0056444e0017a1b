/*
 * Builds the exceptions that server calls fail with and sorts reply errors into broken transport
 * and real HTTP answers. Each constructor formats its text once into a byte array the object owns,
 * so what() can return a pointer that stays valid while the object lives unchanged. Status 0 marks
 * a call that got no HTTP answer.
 */
#include "api/api_exception.h"

#include "l10n/l10n.h"

namespace doz {

ApiException::ApiException(int status, QString message, QString code, QString home, std::optional<QString> retryAfter,
                           bool rejectedBeforeWrite, QJsonObject body)
    : status(status), message(std::move(message)), code(std::move(code)), home(std::move(home)),
      retryAfter(std::move(retryAfter)), rejectedBeforeWrite(rejectedBeforeWrite), body(std::move(body))
{
    // The parameters were moved from and hide the members, so this-> is needed to read the stored
    // message.
    _what = QStringLiteral("ApiException(%1, %2)").arg(this->status).arg(this->message).toUtf8();
}

ApiException ApiException::noConnection(bool timedOut)
{
    ApiException e(0, doz::tr("Không kết nối được máy chủ."));
    e.timedOut = timedOut;
    return e;
}

ApiException ApiException::rejectedCopy() const
{
    ApiException copy(status, message, code, home, retryAfter, true, body);
    // The constructor takes no timedOut, so without this line the copy of a timeout would lose the
    // flag.
    copy.timedOut = timedOut;
    return copy;
}

const char *ApiException::what() const noexcept
{
    return _what.constData();
}

TransportError::TransportError(QNetworkReply::NetworkError error, QString text) : error(error), text(std::move(text))
{
    _what = QStringLiteral("TransportError(%1, %2)").arg(int(error)).arg(this->text).toUtf8();
}

TransportError TransportError::aborted()
{
    return TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("request aborted"));
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    // 1-199: connection and proxy failures (abort and timeout among them); 301-399: the HTTP exchange
    // itself broke. 201-299 and 401-499 only mirror an HTTP status whose body is a real answer.
    const int code = int(error);
    return (code >= 1 && code < 200) || (code >= 301 && code < 400);
}

} // namespace doz
