#pragma once

#include "parts/ui/app_parts.h"

#include <QWidget>

#include <memory>

namespace doz {

class AppState;
class RootGate;
class Navigator;
class DesktopBackNavigation;
class VoiceChatHost;
class CallHost;

// The parts of the back action that live elsewhere: the open menus (MenuGuard's by default) and
// the voice chat (the root's voice chat host answers for it).
class BackSteps {
public:
    virtual ~BackSteps() = default;
    // Closes the open menus; true when a menu was open.
    virtual bool closeOpenMenus();
    // A voice chat runs, has not ended, is not minimised.
    virtual bool voiceChatShownInFull() { return false; }
    virtual void minimiseVoiceChat() {}
};

// The root view: the application frame with its route stack, whose first route is the gate, and
// the application's back action for Escape and the mouse's back button.
class ZazAzidApp : public QWidget {
    Q_OBJECT
public:
    // parts: every feature's parts, kept as long as the root view.
    explicit ZazAzidApp(AppState &state, AppParts parts = {}, QWidget *parent = nullptr);
    ~ZazAzidApp() override;

    AppState &state;
    const AppParts &parts() const { return _parts; }

    Navigator *navigator() const { return _navigator; }
    RootGate *gate() const { return _gate; }
    DesktopBackNavigation *backNavigation() const { return _back; }
    VoiceChatHost *voiceChatHost() const { return _voiceChat; }
    CallHost *callHost() const { return _calls; }

    // A dialog, menu or sheet is on top: Escape belongs to it.
    static bool escapeBusy();

    // The back action: closes open menus first, then minimises a voice chat shown in full, then
    // pops the top route when it allows; a dialog, menu or sheet on top is popped instead.
    void _desktopBack();

    // The parts of the back action in use (none: the defaults); the caller keeps them alive.
    void setBackSteps(BackSteps *steps) { _steps = steps; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppParts _parts;
    Navigator *_navigator;
    RootGate *_gate;
    DesktopBackNavigation *_back;
    quint64 _queuedBackPress = 0; // time stamp of the back press whose check is queued
    BackSteps *_steps = nullptr;
    VoiceChatHost *_voiceChat;
    CallHost *_calls;
    std::unique_ptr<BackSteps> _hostSteps;
};

} // namespace doz
