#pragma once

// The shared-links screen: every share link of the signed-in account, running ones and ended ones
// in two tabs, newest first, with each link's file, audience, age, expiry or end reason, counters
// and pending alert. It pages through the server's list as the list scrolls (and by itself while
// the rows do not fill the window), and reads the pages it shows again from the top whenever the
// share state reports that the links changed, keeping the scroll offset.
//
//   co_await openSharedLinks(this, state); // a row opens the share-link sheet of its link
//
// Keys: "shared-links-back", "shared-links-title", "shared-links-tab-active", "shared-links-tab-ended",
// "shared-links-list", the rows "shared-link-<id>", "shared-links-footer", "shared-links-refreshing".

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QList>
#include <QPair>
#include <QRect>
#include <QStringList>
#include <QString>
#include <QWidget>

#include "models/chat_file.h"
#include "share/share_models.h"

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;

namespace doz {

class AppState;
class HeaderButton;
class VisibleListView;
class VisibleRow;

// Shows the screen as a panel and completes when it closes; a row opens the share-link sheet.
QCoro::Task<> openSharedLinks(QWidget *context, AppState &state);

// The texts and looks of one row, by the link alone.
namespace shared_links {
// The instant in local time as "dd/MM".
QString date(ShareInstant instant);
// "Không hết hạn", "Còn {n} ngày" (whole days left, rounded up) or "Hết hạn", measured at nowMs.
QString expiry(const ShareLink &link, qint64 nowMs);
// The row's date line: the expiry and "Tạo dd/MM" on the running tab, "· Tạo dd/MM" on the ended one.
QString dateLine(const ShareLink &link, bool ended, qint64 nowMs);
// The end reason of an ended link; rose says whether it is drawn in the warning rose.
QString reason(const ShareLink &link);
bool reasonIsRose(const ShareLink &link);
// The text of the link's pending alert.
QString alert(const ShareLink &link);
// What accessibility reads for the two counters.
QString counters(const ShareLink &link);
enum class Icon { album, video, picture, file };
Icon icon(const ShareLink &link);
// The file record the row's thumbnail and the sheet are asked with.
ChatFile fileOf(const ShareLink &link);
// The footer's text of a failed load.
QString failureText(const std::exception_ptr &failure);
} // namespace shared_links

class SharedLinksScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxFills = 9;
    static constexpr int kLoadWithinPx = 160;
    static constexpr int kMaxWidth = 900;

    explicit SharedLinksScreen(AppState &app, QWidget *parent = nullptr);
    ~SharedLinksScreen() override;

    const QList<ShareLink> &rows() const { return _rows; }
    const QString &tab() const { return _tab; }
    const std::optional<QString> &error() const { return _error; }
    bool loading() const { return _loading; }
    bool more() const { return _more; }
    int pagesLoaded() const { return int(_pages.size()); }
    qint64 fills() const { return _fills; }
    bool refreshing() const { return _refreshRuns > 0; }
    bool errorFromReconcile() const { return _errorFromReconcile; }
    VisibleListView *list() const { return _list; }
    // What the live row of the link shows (title, chip, reason, date line, alert); empty when it is not built.
    QStringList rowTexts(qint64 linkId) const;
    // The footer's text ("" while it shows nothing or the ring) and its "Thử lại" in list viewport coordinates.
    QString footerText() const;
    QRect retryRect() const;
    // Redraws of the screen so far.
    int redraws() const { return _redraws; }

    QCoro::Task<> _reload(bool refreshShares = false);
    QCoro::Task<> _loadPage(bool reconcile = false);
    void _queueSync();
    QCoro::Task<> _refreshShares(qint64 gen);
    void _patchAlerts();
    ShareLink _withCurrentAlert(const ShareLink &link) const;
    void _fillViewport(qint64 gen);
    void _onScroll();
    void _onSharesChanged();
    void _onAccountChanged();
    void _switchTab(const QString &tab);
    // The footer's "Thử lại": the same kind of load that failed.
    void _retry();
    // A row's tap.
    void _open(const ShareLink &link);

signals:
    // A row was tapped.
    void linkOpened(const ShareLink &link);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    class LinkRows;
    using Owner = QPair<std::optional<qint64>, bool>;
    Owner _currentOwner() const;
    bool _current(qint64 gen, const Owner &owner) const;
    void _listen();
    void _unlisten();
    void _redraw();
    void _bindFooter(VisibleRow &footer) const;
    void _retranslate();
    void _mergePlain(const QList<ShareLink> &fetched, bool more, std::optional<qint64> start);
    void _mergeReconcile(const QList<ShareLink> &fetched, bool more, std::optional<qint64> start);
    QCoro::Task<> _pullToRefresh();

    AppState &_app;
    QList<ShareLink> _rows;
    QList<std::optional<qint64>> _pages;
    QString _tab = QStringLiteral("active");
    std::optional<QString> _error;
    std::optional<qint64> _cursor;
    qint64 _gen = 0;
    qint64 _seenRevision = 0;
    qint64 _fills = 0;
    bool _loading = false;
    bool _more = true;
    bool _refreshingShares = false;
    bool _syncQueued = false;
    bool _errorFromReconcile = false;
    Owner _owner;
    QString _language;
    bool _disposed = false;
    int _refreshRuns = 0;
    int _redraws = 0;
    QList<QMetaObject::Connection> _listening;

    HeaderButton *_back;
    QLabel *_title;
    QWidget *_refreshRing;
    QAbstractButton *_activeTab;
    QAbstractButton *_endedTab;
    VisibleListView *_list;
};

} // namespace doz
