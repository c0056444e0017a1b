#pragma once

// The text sizes of chat text in logical pixels: the same for every screen, theme and text scale.

class QObject;

namespace doz {

struct ChatType {
    double bodySize = 15.0;       // message text in bubbles and rich messages
    double bodyLineHeight = 1.42; // line height factor of message text
    double metaSize = 11.0;       // a bubble's meta line; the forwarded-from header is one more
    double senderSize = 13.0;     // the sender's name above a group message
    double codeSize = 13.5;       // code blocks
    double composerSize = 16.0;   // the composer's text field
    double titleSize = 16.0;      // chat names in the chat list and in search hits
    double previewSize = 14.0;    // the text line of a search hit
    double dateSize = 12.0;       // dates in the chat list and in search hits
    double avatarSize = 44.0;     // avatar diameter in the chat list and in search hits
    double noticeSize = 12.0;     // the notices at the top of a message list

    // The one constant, whichever screen asks.
    static const ChatType &of(const QObject *asking = nullptr);
};

} // namespace doz
