/*
 * Keeps a list of bots in memory and answers the bot management and chat usage routes from it.
 * Requests are routed by path pattern, and the same patterns are used again inside the handlers to
 * pull the id out of the path. Creating, renaming and deleting change the one list that the GET
 * route returns, so a later list request sees their effect. Usage objects live apart from the
 * bots, keyed by chat id, and are set by the test itself.
 */
#include "support/stand_in_bots.h"

#include "engine/clock.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace doz::test {

namespace {

const QRegularExpression kBotNamePath(QStringLiteral("^/api/v1/mybots/(\\d+)/name$"));
const QRegularExpression kBotTokenPath(QStringLiteral("^/api/v1/mybots/(\\d+)/token$"));
const QRegularExpression kBotPath(QStringLiteral("^/api/v1/mybots/(\\d+)$"));
const QRegularExpression kUsagePath(QStringLiteral("^/api/v1/chats/(-?\\d+)/usage$"));

// Works for chat ids as well. The pattern has to be one whose first group holds the number; a path
// that does not match gives an empty capture and so 0.
qint64 botIdIn(const RecordedRequest &request, const QRegularExpression &pattern)
{
    return pattern.match(request.path).captured(1).toLongLong();
}

Reply botRefusal(int status, const QString &text)
{
    return Reply::json(status, QJsonObject{{"error", text}});
}

} // namespace

StandInBots::StandInBots(StandIn &server)
{
    // The list and create paths use replace, so these handlers take the place of answers the
    // server already has there; the id paths are added as patterns.
    server.replace("GET", "/api/v1/mybots").handle([this](const RecordedRequest &) {
        return Reply::json(200, QJsonObject{{"bots", bots()}});
    });
    server.replace("POST", "/api/v1/mybots").handle([this](const RecordedRequest &r) { return create(r); });
    server.onMatch("POST", kBotNamePath).handle([this](const RecordedRequest &r) { return rename(r); });
    server.onMatch("POST", kBotTokenPath).handle([this](const RecordedRequest &r) { return rotate(r); });
    server.onMatch("DELETE", kBotPath).handle([this](const RecordedRequest &r) { return remove(r); });
    server.onMatch("GET", kUsagePath).handle([this](const RecordedRequest &r) { return usage(r); });
}

QJsonObject StandInBots::bot(qint64 id, const QString &username, const QString &name)
{
    return QJsonObject{{"id", id}, {"username", username}, {"name", name}, {"description", ""}, {"avatar", ""}};
}

// Appends without checking for a duplicate id or username; indexOf finds the first bot with a
// given id.
void StandInBots::add(const QJsonObject &bot)
{
    _bots.append(bot);
}

QJsonArray StandInBots::bots() const
{
    QJsonArray out;
    for (const QJsonObject &b : _bots)
        out.append(b);
    return out;
}

int StandInBots::indexOf(qint64 id) const
{
    for (int i = 0; i < _bots.size(); ++i)
        if (_bots[i].value("id").toInteger() == id)
            return i;
    return -1;
}

QString StandInBots::newToken()
{
    // Random, so that a test can look for its bytes anywhere they should not be.
    QString token = QStringLiteral("%1:").arg(_nextId);
    // Four 64-bit numbers in base 36 add up to 13 characters each after the "<number>:" prefix.
    for (int i = 0; i < 4; ++i)
        token += QString::number(QRandomGenerator::global()->generate64(), 36);
    _tokens.append(token);
    return token;
}

Reply StandInBots::create(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QString username = body.value("username").toString();
    const QString name = body.value("name").toString();
    // The checks run in a fixed order, so a request with several faults gets the refusal of the
    // first: empty name, then username ending, then duplicate.
    if (name.isEmpty())
        return botRefusal(400, QStringLiteral("Tên hiển thị không được trống."));
    if (!username.toLower().endsWith(QLatin1String("bot")))
        return botRefusal(400, QStringLiteral("Username phải kết thúc bằng \"bot\"."));
    // Case is ignored, so "HelperBot" is refused with 409 when "helperbot" exists.
    for (const QJsonObject &b : _bots)
        if (b.value("username").toString().compare(username, Qt::CaseInsensitive) == 0)
            return botRefusal(409, QStringLiteral("Username này đã có người dùng."));
    const QJsonObject made = bot(_nextId, username, name);
    _bots.append(made);
    // Has to come before the increment: the token's prefix is read from _nextId, which is still
    // the new bot's id here. The first bot with the default counter gets id 9001 and a token
    // starting "9001:".
    const QString token = newToken();
    ++_nextId;
    return Reply::json(200, QJsonObject{{"bot", made}, {"token", token}});
}

