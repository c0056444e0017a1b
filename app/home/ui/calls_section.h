#pragma once

// The calls section: the calls tab while the account's server features have calls on, otherwise
// CallsSoon (a note that calls are coming, and the contacts with a search field, each opening its
// chat). Both get the section's app bar with the account button.
//
// Keys: "calls-section", "calls-search", "calls-list", "calls-soon", "calls-contacts-title",
// "contact-<id>", "calls-no-match", "calls-failed", "calls-retry".

#include "parts/ui/home_parts.h"
#include "home/ui/section_page.h"
#include "models/chat_summary.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QScrollArea;

namespace doz {

class AppTextField;
class MenuGuard;
class SectionAppBar;

class CallsSoon : public QWidget {
    Q_OBJECT
public:
    // bar: the section's app bar, taken (none: no bar).
    CallsSoon(AppState &state, SectionAppBar *bar, QWidget *parent = nullptr);
    ~CallsSoon() override;

    // (the people feature is on, the contacts version).
    std::pair<bool, qint64> _wanted() const;
    QCoro::Task<> _load();
    // The contacts that match the query, in the server's order.
    QList<PersonInfo> _shown() const;
    void _open(const PersonInfo &person);

    bool loading() const { return _loading; }
    bool failed() const { return _failed; }
    int builds() const { return _builds; }
    int loads() const { return _loads; }

signals:
    // A contact's chat is to be opened.
    void openChat(const BotInfo &chat);

private:
    void _changed();
    void rebuild();

    AppState &_state;
    AppTextField *_search;
    QScrollArea *_scroll;
    QWidget *_content = nullptr;
    QString _query;
    std::optional<QList<PersonInfo>> _contacts;
    bool _failed = false;
    bool _loading = false;
    std::optional<std::pair<bool, qint64>> _lastWanted;
    bool _stale = false;
    HomeTab _seenSection;
    int _builds = 0;
    int _loads = 0;
};

class CallsSection : public SectionPage {
    Q_OBJECT
public:
    explicit CallsSection(const SectionPageArgs &args, QWidget *parent = nullptr);
    ~CallsSection() override;

    bool callsOn() const { return _on; }
    void setWide(bool wide) override;
    void setSelectedChat(std::optional<qint64> chatId) override { (void)chatId; }
    void setSelectedPeer(std::optional<qint64> peer);
    QWidget *body() const { return _body; }

private:
    bool readOn() const;
    void changed();
    void build();
    SectionAppBar *appBar(QList<QWidget *> actions);

    AppState &_state;
    const HomeParts &_parts; // the calls tab comes with the calls feature's part (CallsSoon without)
    QPointer<MenuGuard> _guard;
    bool _wide;
    std::optional<qint64> _peer;
    class TabHost;
    std::unique_ptr<TabHost> _tabHost;
    bool _on = false;
    QPointer<QWidget> _body;
};

} // namespace doz
