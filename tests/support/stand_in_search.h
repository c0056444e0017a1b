#pragma once

// Message search as a server answers it (GET "/api/v1/chats/search"): the messages it is given
// are searched for every word of "q" (folded, a word matching the start of a message word), newest
// first, "limit" hits a page with a "next" cursor, only "chat" when given, and the total with
// "count=1". Each hit's snippet is the message text with the found words as "hl" ranges. Scripted
// answers go first, one request each, in order (faults, 429, "search_off", stalls, HTML 404):
//
//   StandInSearch search(server, [&] { return messages; });
//   search.script().json(429, QJsonObject{}, {{"retry-after", "3"}});  // the next request only
//   search.flags = QJsonObject{{"building", true}};                     // laid over every page

#include "support/stand_in.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

namespace doz::test {

struct SearchableMessage {
    qint64 chat = 0;
    QString kind; // "bot", "person" or "group"
    QJsonObject message;
};

class StandInSearch {
public:
    using Messages = std::function<QList<SearchableMessage>()>;
    explicit StandInSearch(Messages messages) : _messages(std::move(messages)) {}

    // Keys laid over every searched page ("building", "timeout", "total_capped").
    QJsonObject flags;
    // The answer for one request, as the server computes it.
    Reply answer(const RecordedRequest &request) const;
    // answer() as a route's step; the helper must outlive the route.
    Handler handler() const
    {
        return [this](const RecordedRequest &request) { return answer(request); };
    }

    static inline const QString path = QStringLiteral("/api/v1/chats/search");

private:
    Messages _messages;
};

// A hit of a search page as the server sends it.
QJsonObject searchHitJson(qint64 chat, const QString &kind, const QJsonObject &message, const QString &snippet,
                          const QList<std::pair<int, int>> &hl = {}, const QString &field = QStringLiteral("text"));

} // namespace doz::test
