// Applying a page of history: writes what no later change superseded and records which id range
// the page proves complete.

#include "store/device_store_worker.h"

#include "engine/clock.h"
#include "store/store_schema.h"
#include "store/store_segments.h"
#include "store/store_sql.h"

#include <QJsonDocument>

namespace doz::store {

namespace {
// A newest or before page this long may have older messages beyond it.
constexpr qsizetype kFullPage = 50;

// An id that is not an integer throws, which makes apply() roll back the whole batch and not just
// this page.
qint64 idOf(const QJsonObject &m)
{
    const auto id = jsonInteger(m.value(QLatin1String("id")));
    if (!id)
        throw StoreDataError("message id is not an integer");
    return *id;
}
} // namespace

// Runs inside apply()'s transaction. Messages must be in ascending id order, because _cover()
// takes the first and last as the ends of the range.
void DeviceStoreWorker::_page(const PageOp &op)
{
    Db &db = *_db;
    bool hasRow = false;
    {
        Query q(db, "SELECT 1 FROM chats WHERE chat = ?", op.chat);
        hasRow = q.next();
    }
    // The chat row must exist before _home() looks it up. An existing row is left as it is, even
    // when it names another home.
    if (!hasRow) {
        const qint64 home = homeId(db, op.home);
        std::optional<QByteArray> summary;
        if (op.summary)
            summary = QJsonDocument(*op.summary).toJson(QJsonDocument::Compact);
        const qint64 usedAt = op.usedNow ? Clock::current().nowMs() : op.sortDate;
        Query(db, "INSERT INTO chats (chat, home, summary, sort_date, used_at) VALUES (?, ?, ?, ?, ?)", op.chat, home,
              summary, op.sortDate, usedAt)
            .run();
    }
    // Finds nothing when the chat's row belongs to another home, so a page from a home the chat
    // has left is dropped here.
    const auto home = _home(op.chat, op.home, "PageOp");
    if (!home)
        return;
    // Has to come before the writes and _cover(), so that it works on the segments as they were
    // before this page.
    if (!op.live && _reachesHead(op))
        clamp(db, op.chat, *home);

    for (const QJsonObject &m : op.messages) {
        const qint64 id = idOf(m);
        // A touch later than the page's request wins over the page's copy. With asked = 10, a
        // message deleted at seq 12 is not written back, while a touch at seq 10 does not block
        // the write.
        const auto touched = _touches.find(TouchKey{op.chat, *home, id});
        if (touched != _touches.end() && touched->second.seq > op.asked)
            continue;
        const QJsonValue file = m.value(QLatin1String("file"));
        // If the file went away after the page was asked for, the page's copy can't know it. The
        // message is still stored, but with the file marked gone.
        if (file.isObject() && file.toObject().value(QLatin1String("id")).isString()) {
            const auto gone = _goneFiles.find(file.toObject().value(QLatin1String("id")).toString());
            if (gone != _goneFiles.end() && gone->second > op.asked) {
                QJsonObject f = file.toObject();
                f.insert(QStringLiteral("gone"), true);
                QJsonObject copy = m;
                copy.insert(QStringLiteral("file"), f);
                _write(op.chat, *home, copy, false);
                continue;
            }
        }
        _write(op.chat, *home, m, false);
    }

    _cover(op, *home);

    // A copy skipped above must not be claimed by the range just covered.
    std::vector<qint64> blind;
    // Touches are ordered by chat, home and id, so starting at the smallest possible id visits
    // this chat's entries in one run and stops at the first foreign key.
    for (auto it = _touches.lower_bound(TouchKey{op.chat, *home, std::numeric_limits<qint64>::min()});
         it != _touches.end() && std::get<0>(it->first) == op.chat && std::get<1>(it->first) == *home; ++it) {
        // Gone touches are left out on purpose: a covered id without a row correctly says that the
        // message does not exist.
        if (it->second.kind == TouchKind::blind && it->second.seq > op.asked)
            blind.push_back(std::get<2>(it->first));
    }
    for (qint64 id : blind) {
        // A blind touch does not prove that the row is missing, so only ids without a row are
        // taken out of the range.
        bool stored = false;
        {
            Query q(db, "SELECT 1 FROM msg WHERE chat = ? AND home = ? AND id = ?", op.chat, *home, id);
            stored = q.next();
        }
        if (!stored)
            cut(db, op.chat, *home, id);
    }
}

// An empty newer page still reaches the head if it has an anchor, since it shows that nothing
// follows that anchor. An empty around page shows nothing.
bool DeviceStoreWorker::_reachesHead(const PageOp &op)
{
    switch (op.kind) {
    case PageKind::newest:
        return true;
    case PageKind::before:
        return false;
    case PageKind::around:
        return !op.hasNewer && !op.messages.isEmpty();
    case PageKind::newer:
        return !op.hasNewer && (!op.messages.isEmpty() || op.after.has_value());
    }
    return false;
}

// A live page leaves the top of its range open, which readNewest() looks for first; any other page
// is covered only up to hi.
void DeviceStoreWorker::_headCover(const PageOp &op, qint64 home, qint64 lo, qint64 hi)
{
    if (op.live) {
        cover(*_db, op.chat, home, lo, kOpen);
        Query(*_db, "UPDATE chats SET head_live = 1 WHERE chat = ?", op.chat).run();
    } else {
        cover(*_db, op.chat, home, lo, hi);
    }
}

void DeviceStoreWorker::_cover(const PageOp &op, qint64 home)
{
    const bool any = !op.messages.isEmpty();
    const qint64 first = any ? idOf(op.messages.first()) : 0;
    const qint64 last = any ? idOf(op.messages.last()) : 0;
    // Fewer than a full page means the page reached the chat's first message.
    const qint64 fullLo = (op.messages.size() >= kFullPage && op.hasOlder) ? first : 0;
    switch (op.kind) {
    // An empty page covers the whole chat only when it is live; otherwise nothing is recorded.
    case PageKind::newest:
        if (any)
            _headCover(op, home, fullLo, last);
        else if (op.live)
            _headCover(op, home, 0, kOpen);
        return;
    case PageKind::before:
        if (!op.before)
            throw StoreDataError("before page without its anchor");
        // The range runs up to the anchor and not just to the last message, since ids between them
        // are known to be absent. An empty page before 200 covers 0 to 199.
        cover(*_db, op.chat, home, fullLo, *op.before - 1);
        return;
    case PageKind::around:
    case PageKind::newer: {
        // The after anchor counts only for a newer page.
        const bool anchored = op.kind == PageKind::newer && op.after.has_value();
        const qint64 after = anchored ? op.after.value_or(0) : 0;
        if (!any && !anchored)
            return;
        // With older messages left, a newer page after 100 that holds 105 to 130 covers 101 to
        // 130, so 101 to 104 count as absent. Without an anchor the range can only start at the
        // first message.
        const qint64 lo = !op.hasOlder ? 0 : anchored ? after + 1 : first;
        const qint64 hi = any ? last : after;
        if (op.hasNewer)
            cover(*_db, op.chat, home, lo, hi);
        else
            _headCover(op, home, lo, hi);
        return;
    }
    }
}

} // namespace doz::store
