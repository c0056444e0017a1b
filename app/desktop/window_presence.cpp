/*
 * Records whether the window is focused, minimised or hidden, and passes changes on. Window events
 * and the program's own calls meet in _set(), which drops repeats, reports the visibility and then
 * runs the activity callback. Registering as a listener can fail, so several entry points ask for
 * it; once it has succeeded, further requests do nothing.
 */
#include "desktop/window_presence.h"

#include "desktop/mac_bridge.h"

#include <stdexcept>

namespace doz {

WindowListener::~WindowListener() = default;
WindowManagerPort::~WindowManagerPort() = default;

DesktopPresence &DesktopPresence::shared() {
  static DesktopPresence *presence =
      new DesktopPresence; // lives as long as the process
  return *presence;
}

DesktopPresence::DesktopPresence() {
  // Throwing without a manager keeps listenToWindow() from marking the window as registered, so a
  // later call can succeed.
  addWindowListener = [](DesktopPresence &self) {
    if (!self.m_manager)
      throw std::runtime_error("no window manager");
    self.m_manager->addWindowListener(&self);
  };
}

bool pageActive() { return DesktopPresence::shared().active(); }

void DesktopPresence::_set(bool focused, bool minimised,
                           std::optional<bool> hidden) {
  // No value keeps the hidden state: a blur or a minimise says nothing about it.
  const bool hid = hidden.value_or(m_hidden);
  if (focused == m_focused && minimised == m_minimised && hid == m_hidden)
    return;
  m_focused = focused;
  m_minimised = minimised;
  m_hidden = hid;
  tellPaced();
  if (m_activity)
    m_activity();
}

void DesktopPresence::tellPaced() {
  if (pacedWindowVisible)
    pacedWindowVisible(visible());
}

void DesktopPresence::shown() { _set(m_focused, false, false); }

void DesktopPresence::hiddenByProgram() { _set(false, m_minimised, true); }

void DesktopPresence::listenToWindow() {
  if (m_registered)
    return;
  try {
    if (addWindowListener)
      addWindowListener(*this);
    else
      return;
    m_registered = true;
  } catch (...) {
    // Not registered: a later call tries again.
  }
}

void DesktopPresence::watch() {
  if (m_watching)
    return;
  m_watching = true;
  listenToWindow();
  (m_bridge ? *m_bridge : MacBridge::shared()).onReopen = [this] { shown(); };
  // Reports the starting state, since _set() stays silent until something changes.
  tellPaced();
}

void DesktopPresence::watchPageActivity(std::function<void()> callback) {
  m_activity = std::move(callback);
  listenToWindow();
  watch();
  if (m_manager) {
    // The window may have gained focus before the listener was registered, so the manager is asked
    // once.
    try {
      _set(m_manager->isFocused(), m_minimised);
    } catch (...) {
    }
  }
}

void DesktopPresence::closeWindowThrough(CloseHandler handler) {
  m_closeHandler = std::move(handler);
  listenToWindow();
}

void DesktopPresence::onWindowFocus() { _set(true, m_minimised, false); }

void DesktopPresence::onWindowBlur() { _set(false, m_minimised); }

void DesktopPresence::onWindowMinimize() { _set(m_focused, true); }

void DesktopPresence::onWindowRestore() { shown(); }

void DesktopPresence::onWindowMaximize() { shown(); }

void DesktopPresence::onWindowUnmaximize() { shown(); }

void DesktopPresence::onWindowEvent(const QString &name) {
  if (name == QLatin1String("show"))
    shown();
  else if (name == QLatin1String("hide"))
    hiddenByProgram();
}

bool DesktopPresence::onWindowClose() {
  if (!m_closeHandler)
    return false;
  // Fire and forget: the handler decides between hiding to the tray and
  // quitting.
  [](CloseHandler handler) -> QCoro::Task<> {
    // The handler is a parameter because the coroutine keeps its own copy; a capture would die
    // with the temporary lambda while the coroutine is still suspended.
    try {
      auto pending = handler();
      co_await pending;
    } catch (...) {
    }
  }(m_closeHandler);
  // Answered without waiting for the handler's decision.
  return true;
}

} // namespace doz
