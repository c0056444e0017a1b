#pragma once

// The stand-in's transcripts of voice messages: POST ".../messages/<id>/transcript" sets an own
// message's text, ".../transcript/retry" transcribes it again; both answer {"message": ...}. The
// routes know the messages put here and, through messageOf, any other the server holds.

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace doz::test {

class StandInTranscripts {
public:
    explicit StandInTranscripts(StandIn &server);

    // Puts a voice message (its "bot_id" and "id") where the routes find it.
    void put(const QJsonObject &message);
    // The message as the stand-in holds it now (empty when unknown).
    QJsonObject message(qint64 chat, qint64 id) const;

    // The transcript a retry answers with (default: being made again).
    QJsonObject retryGives{{"status", "pending"}};
    // When not 0, every request is answered with this status and {"error": failText}.
    int failStatus = 0;
    QString failText = QStringLiteral("Chưa chuyển được");
    // Rewrites a saved text before it is kept (another device saving meanwhile, say).
    std::function<QString(const QString &text)> rewrite;
    // When set, each change also goes out as a live "message_edited" frame.
    std::function<void(const QJsonObject &frame)> pushFrame;
    // When set, a request it refuses is answered 401 (another account's, say).
    std::function<bool(const RecordedRequest &request)> accept;
    // A message that was not put here (one the account sent, say); none: unknown.
    std::function<std::optional<QJsonObject>(qint64 chat, qint64 id)> messageOf;
    // Told of every message a request changed.
    std::function<void(const QJsonObject &message)> changed;

private:
    Reply _answer(const RecordedRequest &request, bool retry);

    QHash<QPair<qint64, qint64>, QJsonObject> _messages;
};

} // namespace doz::test
