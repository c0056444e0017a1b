#pragma once

// The stand-in's transcripts of voice messages: POST ".../messages/<id>/transcript" sets an own
// message's text, ".../transcript/retry" transcribes it again; both answer {"message": ...}.

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QPair>
#include <QString>

#include <functional>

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

private:
    Reply _answer(const RecordedRequest &request, bool retry);

    QHash<QPair<qint64, qint64>, QJsonObject> _messages;
};

} // namespace doz::test
