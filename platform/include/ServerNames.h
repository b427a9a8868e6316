// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// Names of the platform's processes and services. Every service listens in
// the runtime directory under its name.
#pragma once

#include <map>
#include <mutex>
#include <string>

enum e_Process : int {
    e_ProcessUserInputHal = 3,
    e_ProcessPowerHal = 4,
    e_ProcessAccelHal = 5,
    e_ProcessLogService = 7,
    e_ProcessSystemManager = 26,
};

class VivuServerNameList {
public:
    static VivuServerNameList& Instance();

    // Never fails: an unknown process gets "process<N>", kept for the life
    // of the list so the reference stays valid.
    const std::string& Name(e_Process process);

    VivuServerNameList(const VivuServerNameList&) = delete;
    VivuServerNameList& operator=(const VivuServerNameList&) = delete;

private:
    VivuServerNameList();
    std::mutex lock;
    std::map<int, std::string> names;
};
