/*
 * Loads the GStreamer libraries while the program runs, keeps one table of their functions for the
 * process, and answers from it which element factories are present. ensureGstreamer fills the
 * table under a lock. gstApi and the feature checks built on it read the table without locking, so
 * they need an ensureGstreamer that has returned first. postToUiThread does not use the table; it
 * queues work for the thread of the application object.
 */
#include "media/gst/gst_runtime.h"

#include "media/gst/gst_api.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace doz {

namespace {

std::mutex &gstLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<GstApi> &loadedGst()
{
    static std::optional<GstApi> api;
    return api;
}

GstApi openGstreamer()
{
    // This object ends with the function, but its handles are never closed, so the pointers copied
    // into the table stay valid.
    const GstLibraries libraries({"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgstreamer-1.0.so.0",
                                  "libgstapp-1.0.so.0", "libgstaudio-1.0.so.0"});
    GstApi api;
// symbol throws for the first name that no library has, so a table that is returned has every
// entry filled.
#define DOZ_GST_LOOKUP(name) api.name = reinterpret_cast<decltype(&::name)>(libraries.symbol(#name));
    DOZ_GST_FUNCTIONS(DOZ_GST_LOOKUP)
#undef DOZ_GST_LOOKUP
    return api;
}

} // namespace

GstLibraries::GstLibraries(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            throw GstMissing(std::string("GStreamer could not be loaded: ") + (why ? why : "not found"));
        }
        _handles.push_back(handle);
    }
}

void *GstLibraries::symbol(const char *name) const
{
    for (void *handle : _handles)
        if (void *found = dlsym(handle, name))
            return found;
    throw GstMissing(std::string("GStreamer has no ") + name);
}

void ensureGstreamer()
{
    const std::lock_guard guard(gstLock());
    if (loadedGst())
        return;
    GstApi api = openGstreamer();
    api.gst_init(nullptr, nullptr);
    // Stored only after gst_init has returned: an exception above leaves the optional empty, and
    // the next call starts from the beginning.
    loadedGst() = api;
}

const GstApi &gstApi()
{
    return *loadedGst();
}

std::vector<std::string> missingGstFeatures(const std::vector<std::string> &names)
{
    std::vector<std::string> missing;
    for (const std::string &name : names) {
        GstElementFactory *factory = gstApi().gst_element_factory_find(name.c_str());
        // A factory that is found comes with a reference owned by the caller, which has to be
        // given back.
        if (factory)
            gstApi().gst_object_unref(factory);
        else
            missing.push_back(name);
    }
    return missing;
}

void requireGstFeatures(const std::vector<std::string> &names)
{
    const std::vector<std::string> missing = missingGstFeatures(names);
    if (missing.empty())
        return;
    std::string listed;
    for (const std::string &name : missing)
        listed += (listed.empty() ? "" : ", ") + name;
    throw GstMissing("GStreamer lacks " + listed);
}

void postToUiThread(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return; // the program is ending: nobody is left to tell
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace doz
