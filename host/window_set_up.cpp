#include "host/window_set_up.h"

#include "host/mac_native.h"
#include "host/main_menu.h"
#include "host/main_window.h"
#include "host/register_app_plugins.h"

#include "base/app_version.h"
#include "engine/engine.h"

#include "widgets/controls/brand_mark.h"

#include <QIconEngine>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <map>

namespace doz::host {

namespace {

// The mark as an icon drawn at the size asked, when it is asked: a start that shows no icon
// (offscreen, or a desktop that reads it later) draws none before its first frame.
class MarkIconEngine : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        const int edge = std::min(rect.width(), rect.height());
        painter->drawPixmap(QRect(rect.topLeft(), QSize(edge, edge)), _at(edge));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return _at(std::max(1, std::min(size.width(), size.height())));
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int edge = std::min(size.width(), size.height());
        return {edge, edge};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int edge : {16, 24, 32, 48, 64, 128, 256})
            sizes.append(QSize(edge, edge));
        return sizes;
    }
    QIconEngine *clone() const override { return new MarkIconEngine(*this); }
    QString key() const override { return QStringLiteral("doz-mark"); }

private:
    const QPixmap &_at(int edge)
    {
        auto found = _drawn.find(edge);
        if (found == _drawn.end())
            found = _drawn.emplace(edge, QPixmap::fromImage(BrandMark::render(edge))).first;
        return found->second;
    }
    std::map<int, QPixmap> _drawn;
};

} // namespace

QIcon appIcon()
{
    return QIcon(new MarkIconEngine);
}

void setUpWindow(MainWindow &window, engine::Engine &engine)
{
    const QRect frame = window.geometry();
    window.setWindowIcon(appIcon());
    RegisterAppPlugins(*engine.registry, &window);
    MacNative &native = MacNative::shared();
    QObject::connect(&native, &MacNative::menuRebuildRequested, &window,
                     [window = &window](const QString &language) { buildWindowMenu(*window, language); });
    native.attach(engine.messenger, &window);
    // Whatever the set-up installed, the window keeps the frame it was given.
    window.setGeometry(frame);
}

void buildWindowMenu(MainWindow &window, const QString &language)
{
    MacNative &native = MacNative::shared();
    MainMenuActions actions;
    actions.openSettings = [&native] { native.openSettings(); };
    actions.openHelp = [&native] { native.openHelp(); };
    actions.about = [window = &window] {
        QMessageBox::about(window, QStringLiteral("DOZ Chat"),
                           QStringLiteral("DOZ Chat ") + QString::fromLatin1(appVersion()));
    };
    buildMainMenu(&window, language, window.quitAction(), actions);
}

} // namespace doz::host
