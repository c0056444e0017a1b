/*
 * Shows a modal dialog as a child widget laid over its window or marked scope. The constructor
 * puts the route on the shared popup stack, places the content and takes the focus; pop() undoes
 * this, and the destructor does so when the window goes first. Both set _closed before finish(),
 * which reports the result by signal and to the waiting task. Escape and outside clicks go through
 * maybePop(), which can use up a request without closing anything.
 */
#include "widgets/controls/dialog_route.h"

#include "widgets/controls/answer.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <memory>
#include <utility>

namespace doz {

namespace {

constexpr const char *kDialogScope = "dozDialogScope";

} // namespace

void markDialogScope(QWidget *widget)
{
    widget->setProperty(kDialogScope, true);
}

QWidget *dialogScopeOf(const QWidget *context)
{
    // The walk ends at the first top-level widget, so a mark in a window that owns this one is not
    // found.
    for (const QWidget *w = context; w; w = w->parentWidget()) {
        if (w->property(kDialogScope).toBool())
            return const_cast<QWidget *>(w);
        if (w->isWindow())
            return const_cast<QWidget *>(w);
    }
    return nullptr;
}

DialogRoute::DialogRoute(QWidget *context, QWidget *content, Placement placement)
    : QWidget(dialogScopeOf(context)), _content(content), _placement(std::move(placement)),
      _previousFocus(QApplication::focusWidget())
{
    setObjectName(QStringLiteral("dialog-route"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    _content->setParent(this);
    if (QWidget *window = parentWidget())
        window->installEventFilter(this);
    pushPopup(this);
    relayout();
    show();
    raise();
    _content->show();
    // The content's first focusable control takes the focus; else the dialog keeps it for Escape.
    setFocus(Qt::PopupFocusReason);
}

// Runs after pop() through deleteLater(), or directly when the parent is destroyed. On the second
// path the guards are neither asked nor told.
DialogRoute::~DialogRoute()
{
    removePopup(this);
    if (!_closed) {
        _closed = true; // the window went away with the dialog open
        finish({});
    }
    // The content goes while this route is whole: its parts may still unregister themselves.
    delete _content.data();
}

DialogRoute *DialogRoute::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        // The nearest route decides: a closed one gives null even if an open route encloses it.
        if (auto *route = qobject_cast<DialogRoute *>(const_cast<QWidget *>(w)))
            return route->_closed ? nullptr : route;
    }
    return nullptr;
}

void DialogRoute::addLocalHistoryEntry(LocalHistoryEntry *entry)
{
    if (!_history.contains(entry))
        _history.append(entry);
}

void DialogRoute::removeLocalHistoryEntry(LocalHistoryEntry *entry)
{
    _history.removeAll(entry);
}

void DialogRoute::addPopGuard(PopGuard *guard)
{
    if (!_guards.contains(guard))
        _guards.append(guard);
}

void DialogRoute::removePopGuard(PopGuard *guard)
{
    _guards.removeAll(guard);
}

bool DialogRoute::maybePop()
{
    if (_closed)
        return false;
    if (!_history.isEmpty()) {
        // Taken off the list before the callback, so a callback that removes its own entry or asks
        // for another pop does not meet it again.
        LocalHistoryEntry *entry = _history.takeLast();
        entry->removed();
        return true;
    }
    const bool allowed = std::all_of(_guards.begin(), _guards.end(), [](PopGuard *g) { return g->canPop(); });
    if (!allowed) {
        // Each guard hears of the refusal, also those that would have allowed it. The loop runs
        // over a copy because a guard may unregister meanwhile.
        for (PopGuard *guard : QList<PopGuard *>(_guards))
            guard->popInvoked(false);
        return true;
    }
    pop();
    return true;
}

void DialogRoute::pop(const QVariant &result)
{
    if (_closed)
        return;
    for (PopGuard *guard : QList<PopGuard *>(_guards))
        guard->popInvoked(true);
    // Set before the focus moves and the signal goes out, so a nested pop() returns at once.
    _closed = true;
    removePopup(this);
    hide();
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Deferred, since the caller may be one of the dialog's own controls, and finish() still needs
    // this object.
    deleteLater();
    finish(result);
}

void DialogRoute::finish(const QVariant &result)
{
    _result = result;
    _history.clear();
    _guards.clear();
    emit finished(result);
    // The waiting task resumes on the next turn of the loop, never inside this teardown.
    if (auto give = std::exchange(_give, {}))
        give(result);
}

QCoro::Task<QVariant> DialogRoute::result()
{
    // If the dialog closed before anyone waited, finish() has already run, so the stored result is
    // handed over instead.
    if (_closed)
        return awaitResult([result = _result](auto give) { give(result); });
    return awaitResult([this](auto give) { _give = std::move(give); });
}

void DialogRoute::relayout()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    if (_placement && _content)
        _content->setGeometry(_placement(window->size()));
}

void DialogRoute::keyPressEvent(QKeyEvent *event)
{
    // A held Escape counts once; its repeats would otherwise close one layer after another.
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
        event->accept();
        maybePop();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DialogRoute::mousePressEvent(QMouseEvent *event)
{
    // Presses the content left unhandled are accepted too, so none falls through to the widgets
    // underneath.
    event->accept();
    if (event->button() == Qt::LeftButton && (!_content || !_content->geometry().contains(event->position().toPoint())))
        maybePop(); // a click on the dimmed outside
}

void DialogRoute::setScrim(bool shown)
{
    _scrim = shown;
    update();
}

void DialogRoute::paintEvent(QPaintEvent *)
{
    if (!_scrim)
        return;
    QPainter p(this);
    paintScrim(p, rect(), this);
}

bool DialogRoute::focusNextPrevChild(bool next)
{
    QList<QWidget *> stops;
    if (!_content)
        return true;
    for (QWidget *widget : _content->findChildren<QWidget *>())
        if (widget->isVisibleTo(this) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
            stops.append(widget);
    if (stops.isEmpty())
        return true;
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    const int count = int(stops.size());
    // Adding count keeps the sum from going negative: with three stops, Shift+Tab on the first
    // gives (0 - 1 + 3) % 3 = 2, the last. With the focus elsewhere, Tab starts at the first stop
    // and Shift+Tab at the last.
    const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : -1) + count) % count;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool DialogRoute::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

} // namespace doz
