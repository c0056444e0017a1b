#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <stdexcept>

using namespace doz;

namespace {

QStringList g_lines;

// Captures the debug print for the life of the object.
class Captured {
public:
    Captured()
    {
        flushDebugPrint();
        g_lines.clear();
        setDebugPrintSink([](const QString &line) { g_lines << line; });
    }
    ~Captured() { setDebugPrintSink(nullptr); }
    QStringList lines() const
    {
        flushDebugPrint();
        return g_lines;
    }
};

// Its message stands in for private text that must never reach the log.
class Refused : public std::runtime_error {
public:
    Refused() : std::runtime_error("password hunter2") {}
};

// Waits at the gate, then fails or finishes with value; ended is set only when it finishes.
template<typename T>
QCoro::Task<T> afterGate(Gate *gate, bool fail, T value, bool *ended)
{
    auto waiter = gate->wait();
    co_await waiter;
    if (fail)
        throw Refused();
    *ended = true;
    co_return value;
}

QCoro::Task<> afterGate(Gate *gate, bool fail, bool *ended)
{
    auto inner = afterGate(gate, fail, 0, ended);
    co_await inner;
}

TEST(Detach, AFailureLogsOneLineWithTheLabelAndTheTypeOnly)
{
    Captured log;
    Gate gate;
    bool ended = false;
    detach(afterGate(&gate, true, &ended), "report send");
    EXPECT_TRUE(log.lines().isEmpty()); // still waiting

    gate.open();
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("zazazid: report send: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("Refused")) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("hunter2"));
    EXPECT_FALSE(ended);
}

TEST(Detach, ASucceedingTaskRunsToTheEndAndLogsNothing)
{
    Captured log;
    Gate gate;
    Gate valueGate; // a gate resumes one waiter
    bool ended = false;
    bool endedWithValue = false;
    detach(afterGate(&gate, false, &ended), "sync retry");
    detach(afterGate(&valueGate, false, 7, &endedWithValue), "sync retry");
    EXPECT_FALSE(ended);

    gate.open();
    valueGate.open();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(endedWithValue);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(Detach, AValueTaskThatFailsLogsToo)
{
    Captured log;
    Gate gate;
    gate.open(); // fails before detach even sees it suspend
    bool ended = false;
    detach(afterGate(&gate, true, QStringLiteral("x"), &ended), "abort race");
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("zazazid: abort race: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("Refused")) << lines[0].toStdString();
}

} // namespace
