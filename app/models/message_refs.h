#pragma once

// The smaller records a message may carry: the quoted message, where a forward or a Saved copy
// came from, a call line and a bot's answer-option card.

#include "models/chat_file.h"
#include "models/json_read.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct ChatMessage;

struct ReplyRef {
    qint64 id = 0;
    bool fromBot = false;
    QString name;
    QString text;
    std::optional<ChatFile> file; // reduced: kind, name, flags and a voice duration only
    bool album = false;
    bool deleted = false;
    bool hidden = false;
    bool idOnly = false;
    bool planCard = false;

    // reply: the message's "reply" value (undefined when the key is absent); replyTo its
    // "reply_to" when an integer. Never throws.
    static std::optional<ReplyRef> fromJson(const QJsonValue &reply, qint64 chatId, std::optional<qint64> replyTo);
    static ReplyRef makeIdOnly(qint64 id);
    static ReplyRef makeDeleted(qint64 id);
    static ReplyRef fromMessage(const ChatMessage &message, const QString &authorName);
    // Not for id-only references: the message map writes those as "reply_to".
    QJsonObject toJson() const;
    bool operator==(const ReplyRef &) const = default;
};

struct ForwardFrom {
    qint64 id = 0;
    QString name;
    QString kind;
    std::optional<Timestamp> date;
    bool deleted = false;

    static std::optional<ForwardFrom> tryParse(const QJsonValue &value);
    QJsonObject toJson() const;
    QString shownName() const;
    bool operator==(const ForwardFrom &) const = default;
};

struct SavedFrom {
    qint64 chat = 0;
    QString kind;
    QString name;
    QString avatar;
    qint64 mid = 0;
    Timestamp date = json::timeFromMs(0);
    QString sender;
    QString senderName;
    bool deleted = false;

    // Throws TypeError on a mistyped text or date.
    static SavedFrom fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    QString shownName() const;
    bool operator==(const SavedFrom &) const = default;
};

struct CallLine {
    QString id;
    bool incoming = false;
    bool video = false;
    QString outcome = QStringLiteral("failed");
    qint64 duration = 0; // seconds

    static std::optional<CallLine> tryParse(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const CallLine &) const = default;
};

struct ChoiceOption {
    QString data;
    QString label;
    bool operator==(const ChoiceOption &) const = default;
};

struct ChoiceInfo {
    QList<ChoiceOption> options; // 2 to 8
    std::optional<int> recommended;
    QString state = QStringLiteral("off"); // "pending", "scored", "off" or "picked"
    std::optional<QList<int>> scores;      // one per option, 0..100, summing to 100
    QString source = QStringLiteral("RIVude");
    std::optional<int> picked;
    bool listed = false;

    // Never throws: a card that breaks a rule is none.
    static std::optional<ChoiceInfo> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const ChoiceInfo &) const = default;
};

} // namespace doz
