/*
 * Keeps a local picture of one account's share links: the shared files, the unseen alerts and the
 * ban flag, with changed() telling views to read it again. Causes arrive from app state signals,
 * share streams and live events, and most only schedule work: _schedule() sets timers, _flush()
 * starts a coroutine, and that runs either a full scan or a fetch of the file set alone. Since
 * everything may change while a coroutine waits, each one notes the owner or counters before its
 * co_await and compares them afterwards, dropping an answer that has gone stale. The owner check
 * in _onAccountChanged() therefore runs before new data is taken in.
 */
#include "state/share_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "models/json_read.h"
#include "share/share_client.h"
#include "state/state.h"

#include <QJsonValue>
#include <QPointer>

namespace doz {

ShareLinksState::ShareLinksState(AppState &app) : _app(app)
{
    // The owner is recorded before userChanged is connected, so the first signal is compared with
    // the account held now and does not count as a switch.
    _owner = _ownerNow();
    if (const auto &user = _app.user())
        _features = user->features.raw;
    _banned = _banSnapshot().value_or(false);
    _subscriptions.append(connect(&_app, &AppState::userChanged, this, &ShareLinksState::_onAccountChanged));
    ShareStreams *streams = shareStreams(*_app.api);
    _subscriptions.append(connect(streams, &ShareStreams::changed, this, [this] { _schedule(); }));
    _subscriptions.append(connect(streams, &ShareStreams::writeRequested, this, [this](Pending completion) {
        // The completion is moved into the coroutine's by-value parameter, so it lives in the
        // coroutine's frame after this lambda has returned.
        detach(_onWrite(std::move(completion)), "shares write");
    }));
    _subscriptions.append(
        connect(streams, &ShareStreams::seenRequested, this, [this](qint64 linkId, Pending completion) {
            detach(_onSeen(linkId, std::move(completion)), "shares seen");
        }));
    if (enabled())
        _schedule(0, true);
}

ShareLinksState::~ShareLinksState()
{
    dispose();
}

// ---- Reads -------------------------------------------------------------------------------------

bool ShareLinksState::enabled() const
{
    const auto &user = _app.user();
    // Comparing with a JSON true is strict: a missing key, the number 1 or the string "true" all
    // leave sharing off.
    return user && user->features.raw.value(QLatin1String("share_links")) == QJsonValue(true);
}

ShareLinksState::Owner ShareLinksState::_ownerNow() const
{
    const auto &user = _app.user();
    return {user ? std::optional(user->id) : std::nullopt, enabled()};
}

std::optional<bool> ShareLinksState::_banSnapshot() const
{
    const auto &user = _app.user();
    if (!user)
        return std::nullopt;
    const QJsonValue v = user->features.raw.value(QLatin1String("share_banned"));
    // None means that the features say nothing usable about a ban. An owner change reads that as
    // not banned, while a mere features change keeps the flag as it was.
    return v.isBool() ? std::optional(v.toBool()) : std::nullopt;
}

bool ShareLinksState::_currentOwner() const
{
    const auto &user = _app.user();
    // Covers the moment when the app already has another user but _onAccountChanged() has not run
    // yet. With data held for account 7 and user 9 signed in, every guarded read answers empty or
    // false instead of showing 7's data.
    return enabled() && user && _owner.account == user->id;
}

bool ShareLinksState::banned() const
{
    return _currentOwner() && _banned;
}

bool ShareLinksState::hasAlert() const
{
    return _currentOwner() && !_alerts.isEmpty();
}

std::optional<QString> ShareLinksState::alertFor(qint64 linkId) const
{
    // The test is on _alertSeq and not on _alerts: a seen alert is gone from _alerts but keeps its
    // sequence, so the answer is an empty string. An alert known only from a scan has no sequence
    // and gives none.
    if (!_currentOwner() || !_alertSeq.contains(linkId))
        return std::nullopt;
    return _alerts.value(linkId);
}

bool ShareLinksState::sharesFile(qint64 chatId, const QString &fileId) const
{
    return _currentOwner() && _files.contains({chatId, fileId});
}

QSet<QPair<qint64, QString>> ShareLinksState::sharedFiles() const
{
    return _currentOwner() ? _files : QSet<QPair<qint64, QString>>{};
}

bool ShareLinksState::_current(qint64 refreshGen, const Owner &owner) const
{
    return !_disposed && refreshGen == _refreshGen && owner == _ownerNow();
}

void ShareLinksState::_signal()
{
    if (!_disposed)
        emit changed();
}

// ---- Owner and features ------------------------------------------------------------------------

void ShareLinksState::_onAccountChanged()
{
    if (_disposed)
        return;
    const Owner owner = _ownerNow();
    const auto &user = _app.user();
    if (owner != _owner) {
        _owner = owner;
        _features = user ? std::optional(user->features.raw) : std::nullopt;
        // Comparing owners alone would miss a switch from account 7 to 9 and back to 7. The moved
        // counters still mark work begun under the first 7 as stale.
        ++_ownerGen;
        ++_refreshGen;
        ++_filesGen;
        _cancelTimers();
        _fullPending = false;
        _banned = _banSnapshot().value_or(false);
        _files.clear();
        _alerts.clear();
        _alertSeq.clear();
        // Sent once everything is emptied and before the new refresh, so views drop the former
        // owner's marks without waiting for the network.
        _signal();
        if (enabled())
            _schedule(0, true);
        return;
    }
    // Features are values here: a features object counts as new when its content differs.
    const std::optional<QJsonObject> features = user ? std::optional(user->features.raw) : std::nullopt;
    if (features == _features)
        return;
    _features = features;
    if (const std::optional<bool> ban = _banSnapshot()) {
        // Moves even when the ban value is the same, so that a write still in flight cannot
        // overrule this newer snapshot when it completes.
        ++_featuresGen;
        if (*ban != _banned) {
            _banned = *ban;
            _signal();
        }
    }
}

// ---- Scheduling --------------------------------------------------------------------------------

void ShareLinksState::_schedule(qint64 delayMs, bool full)
{
    if (_disposed || !enabled())
        return;
    // The flag is only ever raised here, so a later plain cause cannot turn a pending full refresh
    // into a files-only one.
    if (full)
        _fullPending = true;
    _debounce.start(delayMs, [this] { _flush(); });
    // The ceiling is not restarted while it runs. With a cause every 200 ms the 300 ms debounce
    // would be pushed back each time, and the ceiling still flushes 1500 ms after the first.
    if (!_ceiling.isActive())
        _ceiling.start(kCeilingMs, [this] { _flush(); });
}

void ShareLinksState::_cancelTimers()
{
    _debounce.cancel();
    _ceiling.cancel();
}

void ShareLinksState::_flush()
{
    // Whichever timer fires first cancels the other; otherwise one burst of causes would refresh
    // twice.
    _cancelTimers();
    const bool full = _fullPending;
    _fullPending = false;
    detach(_refreshQuietly(full), "shares refresh");
}

QCoro::Task<> ShareLinksState::_refreshQuietly(bool full)
{
    try {
        if (full) {
            auto refreshing = refresh();
            co_await std::move(refreshing);
        } else {
            auto refreshing = _refreshFiles();
            co_await std::move(refreshing);
        }
    } catch (...) {
        // A scheduled refresh keeps the earlier data; the next cause tries again.
    }
}

// ---- Events ------------------------------------------------------------------------------------

void ShareLinksState::onEvent(const QJsonObject &frame)
{
    if (_disposed)
        return;
    // The owner must be settled before the alert is stored: a switch noticed afterwards would
    // clear the new alert along with the old data.
    _onAccountChanged();
    if (!enabled())
        return;
    const QString type = frame.value(QLatin1String("type")).toString();
    if (type == QLatin1String("share_links_changed")) {
        _schedule();
    } else if (type == QLatin1String("share_alert")) {
        const QJsonValue id = frame.value(QLatin1String("link_id"));
        const QJsonValue alert = frame.value(QLatin1String("alert"));
        // An empty alert is ignored, so an event can set an alert but not clear one; clearing is
        // left to seen requests and scans.
        if (!json::isInt(id) || !alert.isString() || alert.toString().isEmpty())
            return;
        _alerts.insert(id.toInteger(), alert.toString());
        _alertSeq.insert(id.toInteger(), ++_alertClock);
        _signal();
    }
}

// ---- Refreshes ---------------------------------------------------------------------------------

QCoro::Task<> ShareLinksState::refresh()
{
    QPointer<ShareLinksState> self(this);
    try {
        auto refreshing = _refresh();
        co_await std::move(refreshing);
    } catch (...) {
        // self is tested first because the object may be destroyed during the wait, and reading
        // _disposed would then touch freed memory.
        if (self && !self->_disposed)
            throw;
    }
}

QCoro::Task<> ShareLinksState::_refresh()
{
    if (_disposed)
        co_return;
    _onAccountChanged();
    _cancelTimers();
    _fullPending = false;
    if (!enabled())
        co_return;
    QPointer<ShareLinksState> self(this);
    const Owner owner = _owner;
    // Taking a new number makes a scan that is still running stale, so the latest one wins.
    const qint64 gen = ++_refreshGen;
    const qint64 clock0 = _alertClock;
    // The scan edits a copy. Links beyond the pages read keep their held alert, and a failed fetch
    // leaves _alerts untouched.
    QHash<qint64, QString> alerts = _alerts;
    Api *api = _app.api;

    for (const ShareTab tab : {ShareTab::active, ShareTab::ended}) {
        std::optional<qint64> before;
        int pages = 0;
        while (pages < kScanPages && self && !_disposed && gen == _refreshGen) {
            if (owner != _ownerNow())
                break;
            auto fetching = shareLinks(*api, tab, before);
            const ShareLinksPage page = co_await std::move(fetching);
            if (!self)
                co_return;
            for (const ShareLink &link : page.links) {
                if (link.alert.isEmpty())
                    alerts.remove(link.id);
                else
                    alerts.insert(link.id, link.alert);
            }
            if (!page.more || page.links.isEmpty())
                break;
            const qint64 last = page.links.last().id;
            // Ids must fall from page to page. If the last page ended at 40 and this one ends at
            // 40 or higher, the listing is not advancing and the tab is done.
            if (before && last >= *before)
                break;
            before = last;
            ++pages;
        }
    }
    if (!self || !_current(gen, owner))
        co_return;
    auto files = _refreshFiles(true);
    co_await std::move(files);
    if (!self || !_current(gen, owner))
        co_return;
    // Alerts that an event or a seen request changed while the scan ran keep their live value.
    for (auto it = _alertSeq.cbegin(); it != _alertSeq.cend(); ++it) {
        // With clock0 at 5, an alert stamped 6 changed during the scan and overrides what the scan
        // read; one stamped 4 is older, so the scan's answer stands.
        if (it.value() <= clock0)
            continue;
        if (_alerts.contains(it.key()))
            alerts.insert(it.key(), _alerts.value(it.key()));
        else
            alerts.remove(it.key());
    }
    _alerts = alerts;
    _signal();
}

QCoro::Task<> ShareLinksState::_refreshFiles(bool fromScan)
{
    if (_disposed)
        co_return;
    _onAccountChanged();
    if (!enabled())
        co_return;
    QPointer<ShareLinksState> self(this);
    const Owner owner = _owner;
    const qint64 gen = ++_filesGen;
    auto fetching = doz::sharedFiles(*_app.api);
    QSet<QPair<qint64, QString>> files = co_await std::move(fetching);
    if (!self || _disposed || owner != _ownerNow())
        co_return;
    // Only the newest fetch may store its set. An overtaken scan fetch ends silently, while an
    // overtaken scheduled one still raises the revision and signals, because the links did change.
    if (gen == _filesGen)
        _files = std::move(files);
    else if (fromScan)
        co_return;
    if (!fromScan)
        ++_revision;
    _signal();
}

// ---- Writes and seen requests ------------------------------------------------------------------

QCoro::Task<> ShareLinksState::_onWrite(Pending completion)
{
    if (_disposed)
        co_return;
    QPointer<ShareLinksState> self(this);
    _onAccountChanged();
    const qint64 ownerGen = _ownerGen;
    const qint64 featuresGen = _featuresGen;
    bool ban = false;
    try {
        auto waiting = completion.wait();
        co_await std::move(waiting);
    } catch (const ApiException &e) {
        // Only two outcomes say anything about the ban: success means not banned, and a 403 with
        // this code means banned. After any other failure the flag stays as it is.
        if (e.status != 403 || e.code != QLatin1String("share_banned"))
            co_return;
        ban = true;
    } catch (...) {
        co_return;
    }
    if (!self || _disposed)
        co_return;
    _onAccountChanged();
    if (enabled() && ownerGen == _ownerGen && featuresGen == _featuresGen && ban != _banned) {
        _banned = ban;
        _signal();
    }
}

QCoro::Task<> ShareLinksState::_onSeen(qint64 linkId, Pending completion)
{
    if (_disposed)
        co_return;
    QPointer<ShareLinksState> self(this);
    _onAccountChanged();
    const qint64 ownerGen = _ownerGen;
    // If the clock reads 5 here and an alert for the link is then stamped 6, the check after the
    // wait fails and that alert stays. A link without a stamp counts as 0 and passes.
    const qint64 clock = _alertClock;
    try {
        auto waiting = completion.wait();
        co_await std::move(waiting);
    } catch (...) {
        co_return; // a failed seen request leaves the alert
    }
    if (!self || _disposed)
        co_return;
    _onAccountChanged();
    if (!enabled() || ownerGen != _ownerGen)
        co_return;
    // An alert that arrived after the request started stays.
    if (clock >= _alertSeq.value(linkId, 0)) {
        _alerts.remove(linkId);
        // The new stamp records the clearing itself, so a scan already under way does not bring
        // the alert back from an older page.
        _alertSeq.insert(linkId, ++_alertClock);
        _signal();
    }
}

// ---- Disposal ----------------------------------------------------------------------------------

void ShareLinksState::dispose()
{
    if (_disposed)
        return;
    // Set before the rest so that a coroutine resuming later stops at its own check. AppState's
    // destructor and this class's both call dispose(), and the second call returns early.
    _disposed = true;
    ++_refreshGen;
    _cancelTimers();
    for (const QMetaObject::Connection &c : std::as_const(_subscriptions))
        disconnect(c);
    _subscriptions.clear();
}

} // namespace doz
