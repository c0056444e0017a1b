/*
 * Answers the three storage routes from one plain list of files, which tests may also edit
 * directly. Nothing is cached: sums, pages and cursors are worked out from the list at each
 * request, so a delete shows in the next summary. The age filter is the same for the summary, the
 * pages and a delete by filter, which lets a client delete what it was just shown. A file that is
 * both held and dropped stays in the list and in the sums, whatever is deleted.
 */
#include "support/stand_in_storage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <utility>

namespace doz::test {

namespace {

// Also the order of the categories in the summary. A file of a category not named here counts in
// the used bytes and in its chat, but gets no category row.
const QStringList kCategories{"photo", "video", "file", "audio", "voice", "other"};

} // namespace

StandInStorage::StandInStorage(StandIn &server, Gate gate) : _gate(std::move(gate))
{
    // One handler serves the three routes and lets answer() tell them apart, so the gate is asked
    // in a single place. It points to this object, which must outlive the requests of the server.
    const auto serve = [this](const RecordedRequest &r) {
        if (_gate) {
            if (std::optional<Reply> instead = _gate(r))
                return *instead;
        }
        return answer(r);
    };
    server.replace("GET", "/api/v1/storage").handle(serve);
    server.replace("GET", "/api/v1/storage/files").handle(serve);
    server.replace("POST", "/api/v1/storage/delete").handle(serve);
}

qint64 StandInStorage::used() const
{
    qint64 sum = 0;
    for (const File &f : files)
        sum += f.size;
    return sum;
}

bool StandInStorage::olderThan(const File &file, qint64 seconds) const
{
    // Zero or less means no age limit, which is also what a missing "older_than" turns into.
    if (seconds <= 0)
        return true;
    const qint64 at = now ? now : QDateTime::currentSecsSinceEpoch();
    // The limit itself is included: with now = 1000 and 100 seconds, a file of 900 matches and one
    // of 901 does not.
    return file.date <= at - seconds;
}

QJsonObject StandInStorage::summary(qint64 age) const
{
    QMap<QString, std::pair<qint64, qint64>> byCategory; // key -> (bytes, count)
    QMap<QString, std::pair<qint64, qint64>> keptByCategory;
    QList<qint64> chatOrder;
    QHash<qint64, std::pair<qint64, qint64>> byChat;
    QHash<qint64, qint64> byMe;
    for (const File &f : files) {
        if (!olderThan(f, age))
            continue;
        auto &c = byCategory[f.category];
        c.first += f.size;
        ++c.second;
        // Kept files are a part of the category's bytes and count, not an addition to them.
        if (f.heldBy && f.dropped) {
            auto &k = keptByCategory[f.category];
            k.first += f.size;
            ++k.second;
        }
        // Chats are remembered in the order they first appear, since a QHash has no order to rely
        // on. The stable sort below then keeps that order for chats of equal size.
        if (!byChat.contains(f.chat))
            chatOrder.append(f.chat);
        auto &h = byChat[f.chat];
        h.first += f.size;
        ++h.second;
        if (f.sender == QLatin1String("me"))
            byMe[f.chat] += f.size;
    }
    QJsonArray categories;
    for (const QString &key : kCategories) {
        if (byCategory.contains(key))
            categories.append(QJsonObject{{"key", key},
                                          {"bytes", byCategory[key].first},
                                          {"count", byCategory[key].second},
                                          {"kept_count", keptByCategory.value(key).second},
                                          {"kept_bytes", keptByCategory.value(key).first}});
    }
    std::stable_sort(chatOrder.begin(), chatOrder.end(),
                     [&](qint64 a, qint64 b) { return byChat[a].first > byChat[b].first; });
    QJsonArray chatList;
    for (qint64 id : chatOrder) {
        // A chat without setChat still gets its row, with the default type "bot" and an empty
        // title.
        const Chat chat = chats.value(id);
        QJsonObject row{{"chat_id", id},
                        {"type", chat.type},
                        {"title", chat.title},
                        {"bytes", byChat[id].first},
                        {"count", byChat[id].second},
                        {"by_me", byMe.value(id)},
                        {"by_bot", byChat[id].first - byMe.value(id)}};
        if (!chat.kind.isEmpty())
            row.insert("chat_kind", chat.kind);
        chatList.append(row);
    }
    // The totals cover every file, even when an age narrows the categories and chats. Over quota,
    // free stops at 0 but the percentage goes on: 1250 bytes used of 1000 give free 0 and pct 125.
    const qint64 total = used();
    return QJsonObject{{"used", total},
                       {"quota", quota},
                       {"free", std::max<qint64>(0, quota - total)},
                       {"pct", quota > 0 ? double(total) * 100.0 / double(quota) : 0.0},
                       {"categories", categories},
                       {"chats", chatList}};
}

Reply StandInStorage::answer(const RecordedRequest &request)
{
    if (request.method == "GET" && request.path == QLatin1String("/api/v1/storage"))
        return Reply::json(200, summary(request.queryItem("older_than").toLongLong()));
    if (request.method == "GET" && request.path == QLatin1String("/api/v1/storage/files"))
        return page(request);
    if (request.method == "POST" && request.path == QLatin1String("/api/v1/storage/delete"))
        return remove(request);
    return Reply::html404();
}

Reply StandInStorage::page(const RecordedRequest &request) const
{
    const QString category = request.queryItem("category");
    // The presence of "chat" is what filters, so chat=0 asks for chat 0 and not for all chats.
    const bool byChat = request.hasQuery("chat");
    const qint64 chat = request.queryItem("chat").toLongLong();
    const qint64 age = request.queryItem("older_than").toLongLong();
    const QString sort = request.queryItem("sort");
    // A missing or unreadable limit becomes 1, so a page can always move forward.
    int limit = std::max(1, request.queryItem("limit").toInt());
    if (pageLimit > 0)
        limit = std::min(limit, pageLimit);
    const int end = request.queryItem("cursor").toInt();
    // The cursor names where the next page ends its predecessor; a repeat steps back over it.
    const int from = end > 0 ? std::max(0, end - repeat) : 0;
    QList<File> matching;
    for (const File &f : files) {
        if ((category.isEmpty() || f.category == category) && (!byChat || f.chat == chat) && olderThan(f, age))
            matching.append(f);
    }
    // The cursor is a position in this sorted list, so a client must send the same filters and
    // order with each page. Ties keep the order of the files list, which makes the pages line up.
    // An unknown or missing order means largest first.
    std::stable_sort(matching.begin(), matching.end(), [&sort](const File &a, const File &b) {
        if (sort == QLatin1String("new"))
            return a.date > b.date;
        if (sort == QLatin1String("old"))
            return a.date < b.date;
        return a.size > b.size;
    });
    QJsonArray items;
    for (int i = from; i < matching.size() && i < from + limit; ++i) {
        const File &f = matching[i];
        const bool media = f.category == QLatin1String("photo") || f.category == QLatin1String("video");
        QJsonObject item{
            {"file_id", f.id}, {"chat_id", f.chat}, {"category", f.category}, {"name", f.name},
            {"size", f.size},  {"date", f.date},    {"sender", f.sender},     {"thumb", f.thumb.value_or(media)}};
        if (f.duration > 0)
            item.insert("duration", f.duration);
        if (!f.home.isEmpty())
            item.insert("home", f.home);
        if (f.heldBy)
            item.insert("held_by", true);
        if (f.dropped)
            item.insert("dropped", true);
        if (f.fromStranger)
            item.insert("from_stranger", true);
        items.append(item);
    }
    // The last page answers null: with 10 matches and pages of 5, the second page reaches 10 and
    // ends the list.
    const int next = from + limit;
    return Reply::json(200, QJsonObject{{"items", items},
                                        {"next", next < matching.size() ? QJsonValue(QString::number(next))
                                                                        : QJsonValue(QJsonValue::Null)}});
}

Reply StandInStorage::remove(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    // A set, so an id sent twice is deleted and counted once. Ids that are not in the list go to
    // "missed" and do not stop the others.
    QSet<QString> chosen;
    QJsonArray missed;
    if (body.value("file_ids").isArray()) {
        for (const QJsonValue &id : body.value("file_ids").toArray()) {
            const QString text = id.toString();
            const bool held = std::any_of(files.cbegin(), files.cend(), [&](const File &f) { return f.id == text; });
            if (held)
                chosen.insert(text);
            else
                missed.append(text);
        }
    } else if (body.value("filter").isObject()) {
        const QJsonObject filter = body.value("filter").toObject();
        for (const File &f : files) {
            // A key left out of the filter does not narrow it, so an empty filter object chooses
            // every file.
            if ((!filter.contains("category") || f.category == filter.value("category").toString())
                && (!filter.contains("chat") || f.chat == filter.value("chat").toInteger())
                && olderThan(f, filter.value("older_than").toInteger()))
                chosen.insert(f.id);
        }
        // Checked before any file is touched, so a 409 leaves the list as it was. An explicit null
        // skips the check, while a missing value reads as 0.
        const QJsonValue expect = body.value("expect_count");
        if (!expect.isNull() && expect.toInteger() != chosen.size())
            return Reply::json(409, QJsonObject{{"error", "Số tệp đã thay đổi."}, {"count", chosen.size()}});
    } else {
        return Reply::json(400, QJsonObject{{"error", "Yêu cầu không hợp lệ."}});
    }
    qint64 freed = 0;
    qint64 deleted = 0;
    QJsonArray kept;
    // Erasing yields the next position, so the loop steps on by itself only for files that stay.
    // Choosing f1 of 100 bytes and a held and dropped f2 of 50 answers deleted 1, freed 100 and
    // kept ["f2"].
    for (auto it = files.begin(); it != files.end();) {
        if (chosen.contains(it->id) && it->heldBy && it->dropped) {
            // Others still hold it: nothing is freed, and it stays counted.
            kept.append(it->id);
            ++it;
        } else if (chosen.contains(it->id)) {
            freed += it->size;
            ++deleted;
            it = files.erase(it);
        } else {
            ++it;
        }
    }
    return Reply::json(200, QJsonObject{{"deleted", deleted}, {"freed", freed}, {"missed", missed}, {"kept", kept}});
}

} // namespace doz::test
