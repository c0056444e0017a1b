#pragma once

// The settings' section "Dữ liệu và bộ nhớ" with its two entries (the account's storage on the
// server against the quota, and what this device keeps of the messages), the opener of the account
// storage screen, and the nudge the chat list shows once per signed-in session when the account is
// nearly full.
//
//   auto *section = new StorageSettingsSection(app, settingsColumn);
//   openAccountStorage(this, app); // a panel, a page, or in place inside the settings panel

// Qt first: moc reads this header.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppState;
class StoragePanelScope;

// Opens the account storage screen: inside the settings panel when one surrounds context, else as a
// dialog from 640 px of window width, else as a swipe-back page. Returns at once. With a section,
// the screen shows the device row and its tap opens that section's on-device storage screen.
class StorageSettingsSection;
void openAccountStorage(QWidget *context, AppState &app, std::optional<qint64> cacheBytes = std::nullopt,
                        StorageSettingsSection *deviceCacheFrom = nullptr);

class StorageSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit StorageSettingsSection(AppState &app, QWidget *parent = nullptr);
    ~StorageSettingsSection() override;

    // Measures what the device keeps (nothing for the model that keeps nothing); the newest
    // measurement wins.
    QCoro::Task<> measure();
    // Opens the device cache screen (through the given scope, else the one around the section) and
    // measures again once it is closed.
    QCoro::Task<> openDeviceCache(StoragePanelScope *scope = nullptr);

    const std::optional<qint64> &cacheBytes() const { return _cacheBytes; }
    bool storageLoading() const { return _storageLoading; }
    bool cacheFailed() const { return _cacheFailed; }
    int measurements() const { return _cacheLoads; }

private:
    QCoro::Task<> _loadSummary();
    void _rebuild();
    bool _storeless() const;

    AppState &_app;
    std::optional<qint64> _cacheBytes;
    bool _storageLoading = true;
    bool _cacheFailed = false;
    int _cacheLoads = 0;
    bool _disposed = false;
    QWidget *_content = nullptr;
};

class StorageNudge : public QWidget {
    Q_OBJECT
public:
    static constexpr double kFromPercent = 90;

    explicit StorageNudge(AppState &app, QWidget *parent = nullptr);
    bool shown() const { return _visible; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _claim();
    void _changed();
    void _rebuild();

    AppState &_app;
    bool _visible = false;
    QLabel *_text = nullptr;
};

} // namespace doz
