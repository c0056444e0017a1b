#include "host/single_instance.h"

#include "host/instance_hand_over.h"

#include "base/app_paths.h"
#include "base/debug_log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace doz::host {

namespace {
const QByteArray reopenLine = QByteArrayLiteral("reopen\n");
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), _path(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath()
{
    if (std::optional<QString> runtime = runtimeInstanceSocket())
        return *runtime;
    return privateTempDir() + QStringLiteral("/instance");
}

SingleInstance::Role SingleInstance::claim()
{
    const QString dir = QFileInfo(_path).absolutePath();
    if (!ensurePrivateDir(dir)) {
        zlog(QStringLiteral("host"), QStringLiteral("instance folder is not private; running alone"));
        return Role::Failed;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (handOverToRunning(_path))
            return Role::HandedOver;
        // Nobody answers: a socket file left by a crash is stale.
        QLocalServer::removeServer(_path);
        // The folder is private (0700, ours, checked above), so only this user reaches the socket:
        // Qt's own restriction would make, rename and remove a second folder at every start.
        auto *server = new QLocalServer(this);
        if (server->listen(_path)) {
            _server = server;
            connect(server, &QLocalServer::newConnection, this, [this] {
                while (QLocalSocket *socket = _server->nextPendingConnection()) {
                    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
                    readFrom(socket);
                }
            });
            return Role::Primary;
        }
        delete server; // another launch won the race: hand over to it
    }
    return Role::Failed;
}

void SingleInstance::readFrom(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 64)
            socket->disconnectFromServer(); // not one of ours
        return;
    }
    const QByteArray line = socket->readLine(64);
    socket->disconnectFromServer();
    if (line == reopenLine) {
        zlog(QStringLiteral("host"), QStringLiteral("reopen from a later launch"));
        emit reopenRequested();
    }
}

} // namespace doz::host
