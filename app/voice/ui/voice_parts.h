#pragma once

// Ties the app's sound users that live in the view side to the voice concern.

#include <functional>

namespace doz {

class AppState;
class AppAudioOutput;

// A playing video holds one use of the speaker; the video bubbles claim it here from now on.
void installVoiceParts(AppState &state);
// The voice bubble as the view of every voice and audio message in the rows (a part of the above).
void installVoiceBubbleParts();

// Reading aloud in the bubbles and their menu, and the now-playing bar atop the chat list and the
// conversation.
void installReadAloudParts();

// The claim a playing video makes on the output count: one use until its release.
std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output);

} // namespace doz
