/*
 * Builds the chat rows, messages and snapshot data that store tests feed to an import. Rows and
 * messages are made as JSON and parsed by their fromJson functions, so a test goes through the
 * same parsing as JSON input does. snapshotData is the base that a test fills with chats and
 * messages.
 */
#pragma once

#include "cache/chat_cache.h"

#include <QJsonArray>
#include <QJsonValue>

namespace doz::test {

// A bot chat row; lastSec < 0 means no last message.
inline QJsonObject chatRowJson(qint64 chat, qint64 lastSec, const QString &home = QString())
{
    QJsonObject bot{{"id", chat}, {"username", QStringLiteral("b%1").arg(chat)}};
    // Only a null home leaves the key out; an empty string that is not null would still be
    // written.
    if (!home.isNull())
        bot.insert("home", home);
    QJsonObject row{{"bot", bot}, {"read_id", 0}, {"bot_read_id", 0}, {"unread", 0}};
    row.insert("last_message", lastSec < 0 ? QJsonValue(QJsonValue::Null)
                                           : QJsonValue(QJsonObject{{"id", 1}, {"bot_id", chat}, {"date", lastSec}}));
    return row;
}

inline ChatSummary chatRow(qint64 chat, qint64 lastSec, const QString &home = QString())
{
    return ChatSummary::fromJson(chatRowJson(chat, lastSec, home));
}

inline ChatMessage message(qint64 id, qint64 chat, const QString &text = QStringLiteral("xin chào"))
{
    // The date grows with the id, so both orders agree: message 3 is dated 1'700'000'003.
    return ChatMessage::fromJson(
        QJsonObject{{"id", id}, {"bot_id", chat}, {"text", text}, {"date", 1'700'000'000 + id}});
}

inline QList<ChatMessage> messages(qint64 chat, qint64 fromId, qint64 toId)
{
    QList<ChatMessage> out;
    for (qint64 id = fromId; id <= toId; ++id)
        out << message(id, chat);
    return out;
}

inline ChatCacheData snapshotData(qint64 user = 7, const QString &origin = QStringLiteral("https://doz.chat"))
{
    ChatCacheData data;
    data.user = user;
    data.origin = origin;
    data.marks.insert("", SnapshotMark{"e1", 41});
    return data;
}

} // namespace doz::test
