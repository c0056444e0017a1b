#pragma once

// A start-up measurement switched on by the environment: the time from the program entry to the
// first painted message group, written once to standard error as "first-messages <ms>".
// "ZAZAZID_TRACE_FIRST_FRAME"="1" turns it on; "ZAZAZID_TRACE_CHAT" names a chat to open for it.

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <optional>

namespace doz {

class FirstMessageTrace {
public:
    FirstMessageTrace(std::function<qint64()> elapsedMs, std::function<void(const QString &)> write);

    // On exactly when "ZAZAZID_TRACE_FIRST_FRAME" is "1".
    static bool enabledIn(const QProcessEnvironment &environment);

    // The first call writes the line; later calls do nothing.
    void painted();
    bool reported() const { return _reported; }

private:
    std::function<qint64()> _elapsedMs;
    std::function<void(const QString &)> _write;
    bool _reported = false;
};

// Writes the line and a line break to standard error.
void writeTrace(const QString &line);

// Called first thing by the program entry: makes the process-wide trace when the environment asks
// for it (the stopwatch starts now), otherwise nothing. The writer defaults to writeTrace.
void startFirstMessageTrace(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                            std::function<void(const QString &)> write = writeTrace);

// The process-wide trace, or null when the environment did not ask for one.
FirstMessageTrace *firstMessageTrace();

// The chat to open for the trace: none without a trace, and none when "ZAZAZID_TRACE_CHAT" is
// missing or not an integer.
std::optional<qint64> firstMessageTraceChat();

// Drops the process-wide trace (tests start each case from none).
void resetFirstMessageTrace();

} // namespace doz
