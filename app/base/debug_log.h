#pragma once

#include <QString>

namespace doz {

// The throttled debug print: lines go to standard error in order, at most about 12 KiB a second,
// so a burst of diagnostics cannot flood the terminal or stall the UI thread. Never pass a token,
// ticket, password, key or message text.
void debugPrint(const QString &line);

// "zazazid: <area>: <text>", through debugPrint.
void zlog(const QString &area, const QString &text);

// Everything printed so far that is still queued goes out now (used at exit and by tests).
void flushDebugPrint();

// Tests capture what would be printed instead of writing it out; an empty function restores stderr.
void setDebugPrintSink(void (*sink)(const QString &line));

} // namespace doz
