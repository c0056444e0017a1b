#pragma once

// The one GStreamer runtime of the process, shared by the recorder, calls and rooms: its libraries
// are opened and initialised on first use by whichever comes first, never at start. GStreamer's own
// threads never touch Qt objects; they hand what they found to the UI thread here. GStreamer's
// headers stay out of this header on purpose (media/gst/gst_api.h holds its functions).

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace doz {

// GStreamer's libraries could not be opened, or lack a function this program calls; each user
// reports it in its own terms.
class GstMissing : public std::runtime_error {
public:
    explicit GstMissing(const std::string &message) : std::runtime_error(message) {}
};

// GStreamer's libraries opened by their run-time names (they stay open), and their functions looked
// up across all of them; both throw GstMissing.
class GstLibraries {
public:
    explicit GstLibraries(std::initializer_list<const char *> names);
    void *symbol(const char *name) const;

private:
    std::vector<void *> _handles;
};

// Opens and initialises GStreamer once; safe from any thread. Throws GstMissing when the libraries
// cannot be opened (every call tries again: they may have been installed meanwhile).
void ensureGstreamer();
// The names among these element factories that this GStreamer lacks (ensureGstreamer first).
std::vector<std::string> missingGstFeatures(const std::vector<std::string> &names);
// Throws GstMissing naming every one of these element factories that this GStreamer lacks.
void requireGstFeatures(const std::vector<std::string> &names);
// Runs work on the UI thread's event loop, later; callable from any thread.
void postToUiThread(std::function<void()> work);

} // namespace doz
