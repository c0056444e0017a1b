#pragma once

// The UI thread's side of device-store writing. The app state records every change the store
// should hold as one numbered operation; about once a second take() turns the queue into one
// StoreBatch for DeviceStore::send. Besides the queue the recorder keeps what the UI thread must
// know without asking the worker: each stored chat's home, which chats' stored history reaches
// their newest message ("head-live"), and the fences and clamps that keep a page of history
// fetched before a change from being written (or trusted as the head) after it.
//
// Reading history from a server is bracketed:
//   const qint64 asked = recorder.ask();            // just before the server read
//   ... fetch ...; if (recorder.mayWrite(chat, asked)) recorder.page({...asked...});
//   recorder.settle(asked);                         // in every case, also on failure
//
// Sequence numbers come from one counter that only grows: the first queued op has number 1; an
// operation that fences and queues (wipeChat) uses one number for both; ask() reads the counter
// without moving it. Everything runs on the UI thread; nothing is kept on disk.

#include "store/store_batch.h"
#include "store/store_window.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace doz::store {

// One page of history as a chat window load recorded it.
struct StorePage {
    qint64 chat = 0;
    QString home;
    PageKind kind = PageKind::newest;
    // The number ask() gave before the server read.
    qint64 asked = 0;
    // Oldest first.
    QList<QJsonObject> messages;
    std::optional<qint64> before;
    std::optional<qint64> after;
    bool hasOlder = false;
    bool hasNewer = false;
    // The server says the page reaches the chat's newest message.
    bool live = false;
    qint64 sortDate = 0;
    std::optional<QJsonObject> summary;
    bool usedNow = false;
};

// What a recorder asks of its owner.
class StoreRecorderHost {
public:
    virtual ~StoreRecorderHost();
    // The present sync mark of every home (none for a home without one); read by take().
    virtual std::map<QString, std::optional<StoreMark>> currentMarks() const = 0;
    // After every queued op (the app state arms its one-second flush with it).
    virtual void queued() = 0;
};

class StoreRecorder {
public:
    // Identity of whoever holds a home's mark back.
    using Holder = const void *;

    // host: none records without marks and tells no one.
    explicit StoreRecorder(std::unique_ptr<StoreRecorderHost> host);
    virtual ~StoreRecorder();

    // ---- queries ----
    std::optional<QString> storeHome(qint64 chat) const;
    bool headLive(qint64 chat) const;
    // The mark given with the home's last dropHome.
    std::optional<StoreMark> fencedMark(const QString &home) const;
    // False when a fence for the chat, for its present home or the global fence was set after the
    // read that began at `asked`.
    bool mayWrite(qint64 chat, qint64 asked) const;
    // True when the chat was clamped after `asked`: its page may be written but is not head-live.
    bool clampedSince(qint64 chat, qint64 asked) const;
    // Set while the app state fills its chat list from the store: rows and use times are not
    // recorded meanwhile.
    bool loading() const { return _loading; }
    void setLoading(bool loading);
    // The last number handed out (tests and diagnostics).
    qint64 seq() const { return _seq; }
    // The smallest number an outstanding read began at, or none.
    std::optional<qint64> lowWater() const;
    qsizetype queued() const { return qsizetype(_ops.size()); }

    // ---- reads from a server ----
    qint64 ask();
    void settle(qint64 asked);

