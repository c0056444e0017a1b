/*
 * Keeps one optional stopwatch for the whole process and hands the writer the elapsed milliseconds
 * the first time a paint is reported. startFirstMessageTrace fills a function-local static with
 * the trace and the chat; the two accessors read it and the reset empties it. Nothing here locks,
 * so these calls belong on one thread.
 */
#include "base/first_message_trace.h"

#include <QElapsedTimer>

#include <cstdio>
#include <memory>

namespace doz {

namespace {

struct ProcessTrace {
    std::unique_ptr<FirstMessageTrace> trace;
    std::optional<qint64> chat;
};

ProcessTrace &processTrace()
{
    static ProcessTrace current;
    return current;
}

} // namespace

FirstMessageTrace::FirstMessageTrace(std::function<qint64()> elapsedMs, std::function<void(const QString &)> write)
    : _elapsedMs(std::move(elapsedMs)), _write(std::move(write))
{
}

bool FirstMessageTrace::enabledIn(const QProcessEnvironment &environment)
{
    return environment.value(QStringLiteral("ZAZAZID_TRACE_FIRST_FRAME")) == QLatin1String("1");
}

void FirstMessageTrace::painted()
{
    if (_reported)
        return;
    // Set before the write, so a writer that leads back into painted() cannot produce a second
    // line.
    _reported = true;
    _write(QStringLiteral("first-messages ") + QString::number(_elapsedMs()));
}

void writeTrace(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void startFirstMessageTrace(const QProcessEnvironment &environment, std::function<void(const QString &)> write)
{
    ProcessTrace &current = processTrace();
    if (!FirstMessageTrace::enabledIn(environment))
        return;
    // The clock lambda shares ownership of the stopwatch, which therefore outlives this function
    // for as long as the trace keeps the lambda.
    auto stopwatch = std::make_shared<QElapsedTimer>();
    stopwatch->start();
    current.trace = std::make_unique<FirstMessageTrace>([stopwatch] { return stopwatch->elapsed(); }, std::move(write));
    bool ok = false;
    const qint64 chat = environment.value(QStringLiteral("ZAZAZID_TRACE_CHAT")).trimmed().toLongLong(&ok);
    current.chat = ok ? std::optional<qint64>(chat) : std::nullopt;
}

FirstMessageTrace *firstMessageTrace()
{
    // Borrowed pointer: a reset or another start that makes a new trace leaves it dangling.
    return processTrace().trace.get();
}

std::optional<qint64> firstMessageTraceChat()
{
    const ProcessTrace &current = processTrace();
    if (!current.trace)
        return std::nullopt;
    return current.chat;
}

void resetFirstMessageTrace()
{
    processTrace() = {};
}

} // namespace doz
