/*
 * Gives the running call one of three shapes (cover panel, docked panel or bar) and makes or
 * retires them around an app page that stays in place. _bind picks up the current driver, _rebuild
 * derives the shape from the driver's view and the host's width, and _backSync puts the back hook
 * on the top route while the cover is up. Keys arrive through a filter on the whole application,
 * which the destructor takes out first. After the destructor has cleared _app, late calls of
 * _rebuild, resizeEvent and _backSync return at once.
 */
#include "voice_chat/ui/voice_chat_host.h"

#include "appearance/doz_palette.h"
#include "appearance/ticker_mode.h"
#include "base/value_notifier.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "voice/ui/now_playing_bar.h"
#include "voice_chat/ui/voice_chat_bar.h"
#include "voice_chat/ui/voice_chat_panel.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/chat_side_panel.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"
#include "widgets/retire.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

// Lays every child over the whole of itself, in their stacking order.
class Stack : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        for (QObject *child : children()) {
            // A child that is a window of its own, such as a dialog, keeps its own geometry.
            if (auto *widget = qobject_cast<QWidget *>(child); widget && !widget->isWindow())
                widget->setGeometry(rect());
        }
    }
    void childEvent(QChildEvent *event) override
    {
        QWidget::childEvent(event);
        // A child added between two resizes would otherwise keep its initial size until the next
        // one.
        if (event->added()) {
            if (auto *widget = qobject_cast<QWidget *>(event->child()))
                widget->setGeometry(rect());
        }
    }
};

// Where menus and popups opened inside one part of the host go; presses pass through it.
QWidget *overlayLayer(const QString &key, QWidget *parent)
{
    auto *layer = new QWidget(parent);
    layer->setObjectName(key);
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With no background drawn, the layer can lie over the pages without hiding them.
    layer->setAttribute(Qt::WA_NoSystemBackground);
    return layer;
}

// The side column: the docked panel right of a 1 px divider.
class Column : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { paintSideColumn(this); }
};

// The focus sits in text the user types into.
bool editableFocus()
{
    // Climbs from the focus widget, since the focus can sit on an inner part of an editor. The
    // nearest known editor decides: a read-only line edit answers false without its parents being
    // asked.
    for (QWidget *at = QApplication::focusWidget(); at; at = at->parentWidget()) {
        if (auto *line = qobject_cast<QLineEdit *>(at))
            return !line->isReadOnly();
        if (auto *text = qobject_cast<QTextEdit *>(at))
            return !text->isReadOnly();
        if (auto *plain = qobject_cast<QPlainTextEdit *>(at))
            return !plain->isReadOnly();
        if (auto *spin = qobject_cast<QAbstractSpinBox *>(at))
            return !spin->isReadOnly();
        if (auto *combo = qobject_cast<QComboBox *>(at); combo && combo->isEditable())
            return true;
        // For one and the same widget the class tests come first, so a read-only flag outranks
        // this attribute.
        if (at->testAttribute(Qt::WA_InputMethodEnabled))
            return true;
    }
    return false;
}

} // namespace

// ------------------------------------------------------------------------------ routes observer

VoiceChatRoutes::VoiceChatRoutes()
{
    // Popups are not part of the page stack, so their changes have to be passed on separately.
    connect(&popupsChanged(), &ValueSignal::changed, this, &VoiceChatRoutes::topChanged);
}

void VoiceChatRoutes::setNavigator(RouteNavigator *navigator)
{
    if (_navigator == navigator)
        return;
    // The old stack is unhooked first, or both stacks would go on reporting changes.
    disconnect(_follow);
    _navigator = navigator;
    if (navigator)
        _follow = connect(navigator, &RouteNavigator::topChanged, this, &VoiceChatRoutes::topChanged);
    // Sent for a null navigator too, because losing the stack also changes the top route.
    emit topChanged();
}

QWidget *VoiceChatRoutes::popup()
{
    if (QWidget *dialog = topPopup())
        return dialog;
    return Navigator::popupRoute();
}

Route *VoiceChatRoutes::topRoute() const
{
    return _navigator ? _navigator->top() : nullptr;
}

