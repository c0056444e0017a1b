#pragma once

// Ties the app's sound users that live in the view side to the voice concern, and adds the voice
// messages' parts to the screens: the composer's recording session, the pins' voice labels, and
// the now-playing bar over the conversation and the chat list.

#include <functional>

namespace doz {

class AppState;
class AppAudioOutput;
struct AppParts;

// Adds the voice parts; a playing video holds one use of the speaker, which the video bubbles
// claim from now on.
void addVoiceParts(AppState &state, AppParts &parts);
// The voice bubble as the view of every voice and audio message in the rows (a part of the above).
void installVoiceBubbleParts();

// Reading aloud in the bubbles and their menu.
void installReadAloudParts();

// The claim a playing video makes on the output count: one use until its release.
std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output);

} // namespace doz
