#include "engine/plugin_registry.h"

namespace doz::engine {

Plugin::~Plugin() = default;

void PluginRegistry::Registrar::add(std::shared_ptr<Plugin> plugin)
{
    m_registry->m_entries[m_index].plugin = std::move(plugin);
}

PluginRegistry::Registrar PluginRegistry::registrarFor(const QString &key)
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].key == key)
            return Registrar(this, i);
    }
    m_entries.append({key, nullptr});
    return Registrar(this, int(m_entries.size()) - 1);
}

void PluginRegistry::registerPlugin(const QString &key, std::shared_ptr<Plugin> plugin)
{
    registrarFor(key).add(std::move(plugin));
}

QStringList PluginRegistry::keys() const
{
    QStringList out;
    for (const auto &e : m_entries)
        out.append(e.key);
    return out;
}

std::shared_ptr<Plugin> PluginRegistry::plugin(const QString &key) const
{
    for (const auto &e : m_entries) {
        if (e.key == key)
            return e.plugin;
    }
    return nullptr;
}

} // namespace doz::engine
