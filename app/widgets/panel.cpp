/*
 * Presents a screen as a swipe-back page or as a centred, size-capped dialog, chosen by the
 * window's width at opening. showPanel builds the screen first and then reads the kind and the
 * host maker it carries, one as a property and one as a child object, so both have to be set by
 * the time the builder returns. The dialog's frame takes over the screen, or the host around it,
 * and fills, clips and borders it. closeOwnRoute finds the route around a widget and closes it
 * from inside.
 */
#include "widgets/panel.h"

#include "appearance/doz_palette.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/swipe_route.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>

#include <algorithm>

namespace doz {

namespace {

constexpr const char *kKindProperty = "dozPanelKind";

// The host maker a screen carries, as a child object the dialog finds.
class PanelHostTag : public QObject {
public:
    PanelHostTag(PanelHostMaker make, QObject *parent) : QObject(parent), make(std::move(make))
    {
        setObjectName(QStringLiteral("panel-host-maker"));
    }
    PanelHostMaker make;
};

// Looks at direct children alone, so a tag on a screen nested deeper is not taken for this one's.
// The tag class has no Q_OBJECT, which qobject_cast would need, hence dynamic_cast.
PanelHostTag *hostTag(const QWidget *screen)
{
    for (QObject *child : screen->children()) {
        if (auto *tag = dynamic_cast<PanelHostTag *>(child))
            return tag;
    }
    return nullptr;
}

// The navigator a page goes on: the one around the context, else the window's.
RouteNavigator *nearestNavigator(QWidget *context)
{
    for (QWidget *w = context; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<RouteNavigator *>(w))
            return navigator;
    }
    return context->window()->findChild<RouteNavigator *>();
}

QPainterPath roundedPath(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, kPanelRadius, kPanelRadius);
    return path;
}

// The frame's border, painted over the content so that the clipped edge stays clean.
class PanelBorder : public QWidget {
public:
    explicit PanelBorder(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).line), 1.0));
        p.setBrush(Qt::NoBrush);
        // Moved in by half a pixel: the pen is centred on the path, so the 1 px stroke then lies
        // wholly inside the widget.
        p.drawPath(roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
    }
};

} // namespace

void setPanelKind(QWidget *screen, PanelKind kind)
{
    screen->setProperty(kKindProperty, int(kind));
}

PanelKind panelKind(const QWidget *screen)
{
    const QVariant kind = screen ? screen->property(kKindProperty) : QVariant();
    return kind.isValid() ? PanelKind(kind.toInt()) : PanelKind::other;
}

QSize panelCap(PanelKind kind)
{
    switch (kind) {
    case PanelKind::storage:
        return {960, 720};
    case PanelKind::picker:
        return {440, 620};
    case PanelKind::settings:
    case PanelKind::other:
        break;
    }
    return {560, 760};
}

void setPanelHost(QWidget *screen, PanelHostMaker make)
{
    // A second call swaps the maker in the tag already there, since hostTag stops at the first one
    // it finds.
    if (PanelHostTag *tag = hostTag(screen))
        tag->make = std::move(make);
    else
        new PanelHostTag(std::move(make), screen);
}

QCoro::Task<QVariant> showPanel(QWidget *context, PanelBuilder builder)
{
    if (!context || !context->window())
        return awaitResult([](auto give) { give(QVariant()); });
    QWidget *window = context->window();
    if (window->width() < kPanelDialogFromWidth) {
        if (RouteNavigator *navigator = nearestNavigator(context)) {
            auto *route = new SwipeBackRoute(builder(true), true);
            auto result = awaitResult([route](auto give) {
                QObject::connect(route, &Route::finished, route, [give](const QVariant &value) { give(value); });
            });
            navigator->push(route);
            return result;
        }
        // No page stack to push on (a bare window): the dialog is the one form left.
    }
    QWidget *screen = builder(true);
    const PanelKind kind = panelKind(screen);
    const PanelHostTag *tag = hostTag(screen);
    // Without a maker, or when the maker returns null, the screen itself goes into the frame.
    PanelHost *host = tag && tag->make ? tag->make(screen) : nullptr;
    auto *frame = new PanelFrame(host ? static_cast<QWidget *>(host) : screen);
    frame->setObjectName(QStringLiteral("panel-dialog"));
    // For an area of 1000 × 700 and the 560 × 760 cap, the width is min(560, 952) = 560 and the
    // height min(760, 636) = 636, placed at x 220, y 32. The lower bound of 1 keeps the size
    // positive in an area smaller than the insets.
    auto *route = new DialogRoute(context, frame, [host, kind](const QSize &area) {
        const QSize cap = host ? host->cap() : panelCap(kind);
        const int width = std::max(1, std::min(cap.width(), area.width() - 2 * kPanelInsetX));
        const int height = std::max(1, std::min(cap.height(), area.height() - 2 * kPanelInsetY));
        return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
    });
    // The function above asks the host for its cap whenever it runs, so a relayout picks up the
    // new size.
    if (host)
        QObject::connect(host, &PanelHost::capChanged, route, &DialogRoute::relayout);
    return route->result();
}

// ------------------------------------------------------------------------------------- frame

PanelFrame::PanelFrame(QWidget *content, QWidget *parent) : QWidget(parent), _content(content)
{
    _content->setParent(this);
    _border = new PanelBorder(this);
    _border->raise();
}

void PanelFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(DozPalette::of(this).panel));
    p.drawPath(roundedPath(QRectF(rect())));
}

void PanelFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _content->setGeometry(rect());
    // Children of the content are clipped with it: nothing paints over the rounded corners.
    _content->setMask(QRegion(roundedPath(QRectF(rect())).toFillPolygon().toPolygon()));
    _border->setGeometry(rect());
    _border->raise();
}

// A dialog is looked for first. A page on top is popped with the result; a page covered by another
// route is removed by itself, without the result, because a pop would take the route above it.
bool closeOwnRoute(QWidget *widget, const QVariant &result)
{
    if (DialogRoute *dialog = DialogRoute::of(widget)) {
        dialog->pop(result);
        return true;
    }
    if (Route *route = Route::of(widget); route && route->navigator()) {
        if (route->isCurrent())
            return route->navigator()->pop(result);
        return route->isActive() && route->navigator()->remove(route);
    }
    return false;
}

} // namespace doz
