#pragma once

// A shown window on the offscreen platform for the home's and the conversation's small faces; the
// display settings, palette and language go back to their defaults after each test.

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/dialogs.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

class FacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->resize(480, 640);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        TopNotice::clear();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    std::unique_ptr<QWidget> window;
};

} // namespace doz::test
