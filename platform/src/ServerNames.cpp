/*
 * Process-wide table from e_Process to service name. Name looks up under a mutex; for a process
 * missing from the table it adds and returns "process<N>", so the value 42 maps to "process42"
 * from then on.
 */
#include "ServerNames.h"

VivuServerNameList& VivuServerNameList::Instance() {
    static VivuServerNameList instance;
    return instance;
}

VivuServerNameList::VivuServerNameList()
    : names{{e_ProcessUserInputHal, "UserInputHal"},
            {e_ProcessPowerHal, "PowerHal"},
            {e_ProcessAccelHal, "AccelHal"},
            {e_ProcessLogService, "LogService"},
            {e_ProcessSystemManager, "SystemManager"}} {}

const std::string& VivuServerNameList::Name(e_Process process) {
    std::lock_guard<std::mutex> guard(lock);
    const int key = static_cast<int>(process);
    auto found = names.find(key);
    if (found == names.end()) {
        found = names.emplace(key, "process" + std::to_string(key)).first;
    }
    return found->second;
}
