/*
 * Turns one list of function names into a struct of typed function pointers and declares the
 * helpers for webrtcbin work that go with it. Control runs in a fixed order: ensureWebrtc first,
 * then calls through the table that gstWebrtcApi returns, and the helpers need that same order.
 * The GStreamer headers supply the types and declarations from which the pointer types are taken.
 * A direct call such as gst_pad_link(...) would compile too, but would make the program refer to
 * the library at link time, which opening by name is there to avoid.
 */
#pragma once

// The functions calls use beyond the recorder's: webrtcbin's descriptions and promises, signals,
// pipelines described in text, the device monitor. Opened by name like the rest of GStreamer
// (ensureWebrtc), so that nothing of it is mapped before the first call; only the source that drives
// the call pipelines includes this header.

#include "media/gst/gst_api.h"

#include <QByteArray>
#include <QString>

// The 1.22 webrtc library calls itself unstable; the calls use its long-standing part.
#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace doz {

// The list takes a macro X and applies it to each name, so a function is added in one place and
// every expansion follows. A name must be a real function that the included headers declare and
// the opened libraries export: a macro such as g_signal_connect has no address, which is why
// g_signal_connect_data stands here. Each line but the last ends in a backslash with nothing after
// it. A line comment inside the list would swallow the names below it, because lines are joined
// before comments are removed. X supplies its own separators, so the entries carry none.
#define DOZ_GST_WEBRTC_FUNCTIONS(X)                                                                                    \
    X(gst_parse_launch)                                                                                                \
    X(gst_parse_bin_from_description)                                                                                  \
    X(gst_bin_get_by_name)                                                                                             \
    X(gst_element_get_static_pad)                                                                                      \
    X(gst_element_sync_state_with_parent)                                                                              \
    X(gst_pad_link)                                                                                                    \
    X(gst_pad_remove_probe)                                                                                            \
    X(gst_pad_unlink)                                                                                                  \
    X(gst_pad_get_peer)                                                                                                \
    X(gst_pad_get_current_caps)                                                                                        \
    X(gst_caps_from_string)                                                                                            \
    X(gst_caps_get_structure)                                                                                          \
    X(gst_caps_get_size)                                                                                               \
    X(gst_mini_object_ref)                                                                                             \
    X(gst_object_ref)                                                                                                  \
    X(gst_promise_new_with_change_func)                                                                                \
    X(gst_promise_get_reply)                                                                                           \
    X(gst_promise_interrupt)                                                                                           \
    X(gst_structure_new_empty)                                                                                         \
    X(gst_structure_free)                                                                                              \
    X(gst_structure_get_value)                                                                                         \
    X(gst_structure_get_name)                                                                                          \
    X(gst_structure_get_string)                                                                                        \
    X(gst_structure_get_boolean)                                                                                       \
    X(gst_structure_has_field)                                                                                         \
    X(gst_structure_n_fields)                                                                                          \
    X(gst_structure_nth_field_name)                                                                                    \
    X(gst_structure_set_value)                                                                                         \
    X(gst_message_get_structure)                                                                                       \
    X(gst_device_monitor_new)                                                                                          \
    X(gst_device_monitor_add_filter)                                                                                   \
    X(gst_device_monitor_start)                                                                                        \
    X(gst_device_monitor_get_devices)                                                                                  \
    X(gst_device_get_display_name)                                                                                     \
    X(gst_device_get_device_class)                                                                                     \
    X(gst_device_get_properties)                                                                                       \
    X(gst_bin_iterate_sinks)                                                                                           \
    X(gst_iterator_next)                                                                                               \
    X(gst_iterator_free)                                                                                               \
    X(g_value_get_object)                                                                                              \
    X(g_object_class_find_property)                                                                                    \
    X(g_signal_emit_by_name)                                                                                           \
    X(g_signal_connect_data)                                                                                           \
    X(g_signal_handlers_disconnect_matched)                                                                            \
    X(g_object_unref)                                                                                                  \
    X(g_type_fundamental)                                                                                              \
    X(g_type_name)                                                                                                     \
    X(g_value_get_boxed)                                                                                               \
    X(g_value_get_string)                                                                                              \
    X(g_value_get_int)                                                                                                 \
    X(g_value_get_uint)                                                                                                \
    X(g_value_get_int64)                                                                                               \
    X(g_value_get_uint64)                                                                                              \
    X(g_value_get_double)                                                                                              \
    X(g_value_get_float)                                                                                               \
    X(g_value_get_boolean)                                                                                             \
    X(g_value_get_enum)                                                                                                \
    X(g_value_init)                                                                                                    \
    X(g_value_unset)                                                                                                   \
    X(g_value_set_int)                                                                                                 \
    X(g_list_free_full)                                                                                                \
    X(g_array_unref)                                                                                                   \
    X(gst_sdp_message_new_from_text)                                                                                   \
    X(gst_sdp_message_as_text)                                                                                         \
    X(gst_sdp_message_free)                                                                                            \
    X(gst_webrtc_session_description_new)                                                                              \
    X(gst_webrtc_session_description_free)

// One pointer for each name in the list, under the name of the function itself, so a call reads as
// the C one with the table in front: api.gst_pad_link(a, b). Members start as null, and calling
// one before it is set is undefined behaviour. The types come from the headers, so arguments are
// checked as in a direct call, and a variadic function such as g_signal_emit_by_name keeps its
// open argument list; what is passed there must have the exact C type the signal expects.
struct GstWebrtcApi {
// For gst_pad_link this gives: decltype(&::gst_pad_link) gst_pad_link = nullptr; with the
// semicolon part of the macro. The leading :: names the global function; without it the name would
// be mixed up with the member being declared, which has the same name. The operand of decltype is
// not evaluated, so taking the address here makes no reference to the library and the program
// links without it.
#define DOZ_GST_WEBRTC_MEMBER(name) decltype(&::name) name = nullptr;
    // The members appear in the order of the list. The helper macro is undefined right after, so
    // it does not leak into the source that includes this header, while the list macro stays
    // defined for further expansions.
    DOZ_GST_WEBRTC_FUNCTIONS(DOZ_GST_WEBRTC_MEMBER)
#undef DOZ_GST_WEBRTC_MEMBER
};

// The few steps every webrtcbin user takes the same way; after ensureWebrtc.
void connectSignal(gpointer instance, const char *name, GCallback callback, gpointer data);
// connectSignal returns no handler id, so a caller cannot take off a single handler through these
// two; handlers are told apart by the data pointer instead. Each user of an instance therefore
// needs a pointer of its own: two users connecting with the same data could not be separated here.
// A raw pointer keeps nothing alive, so the object behind data must outlive the handlers that
// receive it.
void disconnectAll(gpointer instance, gpointer data);
// Throws std::runtime_error when the text does not parse.
GstWebRTCSessionDescription *description(GstWebRTCSDPType type, const QString &text);
// The text of a promise reply's description; throws std::runtime_error when it holds none.
QString textOf(const GstStructure *reply, const char *field);
// The SHA-256 fingerprint of a PEM certificate, as descriptions write it ("AB:CD:…").
QString pemFingerprint(const QByteArray &pem);

// Opens GStreamer (ensureGstreamer) and the webrtc and sdp libraries once; throws GstMissing when
// one cannot be opened or lacks a function. Then gstWebrtcApi() holds them.
void ensureWebrtc();
// Call it only after ensureWebrtc has returned normally. When that threw, the caller must not go
// on to the table, since a member that was never set is null. The reference is const, so users can
// call through the pointers but not replace them.
const GstWebrtcApi &gstWebrtcApi();

} // namespace doz
