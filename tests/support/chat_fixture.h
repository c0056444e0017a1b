/*
 * Builds plain chat, message and file values for tests, filling only the fields given here and
 * leaving the rest at their defaults. The chat id passed to each builder ties a message or file to
 * its chat.
 */
#pragma once

// Chats, messages and files as the conversation's tests make them: an account, a bot, a person and
// the messages and files they hold, dated the same morning.

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QDateTime>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {

constexpr qint64 kOwnId = 1;
constexpr qint64 kBotChat = 11;
constexpr qint64 kPersonChat = 21;

inline ChatSummary fixtureChat(qint64 id, const QString &name, bool person, bool group = false)
{
    ChatSummary summary;
    summary.chat.id = id;
    // Derived from the name: "Lan" gets the username "lan".
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    summary.chat.isGroup = group;
    // Only a person chat carries person details, under the same id as the chat.
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        summary.chat.person = info;
    }
    return summary;
}

inline ChatMessage fixtureMessage(qint64 chatId, qint64 id, bool incoming, const QString &text = QString())
{
    ChatMessage m;
    m.id = id;
    m.botId = chatId;
    m.fromBot = incoming;
    m.text = text;
    // 09:05 is local time before the conversion, so it reads 09:05 in any time zone. All messages
    // share this date; tests that need different times must set them.
    m.date = QDateTime(QDate(2026, 12, 1), QTime(9, 5)).toUTC();
    return m;
}

inline ChatFile fixtureFile(qint64 chatId, const QString &id, const QString &kind, const QString &mime = QString())
{
    ChatFile f;
    f.botId = chatId;
    f.id = id;
    f.kind = kind;
    f.mime = mime;
    f.name = id + QStringLiteral(".bin");
    f.size = 2048;
    return f;
}

} // namespace doz::test