    // ---- recording ----
    // A message merged into a chat; its JSON carries an integer "id".
    void put(qint64 chat, const QString &home, const QJsonObject &message, qint64 sortDate);
    // A message deleted (`delete`).
    void deleteMessage(qint64 chat, const QString &home, qint64 id);
    void reaction(qint64 chat, const QString &home, qint64 id, std::optional<QString> reaction);
    void voiceListened(qint64 chat, const QString &home, qint64 id);
    void filesGone(const QList<QString> &files);
    void block(const QList<qint64> &people);
    // Wipes every stored group chat (negative ids).
    void unblockAllGroups();
    void wipeChat(qint64 chat, bool secure = false);
    void dropChat(qint64 chat);
    // A chat whose difference is too long: wiped when not known, else clamped with its stale ids.
    void tooLong(qint64 chat, const QString &home, bool known, const QList<qint64> &stale = {});
    // True when the chat's stored home changed (and its stored history was dropped).
    bool confirmHome(qint64 chat, const QString &home);
    // A chat the store's eviction emptied.
    void fenceChat(qint64 chat);
    // Milliseconds since the Unix epoch.
    void usedAt(qint64 chat, qint64 at);
    void chatRow(qint64 chat, qint64 sortDate, std::optional<QJsonObject> summary,
                 std::optional<QString> home = std::nullopt);
    void page(const StorePage &page);
    // A home whose server offers no sync difference: none of its chats stays head-live.
    void clampHome(const QString &home, const QList<qint64> &chats);
    void dropHome(const QString &home, std::optional<StoreMark> mark);
    void homes(const std::map<qint64, QString> &homes);
    // Keeps a value beside the chats under its key (none removes it); nothing while loading.
    void keep(const QString &key, std::optional<QJsonObject> value);
    // Every read that began before now may no longer write.
    void clearAll();

    // ---- mark holds ----
    // While a home has a holder, take() leaves its mark out of batches.
    void hold(const QString &home, Holder holder);
    void release(const QString &home, Holder holder);
    // Ends every hold of the home; gives its holders, none when there were none.
    std::optional<std::set<Holder>> tookMark(const QString &home);

    // ---- loading, reset, batches ----
    // Takes the chat rows of a store that opened (or none before a rebuild).
    void load(const QList<StoreChat> &chats);
    // Forgets everything; numbers keep growing.
    void reset();
    // The queued ops as one batch of that epoch (the session generation), with the marks of homes
    // not held and the low water; none when nothing is queued (marks alone make no batch).
    std::optional<StoreBatch> take(qint64 epoch);
    // Drops the queued ops of a store that cannot take them now. What they changed is not on the
    // device, so from here until reset() no batch carries a sync mark: the stored marks stay where
    // they are and the next start catches up over what was lost.
    void discard();
    // Ops were discarded since the last reset: batches carry no marks.
    bool marksWithheld() const { return _marksWithheld; }

protected:
    // The recorder that records nothing (NoStoreRecorder).
    struct Inert {};
    explicit StoreRecorder(Inert);

private:
    qint64 _fence() { return ++_seq; }
    void _queue(StoreOp op);
    bool _source(qint64 chat, const QString &home, qint64 id, TouchKind kind, qint64 sortDate = 0);
    void _pruneFences();
    void _setHome(qint64 chat, const QString &home);
    void _forgetHome(qint64 chat);
    const QString *_homeOf(qint64 chat) const;

    std::unique_ptr<StoreRecorderHost> _host;
    bool _inert = false;
    qint64 _seq = 0;
    bool _loading = false;
    std::vector<StoreOp> _ops;
    // Chat → home, iterated in the order chats were first recorded.
    struct Home {
        QString url;
        quint64 order = 0;
    };
    std::unordered_map<qint64, Home> _homes;
    std::map<quint64, qint64> _homeOrder;
    quint64 _orders = 0;
    std::unordered_set<qint64> _live;
    std::unordered_map<qint64, qint64> _chatFences;
    std::map<QString, qint64> _homeFences;
    std::unordered_map<qint64, qint64> _clamps;
    qint64 _globalFence = 0;
    std::map<QString, std::optional<StoreMark>> _fencedMarks;
    std::map<QString, std::set<Holder>> _holds;
    std::map<qint64, qint64> _asks;
    std::optional<std::map<qint64, QString>> _lastHomes;
    bool _marksWithheld = false;
};

// Used with the store that keeps nothing: queues nothing, gives no batches, answers as an empty
// recorder; ask() hands out 0, 1, 2, ...
class NoStoreRecorder final : public StoreRecorder {
public:
    NoStoreRecorder() : StoreRecorder(Inert{}) {}
};

} // namespace doz::store
