#pragma once

// The conversation's side panel: the chat's pins or its plan shown beside the messages while the
// conversation area is wide, else as a dialog, a pushed page or a bottom sheet.
//
// The screen owns one ChatSideController and wraps its column in a ChatSideHost; openChatPanel
// picks the form of each request and asks the caller's builder for the panel made for it:
//
//   detach(openChatPanel(this, *_side, [=](PanelForm form) { return new PinsPanel(form, ...); },
//                        QStringLiteral("pins")), "pins panel");

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Motion;

// A side column's face: the palette's panel with a 1 px divider down its left edge.
void paintSideColumn(QWidget *column);

// How a panel is shown; panels adapt their chrome to it and know from it how to close.
enum class PanelForm { side, dialog, fullScreen, sheet };

// The open side panel: its kind and view, both set or both none, and the conversation area's
// width at the host's last layout. The controller owns the panel it holds.
class ChatSideController : public QObject {
    Q_OBJECT
public:
    explicit ChatSideController(QObject *parent = nullptr);
    ~ChatSideController() override;

    const std::optional<QString> &kind() const { return _kind; }
    QWidget *panel() const { return _panel; }
    double width() const { return _width; }
    void _setWidth(double width) { _width = width; }

    // Stores both and notifies; a panel it replaces goes.
    void open(const QString &kind, QWidget *panel);
    // Clears both and notifies.
    void close();

signals:
    void changed();

private:
    void _release();

    std::optional<QString> _kind;
    QPointer<QWidget> _panel;
    double _width = 0;
};

// The row that puts the open panel at the right of the conversation's body: a 420 px box
// ("chat-side-panel") once the area is 820 px wide, sliding in from the right over 220 ms each
// time it appears or its kind changes (at once with reduced motion). Narrower, the panel is kept
// by the controller but not shown.
class ChatSideHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSideFromWidth = 820;
    static constexpr int kPanelWidth = 420;
    static constexpr qint64 kSlideMs = 220;

    ChatSideHost(ChatSideController *side, QWidget *body, QWidget *parent = nullptr);

    QWidget *body() const { return _body; }
    // The sliding box, and its horizontal offset: 1 its own width to the right, 0 in place.
    QWidget *panelBox() const { return _box; }
    double slideOffset() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _sync();
    void _place();

    QPointer<ChatSideController> _side;
    QWidget *_body;
    QWidget *_box;
    Motion *_slide;
    std::optional<QString> _shownKind;
};

// Builds the panel for the form it will be shown in.
using ChatPanelBuilder = std::function<QWidget *(PanelForm form)>;

// The window width from which the non-side forms are dialogs; below it pages or sheets.
constexpr int kChatPanelDialogFromWidth = 640;
// Share of the available height a bottom sheet takes.
constexpr double kChatPanelSheetHeight = 0.88;

// Shows a panel of the kind: at the side when the area was wide at the host's last layout (the
// same kind again closes it), else a dialog from 640 px of window width, else a full page, or a
// bottom sheet with sheetOnPhone. Completes at once for the side, when the dialog, page or sheet
// closes otherwise.
QCoro::Task<> openChatPanel(QWidget *context, ChatSideController *side, ChatPanelBuilder builder, QString kind,
                            bool sheetOnPhone = false);

// Closes the dialog, page or sheet that holds the panel (a panel's own close outside the side).
void popChatPanel(QWidget *panel);

} // namespace doz