bool VoiceChatRoutes::escapeLeftToTop() const
{
    if (popup())
        return true;
    const Route *top = topRoute();
    // With no stack, or an empty one, nothing else claims Escape and it stays with the host.
    return top && top->mediaEscape();
}

VoiceChatRoutes &voiceChatRoutes()
{
    static auto *routes = new VoiceChatRoutes; // lives as long as the process
    return *routes;
}

// ------------------------------------------------------------------------------------- the host

VoiceChatHost::VoiceChatHost(AppState &state, QWidget *child, VoiceChatRoutes *routes, QWidget *parent)
    : QWidget(parent), _state(state), _routes(routes ? routes : &voiceChatRoutes())
{
    setObjectName(QStringLiteral("voice-chat-host"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _app = new QWidget;
    _app->setObjectName(QStringLiteral("voice-chat-app"));
    auto *appLayout = new QVBoxLayout(_app);
    appLayout->setContentsMargins(0, 0, 0, 0);
    _row = new QWidget;
    _row->setObjectName(QStringLiteral("voice-chat-app-row"));
    appLayout->addWidget(_row);
    auto *rowLayout = new QHBoxLayout(_row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    _stack = new Stack;
    _stack->setObjectName(QStringLiteral("voice-chat-app-stack"));
    _childBox = new QWidget(_stack);
    _childBox->setObjectName(QStringLiteral("voice-chat-app-child"));
    auto *childLayout = new QVBoxLayout(_childBox);
    childLayout->setContentsMargins(0, 0, 0, 0);
    setChild(child);
    // Made after the child box and therefore stacked above it; a cover panel added later goes on
    // top, which is why _rebuild raises the layer again.
    _appOverlay = overlayLayer(QStringLiteral("voice-chat-app-overlay"), _stack);
    rowLayout->addWidget(_stack, 1);

    _column = new Column;
    _column->setObjectName(QStringLiteral("voice-chat-column"));
    _column->setFixedWidth(kColumnWidth);
    auto *columnLayout = new QVBoxLayout(_column);
    // The left margin keeps the panel off the 1 px divider that the column paints.
    columnLayout->setContentsMargins(1, 0, 0, 0);
    _columnOverlay = overlayLayer(QStringLiteral("voice-chat-column-overlay"), _column);
    _column->hide();
    rowLayout->addWidget(_column);
    outer->addWidget(_app, 1);

    // Both act on the child box and not on the stack, so stopping the pages leaves the cover panel
    // moving.
    _tickers = new TickerMode(_childBox);
    _motion = new PlaybackMotion(_childBox);

    // A voice chat that starts or ends; its own changes come through the driver.
    connect(&_state.voiceChats(), &VoiceChatsState::voiceChatChanged, this, &VoiceChatHost::_bind);
    connect(_routes, &VoiceChatRoutes::topChanged, this, &VoiceChatHost::_backSync);
    qApp->installEventFilter(this);
    // Last, since it can lead into _rebuild, which needs every widget made above. With no call
    // running it returns at once and the column stays hidden.
    _bind();
}

VoiceChatHost::~VoiceChatHost()
{
    // With the filter and the driver links gone first, neither a key nor a dying driver can reach
    // a host that is being taken apart.
    qApp->removeEventFilter(this);
    disconnect(_driverLink);
    disconnect(_driverGone);
    // The pages and the back navigation take their Escape handlers out as they go: while the
    // host is still whole, and builds nothing more.
    delete std::exchange(_app, nullptr);
    _back.reset();
}

void VoiceChatHost::setChild(QWidget *child)
{
    // A second child is ignored and left untouched; null is accepted, and the box then waits for a
    // later call.
    if (child && _childBox->layout()->isEmpty())
        _childBox->layout()->addWidget(child);
}

std::function<void()> VoiceChatHost::registerEscape(const QWidget *context, const void *key, EscapeHandler handler)
{
    return doz::registerEscape(context, key, std::move(handler));
}

QDateTime VoiceChatHost::_now()
{
    return Clock::current().now();
}

QWidget *VoiceChatHost::overlayOf(const QWidget *view)
{
    // The nearest of the two named ancestors wins, the view itself included, so a view in the
    // docked panel gets the column's layer. The lookup goes by object name: the names set in the
    // constructor must stay in step with these.
    for (const QWidget *at = view; at; at = at->parentWidget()) {
        if (at->objectName() == QLatin1String("voice-chat-column")
            || at->objectName() == QLatin1String("voice-chat-app-stack"))
            return at->findChild<QWidget *>(at->objectName() == QLatin1String("voice-chat-column")
                                                ? QStringLiteral("voice-chat-column-overlay")
                                                : QStringLiteral("voice-chat-app-overlay"),
                                            Qt::FindDirectChildrenOnly);
    }
    return nullptr;
}

VoiceChatDriver *VoiceChatHost::driver() const
{
    return _driver;
}

bool VoiceChatHost::active() const
{
    return _driver && !_driver->finished();
}

bool VoiceChatHost::shownInFull() const
{
    return active() && !_driver->view().minimized;
}

void VoiceChatHost::minimize()
{
    if (_driver)
        _driver->minimize();
}

void VoiceChatHost::_bind()
{
    VoiceChatDriver *now = _state.voiceChats().voiceChat();
    if (now == _driver)
        return;
    // Both links are cut before the pointer moves, so a late change of the old call cannot rebuild
    // the layout for the new one.
    disconnect(_driverLink);
    disconnect(_driverGone);
    _driver = now;
    // When the driver is destroyed, _driver already reads null as the signal arrives, because Qt
    // clears guarded pointers first; _rebuild then finds no active call and takes its widgets
    // down.
    if (now) {
        _driverLink = connect(now, &KeptVoiceChat::changed, this, &VoiceChatHost::_rebuild);
        // A session that goes takes its voice chat with it.
        _driverGone = connect(now, &QObject::destroyed, this, &VoiceChatHost::_rebuild);
    }
    _rebuild();
}

void VoiceChatHost::_rebuild()
{
    if (!_app)
        return;
    // At most one of the three shapes is wanted at a time. A call not minimised is docked at a
    // width of 1000 and a cover at 999; a minimised one is a bar at either width.
    const bool on = active();
    const bool minimised = on && _driver->view().minimized;
    const bool wide = width() >= kWideWidth;
    const bool docked = on && !minimised && wide;
    const bool cover = on && !minimised && !wide;
    // The back hook waits for the end of the frame and reads _cover only then, so several flips in
    // one frame settle on the last.
    if (cover != _cover) {
        _cover = cover;
        FrameClock::instance().afterFrame(this, [this] { _backSync(); });
    }

    // Each shape is retired when unwanted or made for another driver, then made when wanted and
    // absent. Swapping drivers in one pass relies on retireWidget leaving the pointer null.
    if (_bar && (!minimised || _bar->driver() != _driver))
        retireWidget(_bar);
    if (minimised && !_bar) {
        _bar = new VoiceChatBar(_state, _driver, &VoiceChatHost::_now);
        _bar->setObjectName(QStringLiteral("voice-chat-bar"));
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, _bar);
    }

    // The panel is held as a plain QWidget, so the driver it was made for is read back from a
    // property.
    if (_coverPanel && (!cover || _coverPanel->property("driver").value<QObject *>() != _driver))
        retireWidget(_coverPanel);
    if (cover && !_coverPanel) {
        _coverPanel = new VoiceChatPanel(_state, _driver, false, &VoiceChatHost::_now);
        _coverPanel->setProperty("driver", QVariant::fromValue<QObject *>(_driver));
        // Taking the stack as parent makes Stack size the panel to its whole area; it still has to
        // be shown by hand, and the overlay raised above it.
        _coverPanel->setParent(_stack);
        _coverPanel->setObjectName(QStringLiteral("voice-chat-cover"));
        _coverPanel->show();
        _appOverlay->raise();
    }

    if (_dockedPanel && (!docked || _dockedPanel->property("driver").value<QObject *>() != _driver))
        retireWidget(_dockedPanel);
    if (docked && !_dockedPanel) {
        _dockedPanel = new VoiceChatPanel(_state, _driver, true, &VoiceChatHost::_now);
        _dockedPanel->setProperty("driver", QVariant::fromValue<QObject *>(_driver));
        _column->layout()->addWidget(_dockedPanel);
    }
    _column->setVisible(docked);
    // The overlay is not in the column's layout, so its size and its place on top are set by hand.
    _columnOverlay->setGeometry(_column->rect());
    _columnOverlay->raise();

    // Under the cover nothing of the app moves; minimised, readings of the app's player stand still
    // in the app while the voice chat reads aloud with it.
    _tickers->setEnabled(!cover);
    _motion->setPlayer(minimised ? _state.voice().voicePlayerIfMade() : nullptr);
}

void VoiceChatHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!_app)
        return;
    const bool wide = width() >= kWideWidth;
    // Rebuilds when the width crosses the threshold or the old width was not valid: 999 to 1000
    // does, 1200 to 1100 does not.
    if ((event->oldSize().width() >= kWideWidth) != wide || event->oldSize().width() < 0)
        _rebuild();
    _columnOverlay->setGeometry(_column->rect());
}

