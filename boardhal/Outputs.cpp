/*
 * Carries out the service's output requests. Each request first checks its arguments. Claim then
 * checks that every LED or backlight it names exists and is not held by another client, saves each
 * one this client does not hold yet, and leases it; only after that are sysfs attributes written.
 * Unclaim, PutBack and PutEverythingBack release leases and write each saved state back, logging
 * every attribute that fails and carrying on with the rest. A brightness request whose written
 * value equals the saved one drops its lease at once, because nothing is left to put back.
 */
#include "Outputs.h"

#include "Conversions.h"
#include "Items.h"
#include "LogClient.h"
#include "Protocol.h"
#include "Status.h"

namespace board {

namespace {

using protocol::log_level::kError;
using protocol::log_level::kNotice;

constexpr std::uint32_t kLedTest = RemoteMessage::e_RemoteModeLedTest;
constexpr std::uint32_t kNormal = RemoteMessage::e_RemoteModeNormal;
constexpr std::uint32_t kFrontPanel = FrontPanelBrightnessItem::e_BrightnessFrontPanel;
// EnterDarkMode accepts only these two values; anything else is kInvalid.
constexpr std::uint32_t kDarkOff = 0;
constexpr std::uint32_t kDarkOn = 1;

std::string LedDevice(const std::string& led) { return DeviceOf(Saved::Kind::Led, led); }

}  // namespace

Outputs::Outputs(Sysfs& sysfs, const Board& board, const Availability& availability)
    : sysfs(sysfs), board(board), availability(availability) {}

Outputs::Targets Outputs::Leds(const std::vector<std::string>& names) {
    Targets targets;
    for (const std::string& name : names) targets.push_back(Target{Saved::Kind::Led, name});
    return targets;
}

// A backlight is missing when the board has none available; an LED is missing when it is named in
// the availability's missing set.
bool Outputs::Missing(const Target& target) const {
    if (target.kind == Saved::Kind::Backlight) return !availability.backlight;
    return availability.missingLeds.count(target.name) != 0;
}

// Logs the attribute's cause and turns it into kDeviceError, so callers can write result =
// Failed(fault) and keep going.
int Outputs::Failed(const AttributeError& fault) const {
    VIVU_LOG(kError, fault.Describe());
    return status::kDeviceError;
}

// Every target is there and this client's to change: none is held by
// another client, and each it does not hold yet is saved and taken. Nothing
// is written unless all of that holds.
int Outputs::Claim(ClientId client, const Targets& targets) {
    // An empty list is answered as no device rather than success; for example, a camera port with
    // no LEDs listed on this board.
    if (targets.empty()) return status::kNoDevice;
    for (const Target& target : targets) {
        if (Missing(target)) return status::kNoDevice;
        if (leases.HeldByAnother(DeviceOf(target.kind, target.name), client)) return status::kBusy;
    }
    // Saving is kept apart from taking. A read that fails part way returns before any lease is
    // created, so the client holds nothing new and the saves made so far are dropped.
    std::vector<Saved> found;
    for (const Target& target : targets) {
        if (leases.HeldBy(DeviceOf(target.kind, target.name), client)) continue;
        Saved saved;
        const AttributeError fault = Save(target, saved);
        if (fault.Failed()) return Failed(fault);
        found.push_back(saved);
    }
    for (const Saved& saved : found) {
        // A name listed twice in targets is saved twice; this check takes it only once, with the
        // first save.
        if (!leases.HeldBy(DeviceOf(saved.kind, saved.name), client)) leases.Take(client, saved);
    }
    return status::kDone;
}

// Puts back what this client holds of `targets`, last first. A target held
// by another client refuses the whole request; one nobody holds is as it
// was already.
int Outputs::Unclaim(ClientId client, const Targets& targets) {
    if (targets.empty()) return status::kNoDevice;
    for (const Target& target : targets) {
        if (Missing(target)) return status::kNoDevice;
        if (leases.HeldByAnother(DeviceOf(target.kind, target.name), client)) return status::kBusy;
    }
    int result = status::kDone;
    // Walking backwards undoes the targets in the reverse of the order Claim saved them.
    // EnterDarkMode lists the backlight first, so it is restored after its LEDs.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        const std::string device = DeviceOf(it->kind, it->name);
        if (!leases.HeldBy(device, client)) continue;
        // The lease is released before the restore is tried, so a failed write still frees the
        // device; the loop goes on and the request answers kDeviceError.
        const AttributeError fault = Restore(leases.Release(device));
        if (fault.Failed()) result = Failed(fault);
    }
    return result;
}

