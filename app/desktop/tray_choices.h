#pragma once

// The tray's two choices (close to tray, start at login) in a small JSON file of the client's own
// folder, with a one-time takeover of the values an earlier version kept in the secure store.

#include "base/serial_chain.h"
#include "desktop/tray_controller.h"
#include "keyring/local_store.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// "desktop.json" in the application-support folder.
QString trayChoicesFile();

class FileTrayStore : public TrayStore {
public:
    static inline const QString earlierKey = QStringLiteral("earlier");

    // The secure store's value of a key, read from the keychain itself; a problem is a failed read.
    using EarlierReader = std::function<QCoro::Task<SecureRead>(QString key)>;

    explicit FileTrayStore(QString file, EarlierReader earlier = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<QHash<QString, QString>> takeEarlier() override;

    QCoro::Task<QHash<QString, QString>> _bringOver();
    // Every save runs after the one before; a failure is silent and the next save writes again.
    QCoro::Task<> _save();

private:
    // The one read of the file per process: the text entries of its object, or empty.
    void _load();

    QString _file;
    EarlierReader _earlier;
    bool _loaded = false;
    QHash<QString, QString> _object;
    SerialChain _saves;
};

// The secure store's checked read of a key, for the takeover.
QCoro::Task<SecureRead> _earlier(QString key);

// The store the tray starts with: the choices file, taking over from the secure store.
std::unique_ptr<TrayStore> desktopTrayStore();

} // namespace doz
