#pragma once

// Every local session description of a call asks the same of Opus: 20 ms packets (10 ms at least),
// in-band error correction, silence suppression and at most 40 kbit/s on average.

#include <QString>
#include <QStringList>

namespace doz {

// The description with every audio section's Opus settings fixed; tuning a tuned text changes nothing.
QString tuneOpus(const QString &sdp);
// The lines of one audio section, tuned; unchanged when it carries no Opus.
QStringList _tuneAudio(const QStringList &lines);
// An Opus parameter text ("a=ptime" aside) with the fixed settings in place.
QString _withOpusParams(const QString &params);

} // namespace doz