void VoiceChatHost::_backSync()
{
    if (!_app)
        return;
    // Made on first need and then kept; afterwards only the route it stands on changes, to none
    // when there is no cover.
    if (!_back)
        _back = std::make_unique<InsteadOfPop>([this] { minimize(); });
    _back->standOn(_cover ? _routes->topRoute() : nullptr);
}

// ---------------------------------------------------------------------------------------- keys

bool VoiceChatHost::add(DesktopBackNavigation *navigation)
{
    // The handler holds a weak pointer, so one left behind answers false instead of calling a
    // navigation that is gone.
    QPointer<DesktopBackNavigation> target(navigation);
    addEscape(navigation, [target](QKeyEvent *event) { return target && target->offerEscape(event); });
    return true;
}

void VoiceChatHost::remove(DesktopBackNavigation *navigation)
{
    _removeEscape(navigation);
}

std::function<void()> VoiceChatHost::addEscape(const void *key, EscapeHandler handler)
{
    // For a known key the new handler is dropped and the first one keeps its place; the remover
    // returned still takes that entry out.
    const bool known = std::any_of(_escapes.begin(), _escapes.end(),
                                   [key](const auto &entry) { return entry.first == key; });
    if (!known)
        _escapes.append({key, std::make_shared<EscapeHandler>(std::move(handler))});
    QPointer<VoiceChatHost> self(this);
    return [self, key] {
        if (self)
            self->_removeEscape(key);
    };
}

