#pragma once

// The share-link sheet: the dialog in which the public link of one chat file, or of the album the
// file belongs to, is found or created (public or with a password, with an expiry), shown with its
// address and counters, changed, turned off, or explained once it ended.
//
//   co_await showShareLinkSheet(this, state, false, std::nullopt, file, [=] { openChat(); });
//
// Every server call goes to the account's own Api. The typed password goes out exactly as typed,
// is never logged, stored or copied, and goes with the sheet.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "engine/clock.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "share/share_models.h"

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class AppTextField;
class DialogRoute;

// The album's file count and size as the sheet shows them, from the chat's loaded messages and
// what the caller counted. An album that the loaded messages cannot tell apart counts 0.
struct ShareAlbumCounts {
    int count = 0;
    std::optional<qint64> bytes;
    bool operator==(const ShareAlbumCounts &) const = default;
};
ShareAlbumCounts shareAlbumCounts(const AppState &state, const ChatFile &file, int albumCount,
                                  std::optional<qint64> albumBytes, const std::optional<ChatMessage> &albumMessage);

// The address as it fits a box of that width (8 px a character, at least 9 characters), shortened
// in the middle with "…".
QString shortShareAddress(const QString &address, int width);

// Opens the sheet on the window's root and completes when it has gone.
QCoro::Task<> showShareLinkSheet(QWidget *context, AppState &state, bool album, std::optional<ShareLink> link,
                                 ChatFile file, std::function<void()> openChat, int albumCount = 0,
                                 std::optional<qint64> albumBytes = std::nullopt,
                                 std::optional<ChatMessage> albumMessage = std::nullopt);

// The server actions of the sheet; each shows its failure under its own control.
enum class ShareSheetAction { lookup, create, expiry, password, removePassword, turnOff };

class ShareLinkSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    static constexpr int kInset = 24;
    static constexpr qint64 kCopiedMs = 2000;

    struct Config {
        AppState *state = nullptr;
        ChatFile file;
        bool album = false;
        int albumCount = 0;
        std::optional<qint64> albumBytes;
        std::optional<ShareLink> link;
        std::function<void()> onOpenChat;
    };

    explicit ShareLinkSheet(Config config, QWidget *parent = nullptr);
    ~ShareLinkSheet() override;

    // Where the sheet goes in a window of that size: 440 wide, inset 24, as tall as it needs.
    QRect placement(const QSize &window) const;

    const std::optional<ShareLink> &link() const { return _link; }
    bool albumTarget() const { return _albumTarget; }
    bool busy() const { return _busy; }
    bool needsPassword() const { return _needsPassword; }
    std::optional<int> expiryDays() const { return _expiryDays; }
    const std::optional<QString> &error() const { return _error; }
    std::optional<ShareSheetAction> errorAction() const { return _errorAction; }
    // Text is typed in the password field and the sheet has not begun to close.
    bool hasUnsavedPassword() const;
    QString title() const;
    std::optional<QString> subtitle() const;

    // Closes, asking first while a password is typed; then runs afterClose.
    QCoro::Task<> _close(std::function<void()> afterClose = {});

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    friend class SharePasswordGuard;

    AppState &_app() const { return *_config.state; }
    bool _shown() const;
    bool _routeCurrent() const;
    DialogRoute *_route() const;
    int _passwordLength() const;
    bool _validPassword() const;
    std::optional<qint64> _serverAlbumCount() const;
    bool _canRecreate() const;
    QString _endedText() const;

    void _accept(const ShareLink &link);
    QCoro::Task<> _acknowledge(qint64 linkId);
    QCoro::Task<> _copy();
    void _startOver();

    QCoro::Task<> _write(ShareSheetAction action, std::function<QCoro::Task<>()> work);
    void _setError(const std::exception_ptr &failure, ShareSheetAction action);
    QCoro::Task<> _load();
    QCoro::Task<> _create();
    QCoro::Task<> _setExpiry(std::optional<int> days);
    QCoro::Task<> _savePassword();
    QCoro::Task<> _removePassword();
    QCoro::Task<> _turnOff();

    // Builds everything under the header again from the state.
    void _redraw();
    void _buildHeader(QVBoxLayout *column);
    void _buildCreate(QVBoxLayout *column);
    void _buildLink(QVBoxLayout *column);
    void _buildExpiry(QVBoxLayout *column);
    void _buildPasswordField(QVBoxLayout *column);
    void _addError(QVBoxLayout *column, ShareSheetAction action);
    void _passwordEdited();
    void _showErrorLine();

    Config _config;
    AppTextField *_passwordController;
    QSet<qint64> _seenAlerts;
    std::optional<ShareLink> _link;
    std::optional<ShareLink> _alertLink;
    bool _albumTarget = false;
    bool _busy = false;
    bool _needsPassword = false;
    bool _obscure = true;
    bool _loading = false;
    bool _editingPassword = false;
    bool _copied = false;
    bool _confirmingClose = false;
    bool _closed = false;
    bool _disposed = false;
    std::optional<int> _expiryDays;
    std::optional<QString> _error;
    std::optional<ShareSheetAction> _errorAction;
    Timer _copiedTimer;

    QScrollArea *_scroll;
    QWidget *_body = nullptr;
    QLabel *_errorLine = nullptr;
    QLabel *_passwordHint = nullptr;
    QLabel *_passwordError = nullptr;
    QList<QPointer<QWidget>> _needValidPassword; // "Tạo liên kết" and "Lưu"
};

} // namespace doz
