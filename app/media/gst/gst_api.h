/*
 * Describes the GStreamer and GLib functions the program uses as a table of typed function
 * pointers, so that code calling through it needs no link-time reference to the libraries. One
 * macro list names the functions, and GstApi expands that list into one member apiece, taking each
 * type from the library's own declaration. A caller runs ensureGstreamer, sees it succeed, and
 * then makes its calls through the reference that gstApi returns.
 */
#pragma once

// GStreamer's functions as this program calls them: the libraries are opened by name on first use
// (ensureGstreamer), so that a start maps none of them. Only the few sources that drive pipelines
// include this header; its types come from GStreamer's own headers.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/gstaudiometa.h>
#include <gst/gst.h>

namespace doz {

// The single list of names: X is a macro of one argument that is applied to each function in turn.
// To use another function, add a line here, and the struct gains its member; the name must be
// declared by the headers included above, and each line but the last needs its trailing backslash.
// Buffers, caps and samples are mini objects, so they are released with gst_mini_object_unref:
// helpers such as gst_buffer_unref have no entry, and calling one would go round the table to the
// library's own symbol.
#define DOZ_GST_FUNCTIONS(X)                                                                                           \
    X(gst_init)                                                                                                        \
    X(gst_element_factory_make)                                                                                        \
    X(gst_element_factory_find)                                                                                        \
    X(gst_object_ref_sink)                                                                                             \
    X(gst_object_ref)                                                                                                  \
    X(gst_object_unref)                                                                                                \
    X(gst_pipeline_new)                                                                                                \
    X(gst_bin_add)                                                                                                     \
    X(gst_element_link)                                                                                                \
    X(gst_element_set_state)                                                                                           \
    X(gst_element_get_bus)                                                                                             \
    X(gst_bus_set_sync_handler)                                                                                        \
    X(gst_caps_new_simple)                                                                                             \
    X(gst_mini_object_unref)                                                                                           \
    X(gst_mini_object_copy)                                                                                            \
    X(gst_sample_get_buffer)                                                                                           \
    X(gst_buffer_map)                                                                                                  \
    X(gst_buffer_unmap)                                                                                                \
    X(gst_util_uint64_scale)                                                                                           \
    X(gst_message_parse_error)                                                                                         \
    X(gst_app_sink_set_callbacks)                                                                                      \
    X(gst_app_sink_pull_sample)                                                                                        \
    X(gst_app_src_push_buffer)                                                                                         \
    X(gst_app_src_end_of_stream)                                                                                       \
    X(g_object_set)                                                                                                    \
    X(g_object_get)                                                                                                    \
    X(g_error_free)                                                                                                    \
    X(g_free)                                                                                                          \
    X(g_quark_to_string)                                                                                               \
    X(g_object_class_find_property)                                                                                    \
    X(gst_parse_bin_from_description)                                                                                  \
    X(gst_bin_get_by_name)                                                                                             \
    X(gst_bin_remove)                                                                                                  \
    X(gst_bin_recalculate_latency)                                                                                     \
    X(gst_element_get_static_pad)                                                                                      \
    X(gst_element_request_pad_simple)                                                                                  \
    X(gst_element_release_request_pad)                                                                                 \
    X(gst_element_sync_state_with_parent)                                                                              \
    X(gst_pad_link)                                                                                                    \
    X(gst_pad_add_probe)                                                                                               \
    X(gst_buffer_new_allocate)                                                                                         \
    X(gst_buffer_copy_into)                                                                                            \
    X(gst_buffer_add_audio_level_meta)

// Each member bears the name of its function, so a call reads as gstApi().gst_init(...). A
// default-made table holds only null pointers, and calling through one of those is undefined
// behaviour, hence the need for a successful load before the first call.
struct GstApi {
// decltype does not evaluate its operand, so naming the function here takes its exact type without
// making the linker look for it. The leading :: picks the library's global function rather than
// the member of the same name being declared. Variadic functions stay variadic: a g_object_set
// call through its pointer still has to end its property list with a null pointer.
#define DOZ_GST_MEMBER(name) decltype(&::name) name = nullptr;
    // The line for gst_init becomes "decltype(&::gst_init) gst_init = nullptr;", a pointer of type
    // void (*)(int *, char ***). The semicolon comes from the member macro, which is why the list
    // has none. The helper macro is dropped right afterwards, while the list stays defined and can
    // be expanded again with another macro.
    DOZ_GST_FUNCTIONS(DOZ_GST_MEMBER)
#undef DOZ_GST_MEMBER
};

// The functions, once ensureGstreamer has succeeded (calling it first is the caller's part).
const GstApi &gstApi();

} // namespace doz
