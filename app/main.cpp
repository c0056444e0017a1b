#include "main.h"

#include "engine/engine.h"
#include "l10n.h"
#include "net/mac_bridge.h"
#include "net/window_presence.h"

#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QVBoxLayout>

namespace doz {

namespace {
QCoro::Task<> startBridge() {
  auto listening = MacBridge::shared().listen();
  co_await listening;
}
} // namespace

void appMain(engine::Engine &engine, QMainWindow *window) {
  setAppLanguage(languageForLocale(
      QLocale::system().name().section(QLatin1Char('_'), 0, 0)));

  // The desktop side: the window record, then the host channel with its held
  // events.
  MacBridge &bridge = MacBridge::shared();
  bridge.attach(engine.messenger);
  DesktopPresence &presence = DesktopPresence::shared();
  if (engine.registry)
    presence.setWindowManager(
        engine.registry
            ->get<WindowManagerPort>(QStringLiteral("window_manager"))
            .get());
  presence.watch();
  startBridge();
  bridge.setLanguage(appLanguage());

  // The brand gate until the root view lands.
  auto *gate = new QWidget;
  gate->setObjectName(QStringLiteral("gate"));
  auto *layout = new QVBoxLayout(gate);
  auto *label = new QLabel(doz::tr("Đang kết nối lại…"), gate);
  label->setObjectName(QStringLiteral("gate-reconnecting"));
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  window->setCentralWidget(gate);
}

} // namespace doz
