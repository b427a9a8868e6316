/*
 * Client wrappers that turn typed calls into requests over VivuIpc to a named service.
 * SubscribeClient resolves its service's name once, at construction, through VivuServerNameList.
 * Call stores each RequestResult in lastResult before returning its code, and the typed clients
 * pack every argument as a 32-bit word. AccelHalClient does not derive from SubscribeClient and
 * looks the name up on every request.
 */
#include "HalClients.h"

#include <cerrno>

namespace {

// A negative value keeps its bits, so -1 is sent as 0xFFFFFFFF.
std::uint32_t Word(int value) { return static_cast<std::uint32_t>(value); }

}  // namespace

SubscribeClient::SubscribeClient(VivuIpc& ipc, e_Process service)
    : ipc(ipc), service(VivuServerNameList::Instance().Name(service)) {}

int SubscribeClient::Subscribe(unsigned group, unsigned itemId, Item& item, void (*callback)(VivuIpc*, void*),
                               void* context) {
    return ipc.Subscribe(service, group, itemId, item, callback, context);
}

int SubscribeClient::Call(wire::Op op, const std::vector<std::uint32_t>& args, std::vector<std::uint32_t>* outputs) {
    lastResult = ipc.Request(service, op, args, outputs);
    return lastResult.Code();
}

// Records an EBADMSG failure in lastResult, so the caller sees a failure code and a Malformed
// outcome even though the request itself succeeded.
int SubscribeClient::Malformed() {
    lastResult = RequestResult::Failure(RequestResult::Outcome::Malformed, EBADMSG);
    return lastResult.Code();
}

UserInputHalClient::UserInputHalClient(VivuIpc& ipc) : SubscribeClient(ipc, e_ProcessUserInputHal) {}

int UserInputHalClient::SetDisplayMode(RemoteMessage::e_RemoteMode mode) {
    return Call(wire::Op::SetDisplayMode, {Word(mode)});
}

int UserInputHalClient::SetCameraMode(e_CameraPort port, RemoteMessage::e_RemoteMode mode) {
    return Call(wire::Op::SetCameraMode, {Word(port), Word(mode)});
}

int UserInputHalClient::EnterDarkMode(bool on) { return Call(wire::Op::EnterDarkMode, {on ? 1u : 0u}); }

int UserInputHalClient::SetBrightness(FrontPanelBrightnessItem::e_BrightnessItem item, e_BrightnessLevel level) {
    return Call(wire::Op::SetBrightness, {Word(item), Word(level)});
}

int UserInputHalClient::SetCameraBrightness(e_CameraPort port, e_BrightnessLevel level) {
    return Call(wire::Op::SetCameraBrightness, {Word(port), Word(level)});
}

int UserInputHalClient::EnableDiagMode() { return Call(wire::Op::EnableDiagMode); }

int UserInputHalClient::DisableDiagMode() { return Call(wire::Op::DisableDiagMode); }

PowerHalClient::PowerHalClient(VivuIpc& ipc) : SubscribeClient(ipc, e_ProcessPowerHal) {}

int PowerHalClient::GetVoltages(unsigned short& car, unsigned short& coin) {
    std::vector<std::uint32_t> outputs;
    const int rc = Call(wire::Op::GetVoltages, {}, &outputs);
    // Both outputs are zeroed before any check, so every failing path leaves car and coin at 0.
    car = 0;
    coin = 0;
    if (rc != 0) return rc;
    // Exactly two words are expected; a reply with one or three is reported as malformed rather
    // than partly used.
    if (outputs.size() != 2) return Malformed();
    car = static_cast<unsigned short>(outputs[0]);
    coin = static_cast<unsigned short>(outputs[1]);
    return 0;
}

AccelHalClient::AccelHalClient(VivuIpc& ipc) : ipc(ipc) {}

int AccelHalClient::DoDiagnostics() {
    lastResult = ipc.Request(VivuServerNameList::Instance().Name(e_ProcessAccelHal), wire::Op::DoDiagnostics, {});
    return lastResult.Code();
}
