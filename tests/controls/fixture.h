#pragma once

#include "appearance/paced.h"
#include "engine/clock.h"
#include "widgets/controls/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <memory>

namespace doz::test {

// A shown, active window on the manual clock. Everything made on it goes before the clock does.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->resize(640, 480);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        TopNotice::clear();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetPacedClockForTests();
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    std::unique_ptr<QWidget> window;
};

} // namespace doz::test
