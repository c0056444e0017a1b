#pragma once

// What the voice chat's mascot shows at one moment: its pose, its face and one immutable frame of
// body and face values that the painter draws. Lengths are design units of a 64 × 64 square,
// angles radians.

#include "voice_chat/mascot_mood.h"

#include <QtGlobal>

#include <optional>

namespace doz {

enum class VoiceChatState;
struct UserSettings;
struct VoiceList;

// Value order matters: the frame computation branches on it.
enum class MascotPose { idle, listen, think, speak };
// b: gradient body; c: violet body with outline and cheeks.
enum class MascotStyle { b, c };

struct MascotFrame {
    double offsetY = 0; // negative moves the body up
    double scaleX = 1;
    double scaleY = 1;
    double tilt = 0;
    double eyeScale = 1;
    double eyeOpen = 1; // 0.1 mid-blink .. 1 open
    double lookX = 0;   // in steps of 1.6 units
    double lookY = 0;   // negative looks up
    double mouthOpen = 0;
    std::optional<double> dotsPhase; // 0..0.7 while the thinking dots show
    MascotMood mood = MascotMood::neutral;

    // A NaN is unequal to everything, so a frame holding one always repaints.
    bool operator==(const MascotFrame &) const = default;

    // The doubles blend; the dots and the mood jump to b's at the half.
    static MascotFrame lerp(const MascotFrame &a, const MascotFrame &b, double t);
};

size_t qHash(const MascotFrame &frame, size_t seed = 0);

MascotPose poseFor(VoiceChatState state, bool muted);
// The chosen reading voice's gender picks the style; no list means the built-in one.
MascotStyle mascotStyleFor(const UserSettings &settings, const std::optional<VoiceList> &voices);
// level: 0..1; blink and motion: the loops' phases.
MascotFrame mascotFrame(MascotPose pose, MascotMood mood, double blink, double level, double motion);
// Eye openness at a phase of the blink loop: two short blinks a period.
double blinkEyeOpen(double phase);

} // namespace doz
