#pragma once

// A small SOCKS5 proxy on loopback for tests: it accepts the "no login" method, connects where the
// client asks (a name is looked up here, as a real proxy does), forwards bytes both ways and logs
// what it carried: the destinations asked for and the lines of every request that passed through.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QAbstractSocket>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace doz::test {

class SocksForwarder : public QObject {
public:
    QStringList destinations;  // "host:port" as the client named them, one per connection
    QList<QByteArray> carried; // what clients sent after the handshake, one entry per connection

    SocksForwarder()
    {
        _server.setProxy(QNetworkProxy::NoProxy);
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = _server.nextPendingConnection())
                accept(client);
        });
    }
    quint16 port() const { return _server.serverPort(); }

    // Request lines ("POST /api/v1/login") of every request carried, in order. A request may follow
    // the previous body on the same line, so the lines are found by their " HTTP/1.1" end.
    QList<QByteArray> requestLines() const
    {
        QList<QByteArray> lines;
        for (const QByteArray &bytes : carried) {
            for (qsizetype end = bytes.indexOf(" HTTP/1.1\r\n"); end >= 0;
                 end = bytes.indexOf(" HTTP/1.1\r\n", end + 1)) {
                qsizetype start = -1;
                for (const char *method : {"GET /", "POST /", "PUT /", "DELETE /", "HEAD /"}) {
                    const qsizetype at = bytes.lastIndexOf(method, end);
                    start = qMax(start, at);
                }
                if (start >= 0)
                    lines.append(bytes.mid(start, end - start));
            }
        }
        return lines;
    }

private:
    // One client connection and where it leads; a child of the client socket, made before the
    // socket to the destination so that it goes first when the client goes.
    struct Link : QObject {
        explicit Link(QTcpSocket *from) : QObject(from), client(from) {}
        // Base-class pointers: a socket being destroyed is only a QAbstractSocket when its
        // disconnected signal reaches the other side.
        QPointer<QAbstractSocket> client;
        QPointer<QAbstractSocket> server;
        QByteArray in;
        int step = 0; // 0 greeting, 1 request, 2 forwarding
        int index = -1;
    };

    void accept(QTcpSocket *client)
    {
        auto *link = new Link(client);
        connect(client, &QTcpSocket::readyRead, link, [this, link] { fromClient(link); });
        connect(client, &QTcpSocket::disconnected, link, [link] {
            if (link->server)
                link->server->disconnectFromHost();
        });
    }

    void flush(Link *link)
    {
        if (link->server && link->server->state() == QAbstractSocket::ConnectedState && !link->in.isEmpty())
            link->server->write(std::exchange(link->in, QByteArray()));
    }

    void fromClient(Link *link)
    {
        const QByteArray data = link->client->readAll();
        link->in += data;
        if (link->step == 2) {
            carried[link->index] += data;
            flush(link);
            return;
        }
        if (link->step == 0) {
            if (link->in.size() < 2 || link->in.size() < 2 + quint8(link->in.at(1)))
                return;
            link->in.remove(0, 2 + quint8(link->in.at(1)));
            link->client->write(QByteArray("\x05\x00", 2));
            link->step = 1;
        }
        if (link->in.size() < 5)
            return;
        QString host;
        qsizetype at = 4;
        if (link->in.at(3) == 1) {
            if (link->in.size() < 10)
                return;
            const auto *b = reinterpret_cast<const uchar *>(link->in.constData() + 4);
            host = QHostAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3]).toString();
            at += 4;
        } else if (link->in.at(3) == 3) {
            const int length = quint8(link->in.at(4));
            if (link->in.size() < 7 + length)
                return;
            host = QString::fromLatin1(link->in.mid(5, length));
            at += 1 + length;
        } else {
            link->client->abort();
            return;
        }
        const quint16 port = quint16(quint8(link->in.at(at)) << 8 | quint8(link->in.at(at + 1)));
        link->in.remove(0, at + 2);
        destinations.append(host + QLatin1Char(':') + QString::number(port));
        link->index = int(carried.size());
        carried.append(link->in);
        link->step = 2;
        link->server = new QTcpSocket(link->client);
        link->server->setProxy(QNetworkProxy::NoProxy);
        connect(link->server, &QTcpSocket::connected, link, [this, link] {
            link->client->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            flush(link);
        });
        connect(link->server, &QTcpSocket::readyRead, link, [link] { link->client->write(link->server->readAll()); });
        connect(link->server, &QTcpSocket::disconnected, link, [link] { link->client->disconnectFromHost(); });
        // Names are looked up here; in tests every name is this machine.
        const QHostAddress address(host);
        link->server->connectToHost(address.isNull() ? QHostAddress(QHostAddress::LocalHost) : address, port);
    }

    QTcpServer _server;
};

} // namespace doz::test
