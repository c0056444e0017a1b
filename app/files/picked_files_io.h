#pragma once

// Files the user chose in the open panel, turned into outgoing files.

#include "api/incoming_file.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

// One file as the open panel reports it: its path, its name and its size (0 or less when the
// panel gave none).
struct PickedFile {
    QString path;
    QString name;
    qint64 size = 0;
};

// The chosen files in the panel's order, each read from its path with the panel's name, the
// panel's size when it is at least 1 (else the size on disk) and the time read from the file.
QCoro::Task<QList<IncomingFileRef>> incomingFilesFromPicked(QList<PickedFile> picked);

} // namespace doz
