/*
 * Turns replies into HTTP/1.1 bytes, closes sockets abruptly and looks up values in lists of name
 * and value pairs. The functions keep no state between calls.
 */
#include "support/stand_in_wire.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace doz::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 421:
        return "Misdirected Request";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

} // namespace

// A null socket is ignored; one without a descriptor is only aborted.
void resetSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        // Linger on with a time of 0 makes the close drop unsent data and send a reset. It must be
        // set before abort(), which gives up the descriptor.
        linger hard{1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    socket->abort();
}

// Headers set in the reply win over the ones added here. A plain 200 with body "ok", no headers
// and closeAfter false gives a 17-byte status line, 19 bytes of Content-Length and the 2-byte
// blank line, so headLength is 38.
QByteArray serialize(const Reply &reply, bool closeAfter, int *headLength)
{
    Headers headers{reply.headers};
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    // A streamed body says its own length (or ends with the connection).
    if (!reply.stream && !headers.has("content-length") && !headers.has("transfer-encoding"))
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (closeAfter && !headers.has("connection"))
        out += "Connection: close\r\n";
    out += "\r\n";
    if (headLength)
        *headLength = int(out.size());
    return out + reply.body;
}

QString firstItem(const QList<QPair<QString, QString>> &items, const QString &name)
{
    // Names are compared exactly, and an item with an empty value looks like an absent one.
    for (const auto &item : items)
        if (item.first == name)
            return item.second;
    return {};
}

} // namespace doz::test
