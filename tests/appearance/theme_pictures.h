#pragma once

// A live theme switch as the application frame makes it (the controller's choice, then the stock
// controls' palette), and the pixel comparison of a scene after a switch with the same scene built
// afresh in that theme.

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "appearance/theme_controller.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace doz::test {

// The theme controller of a test, booted dark; every choice reaches the stock controls at once.
class LiveTheme {
public:
    LiveTheme()
    {
        auto store = std::make_unique<MemoryThemeStore>();
        store->value = AppTheme::dark;
        themes = std::make_unique<ThemeController>(std::move(store), &platform);
        themes->boot();
        applyAppTheme(themes->theme());
        QObject::connect(themes.get(), &ThemeController::changed, themes.get(),
                         [this] { applyAppTheme(themes->theme()); });
    }
    ~LiveTheme()
    {
        themes.reset();
        DozPalette::setCurrent(DozPalette::dark());
        applyAppTheme(buildAppTheme(DozPalette::dark()));
    }
    void choose(AppTheme theme) { themes->choose(theme); }

    FixedBrightness platform{Brightness::dark};
    std::unique_ptr<ThemeController> themes;
};

// Where two pictures of the same scene differ: the number of pixels (-1 when the sizes differ)
// and the first few places, each with the widget under it and the nearest named widget.
struct PictureDifference {
    int count = 0;
    QString where;
    QSet<QString> parts;
};

// Pixels that differ by more than 3 in a channel count; root is the widget the pictures show.
inline PictureDifference comparePictures(const QImage &after, const QImage &fresh, const QWidget *root)
{
    PictureDifference out;
    if (after.size() != fresh.size()) {
        out.count = -1;
        return out;
    }
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            const QRgb a = after.pixel(x, y);
            const QRgb b = fresh.pixel(x, y);
            const int gap = std::max(
                {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            if (gap <= 3)
                continue;
            ++out.count;
            const QWidget *under = root->childAt(x, y);
            QString name;
            for (const QWidget *w = under; w && name.isEmpty(); w = w->parentWidget())
                name = w->objectName();
            if (out.parts.size() < 8 && !out.parts.contains(name)) {
                out.parts.insert(name);
                out.where += QStringLiteral(" (%1,%2) %3 %4 vs %5 in %6")
                                 .arg(x)
                                 .arg(y)
                                 .arg(under ? under->metaObject()->className() : "-")
                                 .arg(QColor(a).name(), QColor(b).name(), name);
            }
        }
    }
    return out;
}

} // namespace doz::test
