/*
 * Queues diagnostic lines and writes them in order to a sink or standard error, within a budget
 * for each window of at least a second. Printing drains what the budget allows, and a timer takes
 * up the rest.
 */
#include "base/debug_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QQueue>
#include <QTimer>

#include <cstdio>

namespace doz {

namespace {
constexpr qsizetype kBytesPerSecond = 12 * 1024;

void (*g_sink)(const QString &) = nullptr;
QQueue<QString> g_queue;
qint64 g_windowStart = 0;
qsizetype g_windowBytes = 0;
bool g_drainArmed = false;

void writeOut(const QString &line)
{
    if (g_sink) {
        g_sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void drain()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - g_windowStart >= 1000) {
        g_windowStart = now;
        g_windowBytes = 0;
    }
    // The budget is checked before a line is counted, so the last line may overshoot it, and even
    // a very long line gets out.
    while (!g_queue.isEmpty() && g_windowBytes < kBytesPerSecond) {
        const QString line = g_queue.dequeue();
        g_windowBytes += line.size() + 1;
        writeOut(line);
    }
    // One timer at a time is enough. Without an application object, lines stay queued until the
    // next print or flush.
    if (!g_queue.isEmpty() && !g_drainArmed && QCoreApplication::instance()) {
        g_drainArmed = true;
        // Waits out the window's remainder: 250 ms in, that is 750 ms.
        QTimer::singleShot(1000 - (now - g_windowStart), QCoreApplication::instance(), [] {
            g_drainArmed = false;
            drain();
        });
    }
}
} // namespace

void debugPrint(const QString &line)
{
    for (const QString &part : line.split(QLatin1Char('\n')))
        g_queue.enqueue(part);
    drain();
}

void zlog(const QString &area, const QString &text)
{
    debugPrint(QStringLiteral("zazazid: ") + area + QStringLiteral(": ") + text);
}

void flushDebugPrint()
{
    // Ignores the budget; a timer still armed then finds nothing to write.
    while (!g_queue.isEmpty())
        writeOut(g_queue.dequeue());
}

void setDebugPrintSink(void (*sink)(const QString &line))
{
    g_sink = sink;
}

} // namespace doz
