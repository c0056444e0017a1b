#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

// Writes bytes so that a crash leaves either the old file or the new one, never a torn mix:
// the sibling "<path><suffix>" is written and flushed to disk, then renamed over the target.
// Returns false (and leaves the target as it was) when any step fails; error gets the reason.
bool writeFileSafely(const QString &path, const QByteArray &bytes, const QString &suffix = QStringLiteral(".tmp"),
                     QString *error = nullptr);
// The same through a sibling path of the caller's choice (in the target's folder): the file is
// written there with mode 0600, flushed, then renamed over the target; on failure it is removed.
bool writeFileThrough(const QString &path, const QString &sibling, const QByteArray &bytes, QString *error = nullptr);
// Flushes the folder that holds path, so that a rename or removal in it survives a power cut as
// well as the file's bytes do. False when the folder cannot be opened or flushed.
bool syncFolderOf(const QString &path);

// Writes off the UI thread, one after another: a write to a file never overtakes an earlier one,
// so the last write asked for is the one that stays.
class FileWriteChain : public QObject {
    Q_OBJECT
public:
    explicit FileWriteChain(QObject *parent = nullptr);
    ~FileWriteChain() override;

    QCoro::Task<bool> write(QString path, QByteArray bytes, QString suffix = QStringLiteral(".tmp"));
    // Blocks until every queued write is done (quit).
    void waitForIdle();

private:
    struct Impl;
    Impl *d;
};

} // namespace doz
