#include "ui/zaz_azid_app.h"

#include "appearance/theme_controller.h"
#include "appearance/theme_fade.h"
#include "call_rooms/ui/room_call_host.h"
#include "calls/ui/call_host.h"
#include "state/state.h"
#include "ui/root_gate.h"
#include "voice_chat/ui/voice_chat_host.h"
#include "widgets/navigator.h"
#include "widgets/back_claim.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <memory>

namespace doz {

bool BackSteps::closeOpenMenus()
{
    return MenuGuard::closeOpenMenus();
}

namespace {

// The back action's voice chat steps, answered by the voice chat host.
class HostBackSteps : public BackSteps {
public:
    explicit HostBackSteps(VoiceChatHost *host) : _host(host) {}
    bool voiceChatShownInFull() override { return _host->shownInFull(); }
    void minimiseVoiceChat() override { _host->minimize(); }

private:
    VoiceChatHost *_host;
};

} // namespace

ZazAzidApp::ZazAzidApp(AppState &state, AppParts parts, QWidget *parent)
    : QWidget(parent), state(state), _parts(std::move(parts))
{
    setObjectName(QStringLiteral("app"));
    setWindowTitle(QStringLiteral("DOZ Chat"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _navigator = new Navigator;
    _gate = new RootGate(state, _parts.home);
    _navigator->push(_gate);

    // Escape that no focused control, menu or dialog used comes here last and goes back. While a
    // dialog or menu is on top the key is left to it: Escape closes the dialog, never the page. The
    // voice chat host around it sees every key first and offers Escape to it last.
    _voiceChat = new VoiceChatHost(state, nullptr);
    _back = new DesktopBackNavigation(_navigator, {.escapeBusy = &ZazAzidApp::escapeBusy, .host = _voiceChat});
    _voiceChat->setChild(_back);
    connect(_back, &DesktopBackNavigation::backRequested, this, &ZazAzidApp::_desktopBack);
    _hostSteps = std::make_unique<HostBackSteps>(_voiceChat);
    _steps = _hostSteps.get();
    // A group call room shows beside or over all of it, the voice chat included; a one-to-one call
    // over that.
    auto *rooms = new RoomCallHost(state, _voiceChat);
    _calls = new CallHost(state, rooms);
    if (ThemeController *themes = state.themeController) {
        // The frame follows the theme; the cross-fade covers the switch.
        layout->addWidget(new ThemeFade(themes, _calls, this));
        applyAppTheme(themes->theme());
        connect(themes, &ThemeController::changed, this, [themes] { applyAppTheme(themes->theme()); });
    } else {
        layout->addWidget(_calls);
    }
    qApp->installEventFilter(this);
}

ZazAzidApp::~ZazAzidApp()
{
    qApp->removeEventFilter(this);
    // The screens read the parts while they live: they go first.
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

bool ZazAzidApp::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && event->spontaneous()) {
        auto *press = static_cast<QMouseEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        const bool ours = widget && (widget->window() == window() || widget->window() == Navigator::popupRoute());
        // The root asks last: once the press has gone through every layer under the pointer, the
        // back action runs unless an overlay, viewer or dialog claimed the press on its way.
        // Only the first receiver's copy is kept; the propagated copies are the same press.
        if (ours && (press->buttons() & Qt::BackButton) && press->timestamp() != _queuedBackPress) {
            _queuedBackPress = press->timestamp();
            std::shared_ptr<QMouseEvent> copy(press->clone());
            QMetaObject::invokeMethod(
                this,
                [this, copy] {
                    if (claimOverlayMouseBack(*copy))
                        _desktopBack();
                },
                Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ZazAzidApp::escapeBusy()
{
    return popupOnTop() || Navigator::popupRoute();
}

void ZazAzidApp::_desktopBack()
{
    // The mouse's back button on a dialog dismisses the dialog (no answer) and nothing else.
    if (QWidget *popup = topPopup()) {
        QMetaObject::invokeMethod(popup, "dismiss");
        return;
    }
    if (QWidget *popup = Navigator::popupRoute()) {
        if (auto *dialog = qobject_cast<QDialog *>(popup))
            dialog->reject();
        else
            popup->close();
        return;
    }
    static BackSteps defaults;
    BackSteps &steps = _steps ? *_steps : defaults;
    if (steps.closeOpenMenus())
        return;
    if (steps.voiceChatShownInFull()) {
        steps.minimiseVoiceChat();
        return;
    }
    if (_navigator->maybePop())
        return;
    // The home keeps its own page stack under the gate (chats opened on a narrow window).
    if (QWidget *top = _navigator->top()) {
        if (auto *pages = top->findChild<RouteNavigator *>())
            pages->maybePop();
    }
}

} // namespace doz
