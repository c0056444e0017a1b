#pragma once

// Ties the app's sound users that live in the view side to the voice concern, and adds the voice
// messages' parts to the screens: the composer's recording session, the pins' voice labels, the
// now-playing bar over the conversation and the chat list, and the painted parts of the rows.

#include <functional>

namespace doz {

class AppState;
class AppAudioOutput;
struct AppParts;
struct ConversationParts;

// Adds the voice parts; a playing video holds one use of the speaker, which the video bubbles
// claim from now on.
void addVoiceParts(AppState &state, AppParts &parts);
// Adds to the conversations' parts the painted voice element of every voice and audio message, and
// reading aloud: the footer's speaker, the hover speaker and the menu's "Đọc to".
void addVoiceRowParts(ConversationParts &parts);
void addReadAloudRowParts(ConversationParts &parts);

// The claim a playing video makes on the output count: one use until its release.
std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output);

} // namespace doz
