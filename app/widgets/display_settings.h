#pragma once

// The user's display settings every view reads: the text size, reduced motion and bold text, and
// the window's bottom safe-area inset. On the desktop the text size is the application's own
// setting (the system's is not read), there is no safe area, and tap feedback does nothing.
// Each defaults to the plain value; tests set them and put them back with resetDisplaySettings.

#include <QObject>

namespace doz {

// Tells views that a setting changed, so that they lay out again.
class DisplaySettings : public QObject {
    Q_OBJECT
public:
    static DisplaySettings &instance();

signals:
    void changed();

private:
    DisplaySettings() = default;
};

// Factor on every text size; 1.0 by default, kept above 0.
double textScale();
void setTextScale(double scale);

// The request to show no motion: the own setting or the platform's request to disable animations.
bool reducedMotion();
void setReducedMotion(bool on);

bool boldText();
void setBoldText(bool on);

// The room at the bottom of the window that views keep clear; 0 on the desktop.
int safeAreaBottom();
void setSafeAreaBottom(int px);

// The platform's feedback to a tap (a haptic tick on phones); nothing on the desktop.
void tapFeedback();

void resetDisplaySettings();

} // namespace doz
