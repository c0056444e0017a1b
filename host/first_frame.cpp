#include "host/first_frame.h"

#include "host/main_window.h"

#include "appearance/portal_scheme.h"
#include "appearance/window_ink.h"
#include "base/app_paths.h"
#include "desktop/ui/window_size.h"
#include "state/appearance_link.h"

#include <QEventLoop>
#include <QFile>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace doz::host {

namespace {

constexpr int kPortalBoundMs = 500;
constexpr int kFrameBoundMs = 1000;

// Stands where the App's screens go until the App sets its own.
class FirstFrameFill : public QWidget {
public:
    FirstFrameFill(QColor colour, std::function<void()> painted) : _colour(colour), _painted(std::move(painted))
    {
        setObjectName(QLatin1String(kFirstFrameFillName));
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // No word of a paint after the wait has ended.
    void forget() { _painted = {}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), _colour);
        if (_painted)
            std::exchange(_painted, {})();
    }

private:
    QColor _colour;
    std::function<void()> _painted;
};

} // namespace

QColor firstFrameColour(const QString &themeFile, const QString &portalService)
{
    std::optional<QString> word;
    if (QFile file(themeFile); file.open(QIODevice::ReadOnly))
        word = QString::fromUtf8(file.read(64));
    bool light = false;
    switch (parseStored(word).value_or(AppTheme::dark)) {
    case AppTheme::dark:
        break;
    case AppTheme::light:
        light = true;
        break;
    case AppTheme::system:
        light = portal::readSchemeIsLight(QDBusConnection::sessionBus(), portalService, kPortalBoundMs).value_or(false);
        break;
    }
    return QColor::fromRgba(light ? kLightInk : kDarkInk);
}

void showFirstFrame(MainWindow &window, const QStringList &arguments)
{
    // The same word the tray's start reads.
    if (arguments.contains(QStringLiteral("--hidden")))
        return;
    QEventLoop waiting;
    bool painted = false;
    const QColor colour = firstFrameColour(themeFileIn(appSupportPath()), QString::fromLatin1(portal::kDesktopService));
    auto *fill = new FirstFrameFill(colour, [&] {
        painted = true;
        // The frame reaches the screen once this paint returns.
        QTimer::singleShot(0, &waiting, &QEventLoop::quit);
    });
    window.setCentralWidget(fill);
    window.resize(fitWindowSize(_screen()));
    centreOnScreen(window);
    window.show();
    if (!painted) {
        QTimer::singleShot(kFrameBoundMs, &waiting, &QEventLoop::quit);
        waiting.exec();
    }
    fill->forget();
}

} // namespace doz::host
