/*
 * Measures how much CPU time other processes took while a figure was made, and repeats a
 * measurement until that share is low. ReadCpuTicks reads machine-wide busy and total ticks from
 * /proc/stat, plus this process's and its descendants' ticks through OurTicks. OthersPercent
 * compares two readings, and TakeQuietly wraps each take in readings until the take fails, is
 * quiet or reaches maxTakes.
 */
#include "Load.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace bench {

namespace {

// The take limit for each TakeQuietly call; SetMaxTakes replaces it and never lets it drop below
// 1.
int maxTakes = kMaxTakes;

struct ProcessTicks {
    long ppid = 0;
    long long ticks = 0;  // utime + stime + cutime + cstime
};

// Fields of /proc/PID/stat after the command name (which may hold spaces).
bool ReadProcess(const char* pid, ProcessTicks& process) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The last ')' ends the command name, because the name itself may hold ')' or spaces.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    if (rest == nullptr) return false;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    char state = 0;
    long ppid = 0;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    // Skips the fields from pgrp to cmajflt; all six conversions must succeed, or the process is
    // ignored.
    if (std::sscanf(rest + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld", &state, &ppid,
                    &utime, &stime, &cutime, &cstime) != 6) {
        return false;
    }
    process = ProcessTicks{ppid, utime + stime + cutime + cstime};
    return true;
}

// CPU ticks of this process and every live descendant.
long long OurTicks() {
    std::map<long, ProcessTicks> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
        ProcessTicks process;
        // Only names starting with a nonzero digit are processes; one that ended after readdir
        // fails to read and is skipped.
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && ReadProcess(entry->d_name, process)) {
            processes[std::strtol(entry->d_name, nullptr, 10)] = process;
        }
    }
    closedir(proc);
    const long self = static_cast<long>(getpid());
    long long ours = 0;
    for (const auto& entry : processes) {
        // Climbs parents until it meets this process, or until it reaches pid 1 or an unknown
        // parent. Each process counts once, and its cutime and cstime add the children it has
        // waited for.
        for (long pid = entry.first; pid > 1;) {
            if (pid == self) {
                ours += entry.second.ticks;
                break;
            }
            const auto parent = processes.find(pid);
            if (parent == processes.end()) break;
            pid = parent->second.ppid;
        }
    }
    return ours;
}

}  // namespace

CpuTicks ReadCpuTicks() {
    CpuTicks ticks;
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) return ticks;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const int fields = std::fscanf(stat, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &user, &nice, &system, &idle,
                                   &iowait, &irq, &softirq, &steal);
    std::fclose(stat);
    // On an unreadable /proc/stat or a short cpu line, every count stays 0.
    if (fields != 8) return ticks;
    ticks.busy = user + nice + system + irq + softirq + steal;
    ticks.total = ticks.busy + idle + iowait;
    ticks.ours = OurTicks();
    return ticks;
}

double OthersPercent(const CpuTicks& before, const CpuTicks& after) {
    const long long total = after.total - before.total;
    if (total <= 0) return 0;
    // Example: total grew by 1000, busy by 400 and ours by 250, so others is 150 and the result is
    // 15.0 %.
    const long long others = (after.busy - before.busy) - (after.ours - before.ours);
    return others <= 0 ? 0.0 : 100.0 * static_cast<double>(others) / static_cast<double>(total);
}

void SetMaxTakes(int takes) { maxTakes = std::max(takes, 1); }

Take TakeQuietly(const std::function<bool()>& take) {
    Take result;
    // With the default limit and every take over kQuietPercent, four takes run and the fourth
    // one's figures stand.
    while (result.takes < maxTakes) {
        const CpuTicks before = ReadCpuTicks();
        result.ok = take();
        result.loadPercent = OthersPercent(before, ReadCpuTicks());
        ++result.takes;
        if (!result.ok || result.loadPercent <= kQuietPercent) break;
    }
    return result;
}

}  // namespace bench
