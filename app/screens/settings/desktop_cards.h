#pragma once

// The computer's part of the settings: the card that tells whether the desktop lets the client
// notify (key "mac-notify"), and the tray's two switches while a tray runs.

#include "desktop/mac_bridge.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;
class DozButton;
class NoteText;
class SwitchRow;
class TrayController;

// How the card reads one status: its line, the explanation (empty: none), the tone and whether it
// offers the notification settings.
struct NotifyCardLook {
    QString status;
    QString explanation;
    enum class Tone { muted, danger, warning, accent } tone = Tone::muted;
    bool offersSettings = false;
};
// The row for a status (none before the first answer) and the alert style known with it.
NotifyCardLook notifyCardLook(const std::optional<QString> &status, const std::optional<NotifyStyle> &style);

class NotifyCard : public QWidget {
    Q_OBJECT
public:
    // Starts one status read; the card follows the state's notices.
    explicit NotifyCard(AppState &state, QWidget *parent = nullptr);

    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppState &_state;
    NotifyCardLook::Tone _tone = NotifyCardLook::Tone::muted;
    QLabel *_status;
    NoteText *_explanation;
    DozButton *_open;
};

// Close-to-tray ("set-close-to-tray") and, where the desktop can start programs at login,
// autostart ("set-autostart"). Device choices: they change at once.
class TrayOptions : public QWidget {
    Q_OBJECT
public:
    explicit TrayOptions(TrayController &tray, QWidget *parent = nullptr);
    void refresh();

private:
    TrayController &_tray;
    SwitchRow *_close;
    SwitchRow *_autostart = nullptr;
};

} // namespace doz
