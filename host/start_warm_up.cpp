#include "host/start_warm_up.h"

#include <QDBusConnection>
#include <QFontDatabase>
#include <QLibrary>

namespace doz::host {

// The font database is guarded by its own lock: this fills it (the fontconfig set-up and the list
// of families) for the first text measured on the main thread. The session bus connection (the
// socket, the handshake and the bus's greeting, each a wait on the bus daemon) is made beside it,
// and so is the loading of the keyring's client library (with the GLib stack under it), which the
// keychain opens by name at the first secret read the start makes; the main thread's first use of
// either takes what was made here or waits for the rest.
StartWarmUp::StartWarmUp()
    : _thread([] { QFontDatabase::families(); }), _bus([] {
          if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
              return;
          QDBusConnection::sessionBus();
          QLibrary(QStringLiteral("secret-1"), 0).load(); // stays loaded: the keychain opens the same one
      })
{
}

StartWarmUp::~StartWarmUp()
{
    for (std::thread *thread : {&_thread, &_bus}) {
        if (thread->joinable())
            thread->join();
    }
}

} // namespace doz::host
