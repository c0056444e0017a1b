#pragma once

// Seeded chat histories served the way the server pages them: the newest page or the page before
// a message ("before", 0 for the newest, and "limit"), and the window around a message ("around"
// and "limit": half the limit older than it, the rest from it on, with has_older and has_newer),
// with the chat object and its read state. An anchor the chat does not hold gets 404, and so does
// a chat that was never seeded. A chat given a read mark also answers its unread count (the
// incoming messages above the mark), and marking it read ("…/read" with "up_to") moves the mark up.
//
//   StandInHistory history(server);
//   history.seed(5, 1, 120);                       // messages 1..120 of bot chat 5
//   server.replace("GET", history.path(5)).json(500, {});        // a fault for one chat
//   server.replace("GET", history.path(5)).handle(history.handler()); // and back

#include "support/stand_in.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace doz::test {

// A stored message as the server sends it.
QJsonObject historyMessage(qint64 chat, qint64 id);

// The server's answer to a history request over one chat's messages (oldest first); head holds
// the chat object and the read state.
Reply historyReply(const RecordedRequest &request, QJsonObject head, const QList<QJsonObject> &messages);

class StandInHistory {
public:
    explicit StandInHistory(StandIn &server);

    // Messages first..last of the chat (replacing what it held).
    void seed(qint64 chat, qint64 first, qint64 last);
    void add(qint64 chat, const QJsonObject &message);
    void remove(qint64 chat, qint64 id);
    // The chat's message ids, oldest first.
    QList<qint64> ids(qint64 chat) const;
    void setReadId(qint64 chat, qint64 readId) { _readIds.insert(chat, readId); }
    qint64 readId(qint64 chat) const { return _readIds.value(chat); }
    // Incoming messages of the chat above its read mark.
    qint64 unread(qint64 chat) const;
    // "/api/v1/chats/<id>/messages" (people and groups by their own paths).
    static QString path(qint64 chat);
    Handler handler();
    Reply answer(const RecordedRequest &request) const;
    // "/api/v1/chats/<id>/read"
    static QString readPath(qint64 chat);
    Reply read(const RecordedRequest &request);

private:
    QHash<qint64, QList<QJsonObject>> _chats; // oldest first
    QHash<qint64, qint64> _readIds;
};

} // namespace doz::test
