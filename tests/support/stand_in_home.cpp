#include "support/stand_in_home.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

namespace doz::test {

namespace {

constexpr qint64 kGroupBase = 1'000'000'000'000;

QJsonObject message(qint64 id, qint64 chatId, const QString &text, bool mine, qint64 minutesAgo)
{
    const qint64 date = QDateTime::currentMSecsSinceEpoch() - minutesAgo * 60'000;
    return {{"id", id}, {"bot_id", chatId}, {"sender", mine ? "user" : "bot"}, {"text", text}, {"date", date}};
}

Reply refused()
{
    return Reply::json(401, QJsonObject{{"error", QString::fromUtf8(StandInAccounts::signedOut)}});
}

} // namespace

StandInHome::StandInHome(StandIn &server, StandInAccounts &accounts, qint64 accountId)
    : _accounts(accounts), _accountId(accountId)
{
    static const char *const kNames[] = {"An", "Bình", "Chi", "Dũng", "Giang", "Hà", "Khánh", "Lan", "Minh", "Ngọc"};
    qint64 nextMessage = 5000;
    int minutes = 3;
    const auto add = [&](qint64 id, QString kind, QJsonObject chat, qint64 unread) {
        ++nextMessage;
        const QJsonObject last = message(nextMessage, id, QStringLiteral("Tin nhắn %1").arg(nextMessage),
                                         unread == 0 && _order.size() % 3 == 0, minutes);
        minutes += 37;
        QJsonObject row{{kind, chat}, {"last_message", last}};
        _chats.insert(id, Chat{row, last.value("id").toInteger(), unread});
        _order.append(id);
    };
    for (int i = 0; i < 16; ++i) {
        const qint64 id = 200 + i;
        add(id, "bot",
            {{"id", id}, {"username", QStringLiteral("bot%1").arg(i)}, {"name", QStringLiteral("Bot %1").arg(i + 1)}},
            i % 4 == 1 ? i + 1 : 0);
    }
    for (int i = 0; i < 16; ++i) {
        const qint64 id = 3000 + i;
        const QString name = QString::fromUtf8(kNames[i % 10]) + (i >= 10 ? QStringLiteral(" %1").arg(i) : QString());
        add(id, "person",
            {{"id", id}, {"username", QStringLiteral("user%1").arg(i)}, {"name", name}, {"kind", "person"}},
            i % 5 == 2 ? 2 : 0);
    }
    for (int i = 0; i < 8; ++i) {
        const qint64 id = -kGroupBase - (10 + i);
        QJsonArray members{QJsonObject{{"id", 3000 + i}, {"name", QString::fromUtf8(kNames[i])}, {"is_bot", false}}};
        if (i % 2 == 0)
            members.append(
                QJsonObject{{"id", 200 + i}, {"name", QStringLiteral("Bot %1").arg(i + 1)}, {"is_bot", true}});
        add(id, "group", {{"id", id}, {"title", QStringLiteral("Nhóm %1").arg(i + 1)}, {"members", members}},
            i % 3 == 0 ? 4 : 0);
    }
    // One pinned chat and two muted ones.
    _prefs.insert(3001, QJsonObject{{"pinned_at", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0}});
    _prefs.insert(201, QJsonObject{{"mute", "always"}});
    _prefs.insert(-kGroupBase - 10, QJsonObject{{"mute", "night"}});

    const QJsonObject noChats{{"chats", QJsonArray()}};
    const QJsonObject noPrefs{{"settings", QJsonObject()}, {"chats", QJsonObject()}, {"drafts", QJsonObject()}};
    server.replace("GET", "/api/v1/chats").handle([this, noChats](const RecordedRequest &r) {
        return answer(
            r,
            [this] {
                QJsonArray rows;
                for (qint64 id : std::as_const(_order)) {
                    const Chat &chat = _chats[id];
                    QJsonObject row = chat.row;
                    row.insert("unread", chat.unread);
                    row.insert("read_id", chat.lastId - chat.unread);
                    row.insert("bot_read_id", chat.lastId);
                    rows.append(row);
                }
                return Reply::json(200, QJsonObject{{"chats", rows}});
            },
            noChats);
    });
    server.replace("GET", "/api/v1/prefs").handle([this, noPrefs](const RecordedRequest &r) {
        return answer(
            r, [this] { return Reply::json(200, prefsJson()); }, noPrefs);
    });
    server.onMatch("PUT", QRegularExpression(QStringLiteral("^/api/v1/prefs/chats/(-?\\d+)$")))
        .handle([this, noPrefs](const RecordedRequest &r) {
            return answer(
                r,
                [this, &r] {
                    const qint64 id = r.path.section(QLatin1Char('/'), -1).toLongLong();
                    const QJsonObject change = r.json().toObject();
                    QJsonObject pref = _prefs.value(id);
                    if (change.contains("mute"))
                        pref.insert("mute", change.value("mute").toString());
                    if (change.contains("pinned")) {
                        if (!change.value("pinned").toBool())
                            pref.remove("pinned_at");
                        else if (!pref.contains("pinned_at"))
                            pref.insert("pinned_at", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
                    }
                    _prefs.insert(id, pref);
                    return Reply::json(200, prefsJson());
                },
                noPrefs);
        });
    server.replace("GET", "/api/v1/saved").handle([this](const RecordedRequest &r) {
        return answer(
            r,
            [this] {
                const QJsonObject last = message(4999, _accountId, QStringLiteral("Ghi chú cho mình"), true, 90);
                return Reply::json(
                    200, QJsonObject{{"chat", QJsonObject{{"count", 2}, {"bytes", 0}, {"last_message", last}}}});
            },
            QJsonObject{{"chat", QJsonObject{{"count", 0}, {"bytes", 0}}}});
    });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/(chats|people|groups)/(\\d+)/read$")))
        .handle([this](const RecordedRequest &r) {
            return answer(
                r,
                [this, &r] {
                    const QStringList parts = r.path.split(QLatin1Char('/'));
                    qint64 id = parts.at(4).toLongLong();
                    if (parts.at(3) == QLatin1String("groups"))
                        id = -kGroupBase - id;
                    return read(id);
                },
                QJsonObject{{"read_id", 0}, {"bot_read_id", 0}, {"unread", 0}});
        });
}

qint64 StandInHome::caller(const RecordedRequest &request) const
{
    const QByteArray auth = request.header("authorization");
    return auth.startsWith("Bearer ") ? _accounts.accountOf(QString::fromUtf8(auth.mid(7))) : 0;
}

Reply StandInHome::answer(const RecordedRequest &request, const std::function<Reply()> &seeded,
                          const QJsonObject &fresh) const
{
    const qint64 who = caller(request);
    if (!who)
        return refused();
    return who == _accountId ? seeded() : Reply::json(200, fresh);
}

QJsonObject StandInHome::prefsJson() const
{
    QJsonObject chats;
    for (auto it = _prefs.cbegin(); it != _prefs.cend(); ++it)
        chats.insert(QString::number(it.key()), it.value());
    return {{"settings", QJsonObject()}, {"chats", chats}, {"drafts", QJsonObject()}};
}

Reply StandInHome::read(qint64 chatId)
{
    const auto chat = _chats.find(chatId);
    if (chat == _chats.end())
        return Reply::json(404, QJsonObject{{"error", "Không tìm thấy chat."}});
    chat->unread = 0;
    return Reply::json(200, QJsonObject{{"read_id", chat->lastId}, {"bot_read_id", chat->lastId}, {"unread", 0}});
}

} // namespace doz::test
