#pragma once

// Ties the app's sound users that live in the view side to the voice concern, and adds the voice
// parts of the message rows.

#include <functional>

namespace doz {

class AppState;
class AppAudioOutput;
struct ConversationParts;

// A playing video holds one use of the speaker; the video bubbles claim it here from now on.
void installVoiceParts(AppState &state);
// The now-playing bar atop the chat list and the conversation (a part of the above).
void installReadAloudParts();

// Adds to the conversations' parts the painted voice element of every voice and audio message, and
// reading aloud: the footer's speaker, the hover speaker and the menu's "Đọc to".
void addVoiceRowParts(ConversationParts &parts);
void addReadAloudRowParts(ConversationParts &parts);

// The claim a playing video makes on the output count: one use until its release.
std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output);

} // namespace doz
