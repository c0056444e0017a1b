#pragma once

// What the home shows of the client's own updates and of messages that deserve an in-app banner:
// the updater feeds the self-update state, the desktop side publishes the notes.

#include <QString>

#include <optional>

namespace doz {

// The self-update state as the updater keeps it.
struct SelfUpdate {
    QString latestVersion;          // the newest release the service named ("" before any)
    QString updateFile;             // the downloaded installer ("" when none)
    std::optional<double> progress; // 0..1 while the new release downloads
    bool installing = false;        // from the installer's start until the update step returns
    QString failedUpdate;           // the release whose install failed last time ("" when none)

    bool operator==(const SelfUpdate &) const = default;
};

// Whether candidate is a newer release than current: "x.y.z" numbers compared in order, the part
// from "+" on ignored; texts compared when either is not numeric; false when either is empty.
bool releaseDiffers(const QString &candidate, const QString &current);

// A note for the in-app banner of an incoming message while the window is in front.
struct InAppNote {
    qint64 chatId = 0;
    QString title; // the chat's name, or "DOZ Chat" for a chat without a record
    QString body;
    bool group = false;
    std::optional<qint64> avatarId; // the sender in a group, the chat otherwise; none without sender
    QString avatar;                 // the avatar picture's key
    QString senderName;             // empty except in groups
};

} // namespace doz
