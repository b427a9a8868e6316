// VivuIpc's service connections: connecting, renewing subscriptions, losing
// a connection, and getting it back (a retry timer, and a watch of the
// runtime directory for the service's socket).
#include <algorithm>
#include <cerrno>

#include "ErrnoText.h"
#include "LogClient.h"
#include "RuntimeDir.h"
#include "Socket.h"
#include "VivuIpc.h"

namespace {

namespace log_level = protocol::log_level;
// Gap before an ordinary reconnection attempt; also the interval handed to watch.Start.
constexpr auto kRetryInterval = std::chrono::milliseconds(200);
// A service creates its socket (bind) just before it listens: a connection
// refused right after the socket appeared is tried again soon, a few times.
constexpr auto kQuickRetry = std::chrono::milliseconds(1);
// With kQuickRetry, a service whose socket has just appeared gets up to 100 attempts about a
// millisecond apart before retries fall back to kRetryInterval.
constexpr int kQuickRetries = 100;

}  // namespace

// Returns the index of the entry for `service`, appending a fresh Connection when none matches.
// Subscriptions refer to connections by this index, and this code only appends entries, so an
// index stays meaningful for as long as the vector lives.
std::size_t VivuIpc::FindConnection(const std::string& service) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].service == service) return i;
    }
    connections.push_back(Connection{service});
    return connections.size() - 1;
}

// Linear scan: true when any subscription records `index` as its connection.
bool VivuIpc::HasSubscriptions(std::size_t index) const {
    return std::any_of(subscriptions.begin(), subscriptions.end(),
                       [index](const Subscription& s) { return s.connection == index; });
}

// On each failure errno is set to say why (EINVAL, ENAMETOOLONG, EACCES, ECONNRESET, or whatever
// sock::Connect or sock::Send left), because RetryLostConnections decides how soon to try again
// from errno alone.
bool VivuIpc::Connect(std::size_t index) {
    Connection& connection = connections[index];
    std::string path;
    if (!runtime_dir::ValidName(connection.service)) {
        errno = EINVAL;
        return false;
    }
    if (!runtime_dir::SocketPath(directory, connection.service, path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = sock::Connect(path);
    if (fd < 0) return false;
    uid_t peer = 0;
    // The peer's uid is checked before anything is sent, so a refused service never receives this
    // client's name.
    if (!sock::PeerAllowed(fd, &peer)) {
        VIVU_LOG(log_level::kError,
                 name << ": service " << connection.service << " runs as uid " << peer << ", refusing it");
        sock::Close(fd);
        errno = EACCES;
        return false;
    }
    // The hello carries this client's name as its payload, with group, item and sequence all zero.
    const auto hello = wire::Build(wire::MessageType::Hello, 0, 0, 0,
                                   reinterpret_cast<const unsigned char*>(name.data()), name.size());
    if (!sock::Send(fd, hello, requestTimeoutMs)) {
        // errno is saved across Close so the caller sees the send's error, not one from closing.
        const int err = errno;
        sock::Close(fd);
        errno = err;
        return false;
    }
    // Only a connection that has sent its hello becomes live; every subscription on it must then
    // be renewed.
    connection.fd = fd;
    connection.receiveTimeoutMs = 0;
    // Whatever the failed renewal did to lossReported is undone, so the entry keeps the report
    // state it had before this attempt. `connections` is indexed afresh because a push_back during
    // Renew would invalidate the earlier reference.
    const bool wasReported = connection.lossReported;
    if (!Renew(index)) {
        sock::Close(connections[index].fd);
        connections[index].lossReported = wasReported;
        connections[index].nextRetry = Clock::now() + kRetryInterval;
        errno = ECONNRESET;
        return false;
    }
    return true;
}

// Sends Subscribe for each subscription on this connection, in subscription order, and stops at
// the first one not accepted.
bool VivuIpc::Renew(std::size_t index) {
    for (const Subscription& subscription : subscriptions) {
        if (subscription.connection != index) continue;
        if (!Exchange(index, wire::Op::Subscribe, {subscription.group, subscription.itemId}, nullptr).Accepted()) {
            return false;
        }
    }
    return true;
}

// Does nothing for an entry whose fd is already negative, so a second report of the same loss is
// harmless. Otherwise it closes, logs once, and schedules a retry after kRetryInterval with no
// quick retries.
void VivuIpc::Lose(std::size_t index, const char* why) {
    Connection& connection = connections[index];
    if (connection.fd < 0) return;
    VIVU_LOG(log_level::kError, name << ": lost connection to " << connection.service << ": " << why);
    sock::Close(connection.fd);
    connection.lossReported = false;
    connection.nextRetry = Clock::now() + kRetryInterval;
    connection.quickRetries = 0;
    // A service back before the watch began would not be seen by it: try
    // once as soon as the watch is in place.
    if (HasSubscriptions(index) && WatchDirectory()) connection.nextRetry = Clock::now();
}

bool VivuIpc::AnyLostSubscriptions() const {
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].fd < 0 && HasSubscriptions(i)) return true;
    }
    return false;
}

