/*
 * Keeps one lease per device, keyed by the sysfs directory that DeviceOf builds from a Saved's
 * kind and name, so an LED and a backlight of the same name stay apart. Each lease records its
 * holder, a sequence number drawn from nextOrder when it is taken, and the saved state. The bulk
 * releases erase the matching leases and hand back their saved states, highest number first.
 */
#include "Leases.h"

#include <algorithm>

namespace board {

std::string DeviceOf(Saved::Kind kind, const std::string& name) {
    return kind == Saved::Kind::Led ? LedPath(name) : BacklightPath(name);
}

bool Leases::HeldBy(const std::string& device, ClientId client) const {
    const auto found = held.find(device);
    return found != held.end() && found->second.holder == client;
}

bool Leases::HeldByAnother(const std::string& device, ClientId client) const {
    const auto found = held.find(device);
    return found != held.end() && found->second.holder != client;
}

const Saved* Leases::SavedState(const std::string& device) const {
    const auto found = held.find(device);
    return found == held.end() ? nullptr : &found->second.saved;
}

// emplace leaves an existing entry untouched, so taking a device that is already held keeps its
// first holder and its first saved state.
void Leases::Take(ClientId client, const Saved& saved) {
    held.emplace(DeviceOf(saved.kind, saved.name), Lease{client, nextOrder++, saved});
}

Saved Leases::Release(const std::string& device) {
    const auto found = held.find(device);
    // A device nobody holds yields a default Saved: Kind::Led with an empty name.
    if (found == held.end()) return Saved{};
    Saved saved = found->second.saved;
    held.erase(found);
    return saved;
}

std::vector<Saved> Leases::ReleaseAll(ClientId client) { return ReleaseWhere(false, client); }

std::vector<Saved> Leases::ReleaseEveryone() { return ReleaseWhere(true, 0); }

std::vector<Saved> Leases::ReleaseWhere(bool everyone, ClientId client) {
    std::vector<Lease> released;
    for (auto it = held.begin(); it != held.end();) {
        if (everyone || it->second.holder == client) {
            released.push_back(it->second);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    // A larger order means taken later, so sorting in descending order puts the newest change
    // first: leases numbered 0, 1, 2 come back as 2, 1, 0.
    std::sort(released.begin(), released.end(), [](const Lease& a, const Lease& b) { return a.order > b.order; });
    std::vector<Saved> saved;
    saved.reserve(released.size());
    for (Lease& lease : released) saved.push_back(std::move(lease.saved));
    return saved;
}

}  // namespace board
