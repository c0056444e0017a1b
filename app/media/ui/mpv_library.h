#pragma once

// libmpv, loaded when the first video plays rather than at start: the player library pulls in the
// whole decoding stack (codecs, audio back ends, GPU libraries), which the first screen never uses.
// The program is not linked against it; the functions the player calls are looked up by name.
//
//   const MpvLibrary &mpv = MpvLibrary::get(); // throws MediaLibraryMissing when it cannot load
//   mpv_handle *handle = mpv.mpv_create();

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>
#include <mpv/stream_cb.h>

#include <stdexcept>
#include <string>

namespace doz {

// Every libmpv function the player uses.
#define DOZ_MPV_FUNCTIONS(X)                                                                                           \
    X(mpv_create)                                                                                                      \
    X(mpv_initialize)                                                                                                  \
    X(mpv_terminate_destroy)                                                                                           \
    X(mpv_set_option_string)                                                                                           \
    X(mpv_request_log_messages)                                                                                        \
    X(mpv_observe_property)                                                                                            \
    X(mpv_set_wakeup_callback)                                                                                         \
    X(mpv_wait_event)                                                                                                  \
    X(mpv_command)                                                                                                     \
    X(mpv_error_string)                                                                                                \
    X(mpv_free)                                                                                                        \
    X(mpv_get_property)                                                                                                \
    X(mpv_get_property_string)                                                                                         \
    X(mpv_set_property)                                                                                                \
    X(mpv_set_property_string)                                                                                         \
    X(mpv_stream_cb_add_ro)                                                                                            \
    X(mpv_render_context_create)                                                                                       \
    X(mpv_render_context_set_update_callback)                                                                          \
    X(mpv_render_context_update)                                                                                       \
    X(mpv_render_context_render)                                                                                       \
    X(mpv_render_context_free)

// The library could not be loaded, or lacks a function the player calls.
class MediaLibraryMissing : public std::runtime_error {
public:
    explicit MediaLibraryMissing(const std::string &what) : std::runtime_error(what) {}
};

struct MpvLibrary {
#define DOZ_MPV_MEMBER(name) decltype(&::name) name = nullptr;
    DOZ_MPV_FUNCTIONS(DOZ_MPV_MEMBER)
#undef DOZ_MPV_MEMBER

    // The file name the library is loaded by.
    static constexpr const char *kFileName = "libmpv.so.2";

    // The process-wide library, loaded on the first call; later calls return it at once. A failed load
    // throws every time (the library may be installed meanwhile).
    static const MpvLibrary &get();
    // Loads the library from a file name (as dlopen searches for it). Throws MediaLibraryMissing
    // naming the file and the loader's reason.
    static MpvLibrary load(const char *fileName);
    // Whether get() has loaded the library in this process.
    static bool loaded();
};

} // namespace doz
