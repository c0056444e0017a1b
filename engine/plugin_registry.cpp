/*
 * Keeps plug-ins in a list searched by key, so keys come back in the order their registrars were
 * first asked for; registering directly and through a registrar both write into the key's one
 * slot.
 */
#include "engine/plugin_registry.h"

namespace doz::engine {

Plugin::~Plugin() = default;

void PluginRegistry::Registrar::add(std::shared_ptr<Plugin> plugin)
{
    // The index stays right while the list grows, because new entries go at the end.
    _registry->_entries[_index].plugin = std::move(plugin);
}

PluginRegistry::Registrar PluginRegistry::registrarFor(const QString &key)
{
    for (int i = 0; i < _entries.size(); ++i) {
        if (_entries[i].key == key)
            return Registrar(this, i);
    }
    _entries.append({key, nullptr});
    return Registrar(this, int(_entries.size()) - 1);
}

void PluginRegistry::registerPlugin(const QString &key, std::shared_ptr<Plugin> plugin)
{
    registrarFor(key).add(std::move(plugin));
}

QStringList PluginRegistry::keys() const
{
    QStringList out;
    for (const auto &e : _entries)
        out.append(e.key);
    return out;
}

std::shared_ptr<Plugin> PluginRegistry::plugin(const QString &key) const
{
    for (const auto &e : _entries) {
        if (e.key == key)
            return e.plugin;
    }
    return nullptr;
}

} // namespace doz::engine
