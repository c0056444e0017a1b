// GStreamer's one runtime: opened on first use by whichever part comes first, with what its
// threads find handed to the UI thread.

#include "media/gst/gst_runtime.h"

#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace doz::test {

TEST(GstRuntimeTest, OpensOnceAndHandsWorkFromAnotherThreadToTheUiThreadLater)
{
    std::thread first([] { ensureGstreamer(); });
    ensureGstreamer();
    first.join();

    QThread *ranOn = nullptr;
    std::thread worker([&ranOn] { postToUiThread([&ranOn] { ranOn = QThread::currentThread(); }); });
    worker.join();
    EXPECT_EQ(ranOn, nullptr) << "never within the call";
    ASSERT_TRUE(spinUntil([&ranOn] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

} // namespace doz::test