AttributeError Outputs::Save(const Target& target, Saved& saved) const {
    saved.kind = target.kind;
    saved.name = target.name;
    if (target.kind == Saved::Kind::Led) return ReadLed(sysfs, target.name, saved.led);
    return ReadInteger(sysfs, BacklightPath(target.name) + "/" + kernel::kBrightness, saved.backlight);
}

AttributeError Outputs::Restore(const Saved& saved) {
    if (saved.kind == Saved::Kind::Led) return RestoreLed(sysfs, saved.name, saved.led);
    return SetBacklight(sysfs, saved.name, saved.backlight);
}

AttributeError Outputs::DriveLedAtLevel(const std::string& led, std::uint32_t level, long& written) {
    long max = 0;
    // max_brightness is read on every call, so the value follows the device's current range;
    // written is handed back so callers can compare it with the saved state.
    AttributeError fault = ReadInteger(sysfs, LedPath(led) + "/" + kernel::kMaxBrightness, max);
    if (fault.Failed()) return fault;
    written = BrightnessForLevel(level, max);
    return DriveLed(sysfs, led, written);
}

AttributeError Outputs::SetBacklightAtLevel(const std::string& backlight, std::uint32_t level, long& written) {
    long max = 0;
    AttributeError fault = ReadInteger(sysfs, BacklightPath(backlight) + "/" + kernel::kMaxBrightness, max);
    if (fault.Failed()) return fault;
    written = BrightnessForLevel(level, max);
    return SetBacklight(sysfs, backlight, written);
}

// Each LED is tried even when one before it failed: the held ones all go
// back together later.
int Outputs::LightLeds(ClientId client, const std::vector<std::string>& leds) {
    const int claimed = Claim(client, Leds(leds));
    if (claimed != status::kDone) return claimed;
    int result = status::kDone;
    for (const std::string& led : leds) {
        long written = 0;
        const AttributeError fault = DriveLedAtLevel(led, kMaxBrightnessLevel, written);
        if (fault.Failed()) result = Failed(fault);
    }
    return result;
}

int Outputs::SetDisplayMode(ClientId client, std::uint32_t mode) {
    // Normal mode puts back only what this client holds; front-panel LEDs that nobody holds are
    // left as they are.
    if (mode == kLedTest) return LightLeds(client, board.frontPanelLeds);
    if (mode == kNormal) return Unclaim(client, Leds(board.frontPanelLeds));
    return status::kInvalid;
}

int Outputs::SetCameraMode(ClientId client, std::uint32_t port, std::uint32_t mode) {
    // The port is checked before cameraLeds is indexed, and an unknown mode is refused before any
    // lease is touched.
    if (port >= kCameraPorts || (mode != kLedTest && mode != kNormal)) return status::kInvalid;
    if (mode == kLedTest) return LightLeds(client, board.cameraLeds[port]);
    return Unclaim(client, Leds(board.cameraLeds[port]));
}

