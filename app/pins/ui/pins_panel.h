#pragma once

// The full list of one chat's pinned messages, paged from the server 50 at a time: go to a pin,
// unpin one or all, and, in a bot chat, choose which pins the bot always remembers, with the
// remembered-pins quota and its meter. It changes pins only through the state's pin operations
// and follows the state's change signal to notice pins changed elsewhere.
//
//   auto *panel = new PinsPanel(state, chatId, PanelForm::side);
//   connect(panel, &PinsPanel::goRequested, this, &Screen::jumpTo);

#include "api/api_endpoints.h"
#include "widgets/chat_side_panel.h"
#include "widgets/visible_list.h"

#include <QFont>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QStackedWidget;

namespace doz {

class PinVoiceLabels;

class AppState;
struct BotInfo;
class PinCardRow;

class PinsPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNearEnd = 200;
    static constexpr int kAvatarSize = 28;

    // labels: the voice messages' labels for the quotes (none: no voice labels); they outlive it.
    PinsPanel(AppState &state, qint64 chatId, PanelForm form, QWidget *parent = nullptr,
              const PinVoiceLabels *labels = nullptr);
    ~PinsPanel() override;

    const PinVoiceLabels &labels() const { return _labels; }

    PanelForm form() const { return _form; }
    qint64 chatId() const { return _chatId; }

    // The panel's state.
    const QList<PinListItem> &items() const { return _items; }
    qint64 endCount() const { return _endCount; }
    qint64 allTotal() const { return _allTotal; }
    bool rememberOnly() const { return _rememberOnly; }
    qint64 rememberCount() const { return _rememberCount; }
    qint64 rememberChars() const { return _rememberChars; }
    qint64 maxCount() const { return _maxCount; }
    qint64 maxChars() const { return _maxChars; }
    const QSet<qint64> &togglingIds() const { return _togglingIds; }
    bool loaded() const { return _loaded; }
    bool failed() const { return _failed; }
    bool loading() const { return _loading; }
    bool moreFailed() const { return _moreFailed; }
    int loadGeneration() const { return _loadGeneration; }

    // Derived on every use.
    std::optional<BotInfo> _chat() const;
    bool _isBot() const;
    bool _canManage() const;
    qint64 _all() const;
    qint64 _rememberedCount() const;

    struct Pinner {
        qint64 id = 0;
        QString name;
        QString avatar;
        bool operator==(const Pinner &) const = default;
    };
    Pinner _pinner(const PinListItem &item) const;
    // The toast for a refused remember change.
    QString _refusal(std::exception_ptr error) const;

    // The controls' actions.
    void _pick(bool rememberOnly);
    void _reload();
    void _more();
    QCoro::Task<> _toggle(PinListItem item);
    QCoro::Task<> _unpin(PinListItem item);
    QCoro::Task<> _unpinAll();
    void _go(qint64 messageId);
    void _close();
    // Pulls the next page when the list's end is within 200 px.
    void _nearEnd();

    // The painted list of pin cards ("pins-list"): one row item per pin, no widget per pin.
    VisibleListView *list() const { return _list; }
    // The live card of a pin (none when it is not built).
    PinCardRow *cardRow(qint64 messageId) const;
    // What the list's end shows while more pins are held by the server.
    enum class More { none, loading, retry };
    More more() const;
    QString title() const;

signals:
    // A pin's "go to" (a dialog, page or sheet has closed itself first).
    void goRequested(qint64 messageId);
    // The close button at the side.
    void closeRequested();

private:
    struct SnapshotKey {
        qint64 total = 0;
        QString etag;
        qint64 rememberCount = 0;
        qint64 rememberChars = 0;
        bool operator==(const SnapshotKey &) const = default;
    };
    std::optional<SnapshotKey> _snapshot() const;
    QCoro::Task<> _first(int generation);
    void _took(const PinPage &page);
    void _checkAfterFrame();
    void _changed();
    void _rebuild();
    void _buildChrome();
    void _fillCards();
    void _hover(QPoint viewportPoint);

    AppState &_state;
    const PinVoiceLabels &_labels;
    const qint64 _chatId;
    const PanelForm _form;

    QList<PinListItem> _items;
    qint64 _endCount = 0;
    qint64 _allTotal = 0;
    bool _rememberOnly = false;
    qint64 _rememberCount = 0;
    qint64 _rememberChars = 0;
    qint64 _maxCount = 10;
    qint64 _maxChars = 4000;
    QSet<qint64> _togglingIds;
    QSet<qint64> _unpinningIds; // a second unpin of a message while one runs is ignored
    bool _loaded = false;
    bool _failed = false;
    bool _loading = false;
    bool _moreFailed = false;
    int _loadGeneration = 0;
    std::optional<SnapshotKey> _lastSnapshot;

    QLabel *_title = nullptr;
    QWidget *_chips = nullptr;
    QStackedWidget *_content = nullptr;
    QWidget *_error = nullptr;
    QWidget *_loadingDot = nullptr;
    QWidget *_empty = nullptr;
    VisibleListView *_list = nullptr;
    QString _cardsKey;
    QPointer<QObject> _hoverFilter;
    QWidget *_footer = nullptr;
};

// One pin's card, painted into the panel's list: the pinner's avatar, name and time, the
// remembered mark, three lines of the quote, "Đi tới tin", "Bỏ ghim" for those who manage the
// chat, and in a bot chat the "Bot nhớ" switch. Its parts carry the stable keys of the card
// (partRect); a click on a part runs it, Enter on the focused card goes to the pin.
class PinCardRow : public VisibleRow {
public:
    struct Look {
        PinListItem item;
        PinsPanel::Pinner who;
        bool bot = false;
        bool manage = false;
        bool toggling = false; // a remember change runs: the switch takes no taps
    };
    static constexpr int kGap = 10;       // between two cards
    static constexpr int kSideInset = 12; // the list's margin left and right
    static constexpr int kRadius = 14;

    PinCardRow(PinsPanel *panel, Look look);
    QString key() const override { return QString::number(_look.item.message.id); }
    // The stable key of the card ("pin-row-" + the message id).
    QString name() const { return QStringLiteral("pin-row-") + key(); }
    const Look &look() const { return _look; }

    // Where a part is drawn in row coordinates ("pins-name-", "pins-when-", "pins-mark-",
    // "pins-quote-", "pins-go-", "pins-unpin-", "pins-remember-area-" and "pins-switch-" + the
    // message id); empty when the card does not show it.
    QRectF partRect(const QString &part) const;
    QStringList parts() const { return _parts.keys(); }
    // The part under a point; "" for none.
    QString partAt(QPointF point) const;
    bool switchEnabled() const { return !_look.toggling; }
    QStringList quoteLines() const { return _quote; }
    QString hovered() const { return _hovered; }
    void setHovered(const QString &part);

    void paint(QPainter &painter, int width) override;
    void press(QMouseEvent *event) override;
    void release(QMouseEvent *event) override;
    QString toolTipAt(QPoint point) const override;
    bool focusable() const override { return true; }
    void activate() override;

protected:
    int layoutFor(int width) override;

private:
    QString _part(const char *prefix) const { return QLatin1String(prefix) + key(); }
    void _run(const QString &part);

    QPointer<PinsPanel> _panel;
    Look _look;
    QHash<QString, QRectF> _parts;
    QRectF _card;
    QRectF _avatar;
    QStringList _quote;
    QString _name;
    QString _when;
    QString _pressed;
    QString _hovered;
    QFont _nameFont, _whenFont, _markFont, _quoteFont, _actionFont, _switchFont;
};

} // namespace doz
