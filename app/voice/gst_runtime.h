#pragma once

// The one GStreamer runtime of the process, shared by the recorder, calls and rooms: its libraries
// are opened and initialised on first use by whichever comes first, never at start. GStreamer's own
// threads never touch Qt objects; they hand what they found to the UI thread here. GStreamer's
// headers stay out of this header on purpose (voice/gst_api.h holds its functions).

#include <functional>

namespace doz {

// Opens and initialises GStreamer once; safe from any thread. Throws a RecorderError when the
// libraries cannot be opened (every call tries again: they may have been installed meanwhile).
void ensureGstreamer();
// Runs work on the UI thread's event loop, later; callable from any thread.
void postToUiThread(std::function<void()> work);

} // namespace doz
