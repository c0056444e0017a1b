#include "platform/system_tray.h"

#include "desktop/mac_bridge.h"
#include "widgets/controls/brand_mark.h"

#include <QAction>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace doz::platform {

SystemTray::SystemTray() : _menu(std::make_unique<QMenu>()), _icon(std::make_unique<QSystemTrayIcon>())
{
    _icon->setContextMenu(_menu.get());
    // A primary click (a panel's Activate) brings the window, as the menu's first entry does; the
    // secondary click opens the menu, which the panel shows on its own.
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && _clicked)
            _clicked(QStringLiteral("open"));
    });
}

SystemTray::~SystemTray()
{
    _icon->hide();
}

bool SystemTray::available() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTray::setItems(const QList<TrayItem> &items)
{
    _menu->clear();
    for (const TrayItem &item : items) {
        if (item.separator) {
            _menu->addSeparator()->setEnabled(false);
            continue;
        }
        QAction *action = _menu->addAction(item.label);
        action->setData(item.key);
        if (item.ticked) {
            action->setCheckable(true);
            action->setChecked(*item.ticked);
        }
        connect(action, &QAction::triggered, this, [this, key = item.key] {
            if (_clicked)
                _clicked(key);
        });
    }
}

void SystemTray::setTooltip(const QString &text)
{
    _icon->setToolTip(text);
}

void SystemTray::setCount(int count)
{
    QIcon icon;
    for (int edge : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(render(count, edge)));
    _icon->setIcon(icon);
    if (!_icon->isVisible())
        _icon->show();
}

void SystemTray::remove()
{
    _icon->hide();
}

void SystemTray::onClick(std::function<void(const QString &key)> handler)
{
    _clicked = std::move(handler);
}

QImage SystemTray::render(int count, int edge)
{
    QImage image = BrandMark::render(edge);
    const QString label = MacBridge::badgeLabel(count);
    if (label.isEmpty())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The badge takes a little over half the mark's height so that it reads at 16 pixels.
    const double height = edge * 0.56;
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(qMax(6, qRound(height * 0.72)));
    painter.setFont(font);
    const double textWidth = painter.fontMetrics().horizontalAdvance(label);
    const double width = qMin<double>(edge, qMax(height, textWidth + height * 0.45));
    const QRectF badge(edge - width, 0, width, height);
    QPainterPath pill;
    pill.addRoundedRect(badge, height / 2, height / 2);
    painter.fillPath(pill, QColor(0xE5, 0x39, 0x35));
    painter.setPen(QPen(QColor(255, 255, 255, 230), qMax(1.0, edge / 32.0)));
    painter.drawPath(pill);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, label);
    return image;
}

} // namespace doz::platform
