/*
 * Opens libmpv at run time and looks up its functions by name into one table, which the first
 * successful get() stores and later calls share.
 */
#include "media/ui/mpv_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace doz {

namespace {

// Built on first use, so a call during static initialization also finds it ready.
std::mutex &libraryLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<MpvLibrary> &libraryHeld()
{
    static std::optional<MpvLibrary> held;
    return held;
}

std::atomic<bool> &libraryLoaded()
{
    static std::atomic<bool> flag{false};
    return flag;
}

} // namespace

MpvLibrary MpvLibrary::load(const char *fileName)
{
    // The handle is kept for the life of the process: players made from it may live until exit.
    void *handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        throw MediaLibraryMissing(std::string("the video player library ") + fileName
                                  + " could not be loaded (install libmpv2): " + (why ? why : "not found"));
    }
    MpvLibrary library;
// The type comes from the header's declaration, the address from the symbol of the same name. One
// missing symbol fails the whole load, so no caller meets a null entry.
#define DOZ_MPV_LOOKUP(name)                                                                                           \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!library.name) {                                                                                               \
        dlclose(handle);                                                                                               \
        throw MediaLibraryMissing(std::string("the video player library ") + fileName + " has no " #name);             \
    }
    DOZ_MPV_FUNCTIONS(DOZ_MPV_LOOKUP)
#undef DOZ_MPV_LOOKUP
    return library;
}

const MpvLibrary &MpvLibrary::get()
{
    std::lock_guard guard(libraryLock());
    std::optional<MpvLibrary> &held = libraryHeld();
    if (!held) {
        // If load throws, held stays empty and the flag false, so the next get() tries again.
        held = load(kFileName);
        libraryLoaded() = true;
    }
    return *held;
}

// Takes no lock and loads nothing: during a first load it answers false at once.
bool MpvLibrary::loaded()
{
    return libraryLoaded();
}

} // namespace doz
