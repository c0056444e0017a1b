#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace doz::engine {

// A platform service that the host registers for the App.
class Plugin {
public:
    virtual ~Plugin();
};

// Plug-ins by key, in the order the host asked for their registrars. A registrar may be asked for
// and left empty; its key still keeps its place in the order.
class PluginRegistry {
public:
    class Registrar {
    public:
        void add(std::shared_ptr<Plugin> plugin);

    private:
        friend class PluginRegistry;
        Registrar(PluginRegistry *registry, int index) : _registry(registry), _index(index) {}
        PluginRegistry *_registry;
        int _index;
    };

    // The registrar of one key; asking twice for the same key gives the same place.
    Registrar registrarFor(const QString &key);
    void registerPlugin(const QString &key, std::shared_ptr<Plugin> plugin);

    QStringList keys() const;
    std::shared_ptr<Plugin> plugin(const QString &key) const;

    template<typename T>
    std::shared_ptr<T> get(const QString &key) const
    {
        return std::dynamic_pointer_cast<T>(plugin(key));
    }

private:
    struct Entry {
        QString key;
        std::shared_ptr<Plugin> plugin;
    };
    QList<Entry> _entries;
};

} // namespace doz::engine
