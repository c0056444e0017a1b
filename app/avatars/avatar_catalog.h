#pragma once

// The preset avatar catalogue: ready-made pictures grouped in sets, and the set in season. The
// client carries a built-in catalogue whose pictures ship as assets; the server publishes the
// current one, which may add presets (fetched like uploaded pictures) and name a season.
// AvatarCatalogBook holds the catalogue in force for the whole process: restored once from the
// secure store, refreshed from the server with an entity tag.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "base/pending.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class LocalStore;

struct AvatarPreset {
    QString id; // the avatar key is "p-" + id
    QString vi;
    QString en;
    QString group; // a theme word, kept but not shown
    QString set;
    bool operator==(const AvatarPreset &) const = default;
};

struct AvatarSet {
    QString id;
    QString vi;
    QString en;
    QString forWhom; // "group": pictures meant for groups; any other value: everybody
    bool operator==(const AvatarSet &) const = default;
};

struct AvatarCatalog {
    QList<AvatarPreset> presets; // in order of display
    QList<AvatarSet> sets;       // in order of sections
    std::optional<QString> season;
    QString version;
    QString etag; // of the server answer that gave this catalogue; "" for none
    // The last answer of the server (a new catalogue or not-modified); none when never confirmed.
    std::optional<QDateTime> fetchedAt;

    // Reads "presets", "sets", "season" and "version". A malformed catalogue is refused whole with
    // a TypeError: "not a string" for a field that is not a text, "season" for a season that is
    // neither null nor a text, "avatar catalogue: ..." for any other fault.
    static AvatarCatalog fromJson(const QJsonObject &object, const QString &etag, std::optional<QDateTime> fetchedAt);
    // The stored form: the fields above plus "etag" and "fetched_at" (milliseconds or null).
    QJsonObject toJson() const;
    AvatarCatalog seenAt(const QDateTime &time) const;
    QList<AvatarPreset> ofSet(const QString &setId) const;

    // The catalogue the client ships: six sets, 160 presets, no season, never fetched.
    static const AvatarCatalog &builtIn();

    bool operator==(const AvatarCatalog &) const = default;
};

// The secure-store key of the catalogue in force; one for the device, not one per account.
inline constexpr const char *kAvatarCatalogKey = "zazazid.avatar_catalog";

class AvatarCatalogBook : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFreshMs = 86'400'000;

    // The one book of the process, made on first use.
    static AvatarCatalogBook &instance();
    // Tests: a fresh book (built-in catalogue, nothing restored) in place of the one in use.
    static void _resetInstance();

    const AvatarCatalog &catalog() const { return _catalog; }
    // Never fetched, or fetched a day or more ago by the engine clock.
    bool stale() const;

    // Restores the stored copy (once per book), then, unless onlyIfStale finds the catalogue
    // fresh, asks the server with the entity tag of a fetched catalogue and keeps and stores the
    // answer. Never fails. While one refresh runs every caller shares it (their arguments are
    // not used). store is the private cache file; legacy, when given, is the keychain where older
    // versions kept the copy: it is taken over from there once and removed.
    QCoro::Task<> refresh(Api *api, LocalStore *store, bool onlyIfStale, LocalStore *legacy = nullptr);

signals:
    // The catalogue in force was replaced (also when only its fetched-at time moved).
    void changed();

private:
    AvatarCatalogBook();
    void _put(AvatarCatalog catalog);
    static QCoro::Task<> _refresh(QPointer<AvatarCatalogBook> self, QPointer<Api> api, LocalStore *store,
                                  bool onlyIfStale, LocalStore *legacy);
    static QCoro::Task<> _restore(QPointer<AvatarCatalogBook> self, LocalStore *store, LocalStore *legacy);

    AvatarCatalog _catalog;
    bool _restored = false;
    Pending _running;
};

} // namespace doz
