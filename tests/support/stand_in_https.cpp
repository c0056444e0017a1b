/*
 * Serves scripted answers over TLS on the loopback address, with a certificate chain made afresh
 * by the openssl command. The constructor creates an authority and a leaf certificate in a
 * temporary directory, then starts the server. accept() collects a request head per connection and
 * answer() looks up its path, sending the body whole, cutting it off with an abort, or parking the
 * remainder in _stalled. sendRest() later delivers what was parked.
 */
#include "support/stand_in_https.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <memory>

namespace doz::test {

namespace {

// False when the program cannot be started, runs longer than 20 seconds, crashes or returns a
// nonzero code.
bool runOpenssl(const QString &dir, const QStringList &args)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), args);
    return openssl.waitForFinished(20'000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

QByteArray readAllOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

StandInHttps::StandInHttps()
{
    const QString d = _dir.path();
    // Without -nodes openssl would ask for a passphrase, and the key file could not be read below
    // without one.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The names a client checks come from this file, so it must be written and closed before the
    // signing step reads it.
    QFile ext(d + QStringLiteral("/leaf.ext"));
    if (ext.open(QIODevice::WriteOnly))
        ext.write("subjectAltName=DNS:localhost,DNS:*.localhost\nbasicConstraints=CA:FALSE\n");
    ext.close();
    // The order matters: the authority's key and certificate come first, then the leaf's key and
    // request, and the last command signs that request with the authority. A failure skips the
    // remaining commands.
    const bool made = runOpenssl(d, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                                        + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                                      QStringLiteral("-out"), QStringLiteral("ca.crt"),
                                                      QStringLiteral("-subj"),
                                                      QStringLiteral("/CN=stand-in test authority"),
                                                      QStringLiteral("-days"), QStringLiteral("2")})
                      && runOpenssl(d, QStringList{QStringLiteral("req")} + ec
                                           + QStringList{QStringLiteral("-keyout"), QStringLiteral("leaf.key"),
                                                         QStringLiteral("-out"), QStringLiteral("leaf.csr"),
                                                         QStringLiteral("-subj"), QStringLiteral("/CN=localhost")})
                      && runOpenssl(d, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                                        QStringLiteral("leaf.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                                        QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                                        QStringLiteral("leaf.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-extfile"), QStringLiteral("leaf.ext")});
    // No server is created in this case, which is why port() tests the pointer.
    if (!made)
        return;
    _authority = QSslCertificate(readAllOf(d + QStringLiteral("/ca.crt")));
    _certificate = QSslCertificate(readAllOf(d + QStringLiteral("/leaf.crt")));
    _key = QSslKey(readAllOf(d + QStringLiteral("/leaf.key")), QSsl::Ec);
    _server = new QSslServer(this);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(_certificate);
    tls.setPrivateKey(_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server->setSslConfiguration(tls);
    connect(_server, &QSslServer::pendingConnectionAvailable, this, [this] { accept(); });
    // Port 0 lets the system pick a free port, which port() then reports. Listening is not
    // attempted when the authority or the key could not be read.
    _ready = !_authority.isNull() && !_key.isNull() && _server->listen(QHostAddress::LocalHost, 0);
}

StandInHttps::~StandInHttps() = default;

quint16 StandInHttps::port() const
{
    return _server ? _server->serverPort() : 0;
}

void StandInHttps::accept()
{
    while (_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(_server->nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(this);
        // Shared with the slot, so a head that arrives in several reads adds up across calls.
        auto head = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, this, [this, socket, head] {
            head->append(socket->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0 || head->isNull())
                return;
            // "GET /a HTTP/1.1" yields /a. The target is neither decoded nor cut at a question
            // mark, so an answer must be registered under exactly what the client sends.
            const QList<QByteArray> line = head->left(head->indexOf("\r\n")).split(' ');
            *head = QByteArray(); // one request per connection
            answer(socket, line.size() >= 2 ? QString::fromLatin1(line.at(1)) : QString());
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void StandInHttps::answer(QSslSocket *socket, const QString &path)
{
    _requested.append(path);
    const Answer a = _answers.value(path, Answer{.status = 404, .body = "not found"});
    // The path is already recorded, but the client gets nothing and the connection stays open.
    if (a.noHeaders)
        return;
    int status = a.status;
    QByteArray head;
    // A location turns a status of 200 into a redirect; any other status, such as 301, is kept.
    if (!a.location.isEmpty() && status == 200)
        status = 302;
    head += "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    if (!a.location.isEmpty())
        head += "Location: " + a.location.toUtf8() + "\r\n";
    // Announces the full body even if it is cut below, so the client can tell that bytes are
    // missing.
    head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    // dropAfter wins when both are set. Zero is a real cut, right after the head; only negative
    // values mean the body goes out whole.
    const qint64 cut = a.dropAfter >= 0 ? a.dropAfter : a.stallAfter;
    if (cut < 0) {
        // Fed in pieces as the socket drains, so a big body is never queued whole.
        socket->write(head);
        auto sent = std::make_shared<qint64>(0);
        const QByteArray body = a.body;
        // The slot holds a copy of this lambda, so the offset sits behind a shared pointer that
        // both copies advance. The captured body keeps the bytes alive until the socket is gone.
        const auto feed = [socket, sent, body] {
            // Counts plain and encrypted bytes still waiting. A piece is added only below 1 MiB,
            // so the queue stays under about 1.25 MiB plus TLS overhead.
            while (*sent < body.size() && socket->bytesToWrite() + socket->encryptedBytesToWrite() < (1 << 20)) {
                const qint64 n = std::min<qint64>(256 * 1024, body.size() - *sent);
                socket->write(body.constData() + *sent, n);
                *sent += n;
            }
            if (*sent >= body.size() && socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, feed);
        feed();
        return;
    }
    socket->write(head + a.body.left(cut));
    // abort() discards unsent data, so the partial answer is pushed out first.
    socket->flush();
    if (a.dropAfter >= 0) {
        socket->abort();
        return;
    }
    _stalled.append({socket, a.body.mid(cut)});
}

// The count applies to each stalled connection, not to their total, and a negative one sends
// everything. With 10 bytes left, sendRest(4) leaves 6, and sendRest(-1) then sends those and
// closes. Finished entries stay in the list and are skipped by their empty rest.
void StandInHttps::sendRest(qint64 n)
{
    for (Pending &p : _stalled) {
        if (!p.socket || p.rest.isEmpty())
            continue;
        const QByteArray piece = n < 0 ? p.rest : p.rest.left(n);
        p.rest.remove(0, piece.size());
        p.socket->write(piece);
        p.socket->flush();
        if (p.rest.isEmpty())
            p.socket->disconnectFromHost();
    }
}

} // namespace doz::test
