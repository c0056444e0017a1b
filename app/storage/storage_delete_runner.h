#pragma once

// A confirmed delete of stored files on its way to the server. It belongs to the state object,
// not to the view that confirmed it: a view closed during the undo time sends at once and goes
// away, and the runner still reports the freed bytes to the parent screen, or skips a parent that
// has gone as well. Everything it calls back is behind a guard of the object it belongs to.
//
//   StorageDeleteRunner::start(app, api, request, bytes,
//                              {.guard = screen, .onFreed = freed, .onChanged = changed},
//                              watcher /* the view; none once it is closing */);

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>

#include "storage/storage_api.h"

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct StorageDeleteOutcome {
    enum class Kind { done, countChanged, failed };
    Kind kind = Kind::failed;
    StorageDeleteResult result; // when done
};

class StorageDeleteRunner : public QObject {
    Q_OBJECT
public:
    // The screen that shows the account's figures.
    struct Parent {
        QPointer<QObject> guard; // the callbacks are skipped once it is gone (when one was given)
        std::function<void(qint64)> onFreed;
        std::function<QCoro::Task<>()> onChanged;
    };
    // The view that confirmed the delete, while it is open.
    struct Watcher {
        QPointer<QObject> guard;
        std::function<void(const StorageDeleteOutcome &)> answered;
        std::function<QCoro::Task<bool>()> reload; // true when a fresh list was applied
        std::function<void(bool applied, bool deleted)> ended;
    };

    // Sends at once; the runner deletes itself when it is done (or with its owner).
    static StorageDeleteRunner *start(QObject *owner, StorageApi api, StorageDeleteRequest request, qint64 bytes,
                                      Parent parent, std::optional<Watcher> watcher);

    bool done() const { return _done; }

signals:
    void finished();

private:
    StorageDeleteRunner(QObject *owner, StorageApi api, StorageDeleteRequest request, qint64 bytes, Parent parent,
                        std::optional<Watcher> watcher);
    QCoro::Task<> _run();
    bool _parentHere() const { return !_parentGuarded || _parent.guard; }
    bool _watcherHere() const { return _watcher && _watcher->guard; }

    StorageApi _api;
    StorageDeleteRequest _request;
    qint64 _bytes;
    Parent _parent;
    bool _parentGuarded;
    std::optional<Watcher> _watcher;
    bool _done = false;
};

} // namespace doz
