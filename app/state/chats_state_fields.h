#pragma once

// The session part of the chats concern, shared by its sources.

#include "api/api_endpoints.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "people/chat_bots.h"
#include "state/chats_state.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <optional>
#include <utility>

namespace doz {

struct ChatsState::Fields {
    QList<ChatSummary> _chats;
    QHash<qint64, QList<ChatMessage>> _windows;
    QHash<qint64, QMap<qint64, std::pair<qint64, ChatMessage>>> _heldNewer;
    qint64 _heldCount = 0;
    QHash<qint64, bool> _atStart;  // the window reaches the chat's first message
    QHash<qint64, bool> _hasNewer; // the window shows older history; newer messages lie beyond it
    QHash<qint64, qint64> _unread;
    QHash<qint64, qint64> _readIds;
    QHash<qint64, qint64> _peerReadIds;
    ChatBots bots; // the book of chat partners: bots, groups and persons
    std::optional<SavedInfo> _savedInfo;
    qint64 _savedGeneration = 0;  // moved by every change of the Saved summary
    qint64 _savedCountedUpTo = 0; // the newest message id the loaded Saved summary counts
    // Chat change numbers of the chats' last live edit and removal (the counter outlives sessions).
    QHash<qint64, qint64> _editedAt;
    QHash<qint64, qint64> _removedAt;
    bool _refreshAsked = false; // a chat list refresh is queued for the end of this event-loop turn
    // The history window's retries and hand-overs.
    QSet<qint64> historyFailed;          // chats whose first newest page failed (nothing loaded yet)
    QSet<qint64> olderOffline;           // chats whose older page failed for want of a connection
    QHash<qint64, qint64> newerFailedAt; // chat -> engine-clock ms of its last failed newer page
    QSet<qint64> readsInFlight;          // chats whose read mark request runs
    std::optional<JumpOnOpen> jumpOnOpen;
    std::optional<std::pair<qint64, QStringList>> highlightOnOpen; // chat -> words of a search hit
    // Bumped whenever a window is replaced as a whole, so a page that started from the old list
    // applies nothing (in-place changes such as a live message keep the window's identity).
    QHash<qint64, quint64> _windowIds;
    quint64 _windowSerial = 0;
};

} // namespace doz
