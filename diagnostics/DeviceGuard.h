// The one owner of every change a run makes to the device, and of putting
// each back.
//
// A change is registered with its undo before its request is sent: a reply
// that is lost or late may still have been applied, so only a refusal (or a
// request that never left) forgets it again. Restore() sends the undo of
// everything still registered, in the order the changes were made, each
// once, and says on stderr which one was refused or got no reply. Every way out of a test ends in
// Restore(): its normal end, a failed step, a termination signal that cut a
// hold short, and the run's end (the Diagnostics object restores whatever a
// test left before it goes).
#pragma once

#include <cstddef>

#include "HalClients.h"
#include "Items.h"

// Says on stderr why `request` of `operation` failed: refused with the
// service's status, or no reply (and why, when the failure was here).
void ReportRequestFailure(const char* operation, const char* request, const RequestResult& result);

class DeviceGuard {
public:
    // What a change altered; each is undone by its own request.
    enum class Change {
        DisplayMode,           // undone by display mode normal
        CameraMode,            // camera mode normal, on the change's port
        DarkMode,              // dark mode off
        FrontPanelBrightness,  // the default level 5
        CameraBrightness,      // the default level 5, on the change's port
        DiagnosticMode,        // the front panel's diagnostic mode off
    };

    explicit DeviceGuard(UserInputHalClient& userInputHal);
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

    // The change requests, each registered before it is sent; true when
    // the service accepted it.
    bool SetDisplayMode(RemoteMessage::e_RemoteMode mode);
    bool SetCameraMode(e_CameraPort port, RemoteMessage::e_RemoteMode mode);
    bool EnterDarkMode();
    bool SetFrontPanelBrightness(e_BrightnessLevel level);
    bool SetCameraBrightness(e_CameraPort port, e_BrightnessLevel level);
    bool EnableDiagMode();

    // Undoes every registered change, oldest first; true when the device
    // confirmed each undo (also when there was nothing to undo).
    bool Restore();
    // Undoes the registered changes of one kind only (the diagnostic mode
    // is left while the rest of a run goes on).
    bool Restore(Change change);
    // True while a change of that kind waits for its undo.
    bool Holds(Change change) const;

private:
    struct Entry {
        Change change;
        e_CameraPort port;
    };
    static constexpr std::size_t kMaxEntries = 8;  // one per kind and camera port is all a run makes

    // Sends a change whose undo `entry` describes; see the class comment.
    template <typename Send>
    bool Make(const Entry& entry, Send send);
    bool Register(const Entry& entry);
    void Forget(const Entry& entry);
    // Sends entry's undo and reports a failure; true when accepted.
    bool Undo(const Entry& entry);
    // Undoes the entries of kind `change` (all of them when `every`).
    bool RestoreEntries(bool every, Change change);

    UserInputHalClient& userInputHal;
    Entry entries[kMaxEntries]{};
    std::size_t count = 0;
};
