#pragma once

// Small pieces the stand-in's HTTP and WebSocket sides share. Internal to the stand-in.

#include "support/stand_in_http.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QTcpSocket;

namespace doz::test {

// An abortive close: the peer sees a reset, not an orderly end of stream.
void resetSocket(QTcpSocket *socket);

// The answer as bytes on the wire; headLength (when given) receives the length of the status line and headers.
QByteArray serialize(const Reply &reply, bool closeAfter, int *headLength);

// The value of the first item of that name; empty when absent.
QString firstItem(const QList<QPair<QString, QString>> &items, const QString &name);

} // namespace doz::test