void VoiceChatHost::_removeEscape(const void *key)
{
    _escapes.removeIf([key](const auto &entry) { return entry.first == key; });
}

bool VoiceChatHost::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyRelease) {
        // Events are told apart by address, and a later key-down can reuse the same one, so a
        // release forgets it.
        _seenKey = nullptr;
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != window())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // One key-down goes to each widget up from the focus: the first of them counts.
    if (key == _seenKey)
        return false;
    _seenKey = key;
    if (key->isAutoRepeat())
        return false;
    // Escape counts with any modifier, Space only without one. An unused key returns false and
    // goes on to the focus widget.
    bool used = false;
    if (key->key() == Qt::Key_Escape)
        used = _escape(key);
    else if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier)
        used = _space(key);
    if (used)
        key->accept();
    return used;
}

bool VoiceChatHost::_escape(QKeyEvent *event)
{
    if (_routes->escapeLeftToTop())
        return false;
    if (MenuGuard::closeOpenMenus())
        return true;
    // Walks a copy, because a handler may add or remove entries while it runs; the shared pointers
    // keep each handler alive until the walk ends.
    const auto handlers = _escapes;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        // One taken out by an earlier answer (its page went) is not asked.
        const bool still = std::any_of(_escapes.begin(), _escapes.end(),
                                       [&](const auto &entry) { return entry.second == it->second; });
        if (still && (*it->second)(event))
            return true;
    }
    if (shownInFull()) {
        _driver->minimize();
        return true;
    }
    return false;
}

bool VoiceChatHost::_space(QKeyEvent *)
{
    // While the user is typing, Space must stay a blank in the text, so the editor keeps it even
    // during a reading.
    if (!active() || _driver->view().state != VoiceChatState::speaking || editableFocus())
        return false;
    _driver->tap();
    return true;
}

} // namespace doz
