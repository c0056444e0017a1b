#pragma once

// The live, account-wide knowledge of the signed-in account's share links that views need without
// opening the list of links: whether sharing is on or banned, which files have a running link (the
// bubble's link mark), and which links carry an alert the user has not seen.
//
// It is fed by the live events "share_links_changed" and "share_alert" (from any origin), by the
// share streams of the account's own Api (every create, update, turn-off and seen request made
// anywhere), by the state object's change signal (sign-in, sign-out, switches, new features), and
// by its own refreshes: the shared-file set, and a scan of the link lists for alerts.
//
// Everything it holds belongs to one owner, the pair (account id, sharing enabled); a new owner
// empties it. Refreshes are coalesced: 300 ms after the last cause, and at most 1500 ms after the
// first. Made on the first read of AppState::shares(), disposed with the state object.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include "base/pending.h"
#include "engine/clock.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class ShareLinksState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDebounceMs = 300;
    static constexpr qint64 kCeilingMs = 1500;
    static constexpr int kScanPages = 2; // pages of each tab a full scan reads at most

    explicit ShareLinksState(AppState &app);
    ~ShareLinksState() override;

    // The account's features say "share_links": true.
    bool enabled() const;
    // Sharing is banned for the signed-in account.
    bool banned() const;
    // Some link of the account carries an unseen alert.
    bool hasAlert() const;
    // The link's alert as an event or a seen request last left it ("" once cleared); none when the
    // state knows nothing newer than the caller's own copy of the link.
    std::optional<QString> alertFor(qint64 linkId) const;
    // The file has a running link.
    bool sharesFile(qint64 chatId, const QString &fileId) const;
    // Every file with a running link (empty unless the data is the signed-in account's).
    QSet<QPair<qint64, QString>> sharedFiles() const;
    // Grows each time the shared files were read again after the links changed.
    qint64 revision() const { return _revision; }

    // One live event of any origin.
    void onEvent(const QJsonObject &frame);
    // A full refresh: both tabs for alerts (at most two pages each), then the shared files. Fails
    // with the failure of a fetch unless the state was disposed meanwhile.
    QCoro::Task<> refresh();

    // Stops everything; later calls do nothing.
    void dispose();
    bool disposed() const { return _disposed; }

signals:
    void changed();

private:
    struct Owner {
        std::optional<qint64> account;
        bool enabled = false;
        bool operator==(const Owner &) const = default;
    };

    Owner _ownerNow() const;
    std::optional<bool> _banSnapshot() const;
    bool _currentOwner() const;
    bool _current(qint64 refreshGen, const Owner &owner) const;
    void _signal();

    void _onAccountChanged();
    void _schedule(qint64 delayMs = kDebounceMs, bool full = false);
    void _cancelTimers();
    void _flush();
    QCoro::Task<> _refreshQuietly(bool full);
    QCoro::Task<> _refresh();
    QCoro::Task<> _refreshFiles(bool fromScan = false);
    QCoro::Task<> _onWrite(Pending completion);
    QCoro::Task<> _onSeen(qint64 linkId, Pending completion);

    AppState &_app;
    QList<QMetaObject::Connection> _subscriptions;
    Owner _owner;
    std::optional<QJsonObject> _features;
    QSet<QPair<qint64, QString>> _files;
    QHash<qint64, QString> _alerts;
    QHash<qint64, qint64> _alertSeq;
    Timer _debounce;
    Timer _ceiling;
    qint64 _refreshGen = 0;
    qint64 _filesGen = 0;
    qint64 _revision = 0;
    qint64 _alertClock = 0;
    qint64 _ownerGen = 0;
    qint64 _featuresGen = 0;
    bool _disposed = false;
    bool _fullPending = false;
    bool _banned = false;
};

} // namespace doz
