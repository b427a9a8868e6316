// What each of the device's services answers and publishes: the one table
// that every program serving them (the simulator, the board service)
// checks a request against before the request means anything to it.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "Protocol.h"
#include "ServerNames.h"
#include "ServiceHost.h"
#include "Wire.h"

namespace ipc {

constexpr Topic AsTopic(protocol::Topic topic) { return Topic{topic.group, topic.itemId}; }
constexpr Topic kVoltageTopic = AsTopic(protocol::kVoltageStatus);
constexpr Topic kFrontPanelTopic = AsTopic(protocol::kFrontPanelInput);
constexpr Topic kCameraTopic = AsTopic(protocol::kCameraButtonInput);

// Refusals every service gives the same way; errno numbers, so that a
// tester can look one up.
namespace status {
constexpr int kUnsupported = ENOSYS;  // the service has no such operation
constexpr int kInvalid = EINVAL;      // arguments not understood
}  // namespace status

struct ServiceRole {
    e_Process process;
    std::vector<wire::Op> ops;
    std::vector<Topic> topics;
};

const std::vector<ServiceRole>& ServiceRoles();
// Every service's name, in the table's order.
std::vector<std::string> ServiceNames();
const std::string& NameOf(e_Process process);
// 0 when the request's service has its operation and, for a subscription,
// publishes the topic asked for (then `topic` is set); otherwise the refusal.
int Admit(const Request& request, Topic& topic);

}  // namespace ipc
