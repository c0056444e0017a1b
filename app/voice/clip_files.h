#pragma once

// Fresh voice clips are plain files in the "voice" folder of the private cache folder (on disk, so a
// clip held for review outlives a logout, unlike one in the RAM-backed runtime folder) until the
// voice outbox takes them over or they are thrown away. A clip the system will not let go of yet
// leaves "<path>.delete" beside it, and the sweep at the next start deletes both, together with
// clips older than a day that nobody took.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

// 32 lower-case hexadecimal characters from the system's secure random source.
QString newVoiceClipId();
// The clip folder (not made here).
QString voiceClipDir();
// Where older versions kept fresh clips (the private temporary folder, or its fallback): a clip the
// outbox still names there is taken over from it. Nothing is made here.
QStringList legacyVoiceClipDirs();

// The clip file of an id and an extension ("m4a" or "wav", no dot); makes the folder when missing.
QCoro::Task<QString> voiceClipPath(QString id, QString ext);
// The file's length in bytes; -1 on any error, a missing file included.
QCoro::Task<qint64> voiceClipSize(QString path);
// The whole file; throws when it cannot be read.
QCoro::Task<QByteArray> readVoiceClip(QString path);
// Writes the whole file (replacing it) and flushes it to disk; throws when that fails.
QCoro::Task<> writeVoiceClip(QString path, QByteArray bytes);
// Deletes the clip and never throws: a busy file is tried three times (50 ms, then 100 ms apart, on
// the engine clock), then left to the next sweep through its marker.
QCoro::Task<> deleteVoiceClip(QString path);
// Removes "<path>.delete" when it is there.
void _clearDeleteMarker(const QString &path);
// The start-up sweep: marked clips and clips older than 24 hours go; never throws.
QCoro::Task<> sweepVoiceClips();

// How a clip file is removed: 0, or the system's error number. Tests put a stubborn file system in
// place; an empty function restores the real one.
using VoiceClipRemover = std::function<int(const QString &path)>;
void setVoiceClipRemover(VoiceClipRemover remover);

} // namespace doz
