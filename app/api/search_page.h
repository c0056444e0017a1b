#pragma once

// One page of message search hits from one server.

#include "models/chat_message.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

struct SearchHit {
    qint64 chat = 0;
    QString kind;   // "group" marks a group chat
    QString server; // the origin that returned the page
    ChatMessage message;
    QString field; // what matched: "voice", "file" or the text
    QString snippet;
    QList<std::pair<int, int>> hl; // (start, length) in UTF-16 units of the snippet
    std::optional<QString> sender;

    // Throws TypeError.
    static SearchHit fromJson(const QJsonObject &map, const QString &server);
};

struct SearchPage {
    QList<SearchHit> hits; // newest first
    std::optional<QString> next;
    std::optional<qint64> total;
    bool totalCapped = false;
    bool building = false;
    bool timeout = false;

    // Throws TypeError; "results" must be a list of hit objects.
    static SearchPage fromJson(const QJsonObject &map, const QString &server);
};

} // namespace doz
