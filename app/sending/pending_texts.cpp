#include "sending/pending_texts.h"

#include "base/detach.h"
#include "base/serial_chain.h"
#include "keyring/local_store.h"
#include "models/json_read.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <utility>
#include <vector>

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

// client id -> a text as last written and its encoding.
using EncodedTexts = QHash<QString, std::pair<PendingText, QByteArray>>;

// The stored JSON of a list. A text found unchanged in before is not encoded again; now, when
// given, gets every text of the list.
QString encodeList(const QList<PendingText> &texts, const EncodedTexts &before, EncodedTexts *now)
{
    QByteArray out("[");
    for (const PendingText &text : texts) {
        const auto known = before.constFind(text.clientId);
        QByteArray one = known != before.constEnd() && known->first == text
                             ? known->second
                             : QJsonDocument(objectOf(text)).toJson(QJsonDocument::Compact);
        if (out.size() > 1)
            out.append(',');
        out.append(one);
        if (now)
            now->insert(text.clientId, {text, std::move(one)});
    }
    out.append(']');
    return QString::fromUtf8(out);
}

} // namespace

PendingTexts::PendingTexts(LocalStore *store, const QString &origin)
    : PendingTexts([store](qint64) { return store; }, origin)
{
}

// The writes of one list, one at a time. Each rewrite carries the whole list, so the rewrites
// asked while one is being written are merged: only the newest content of each key is written
// next, and every caller resumes once content at least as new as its own is stored.
struct PendingTexts::Writes {
    PendingTexts::StoreOf storeOf;
    std::function<void()> refused;
    quint64 asked = 0;
    bool busy = false;
    // key -> (user, texts): a rewrite asked for while another is stored replaces the one waiting, and
    // only the texts that are written get encoded, so a burst of sends encodes the list once a write.
    std::vector<std::pair<QString, std::pair<qint64, QList<PendingText>>>> dirty;
    GenerationGates written; // reaches the newest rewrite that is stored
    // key -> the texts last written: a long outbox rewritten on every change encodes only the texts
    // that changed since the last write.
    QHash<QString, EncodedTexts> encoded;

    QString encode(const QString &key, const QList<PendingText> &texts)
    {
        EncodedTexts now;
        now.reserve(texts.size());
        QString out = encodeList(texts, encoded.value(key), &now);
        encoded.insert(key, std::move(now));
        return out;
    }

    void put(const QString &key, qint64 userId, QList<PendingText> value)
    {
        for (auto &entry : dirty) {
            if (entry.first == key) {
                entry.second = {userId, std::move(value)};
                return;
            }
        }
        dirty.push_back({key, {userId, std::move(value)}});
    }
};

namespace {

QCoro::Task<> drainWrites(std::shared_ptr<PendingTexts::Writes> w)
{
    while (!w->dirty.empty()) {
        const quint64 generation = w->asked;
        const auto batch = std::exchange(w->dirty, {});
        for (const auto &[key, content] : batch) {
            QString problem;
            try {
                auto write = w->storeOf(content.first)->writeChecked(key, w->encode(key, content.second));
                problem = co_await write;
            } catch (...) {
                // A failed write is ignored: the next rewrite writes the whole list again.
            }
            if (!problem.isEmpty() && w->refused)
                w->refused();
        }
        w->written.reach(generation);
    }
    w->busy = false;
}

} // namespace

PendingTexts::PendingTexts(StoreOf storeOf, const QString &origin)
    : _storeOf(std::move(storeOf)), _encodedOrigin(QString::fromLatin1(QUrl::toPercentEncoding(origin))),
      _writes(std::make_shared<Writes>())
{
    _writes->storeOf = _storeOf;
    // A write may outlive the list's owner: it then tells no one.
    _writes->refused = [self = QPointer<PendingTexts>(this)] {
        if (self)
            emit self->writeRefused();
    };
}

QString PendingTexts::_key(qint64 userId) const
{
    return QStringLiteral("zazazid.pending_texts.v1.") + _encodedOrigin + QLatin1Char('.') + QString::number(userId);
}

QList<PendingText> PendingTexts::_newest(QList<PendingText> texts)
{
    std::stable_sort(texts.begin(), texts.end(),
                     [](const PendingText &a, const PendingText &b) { return a.date < b.date; });
    return texts;
}

QString PendingTexts::_encode(const QList<PendingText> &texts)
{
    return encodeList(texts, {}, nullptr);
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
    // The content of this moment, kept now and encoded when it is written; the chain keeps the
    // writes in call order.
    const auto w = _writes;
    w->put(_key(userId), userId, _newest(std::move(texts)));
    const quint64 mine = ++w->asked;
    if (!w->busy) {
        w->busy = true;
        detach(drainWrites(w), "pending texts");
    }
    auto stored = w->written.waitFor(mine);
    co_await stored;
}

QCoro::Task<QList<PendingText>> PendingTexts::load(qint64 userId)
{
    auto settled = _writes->written.waitFor(_writes->asked);
    co_await settled;
    std::optional<QString> stored;
    try {
        auto read = _storeOf(userId)->read(_key(userId));
        stored = co_await read;
    } catch (...) {
        co_return {};
    }
    co_return _decodeList(stored.value_or(QString()));
}

QList<PendingText> PendingTexts::_decodeList(const QString &stored)
{
    if (stored.isEmpty())
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8());
    if (!document.isArray())
        return {};
    QList<PendingText> texts;
    for (const QJsonValue &value : document.array()) {
        if (auto text = _decode(value))
            texts.append(std::move(*text));
    }
    return _newest(std::move(texts));
}

QCoro::Task<PendingTexts::Legacy> PendingTexts::loadLegacy(LocalStore *keychain, qint64 userId) const
{
    if (!keychain)
        co_return Legacy{true, {}};
    SecureRead read;
    try {
        auto task = keychain->readChecked(_key(userId));
        read = co_await task;
    } catch (...) {
        co_return Legacy{};
    }
    if (!read.problem.isEmpty())
        co_return Legacy{};
    co_return Legacy{true, _decodeList(read.value.value_or(QString()))};
}

QCoro::Task<> PendingTexts::dropLegacy(LocalStore *keychain, qint64 userId) const
{
    if (!keychain)
        co_return;
    try {
        auto task = keychain->write(_key(userId), QString());
        co_await task;
    } catch (...) {
        // Looked for again at the next start.
    }
}

} // namespace doz