bool VivuIpc::WatchDirectory() { return watch.Start(name, directory, kRetryInterval); }

void VivuIpc::StopWatchingIfDone() {
    if (watch.Active() && !AnyLostSubscriptions()) watch.Stop();
}

// A null name from the watch marks every lost, subscribed connection; a name marks only that
// service. Either way the connection is retried at once and gets kQuickRetries, since its socket
// may exist before the service listens.
void VivuIpc::ReadDirectoryEvents() {
    const auto now = Clock::now();
    watch.Read([this, now](const char* appeared) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            if (connection.fd >= 0 || !HasSubscriptions(i)) continue;
            if (appeared == nullptr || connection.service == appeared) {
                connection.nextRetry = now;
                connection.quickRetries = kQuickRetries;
            }
        }
    });
}

// Example: after a socket appears, quickRetries is 100 and nextRetry is now. If the connection is
// refused, quickRetries drops to 99 and the next try comes 1 ms later. A renewal failure
// (ECONNRESET) zeroes quickRetries and waits 200 ms. `now` is read once, so every delay counts
// from the start of this pass.
void VivuIpc::RetryLostConnections() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const Connection& connection = connections[i];
        if (connection.fd >= 0 || !HasSubscriptions(i) || now < connection.nextRetry) continue;
        // After Connect the entry is indexed again rather than through `connection`, because a
        // growing vector would invalidate that reference.
        if (Connect(i)) {
            VIVU_LOG(log_level::kWarning,
                     name << ": reconnected to " << connections[i].service << ", subscriptions renewed");
            if (reconnected != nullptr) reconnected(this, connections[i].service, reconnectedContext);
            continue;
        }
        // Refused or missing right after its socket appeared: the service
        // is still starting. Anything else (a refused renewal) waits.
        const int err = errno;
        Connection& lost = connections[i];
        const bool starting = lost.quickRetries > 0 && (err == ECONNREFUSED || err == ENOENT);
        lost.quickRetries = starting ? lost.quickRetries - 1 : 0;
        lost.nextRetry = now + (starting ? std::chrono::duration_cast<Clock::duration>(kQuickRetry)
                                         : std::chrono::duration_cast<Clock::duration>(kRetryInterval));
    }
    // Once nothing subscribed is lost, the directory watch is stopped.
    StopWatchingIfDone();
}

// Fills `fds` and the parallel `owners` with the watch (as kWatchOwner) and each live connection.
// It returns the earlier of `deadline` and the soonest retry of a lost, subscribed connection.
// Example: a deadline 5 s away and a retry due in 200 ms give a wake time 200 ms away. Lost
// connections with no subscriptions are never retried, so they do not shorten the wait.
VivuIpc::Clock::time_point VivuIpc::PollSet(Clock::time_point deadline, std::vector<pollfd>& fds,
                                            std::vector<std::size_t>& owners) const {
    fds.clear();
    owners.clear();
    auto wake = deadline;
    if (watch.Active()) {
        fds.push_back(pollfd{watch.Descriptor(), POLLIN, 0});
        owners.push_back(kWatchOwner);
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].fd >= 0) {
            fds.push_back(pollfd{connections[i].fd, POLLIN, 0});
            owners.push_back(i);
        } else if (HasSubscriptions(i)) {
            wake = std::min(wake, connections[i].nextRetry);
        }
    }
    return wake;
}
