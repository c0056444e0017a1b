#pragma once

// The texts every storage view shares: byte sizes, category names and the placeholder of a file
// the server no longer holds.

#include <QString>

namespace doz {

// 512 B, 1.5 KB (1,5 KB in Vietnamese), 150 MB, 2 GB: one decimal only below 100 and when the
// value is not whole; GB is the largest unit.
QString gbText(qint64 bytes);
// The display name of a category key ("Khác" for any key it does not know).
QString storageName(const QString &key);
// "Ảnh đã xoá · 2 KB" for a deleted 2 KB photo.
QString goneFileText(const QString &kind, qint64 size);

} // namespace doz
