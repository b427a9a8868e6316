/*
 * Holds the fixed table of which operations each service accepts and which topics it publishes,
 * and checks requests against it. A service is matched by the name NameOf gives its process,
 * searching the table in order. Admit refuses an operation missing from the service's list. For
 * Subscribe it also requires exactly two arguments that fit in 16 bits and form one of the
 * service's topics.
 */
#include "ServiceRoles.h"

#include <algorithm>

namespace ipc {

namespace {

template <typename T>
bool Contains(const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

const ServiceRole* RoleOf(const std::string& service) {
    for (const ServiceRole& role : ServiceRoles()) {
        if (NameOf(role.process) == service) return &role;
    }
    return nullptr;
}

}  // namespace

const std::vector<ServiceRole>& ServiceRoles() {
    using wire::Op;
    // Built on the first call and kept afterwards; ServiceNames lists the services in this order.
    static const std::vector<ServiceRole> roles = {
        {e_ProcessUserInputHal,
         {Op::Subscribe, Op::SetDisplayMode, Op::SetCameraMode, Op::EnterDarkMode, Op::SetBrightness,
          Op::SetCameraBrightness, Op::EnableDiagMode, Op::DisableDiagMode},
         {kFrontPanelTopic, kCameraTopic}},
        {e_ProcessPowerHal, {Op::Subscribe, Op::GetVoltages}, {kVoltageTopic}},
        {e_ProcessAccelHal, {Op::DoDiagnostics}, {}},
        {e_ProcessSystemManager, {Op::SetLogLevel}, {}},
    };
    return roles;
}

std::vector<std::string> ServiceNames() {
    std::vector<std::string> names;
    for (const ServiceRole& role : ServiceRoles()) names.push_back(NameOf(role.process));
    return names;
}

const std::string& NameOf(e_Process process) { return VivuServerNameList::Instance().Name(process); }

int Admit(const Request& request, Topic& topic) {
    const ServiceRole* role = RoleOf(request.service);
    const auto op = static_cast<wire::Op>(request.op);
    if (role == nullptr || !Contains(role->ops, op)) return status::kUnsupported;
    if (op != wire::Op::Subscribe) return 0;
    const auto& args = request.args;
    // For example, args {1, 70000} is refused as invalid before any topic is looked up.
    if (args.size() != 2 || args[0] > 0xFFFF || args[1] > 0xFFFF) return status::kInvalid;
    const Topic asked(static_cast<std::uint16_t>(args[0]), static_cast<std::uint16_t>(args[1]));
    if (!Contains(role->topics, asked)) return status::kInvalid;
    topic = asked;
    return 0;
}

}  // namespace ipc
