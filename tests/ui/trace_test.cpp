// The start-up trace of the first painted messages, and the program entry's use of it.

#include "state/home_state.h"
#include "state/state_fixture.h"

#include "engine/engine.h"
#include "main.h"
#include "base/first_message_trace.h"
#include "state/chats_state.h"
#include "ui/zaz_azid_app.h"

#include <QMainWindow>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// These tests start the first-message trace from a made-up environment and read back whether it is
// on and which chat it names, then do the same through appMain with real environment variables.
// The trace is one object for the whole process, so it is reset before each start as well as
// around each test.
QProcessEnvironment env(const char *frame, const char *chat = nullptr)
{
    QProcessEnvironment e;
    // A null pointer leaves the variable unset, while "" sets it to an empty value; the tests use
    // both cases.
    if (frame)
        e.insert(QStringLiteral("ZAZAZID_TRACE_FIRST_FRAME"), QString::fromUtf8(frame));
    if (chat)
        e.insert(QStringLiteral("ZAZAZID_TRACE_CHAT"), QString::fromUtf8(chat));
    return e;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { resetFirstMessageTrace(); }
    void TearDown() override
    {
        // The trace may still hold the function from collect, which points into this object, so it
        // is reset before lines goes away.
        resetFirstMessageTrace();
        qunsetenv("ZAZAZID_TRACE_FIRST_FRAME");
        qunsetenv("ZAZAZID_TRACE_CHAT");
    }
    QStringList lines;
    std::function<void(const QString &)> collect()
    {
        return [this](const QString &line) { lines << line; };
    }
};

TEST_F(TraceTest, OnlyTheValueOneTurnsItOn)
{
    // The cast gives all the elements one type; a bare nullptr beside string literals would keep
    // the list's type from being deduced.
    for (const char *value : {static_cast<const char *>(nullptr), "", "true", "0", "yes"}) {
        resetFirstMessageTrace();
        startFirstMessageTrace(env(value, "42"), collect());
        EXPECT_EQ(firstMessageTrace(), nullptr) << (value ? value : "unset");
        EXPECT_FALSE(firstMessageTraceChat().has_value());
    }
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(TraceTest, TraceChatMustBeAnInteger)
{
    const std::pair<const char *, std::optional<qint64>> cases[] = {
        {"42", 42},
        {"-1000000000005", -1000000000005},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto &[chat, expected] : cases) {
        resetFirstMessageTrace();
        startFirstMessageTrace(env("1", chat), collect());
        EXPECT_EQ(firstMessageTraceChat(), expected) << (chat ? chat : "unset");
    }
}

// The program entry: the trace's chat is asked to open, and nothing for an unknown id.
std::optional<qint64> pendingOpenAfterStart(const char *chat)
{
    qputenv("ZAZAZID_TRACE_FIRST_FRAME", "1");
    qputenv("ZAZAZID_TRACE_CHAT", chat);
    // Lets each call read its own chat value, as the trace of the call before would still be set.
    resetFirstMessageTrace();
    // The process-wide bridge keeps the messenger it was attached to.
    static engine::Messenger messenger;
    static engine::PluginRegistry registry;
    static engine::Engine engine{&messenger, &registry};
    QMainWindow window;
    // appMain puts the app in the window as its central widget. The window owns it, so both are
    // gone when this function returns and the next call starts with a new app.
    appMain(engine, &window);
    auto *app = qobject_cast<ZazAzidApp *>(window.centralWidget());
    // The value -1 differs from both expected results, 42 and no value, so a missing app cannot
    // pass for either.
    if (!app)
        return -1;
    return app->state.home().pendingOpen();
}

TEST_F(TraceTest, ProgramEntryOpensTheTraceChat)
{
    EXPECT_EQ(pendingOpenAfterStart("42"), 42);
    EXPECT_EQ(pendingOpenAfterStart("abc"), std::nullopt);
}

} // namespace
} // namespace doz::test
