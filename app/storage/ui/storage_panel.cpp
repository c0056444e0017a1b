/*
 * Puts a settings widget into a dialog host and lets another screen take its place there. A widget
 * inside finds the scope by walking up its parents and calls it; the scope emits a signal, and the
 * host answers by swapping the child, registering a local history entry with the enclosing route
 * and animating its size. Going back pops that route, and when the entry leaves it, the entry's
 * callback brings the settings back. `_swapped` decides which child is shown and, with its panel
 * kind, the size aimed for.
 */
#include "storage/ui/storage_panel.h"

#include "widgets/controls/dialog_route.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"

#include <QVBoxLayout>

#include <cmath>

namespace doz {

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
    // The walk starts at the widget itself, so a scope passed in is returned as its own answer.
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
    // Runs backwards because removing an item shifts the indexes after it. The old child is hidden
    // and keeps its parent, since the settings must survive to be shown again.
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
    : PanelHost(parent), _settings(settings), _motion(new Motion(kResizeMs, this))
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
    // Each animation step makes the panel ask for cap() again, which is computed from the motion's
    // current value.
    connect(_motion, &Motion::changed, this, &PanelHost::capChanged);
}

StorageSettingsPanel::~StorageSettingsPanel()
{
    // The route holds a plain pointer to the entry, so it must let go of it before the entry is
    // freed at the end of this block.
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
    // Halfway from 560 x 760 to 960 x 720 this gives 760 x 740.
    auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    // A swapped-in screen gets the size its kind asks for: the storage screens the wide one.
    const QSize to = _swapped && panelKind(_swapped) != PanelKind::storage ? panelCap(panelKind(_swapped))
                                                                           : kSwappedCap;
    return {mix(kSettingsCap.width(), to.width()), mix(kSettingsCap.height(), to.height())};
}

void StorageSettingsPanel::open(QWidget *screen)
{
    if (!screen)
        return;
    // One entry serves however many screens follow each other, so a single step back leads to the
    // settings.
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
    // Deletion is deferred because the call may come from a handler inside the old screen; opening
    // the same screen again keeps it.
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

// ------------------------------------------------------------------------------------- entry

void hostStorageScreens(QWidget *settings)
{
    setPanelHost(settings, [](QWidget *screen) { return new StorageSettingsPanel(screen); });
}

} // namespace doz
