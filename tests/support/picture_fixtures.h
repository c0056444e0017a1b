#pragma once

// Picture files made at test time for the checks that read headers before decoding: a PNG that is
// only its header, and a large JPEG that is never held whole on either side of its making.

#include <QByteArray>
#include <QString>

namespace doz::test {

// The PNG signature and an IHDR chunk (8-bit RGBA) with a right CRC, and nothing after it.
QByteArray pngHeaderOnly(quint32 width, quint32 height);

// A grey-level JPEG with a soft diagonal pattern: a PGM written in strips of rows to a file in
// folder, then encoded by the cjpeg program, which reads it row by row. Empty when cjpeg fails.
QByteArray stripJpeg(int width, int height, const QString &folder);

} // namespace doz::test
