#pragma once

// The screen on which the user changes the picture of the account, of an own bot or of a group the
// user owns: a preset with one tap, an own picture placed and zoomed in the cropper, or none.
// It is always opened through openAvatarEditor, which presents it as a panel:
//
//   openAvatarEditor(this, state, user.id, user.name, user.username);               // own picture
//   openAvatarEditor(this, state, chat.id, chat.name, chat.username, chat.avatar, {}, chat.id); // a group
//   openAvatarEditor(this, state, bot.id, bot.name, bot.username, bot.avatar, bot.id);          // an own bot

// Qt first: moc reads this header.
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "avatars/avatar_catalog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace doz {

class AppState;
class Avatar;
class Motion;

// The largest picked file that goes on to the cropper.
inline constexpr qint64 kAvatarFileLimit = 41'943'040;

QCoro::Task<QVariant> openAvatarEditor(QWidget *context, AppState &state, qint64 id, QString name, QString username,
                                       std::optional<QString> avatar = {}, std::optional<qint64> botId = {},
                                       std::optional<qint64> groupChatId = {});

// The cropper over the window for the picked bytes: a full page beside a page, a page over the
// whole window beside a dialog. The crop's PNG bytes, none when cancelled.
QCoro::Task<std::optional<QByteArray>> pushAvatarCropper(QWidget *context, QByteArray bytes);

// One card of the editor's actions: icon, label and optional subtitle; one tap target.
class EditorAction : public QAbstractButton {
    Q_OBJECT
public:
    enum class Icon { upload, remove };
    EditorAction(Icon icon, const QString &label, const QString &subtitle, bool danger, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Icon _icon;
    QString _subtitle;
    bool _danger;
    bool _hovered = false;
};

// A preset as a round tile, ringed in teal while it is the current picture.
class PresetTile : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSide = 64;
    static constexpr qint64 kRingMs = 140;

    explicit PresetTile(AvatarPreset preset, QWidget *parent = nullptr);
    const AvatarPreset &preset() const { return _preset; }
    void setSelected(bool selected);
    bool selected() const { return _selected; }
    // The picture size the tile asks for at a pixel ratio.
    static int variantFor(double ratio);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override;

private:
    AvatarPreset _preset;
    bool _selected = false;
    Motion *_ring;
};

struct AvatarEditorArgs {
    qint64 id = 0;
    QString name;
    QString username;
    std::optional<QString> avatar;
    std::optional<qint64> botId;
    std::optional<qint64> groupChatId;
    bool inPanel = false;
};

class AvatarEditor : public QWidget {
    Q_OBJECT
public:
    AvatarEditor(AppState &state, AvatarEditorArgs args, QWidget *parent = nullptr);
    ~AvatarEditor() override;

    bool groupEditor() const { return bool(_args.groupChatId); }
    bool botEditor() const { return !_args.groupChatId && _args.botId; }
    // The key shown now: the book's, else the given one, else the account's.
    QString currentKey() const;
    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }

    // The three ways to change the picture, each through _run.
    QCoro::Task<> choosePreset(QString presetId);
    QCoro::Task<> upload();
    QCoro::Task<> remove();

    // Runs a state operation with busy set; success shows done, "not_owner" the owner warning,
    // another refusal its text under the actions.
    QCoro::Task<> _run(std::function<QCoro::Task<>()> operation, QString done);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _buildSections();
    void _refresh();
    QString _doneChanged() const;

    AppState &_state;
    AvatarEditorArgs _args;
    bool _busy = false;
    std::optional<QString> _error;
    Avatar *_current = nullptr;
    QWidget *_busyCover = nullptr;
    EditorAction *_upload = nullptr;
    EditorAction *_remove = nullptr;
    QLabel *_errorLabel = nullptr;
    QWidget *_sections = nullptr;
    QVBoxLayout *_sectionsColumn = nullptr;
    QList<PresetTile *> _tiles;
};

} // namespace doz
