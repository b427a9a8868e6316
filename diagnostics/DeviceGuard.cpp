#include "DeviceGuard.h"

#include "Console.h"
#include "ErrnoText.h"

namespace {

using Change = DeviceGuard::Change;

// Who reports a failed undo, and the request that undoes the change.
struct UndoName {
    const char* operation;
    const char* request;
};

UndoName NameOf(Change change) {
    switch (change) {
        case Change::DisplayMode: return {"LedTest", "SetDisplayMode"};
        case Change::CameraMode: return {"LedTest", "SetCameraMode"};
        case Change::DarkMode: return {"DarkmodeTest", "EnterDarkMode"};
        case Change::FrontPanelBrightness: return {"BrightnessTest", "SetBrightness"};
        case Change::CameraBrightness: return {"CameraBrightnessTest", "SetCameraBrightness"};
        case Change::DiagnosticMode: return {"DisableFrontPanelDiagnostics", "DisableDiagMode"};
    }
    return {"DeviceGuard", "?"};
}

// A request the service answered with a refusal, or that never left: the
// device cannot have applied it.
bool CertainlyNotApplied(const RequestResult& result) {
    using Outcome = RequestResult::Outcome;
    if (result.Answered()) return result.status != 0;
    return result.outcome == Outcome::NotInitialised || result.outcome == Outcome::Unreachable;
}

}  // namespace

void ReportRequestFailure(const char* operation, const char* request, const RequestResult& result) {
    console::Err() << operation << ": " << request;
    if (result.Answered()) {
        console::Err() << " refused with status " << result.status << console::endl;
    } else if (result.outcome == RequestResult::Outcome::TimedOut) {
        console::Err() << " got no reply" << console::endl;
    } else {
        console::Err() << " got no reply (" << errno_text::Describe(result.error) << ")" << console::endl;
    }
}

DeviceGuard::DeviceGuard(UserInputHalClient& userInputHal) : userInputHal(userInputHal) {}

template <typename Send>
bool DeviceGuard::Make(const Entry& entry, Send send) {
    const bool added = Register(entry);
    const bool accepted = send() == 0;
    if (!accepted && added && CertainlyNotApplied(userInputHal.LastResult())) Forget(entry);
    return accepted;
}

bool DeviceGuard::SetDisplayMode(RemoteMessage::e_RemoteMode mode) {
    return Make({Change::DisplayMode, e_CameraPortFront}, [&] { return userInputHal.SetDisplayMode(mode); });
}

bool DeviceGuard::SetCameraMode(e_CameraPort port, RemoteMessage::e_RemoteMode mode) {
    return Make({Change::CameraMode, port}, [&] { return userInputHal.SetCameraMode(port, mode); });
}

bool DeviceGuard::EnterDarkMode() {
    return Make({Change::DarkMode, e_CameraPortFront}, [&] { return userInputHal.EnterDarkMode(true); });
}

bool DeviceGuard::SetFrontPanelBrightness(e_BrightnessLevel level) {
    return Make({Change::FrontPanelBrightness, e_CameraPortFront},
                [&] { return userInputHal.SetBrightness(FrontPanelBrightnessItem::e_BrightnessFrontPanel, level); });
}

bool DeviceGuard::SetCameraBrightness(e_CameraPort port, e_BrightnessLevel level) {
    return Make({Change::CameraBrightness, port}, [&] { return userInputHal.SetCameraBrightness(port, level); });
}

bool DeviceGuard::EnableDiagMode() {
    return Make({Change::DiagnosticMode, e_CameraPortFront}, [&] { return userInputHal.EnableDiagMode(); });
}

// A change already registered keeps its one undo: a later step of the same
// kind (the next brightness level) needs no other.
bool DeviceGuard::Register(const Entry& entry) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].change == entry.change && entries[i].port == entry.port) return false;
    }
    if (count == kMaxEntries) return false;  // cannot happen: a run makes one change of each kind per port
    entries[count++] = entry;
    return true;
}

void DeviceGuard::Forget(const Entry& entry) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].change != entry.change || entries[i].port != entry.port) continue;
        for (std::size_t j = i + 1; j < count; ++j) entries[j - 1] = entries[j];
        --count;
        return;
    }
}

bool DeviceGuard::Undo(const Entry& entry) {
    int code = 0;
    switch (entry.change) {
        case Change::DisplayMode: code = userInputHal.SetDisplayMode(RemoteMessage::e_RemoteModeNormal); break;
        case Change::CameraMode:
            code = userInputHal.SetCameraMode(entry.port, RemoteMessage::e_RemoteModeNormal);
            break;
        case Change::DarkMode: code = userInputHal.EnterDarkMode(false); break;
        case Change::FrontPanelBrightness:
            code = userInputHal.SetBrightness(FrontPanelBrightnessItem::e_BrightnessFrontPanel, e_BrightnessLevel5);
            break;
        case Change::CameraBrightness: code = userInputHal.SetCameraBrightness(entry.port, e_BrightnessLevel5); break;
        case Change::DiagnosticMode: code = userInputHal.DisableDiagMode(); break;
    }
    if (code == 0) return true;
    const UndoName name = NameOf(entry.change);
    ReportRequestFailure(name.operation, name.request, userInputHal.LastResult());
    return false;
}

// In the order the changes were made, as a test's own end undoes them. Each
// undo is sent once, whatever its answer: a second try would meet the same
// refusal, or wait out another request limit for a service that is gone.
bool DeviceGuard::RestoreEntries(bool every, Change change) {
    bool confirmed = true;
    std::size_t i = 0;
    while (i < count) {
        if (!every && entries[i].change != change) {
            ++i;
            continue;
        }
        const Entry entry = entries[i];
        Forget(entry);  // the next entry moves to i
        if (!Undo(entry)) confirmed = false;
    }
    return confirmed;
}

bool DeviceGuard::Restore() { return RestoreEntries(true, Change::DisplayMode); }

bool DeviceGuard::Restore(Change change) { return RestoreEntries(false, change); }

bool DeviceGuard::Holds(Change change) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].change == change) return true;
    }
    return false;
}