Reply StandInBots::rename(const RecordedRequest &request)
{
    const int i = indexOf(botIdIn(request, kBotNamePath));
    if (i < 0)
        return botRefusal(404, QStringLiteral("Không tìm thấy bot."));
    // Trimmed before the check, so a name of spaces alone is refused and the stored name has no
    // outer blanks.
    const QString name = request.json().toObject().value("name").toString().trimmed();
    if (name.isEmpty())
        return botRefusal(400, QStringLiteral("Tên hiển thị không được trống."));
    _bots[i].insert("name", name);
    return Reply::json(200, QJsonObject{{"bot", _bots[i]}});
}

Reply StandInBots::rotate(const RecordedRequest &request)
{
    if (indexOf(botIdIn(request, kBotTokenPath)) < 0)
        return botRefusal(404, QStringLiteral("Không tìm thấy bot."));
    // newToken also appends to the list behind tokens(), so a rotated token is found there next to
    // the earlier ones.
    return Reply::json(200, QJsonObject{{"token", newToken()}});
}

Reply StandInBots::remove(const RecordedRequest &request)
{
    const int i = indexOf(botIdIn(request, kBotPath));
    if (i < 0)
        return botRefusal(404, QStringLiteral("Không tìm thấy bot."));
    // Read before removeAt, after which index i no longer points at this bot.
    const qint64 id = _bots[i].value("id").toInteger();
    _bots.removeAt(i);
    // The callback is optional. It runs once the bot is out of the list, so a bots() call made
    // from it no longer shows the bot.
    if (deleted)
        deleted(id);
    return Reply::json(200, QJsonObject{{"ok", true}});
}

void StandInBots::setUsage(qint64 chat, const QJsonValue &usage)
{
    // Null and undefined both clear the entry, which makes usage() leave the "usage" field out
    // instead of sending null.
    if (usage.isUndefined() || usage.isNull())
        _usage.remove(chat);
    else
        _usage.insert(chat, usage);
}

Reply StandInBots::usage(const RecordedRequest &request)
{
    const qint64 chat = botIdIn(request, kUsagePath);
    // "now" is in seconds; the clock gives milliseconds, hence the division. A value from setNow
    // is used as it is.
    QJsonObject out{{"now", _now ? *_now : Clock::current().nowMs() / 1000}};
    if (_usage.contains(chat))
        out.insert("usage", _usage.value(chat));
    return Reply::json(200, out);
}

// The times are relative to nowSecs: updated 240 seconds before it, the first window resetting
// 11100 seconds (3 h 5 min) after it and the second 93600 seconds (26 h) after it. The third
// window has no "resets_at", so a reader also meets a window without a reset time.
QJsonObject StandInBots::demoUsage(qint64 nowSecs)
{
    return QJsonObject{
        {"provider", "claude"},
        {"plan", "Max"},
        {"account", "tro-ly@doz.example"},
        {"status", "warning"},
        {"note", "Gần chạm hạn mức tuần"},
        {"updated_at", nowSecs - 4 * 60},
        {"windows",
         QJsonArray{
             QJsonObject{{"label", "5 giờ"}, {"used_percent", 42.5}, {"resets_at", nowSecs + 3 * 3600 + 300}},
             QJsonObject{{"label", "Tuần"}, {"used_percent", 86}, {"resets_at", nowSecs + 26 * 3600}, {"note", "Opus"}},
             QJsonObject{{"label", "Tháng"}, {"used_percent", 12}, {"note", "Tính theo lịch"}}}}};
}

} // namespace doz::test
