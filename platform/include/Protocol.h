// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// Facts of the platform's protocol that its clients, its services and the
// simulator share, each named once: what a subscription asks for, what
// VivuIpc::Receive returns, and the log levels.
#pragma once

#include <cerrno>
#include <cstdint>

namespace protocol {

// A subscription's address: the group and the item identifier that the
// service publishes an item under.
struct Topic {
    std::uint16_t group;
    std::uint16_t itemId;
};

// PowerHal: a VoltageStatusItem, on request and periodically.
constexpr Topic kVoltageStatus{3, 0x8002};
// UserInputHal: a FrontPanelInputItem per front-panel button press or release.
constexpr Topic kFrontPanelInput{4, 0x8000};
// UserInputHal: a CameraButtonInputItem per camera button press or release.
constexpr Topic kCameraButtonInput{5, 0x8001};

// What VivuIpc::Receive returns (see VivuIpc.h). The values are Linux errno
// numbers and part of the interface: callers compare with them.
namespace receive {
constexpr int kDispatched = 0;
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kMalformed = EBADMSG;
constexpr int kConnectionLost = ECONNRESET;
constexpr int kEventsDropped = ENOBUFS;
constexpr int kNotInitialised = EINVAL;
static_assert(kTimedOut == 110 && kMalformed == 74 && kConnectionLost == 104 && kEventsDropped == 105 &&
                  kNotInitialised == 22,
              "Receive's results are the numbers callers know");
}  // namespace receive

// Log levels: one bit each. A record is written when the process's mask
// has its bit; its system-log severity follows from its most severe bit.
namespace log_level {
constexpr unsigned kError = 0x01;
constexpr unsigned kWarning = 0x02;
constexpr unsigned kNotice = 0x04;  // test steps and voltage samples
constexpr unsigned kInfo = 0x08;
constexpr unsigned kDebug = 0x10;
constexpr unsigned kSummary = 0x20;  // the voltage-sampling summary
constexpr unsigned kTrace = 0x80;
// The mask DiagnosticsCli runs with: everything but kInfo and kTrace (0x37).
constexpr unsigned kDiagnosticsCliMask = kError | kWarning | kNotice | kDebug | kSummary;
// The mask a process has until it sets its own.
constexpr unsigned kDefaultMask = kError | kWarning;
}  // namespace log_level

}  // namespace protocol
