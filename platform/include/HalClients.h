// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// Clients of the hardware-abstraction services. Each is bound to an
// endpoint that outlives it; every request returns 0 when the service
// accepted it (RequestResult::Code()), and the client keeps the whole
// result of its last request for a caller that must say why it failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Items.h"
#include "ServerNames.h"
#include "VivuIpc.h"

class SubscribeClient {
public:
    SubscribeClient(VivuIpc& ipc, e_Process service);
    virtual ~SubscribeClient() = default;
    SubscribeClient(const SubscribeClient&) = delete;
    SubscribeClient& operator=(const SubscribeClient&) = delete;

    int Subscribe(unsigned group, unsigned itemId, Item& item, void (*callback)(VivuIpc*, void*), void* context);

    // The result of the last request made through Call.
    const RequestResult& LastResult() const { return lastResult; }

protected:
    int Call(wire::Op op, const std::vector<std::uint32_t>& args = {}, std::vector<std::uint32_t>* outputs = nullptr);
    // A reply the client cannot use although the service accepted it.
    int Malformed();

private:
    VivuIpc& ipc;
    const std::string& service;
    RequestResult lastResult;
};

class UserInputHalClient : public SubscribeClient {
public:
    explicit UserInputHalClient(VivuIpc& ipc);

    int SetDisplayMode(RemoteMessage::e_RemoteMode mode);
    int SetCameraMode(e_CameraPort port, RemoteMessage::e_RemoteMode mode);
    int EnterDarkMode(bool on);
    int SetBrightness(FrontPanelBrightnessItem::e_BrightnessItem item, e_BrightnessLevel level);
    int SetCameraBrightness(e_CameraPort port, e_BrightnessLevel level);
    int EnableDiagMode();
    int DisableDiagMode();
};

class PowerHalClient : public SubscribeClient {
public:
    explicit PowerHalClient(VivuIpc& ipc);

    // car in tenths of a volt, coin in hundredths; both 0 on failure.
    int GetVoltages(unsigned short& car, unsigned short& coin);
};

class AccelHalClient {
public:
    explicit AccelHalClient(VivuIpc& ipc);

    int DoDiagnostics();
    const RequestResult& LastResult() const { return lastResult; }

private:
    VivuIpc& ipc;
    RequestResult lastResult;
};
