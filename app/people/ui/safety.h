#pragma once

// The account safety flows several screens share: reporting an account, a bot, a chat or a
// message to the moderators; blocking and unblocking an account; and deleting the signed-in
// account for good. Each takes the calling view (for its dialogs and notices) and the one state
// object; notices show only while the calling view still exists.
//
//   co_await reportFlow(this, state, chatId, name, doz::trf("Báo cáo {name}", {{"name", name}}),
//                       {.accountId = chatId});
//   co_await toggleBlock(this, state, personId, false, name, true);
//   const bool deleted = co_await deleteAccountFlow(this, state);

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "state/blocks_state.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace doz {

class AppState;
class AppTextField;
class DozButton;
class RingButton;

// The seven reasons in their order: (reason id, text in the language in force).
QList<std::pair<QString, QString>> reportReasons();

// Opens the report dialog; completes once it has closed and the notice, if any, is shown.
QCoro::Task<> reportFlow(QWidget *context, AppState &state, std::optional<qint64> blockTarget, QString name,
                         QString title, ReportIds ids = {});
// Unblocks at once when blocked; otherwise blocks after a confirmation.
QCoro::Task<> toggleBlock(QWidget *context, AppState &state, qint64 accountId, bool isBot, QString name,
                          bool person = false);
// True when the account was deleted and the dialog closed on that success.
QCoro::Task<bool> deleteAccountFlow(QWidget *context, AppState &state);

// A modal card over the window, closed once with a result: its own buttons decide; a click
// outside, Escape or dismiss() close it with false unless it is holding on to its work.
class SafetyDialog : public QWidget {
    Q_OBJECT
public:
    ~SafetyDialog() override;

    Q_INVOKABLE void dismiss();
    bool closed() const { return _closed; }
    QWidget *card() const { return _card; }

signals:
    // Sent once, when the dialog closes (false when the window went away with it open).
    void finished(bool result);

protected:
    SafetyDialog(QWidget *window, const QString &key, int width);
    // Whether a click outside or Escape may close it now.
    virtual bool dismissible() const { return true; }
    void finish(bool result);
    QWidget *content() const { return _content; }
    void place();

    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab stays inside the dialog, in reading order: nothing under a modal dialog takes the focus.
    bool focusNextPrevChild(bool next) override;

private:
    int _width;
    bool _closed = false;
    QWidget *_card;
    QWidget *_content;
    QScrollArea *_scroll;
    QPointer<QWidget> _previousFocus;
};

class ReportDialog : public SafetyDialog {
    Q_OBJECT
public:
    ReportDialog(QWidget *window, AppState &state, std::optional<qint64> blockTarget, const QString &name,
                 const QString &title, ReportIds ids);

    bool sending() const { return _sending; }
    bool blockTicked() const;

private:
    void refresh();
    void send();
    static QCoro::Task<> _send(QPointer<ReportDialog> self);

    AppState &_state;
    std::optional<qint64> _blockTarget;
    ReportIds _ids;
    std::optional<QString> _reason;
    bool _sending = false;
    std::optional<QString> _error;
    AppTextField *_note;
    QLabel *_counter;
    QCheckBox *_block = nullptr;
    QLabel *_errorLabel;
    QPushButton *_cancel;
    DozButton *_sendButton;
};

class DeleteAccountDialog : public SafetyDialog {
    Q_OBJECT
public:
    DeleteAccountDialog(QWidget *window, AppState &state);

    bool deleting() const { return _deleting; }

protected:
    // The deletion cannot be called back once sent: the dialog stays until it has an answer.
    bool dismissible() const override { return !_deleting; }

private:
    void refresh();
    static QCoro::Task<> _delete(QPointer<DeleteAccountDialog> self);

    AppState &_state;
    bool _deleting = false;
    std::optional<QString> _error;
    AppTextField *_password;
    QLabel *_errorLabel;
    QPushButton *_cancel;
    RingButton *_confirm;
};

} // namespace doz
