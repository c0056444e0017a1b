#pragma once

// The one place for the account's settings and the computer's: every row is made once and its
// value changes in place when the state, the palette or the share links tell of a change. Switches
// ask the server for one key and show only what the settings hold afterwards.
//
//   auto *screen = new SettingsScreen(state, inPanel, sections); // sections: the features' own (audio)

#include <QAbstractButton>
#include <QIcon>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class AppearanceSection;
class EditableAvatar;
class SettingsSection;
class SilenceSlider;
class SwitchRow;
class TimeChip;

// A row that leads somewhere: an icon, a title over a muted subtitle, then what stands at its end
// (a trailing text, an alert dot, a chevron or the open-outside mark).
class SettingsLinkRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class End { chevron, external, none };
    SettingsLinkRow(const QString &key, const QIcon &icon, const QString &title, const QString &subtitle, End end,
                    QWidget *parent = nullptr);

    void setSubtitle(const QString &subtitle);
    QString subtitle() const { return _subtitle; }
    void setTrailing(const QString &text);
    QString trailing() const { return _trailing; }
    // An 8 px dot in the alert colour before the chevron, a child under the given key.
    void setDot(bool shown, const QString &key = {});
    void setDanger(bool danger);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QIcon _icon;
    QString _title;
    QString _subtitle;
    QString _trailing;
    End _end;
    bool _danger = false;
    QWidget *_dot = nullptr;
};

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    // reveal: the key of a row to scroll to once shown.
    SettingsScreen(AppState &state, bool inPanel, QList<const SettingsSection *> sections = {}, QString reveal = {},
                   QWidget *parent = nullptr);
    ~SettingsScreen() override;

    // Reads the settings, gates and share state again into the rows made.
    void refresh();
    // The update check and its toast.
    QCoro::Task<> checkUpdate();
    // Account deletion: closes the settings and says so once done; a cancel stays silent.
    QCoro::Task<> deleteAccount();
    // The shared links over the settings.
    QCoro::Task<> _openSharedLinks();
    // Opens a sub-page: in the dialog's place when the host surrounds the settings, as a
    // swipe-back page when the settings are one, else as a panel of its own.
    void openSub(std::function<QWidget *(bool inPanel)> make);

    // "set-tts-rate-" and the rate with at least one decimal.
    static QString rateKey(double rate);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build(const QList<const SettingsSection *> &sections);
    // Everything made again in the language now in force, at the same scroll place and focus.
    void _rebuildInLanguage();
    SwitchRow *switchRow(const QString &key, const QString &title, const QString &subtitle, const QString &setting,
                         bool voice);
    QWidget *heading(const QString &title);
    QWidget *segments(const QString &key, const QList<std::pair<QString, QString>> &choices,
                      std::function<void(int)> pick);
    void save(const QString &key, const QJsonValue &value, bool voice);

    AppState &_state;
    bool _inPanel;
    QList<const SettingsSection *> _sections;
    QString _language; // the one the rows were made in
    QString _reveal;
    QScrollArea *_scroll = nullptr;
    QVBoxLayout *_body = nullptr;
    // The rows whose values or presence follow the state.
    QWidget *_accountCard = nullptr;
    EditableAvatar *_picture = nullptr;
    QLabel *_name = nullptr;
    QLabel *_username = nullptr;
    QWidget *_about = nullptr;
    SettingsLinkRow *_qr = nullptr;
    SettingsLinkRow *_saved = nullptr;
    QList<std::pair<QString, SwitchRow *>> _switches;
    SwitchRow *_people = nullptr;
    SwitchRow *_bargeIn = nullptr;
    TimeChip *_nightStart = nullptr;
    TimeChip *_nightEnd = nullptr;
    SettingsLinkRow *_wallpaper = nullptr;
    QWidget *_voiceHeading = nullptr;
    SettingsLinkRow *_voice = nullptr;
    QWidget *_rate = nullptr;
    QList<QAbstractButton *> _rates;
    SwitchRow *_autoText = nullptr;
    QList<QWidget *> _voiceChatRows;
    SilenceSlider *_silence = nullptr;
    SettingsLinkRow *_sharedLinks = nullptr;
    AppearanceSection *_appearance = nullptr;
    QList<QAbstractButton *> _languages;
    SettingsLinkRow *_privacy = nullptr;
    SettingsLinkRow *_blocked = nullptr;
    bool _revealed = false;
};

} // namespace doz
