// The platform call bridge of this build: every report done at once, nothing taken, no flags.

#include "calls/native_calls.h"
#include "support/test_helpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace doz::test {
namespace {

// Runs each operation of the bridge that platform() returns here and checks that it finishes
// without waiting, hands back nothing and emits no action. The signal spy is attached before the
// first report, and its count is read last, after disposal.
TEST(NoNativeCalls, EveryReportCompletesAtOnceAndNothingComesBack)
{
    std::unique_ptr<NativeCalls> native = NativeCalls::platform();
    ASSERT_TRUE(dynamic_cast<NoNativeCalls *>(native.get()));
    QSignalSpy actions(native.get(), &NativeCalls::actions);
    const CallInfo call{.callId = QStringLiteral("c1"), .expiresAt = QDateTime::currentDateTimeUtc(), .peer = {}};

    // The tasks are kept and checked without being awaited, since awaiting would also let a slow
    // one finish and hide the delay.
    std::vector<QCoro::Task<>> reports;
    reports.push_back(native->reportIncoming(call));
    reports.push_back(native->reportOutgoing(call));
    reports.push_back(native->reportAnswering(call.callId));
    reports.push_back(native->reportConnected(call.callId));
    reports.push_back(native->reportEnded(call.callId, QStringLiteral("hangup"), true));
    reports.push_back(native->setMuted(call.callId, true));
    reports.push_back(native->clearMissed());
    for (const QCoro::Task<> &report : reports)
        EXPECT_TRUE(report.isReady());

    QCoro::Task<std::optional<PendingNativeCall>> pending = native->takePendingCall();
    ASSERT_TRUE(pending.isReady());
    EXPECT_FALSE(test::await(std::move(pending)));
    QCoro::Task<std::optional<NativeVoipToken>> token = native->takeVoipToken();
    ASSERT_TRUE(token.isReady());
    EXPECT_FALSE(test::await(std::move(token)));
    EXPECT_FALSE(native->managesAudio());
    EXPECT_FALSE(native->ringsNatively());
    EXPECT_FALSE(native->ringsNativelyPending());
    native->dispose();
    // Signals queued to the event loop would arrive only now, so the count is taken after this
    // pass.
    QCoreApplication::processEvents();
    EXPECT_EQ(actions.count(), 0);
}

} // namespace
} // namespace doz::test
