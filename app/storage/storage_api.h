#pragma once

// The account's storage on the server: the records its three operations answer with, and the
// small client that asks for them. The records are read strictly where the server must send a
// value, so a malformed answer fails the call with a TypeError instead of showing wrong figures.

#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;

// One category of the summary ("photo", "video", "file", "audio", "voice", "other"; any other key
// counts as other).
struct StorageCategory {
    QString key;
    qint64 bytes = 0;
    qint64 count = 0;
    qint64 keptCount = 0; // removed by the user but still held by others: still counted
    qint64 keptBytes = 0;

    static StorageCategory fromJson(const QJsonObject &json);
    bool operator==(const StorageCategory &) const = default;
};

// One chat of the summary.
struct StorageChat {
    qint64 chatId = 0;
    QString type; // "saved", "group" or another kind of chat
    QString title;
    qint64 bytes = 0;
    qint64 count = 0;
    qint64 byMe = 0;
    qint64 byBot = 0;
    QString chatKind; // "person" for a chat with a person
    qint64 keptCount = 0;
    qint64 keptBytes = 0;

    bool isPerson() const { return chatKind == QLatin1String("person"); }
    static StorageChat fromJson(const QJsonObject &json);
    bool operator==(const StorageChat &) const = default;
};

struct StorageSummary {
    qint64 used = 0;
    qint64 quota = 0;
    qint64 free = 0;
    double pct = 0; // may exceed 100
    QList<StorageCategory> categories;
    QList<StorageChat> chats;
    QList<qint64> partial; // not empty when the server could not gather every figure

    qint64 filteredBytes() const;
    qint64 count() const;
    qint64 keptBytes() const;
    qint64 keptCount() const;

    static StorageSummary fromJson(const QJsonObject &json);
    bool operator==(const StorageSummary &) const = default;
};

// One stored file of a page.
struct StorageItem {
    QString fileId;
    qint64 chatId = 0;
    QString category;
    QString name;
    qint64 size = 0;
    Timestamp date;
    bool thumb = false;
    qint64 duration = 0; // seconds
    QString home;        // "" is the account's own origin
    bool heldBy = false; // other people still hold the file
    bool dropped = false;
    bool fromStranger = false;

    static StorageItem fromJson(const QJsonObject &json);
    bool operator==(const StorageItem &) const = default;
};

struct StoragePage {
    QList<StorageItem> items;
    std::optional<QString> next; // none on the last page
    QList<qint64> partial;

    static StoragePage fromJson(const QJsonObject &json);
};

// A selection of files by what they are rather than by id.
struct StorageFilter {
    std::optional<QString> category; // none: every category
    std::optional<qint64> chat;      // none: every chat
    qint64 olderThan = 0;            // seconds; 0 is any age

    QJsonObject toJson() const;
    bool operator==(const StorageFilter &) const = default;
};

struct StorageDeleteResult {
    qint64 deleted = 0;
    qint64 freed = 0;
    QJsonArray missed; // ids of files that were not deleted
    QStringList kept;  // ids removed for the user that others still hold: nothing freed for them

    static StorageDeleteResult fromJson(const QJsonObject &json);
};

// A delete by filter was refused: the server no longer counts the files the user saw.
class StorageCountChanged : public std::exception {
public:
    const char *what() const noexcept override { return "storage count changed"; }
};

// What a delete removes: either the files a filter selects (while the server still counts
// expectCount of them) or the files listed; exactly one of the two.
struct StorageDeleteRequest {
    std::optional<StorageFilter> filter;
    std::optional<qint64> expectCount;
    std::optional<QStringList> fileIds;
};

class StorageApi {
public:
    using HomeResolver = std::function<Api &(const QString &home)>;

    StorageApi(Api &api, HomeResolver apiForHome) : _api(&api), _apiForHome(std::move(apiForHome)) {}

    static constexpr int kPageSize = 60;

    Api &api() const { return *_api; }

    // GET "/api/v1/storage" with "older_than".
    QCoro::Task<StorageSummary> summary(qint64 olderThan = 0) const;
    // One page of stored files; sort is "size", "new" or "old".
    QCoro::Task<StoragePage> files(std::optional<QString> category, std::optional<qint64> chat, qint64 olderThan,
                                   QString sort, std::optional<QString> cursor = {}) const;
    // Throws std::invalid_argument before any request unless exactly one selection is given; a
    // refused count becomes StorageCountChanged.
    QCoro::Task<StorageDeleteResult> deleteFiles(StorageDeleteRequest request) const;
    // The client of the origin that stores a file (at once; an unknown origin throws the
    // ApiException 404 of an unreachable server).
    Api &apiForHome(const QString &home) const { return _apiForHome(home); }

private:
    Api *_api;
    HomeResolver _apiForHome;
};

} // namespace doz
