#include "sending/pending_texts.h"

#include "keyring/local_store.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace doz {

namespace {

bool isInteger(const QJsonValue &value)
{
    return json::isInt(value);
}

bool absentOrNull(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// Local date and time without a zone: milliseconds, and microseconds when they are not zero.
QString dateText(const QDateTime &date)
{
    return date.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

std::optional<QDateTime> readDate(const QString &text)
{
    QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid()) {
        // Microseconds: Qt reads at most milliseconds, so cut the fraction to three digits.
        static const QRegularExpression micro(QStringLiteral("^(.*\\.\\d{3})\\d{1,3}(.*)$"));
        const auto match = micro.match(text);
        if (match.hasMatch())
            date = QDateTime::fromString(match.captured(1) + match.captured(2), Qt::ISODateWithMs);
    }
    if (!date.isValid())
        return std::nullopt;
    return date;
}

QCoro::Task<> writeAfter(Pending previous, LocalStore *store, QString key, QString value)
{
    auto settled = previous.settled();
    co_await settled;
    try {
        auto write = store->write(key, value);
        co_await write;
    } catch (...) {
        // A failed write is ignored: the next rewrite writes the whole list again.
    }
}

QJsonObject objectOf(const PendingText &text)
{
    QJsonObject object{{QStringLiteral("chat"), text.chat},
                       {QStringLiteral("client_id"), text.clientId},
                       {QStringLiteral("text"), text.text},
                       {QStringLiteral("date"), dateText(text.date)}};
    if (text.replyTo)
        object.insert(QStringLiteral("reply_to"), *text.replyTo);
    if (!text.epoch.isEmpty())
        object.insert(QStringLiteral("epoch"), text.epoch);
    if (text.pts)
        object.insert(QStringLiteral("pts"), *text.pts);
    if (!text.mayHaveArrived)
        object.insert(QStringLiteral("may_have_arrived"), false);
    if (text.person)
        object.insert(QStringLiteral("p"), true);
    return object;
}

} // namespace

PendingTexts::PendingTexts(LocalStore *store, const QString &origin)
    : _store(store), _encodedOrigin(QString::fromLatin1(QUrl::toPercentEncoding(origin)))
{
}

QString PendingTexts::_key(qint64 userId) const
{
    return QStringLiteral("zazazid.pending_texts.v1.") + _encodedOrigin + QLatin1Char('.') + QString::number(userId);
}

QList<PendingText> PendingTexts::_newest(QList<PendingText> texts)
{
    std::stable_sort(texts.begin(), texts.end(),
                     [](const PendingText &a, const PendingText &b) { return a.date < b.date; });
    if (texts.size() > kKept)
        texts.remove(0, texts.size() - kKept);
    return texts;
}

QString PendingTexts::_encode(const QList<PendingText> &texts)
{
    QJsonArray array;
    for (const PendingText &text : texts)
        array.append(objectOf(text));
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

std::optional<PendingText> PendingTexts::_decode(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue chat = o.value(QLatin1String("chat"));
    const QJsonValue clientId = o.value(QLatin1String("client_id"));
    const QJsonValue text = o.value(QLatin1String("text"));
    const QJsonValue date = o.value(QLatin1String("date"));
    const QJsonValue replyTo = o.value(QLatin1String("reply_to"));
    const QJsonValue epoch = o.value(QLatin1String("epoch"));
    const QJsonValue pts = o.value(QLatin1String("pts"));
    const QJsonValue arrived = o.value(QLatin1String("may_have_arrived"));
    if (!isInteger(chat) || !clientId.isString() || clientId.toString().isEmpty() || !text.isString()
        || !date.isString())
        return std::nullopt;
    if ((!absentOrNull(replyTo) && !isInteger(replyTo)) || (!absentOrNull(epoch) && !epoch.isString())
        || (!absentOrNull(pts) && !isInteger(pts)) || (!absentOrNull(arrived) && !arrived.isBool()))
        return std::nullopt;
    const std::optional<QDateTime> when = readDate(date.toString());
    if (!when)
        return std::nullopt;
    PendingText out;
    out.chat = chat.toInteger();
    out.clientId = clientId.toString();
    out.text = text.toString();
    out.date = *when;
    if (isInteger(replyTo))
        out.replyTo = replyTo.toInteger();
    out.epoch = epoch.toString();
    if (isInteger(pts))
        out.pts = pts.toInteger();
    out.mayHaveArrived = arrived.isBool() ? arrived.toBool() : true;
    out.person = o.value(QLatin1String("p")).toBool(false);
    return out;
}

QCoro::Task<> PendingTexts::save(qint64 userId, QList<PendingText> texts)
{
    // The content of this moment, encoded now; the chain keeps the writes in call order.
    const QString value = _encode(_newest(std::move(texts)));
    _writes = Pending::of(writeAfter(_writes, _store, _key(userId), value));
    return _writes.settled();
}

QCoro::Task<QList<PendingText>> PendingTexts::load(qint64 userId)
{
    auto settled = _writes.settled();
    co_await settled;
    std::optional<QString> stored;
    try {
        auto read = _store->read(_key(userId));
        stored = co_await read;
    } catch (...) {
        co_return {};
    }
    if (!stored || stored->isEmpty())
        co_return {};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray())
        co_return {};
    QList<PendingText> texts;
    for (const QJsonValue &value : document.array()) {
        if (auto text = _decode(value))
            texts.append(std::move(*text));
    }
    co_return _newest(std::move(texts));
}

} // namespace doz
