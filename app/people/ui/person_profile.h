#pragma once

// The profile of the person on the other side of a person chat: who they are, message and call,
// the photos, files and links exchanged in pages, the groups shared with them, and the contact,
// block and report actions. The person is read from the book afresh at every build.
//
//   auto *profile = new PersonProfileScreen(state, person, inPanel);
//   connect(profile, &PersonProfileScreen::messageAsked, profile, [profile] { closeOwnRoute(profile); });

#include "models/chat_message.h"
#include "models/chat_summary.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace doz {

class AppState;

class PersonProfileScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAvatar = 96;
    static constexpr int kPage = 50;

    PersonProfileScreen(AppState &state, PersonInfo person, bool inPanel = true, QWidget *parent = nullptr);

    // The record shown: the book's person entry when there is one, else the given one.
    PersonInfo shown() const;
    const QString &tab() const { return _tab; }
    void setTab(const QString &tab);
    const QHash<QString, QList<ChatMessage>> &lists() const { return _lists; }
    bool hasMore(const QString &tab) const { return _more.contains(tab); }
    bool loadingMore() const { return _loadingMore; }

    QCoro::Task<> _refresh();
    QCoro::Task<> _loadShared(QString tab);
    QCoro::Task<> _moreShared();
    // The busy guard of the contact actions: nothing while busy; ApiException texts as warnings.
    QCoro::Task<> _run(std::function<QCoro::Task<>()> action);

    // Shows the call action ("profile-call") beside the message action; it runs call.
    void offerCall(std::function<void()> call);

    // The address a link row opens: the first web address of the text, its trailing punctuation
    // removed; empty when there is none.
    static QString linkOf(const QString &text);

signals:
    // "Nhắn tin" was pressed.
    void messageAsked();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void keepPage(const QString &tab, const QList<ChatMessage> &page, bool first);
    void addShared(QWidget *page, const PersonInfo &person);
    void addContactRows(QWidget *page, const PersonInfo &person);
    QCoro::Task<> _removeContact();
    void closeAndOpen(qint64 chatId, std::optional<qint64> at);

    AppState &_state;
    PersonInfo _person;
    bool _inPanel;
    QString _tab = QStringLiteral("media");
    QHash<QString, QList<ChatMessage>> _lists;
    QSet<QString> _loading;
    QSet<QString> _failed;
    QSet<QString> _more;
    bool _loadingMore = false;
    int _tabVisit = 0; // raised at every change of tab: a page answers only the visit that asked
    bool _busy = false;
    std::function<void()> _call;
    QWidget *_back;
    QVBoxLayout *_body;
};

} // namespace doz
