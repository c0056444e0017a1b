/*
 * Collects debug lines in one list shared by the whole process while an object lives, so a test
 * can count the lines that contain a text.
 */
#pragma once

#include "base/debug_log.h"

#include <QStringList>

namespace doz::test {

// Captures debug lines for the life of the object.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        // Flushed before the sink is set, so that lines printed earlier do not land in this
        // capture.
        flushDebugPrint();
        setDebugPrintSink([](const QString &line) { lines() << line; });
    }
    ~LogCapture() { setDebugPrintSink(nullptr); }

    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }
    qsizetype count(const QString &part) const
    {
        flushDebugPrint();
        return lines().filter(part).size();
    }
};

} // namespace doz::test
