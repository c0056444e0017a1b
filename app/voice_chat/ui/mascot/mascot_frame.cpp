/*
 * Works out how the mascot looks: the chat state gives a pose, the chosen voice a style, and pose,
 * mood, level and loop phases give one frame. mascotFrame starts from a default frame and sets
 * just the fields its pose needs. The phases run from 0 to 1, and the speaking sines make whole
 * cycles in that span, so the loop closes without a jump. lerp mixes two finished frames for a
 * transition.
 */
#include "voice_chat/ui/mascot/mascot_frame.h"

#include "models/user_settings.h"
#include "models/voice_list.h"
#include "voice_chat/voice_chat_session.h"

#include <QHashFunctions>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace doz {

namespace {

constexpr double kFramePi = std::numbers::pi;

struct BlinkWindow {
    double start;
    double end;
};
// The blink windows of the 11 s loop: 4.35 s to 4.5 s and 10.85 s to 11 s.
constexpr BlinkWindow kBlinkWindows[] = {{0.39545454545454545, 0.4090909090909091}, {0.9863636363636363, 1.0}};

} // namespace

MascotFrame MascotFrame::lerp(const MascotFrame &a, const MascotFrame &b, double t)
{
    if (t == 0)
        return a;
    if (t == 1)
        return b;
    auto mix = [t](double x, double y) { return x + (y - x) * t; };
    MascotFrame f;
    f.offsetY = mix(a.offsetY, b.offsetY);
    f.scaleX = mix(a.scaleX, b.scaleX);
    f.scaleY = mix(a.scaleY, b.scaleY);
    f.tilt = mix(a.tilt, b.tilt);
    f.eyeScale = mix(a.eyeScale, b.eyeScale);
    f.eyeOpen = mix(a.eyeOpen, b.eyeOpen);
    f.lookX = mix(a.lookX, b.lookX);
    f.lookY = mix(a.lookY, b.lookY);
    f.mouthOpen = mix(a.mouthOpen, b.mouthOpen);
    // The dots and the mood have no half-way value, so they switch in the middle: at 0.25 they are
    // still a's, at 0.5 already b's.
    const MascotFrame &late = t >= 0.5 ? b : a;
    f.dotsPhase = late.dotsPhase;
    f.mood = late.mood;
    return f;
}

size_t qHash(const MascotFrame &f, size_t seed)
{
    // has_value goes in beside the phase so that no dots and dots at phase 0 are hashed from
    // different input.
    return qHashMulti(seed, f.offsetY, f.scaleX, f.scaleY, f.tilt, f.eyeScale, f.eyeOpen, f.lookX, f.lookY, f.mouthOpen,
                      f.dotsPhase.has_value(), f.dotsPhase.value_or(0), int(f.mood));
}

MascotPose poseFor(VoiceChatState state, bool muted)
{
    switch (state) {
    case VoiceChatState::idle:
    case VoiceChatState::listening:
    case VoiceChatState::capturing:
        // Muting changes the pose only in these states; a reply that is awaited or spoken keeps
        // its own.
        return muted ? MascotPose::idle : MascotPose::listen;
    case VoiceChatState::sending:
    case VoiceChatState::waitingBot:
        return MascotPose::think;
    case VoiceChatState::speaking:
        return MascotPose::speak;
    case VoiceChatState::paused:
    case VoiceChatState::offline:
    case VoiceChatState::ended:
        break;
    }
    return MascotPose::idle;
}

MascotStyle mascotStyleFor(const UserSettings &settings, const std::optional<VoiceList> &voices)
{
    const VoiceList list = voices ? *voices : VoiceList::builtIn();
    const std::optional<VoiceChoice> voice = list.find(list.chosen(settings.ttsVoice));
    // A voice that is not found gets the same style as one that is not male.
    return voice && voice->gender == QLatin1String("male") ? MascotStyle::b : MascotStyle::c;
}

double blinkEyeOpen(double x)
{
    for (const BlinkWindow &w : kBlinkWindows) {
        if (x > w.start && x < w.end) {
            const double u = (x - w.start) / (w.end - w.start);
            // d falls from 1 at the window's edges to 0 in its middle. At u = 0.25, d is 0.5 and
            // the eye is 0.1 / 0.6 * 0.9 + 0.1 = 0.25 open; from u = 0.3 to 0.7 it stays at 0.1.
            const double d = std::abs(1 - 2 * u);
            return std::clamp((d - 0.4) / 0.6, 0.0, 1.0) * 0.9 + 0.1;
        }
    }
    return 1;
}

MascotFrame mascotFrame(MascotPose pose, MascotMood mood, double blink, double level, double c)
{
    MascotFrame f;
    switch (pose) {
    case MascotPose::idle:
        f.eyeOpen = blinkEyeOpen(blink);
        break;
    case MascotPose::listen:
        f.scaleX = f.scaleY = 1 + 0.045 * level;
        f.tilt = -0.06981317007977318; // −4°
        f.eyeScale = 1.16;
        // A level above 0 holds the eyes open through a blink window.
        f.eyeOpen = level > 0 ? 1 : blinkEyeOpen(blink);
        f.lookX = -0.15;
        break;
    case MascotPose::think:
        f.eyeOpen = 0.82;
        f.lookX = 0.45;
        f.lookY = -0.6;
        f.dotsPhase = c;
        break;
    case MascotPose::speak: {
        // The absolute sine gives four hops a loop; at c = 0.125 it is 1, which puts a neutral
        // face at -1.6 and a happy one at -2.2.
        const double hop = std::abs(std::sin(4 * kFramePi * c));
        f.offsetY = mood == MascotMood::sorry ? 1.2 : (mood == MascotMood::happy ? -2.2 : -1.6) * hop;
        // Width and height move in opposite directions: at c = 0.0625 they are 0.98 and 1.025.
        f.scaleX = 1 - 0.02 * std::sin(8 * kFramePi * c);
        f.scaleY = 1 + 0.025 * std::sin(8 * kFramePi * c);
        f.tilt = mood == MascotMood::sorry ? 0.08726646259971647 : 0; // 5°
        f.lookY = mood == MascotMood::sorry ? 0.5 : 0;
        // The product of two sines of different speed makes the mouth move unevenly. A neutral
        // mouth stays between 0.25 and 1, while the other moods can close it fully.
        f.mouthOpen = (mood == MascotMood::neutral ? 0.25 : 0)
                      + 0.75 * std::abs(std::sin(6 * kFramePi * c) * std::sin(2 * kFramePi * c + 0.6));
        f.mood = mood;
        break;
    }
    }
    return f;
}

} // namespace doz
