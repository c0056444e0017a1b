#include "main.h"

#include "api.h"
#include "engine/engine.h"
#include "net/first_message_trace.h"
#include "net/local_store.h"
#include "state.h"
#include "ui/zaz_azid_app.h"

#include <QLocale>
#include <QMainWindow>

namespace doz {

namespace {

// The device's secure store, made on first use and kept for the process.
LocalStore &sharedStore()
{
    static MemoryStore store;
    return store;
}

} // namespace

void appMain(engine::Engine &engine, QMainWindow *window)
{
    Q_UNUSED(engine);
    startFirstMessageTrace();
    // Before the desktop side starts: it tells the host the language in force.
    chooseStartLanguage(QLocale::system().name());

    auto *api = new Api(Api::defaultOrigin());
    auto *state = new AppState(api, &sharedStore(), nullptr, window);
    api->setParent(state);
    auto boot = state->boot(); // not awaited: the gate follows it through the change signal
    Q_UNUSED(boot);

    if (const auto chat = firstMessageTraceChat())
        state->requestOpen(*chat);

    window->setCentralWidget(new ZazAzidApp(*state));
}

} // namespace doz
