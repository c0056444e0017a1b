#pragma once

// The one GStreamer runtime of the process, shared by the recorder, calls and rooms: initialised on
// first use by whichever comes first. GStreamer's own threads never touch Qt objects; they hand what
// they found to the UI thread here. GStreamer's headers stay out of this header on purpose.

#include <functional>

namespace doz {

// Initialises GStreamer once (later calls return at once); safe from any thread.
void ensureGstreamer();
// Runs work on the UI thread's event loop, later; callable from any thread.
void postToUiThread(std::function<void()> work);

} // namespace doz
