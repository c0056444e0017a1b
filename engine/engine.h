#pragma once

#include "engine/method_channel.h"
#include "engine/plugin_registry.h"

namespace doz::engine {

// What the host hands to the App: the messenger behind the named channels and the plug-ins.
struct Engine {
    Messenger *messenger = nullptr;
    PluginRegistry *registry = nullptr;
};

} // namespace doz::engine