int Outputs::EnterDarkMode(ClientId client, std::uint32_t on) {
    if (on != kDarkOn && on != kDarkOff) return status::kInvalid;
    Targets targets = Leds(board.darkLeds);
    // The backlight goes to the front of targets. Claim therefore saves and takes it first, so a
    // later ReleaseAll (newest first) restores it after the LEDs, and Unclaim's backward walk does
    // the same.
    if (board.backlight) targets.insert(targets.begin(), Target{Saved::Kind::Backlight, *board.backlight});
    if (on == kDarkOff) return Unclaim(client, targets);
    const int claimed = Claim(client, targets);
    if (claimed != status::kDone) return claimed;
    int result = status::kDone;
    if (board.backlight) {
        // darkBacklight is written as a raw brightness, not through BrightnessForLevel.
        const AttributeError fault = SetBacklight(sysfs, *board.backlight, board.darkBacklight);
        if (fault.Failed()) result = Failed(fault);
    }
    // The LEDs still go dark when the backlight write failed; any failure makes the result
    // kDeviceError.
    for (const std::string& led : board.darkLeds) {
        const AttributeError fault = DriveLed(sysfs, led, 0);
        if (fault.Failed()) result = Failed(fault);
    }
    return result;
}

// A level that writes exactly what was saved is the client putting the
// backlight back: it is released.
int Outputs::SetBrightness(ClientId client, std::uint32_t item, std::uint32_t level) {
    // The argument checks come before the board is consulted, so a bad item or level is kInvalid
    // even on a board without a backlight.
    if (item != kFrontPanel || level > kMaxBrightnessLevel) return status::kInvalid;
    if (!board.backlight) return status::kNoDevice;
    const std::string& backlight = *board.backlight;
    const int claimed = Claim(client, {Target{Saved::Kind::Backlight, backlight}});
    if (claimed != status::kDone) return claimed;
    long written = 0;
    const AttributeError fault = SetBacklightAtLevel(backlight, level, written);
    if (fault.Failed()) return Failed(fault);
    const std::string device = DeviceOf(Saved::Kind::Backlight, backlight);
    // Claim has just succeeded for this single target, so the lease exists and SavedState is not
    // null. For example, with 120 saved and a level that writes 120, the lease is dropped because
    // the device already holds its saved value. A failed write returned above and keeps the lease.
    if (leases.SavedState(device)->backlight == written) (void)leases.Release(device);
    return status::kDone;
}

// An LED goes back to its holder's start only when it had no trigger then:
// a brightness never brings a trigger back.
int Outputs::SetCameraBrightness(ClientId client, std::uint32_t port, std::uint32_t level) {
    if (port >= kCameraPorts || level > kMaxBrightnessLevel) return status::kInvalid;
    const std::vector<std::string>& leds = board.cameraLeds[port];
    const int claimed = Claim(client, Leds(leds));
    if (claimed != status::kDone) return claimed;
    int result = status::kDone;
    for (const std::string& led : leds) {
        long written = 0;
        const AttributeError fault = DriveLedAtLevel(led, level, written);
        if (fault.Failed()) {
            result = Failed(fault);
            continue;
        }
        // A failed LED keeps its lease and is skipped. Each other LED is compared with its own
        // saved state, so a port's LEDs may be released one at a time.
        const Saved* saved = leases.SavedState(LedDevice(led));
        if (saved != nullptr && saved->led.trigger == kernel::kNoTrigger && saved->led.brightness == written) {
            (void)leases.Release(LedDevice(led));
        }
    }
    return result;
}

void Outputs::PutBackAll(const std::vector<Saved>& released, const std::string& why) {
    // Nothing is logged when nothing was released.
    if (!released.empty()) VIVU_LOG(kNotice, why << ": putting back " << released.size() << " device(s)");
    for (const Saved& saved : released) {
        const AttributeError fault = Restore(saved);
        // Each saved state is still written back after an earlier one fails; failures can only be
        // logged, since PutBackAll returns nothing.
        if (fault.Failed()) (void)Failed(fault);
    }
}

void Outputs::PutBack(ClientId client) {
    // ReleaseAll hands back the client's leases newest first, so its changes unwind in the reverse
    // of the order they were made.
    PutBackAll(leases.ReleaseAll(client), "connection " + std::to_string(client) + " closed");
}

void Outputs::PutEverythingBack() { PutBackAll(leases.ReleaseEveryone(), "stopping"); }

}  // namespace board
