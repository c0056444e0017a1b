#include "widgets/panel.h"

#include "appearance/doz_palette.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr const char *kKindProperty = "dozPanelKind";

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
    case PanelKind::settings:
        return StorageSettingsPanel::kSettingsCap;
    case PanelKind::picker:
        return {440, 620};
    case PanelKind::other:
        break;
    }
    return {560, 760};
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
    StorageSettingsPanel *host = kind == PanelKind::settings ? new StorageSettingsPanel(screen) : nullptr;
    auto *frame = new PanelFrame(host ? static_cast<QWidget *>(host) : screen);
    frame->setObjectName(QStringLiteral("panel-dialog"));
    auto *route = new DialogRoute(context, frame, [host, kind](const QSize &area) {
        const QSize cap = host ? host->cap() : panelCap(kind);
        const int width = std::max(1, std::min(cap.width(), area.width() - 2 * kPanelInsetX));
        const int height = std::max(1, std::min(cap.height(), area.height() - 2 * kPanelInsetY));
        return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
    });
    if (host)
        QObject::connect(host, &StorageSettingsPanel::capChanged, route, &DialogRoute::relayout);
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

// ------------------------------------------------------------------------------------- scope

StoragePanelScope::StoragePanelScope(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("storage-panel-scope"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

StoragePanelScope *StoragePanelScope::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *scope = qobject_cast<StoragePanelScope *>(const_cast<QWidget *>(w)))
            return scope;
    }
    return nullptr;
}

void StoragePanelScope::open(QWidget *screen) const
{
    emit openRequested(screen);
}

void StoragePanelScope::back() const
{
    emit backRequested();
}

void StoragePanelScope::setChild(QWidget *child)
{
    for (int i = layout()->count() - 1; i >= 0; --i) {
        if (QWidget *shown = layout()->itemAt(i)->widget(); shown && shown != child) {
            layout()->removeWidget(shown);
            shown->hide();
        }
    }
    if (child && layout()->indexOf(child) < 0) {
        child->setParent(this);
        layout()->addWidget(child);
    }
    if (child)
        child->show();
}

// -------------------------------------------------------------------------------------- host

StorageSettingsPanel::StorageSettingsPanel(QWidget *settings, QWidget *parent)
    : QWidget(parent), _settings(settings), _motion(new Motion(kResizeMs, this))
{
    setObjectName(QStringLiteral("storage-panel"));
    _scope = new StoragePanelScope(this);
    connect(_scope, &StoragePanelScope::openRequested, this, [this](QWidget *screen) { open(screen); });
    connect(_scope, &StoragePanelScope::backRequested, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->maybePop();
        else if (Route *page = Route::of(this); page && page->navigator())
            page->navigator()->maybePop();
    });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scope);
    _settings->setParent(_scope);
    showChild();
    connect(_motion, &Motion::changed, this, &StorageSettingsPanel::capChanged);
}

StorageSettingsPanel::~StorageSettingsPanel()
{
    if (auto entry = std::move(_entry)) {
        if (DialogRoute *route = DialogRoute::of(this))
            route->removeLocalHistoryEntry(entry.get());
        else if (Route *page = Route::of(this))
            page->removeLocalHistoryEntry(entry.get());
    }
}

QSize StorageSettingsPanel::cap() const
{
    const double t = _motion->value();
    auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return {mix(kSettingsCap.width(), kSwappedCap.width()), mix(kSettingsCap.height(), kSwappedCap.height())};
}

void StorageSettingsPanel::open(QWidget *screen)
{
    if (!screen)
        return;
    if (!_entry) {
        QPointer<StorageSettingsPanel> self(this);
        _entry = std::make_unique<LocalHistoryEntry>([self] {
            if (self)
                self->swapRemoved();
        });
        if (DialogRoute *route = DialogRoute::of(this))
            route->addLocalHistoryEntry(_entry.get());
        else if (Route *page = Route::of(this))
            page->addLocalHistoryEntry(_entry.get());
    }
    QPointer<QWidget> old = _swapped;
    _swapped = screen;
    showChild();
    if (old && old != screen)
        old->deleteLater();
    _motion->animateTo(1.0, kResizeMs);
}

void StorageSettingsPanel::swapRemoved()
{
    // The entry left the route (a pop): forget it and show the settings again.
    _entry.reset();
    QPointer<QWidget> old = _swapped;
    _swapped = nullptr;
    showChild();
    if (old)
        old->deleteLater();
    _motion->animateTo(0.0, kResizeMs);
}

void StorageSettingsPanel::showChild()
{
    _scope->setChild(_swapped ? _swapped.data() : _settings);
}

} // namespace doz
