/*
 * Answers message search from a list that the _messages callback supplies anew for each query with
 * words in it. answer() folds the query, filters by chat and words, sorts, cuts out one page and
 * lets searchHitJson shape each hit. The cursor is an offset into the sorted hits, so pages fit
 * together only while the messages stay the same.
 */
#include "support/stand_in_search.h"

#include "search/fold.h"

#include <QJsonArray>

#include <algorithm>

namespace doz::test {

QJsonObject searchHitJson(qint64 chat, const QString &kind, const QJsonObject &message, const QString &snippet,
                          const QList<std::pair<int, int>> &hl, const QString &field)
{
    QJsonArray ranges;
    for (const auto &[start, length] : hl)
        ranges.append(QJsonArray{start, length});
    return QJsonObject{{"message", message},
                       {"chat", chat},
                       {"kind", kind},
                       {"match", QJsonObject{{"field", field}, {"snippet", snippet}, {"hl", ranges}}}};
}

Reply StandInSearch::answer(const RecordedRequest &request) const
{
    const QStringList words = foldWords(request.queryItem(QStringLiteral("q")));
    bool chatGiven = false;
    // A missing or unparsable chat leaves chatGiven false, and then all chats are searched.
    const qint64 onlyChat = request.queryItem(QStringLiteral("chat")).toLongLong(&chatGiven);
    // Without a limit a page holds 30 hits; a limit that is zero, negative or not a number becomes
    // 1. A bad cursor likewise falls back to 0.
    const int limit = std::max(
        1, request.hasQuery(QStringLiteral("limit")) ? request.queryItem(QStringLiteral("limit")).toInt() : 30);
    const int from = std::max(0, request.queryItem(QStringLiteral("cursor")).toInt());

    QList<SearchableMessage> found;
    if (!words.isEmpty()) {
        for (const SearchableMessage &m : _messages()) {
            if (chatGiven && m.chat != onlyChat)
                continue;
            if (hasAll(m.message.value("text").toString(), words))
                found.append(m);
        }
    }
    // Newest first; one date by the higher id.
    std::stable_sort(found.begin(), found.end(), [](const SearchableMessage &a, const SearchableMessage &b) {
        const qint64 ta = a.message.value("date").toInteger();
        const qint64 tb = b.message.value("date").toInteger();
        if (ta != tb)
            return ta > tb;
        return a.message.value("id").toInteger() > b.message.value("id").toInteger();
    });

    QJsonArray results;
    for (qsizetype i = from; i < found.size() && i < from + limit; ++i) {
        const SearchableMessage &m = found[i];
        const QString text = m.message.value("text").toString();
        results.append(searchHitJson(m.chat, m.kind, m.message, text, highlights(text, words)));
    }
    QJsonObject page{{"results", results}};
    // With 70 hits and a limit of 30, cursor 0 gives next "30", cursor 30 gives "60", and cursor
    // 60 gives null because 90 is past the end.
    page.insert("next", from + limit < found.size() ? QJsonValue(QString::number(from + limit)) : QJsonValue());
    if (request.queryItem(QStringLiteral("count")) == QLatin1String("1"))
        page.insert("total", found.size());
    // Laid on last, so a flag named like a page key replaces it.
    for (auto it = flags.begin(); it != flags.end(); ++it)
        page.insert(it.key(), it.value());
    return Reply::json(200, page);
}

} // namespace doz::test
