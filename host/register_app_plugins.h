#pragma once

#include "engine/plugin_registry.h"

#include <QStringList>

class QWidget;

namespace doz::host {

// The plug-in keys in the one order the host registers them. A role whose
// service has not landed yet still gets its registrar, so the order never
// shifts when it does.
QStringList appPluginOrder();

// Registers every plug-in with the engine's registry, in that order.
void RegisterAppPlugins(engine::PluginRegistry &registry, QWidget *mainWindow);

} // namespace doz::host
