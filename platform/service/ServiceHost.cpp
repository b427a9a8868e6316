/*
 * Runs a poll loop that listens on one socket per named service, accepts allowed peers as numbered
 * connections, parses each received message and hands requests to the request handler. Outgoing
 * records pass through each connection's Outbox, are flushed at once, and are flushed again when
 * poll reports POLLOUT. A failing connection only has its descriptor closed. RemoveDisconnected
 * erases it at the start of a loop turn and then calls the disconnect handler, so map entries stay
 * valid while messages are dispatched. Each turn runs due timers, rebuilds the poll set with a
 * parallel owners vector, waits until the earliest timer or the end of the accept backoff, and
 * dispatches.
 */
#include "ServiceHost.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ErrnoText.h"
#include "RuntimeDir.h"
#include "Socket.h"
#include "Wire.h"

namespace ipc {

namespace {

// Messages read from one client per wake-up, so that one busy client cannot
// starve the others.
constexpr int kReadsPerWakeup = 64;
// How long listeners rest when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// After these errors the pending connection stays queued, so trying again at once would fail the
// same way. Accept backs off only for these.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

// A blocked signal is queued even when its action is to ignore it, so an
// ignored SIGINT (a shell without job control starts `prog &` so) must stay
// out of the set: Ctrl-C at that terminal is meant for the foreground.
int StopSignals() {
    struct sigaction inherited {};
    if (sigaction(SIGINT, nullptr, &inherited) != 0) return -1;
    sigset_t signals;
    sigemptyset(&signals);
    if (inherited.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    // The signals are blocked before the descriptor is made so that they queue for it instead of
    // taking their default action.
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

ServiceHost::ServiceHost(std::string program, std::string directory, std::vector<std::string> names)
    : program(std::move(program)), directory(std::move(directory)), receiveBuffer(wire::kMaxMessage) {
    // Each service starts without a listener (-1); Open or Listen gives it one.
    for (std::string& name : names) services.push_back(Service{std::move(name), -1});
}

// The owner of the handlers may be gone already: closing at destruction
// tells nobody.
ServiceHost::~ServiceHost() {
    handleDisconnect = nullptr;
    Close();
}

void ServiceHost::Log(const std::string& text) const {
    (void)std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
}

bool ServiceHost::Open(std::string& error) {
    // An existing directory is accepted but must still pass Verify; only a directory made here is
    // removed by Close.
    if (mkdir(directory.c_str(), 0700) == 0) {
        createdDirectory = true;
    } else if (errno != EEXIST) {
        error = "cannot create " + directory + ": " + errno_text::Describe(errno);
        return false;
    }
    if (runtime_dir::Verify(directory, error) != runtime_dir::Check::Ok) return false;
    // The eventfd is always slot 0 of the poll set, so a Wake from another thread ends the wait.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = "eventfd: " + errno_text::Describe(errno);
        return false;
    }
    for (const Service& service : services) {
        if (!Listen(service.name, error)) {
            // A failed listener undoes the earlier ones, and the directory if it was made here.
            Close();
            return false;
        }
    }
    return true;
}

void ServiceHost::Close() {
    // Unlisten also closes and erases each service's connections, calling the disconnect handler
    // if one is set.
    for (Service& service : services) Unlisten(service.name);
    sock::Close(wakeFd);
    // Pending timers are discarded without running.
    timers.clear();
    // Only an empty directory goes: endpoints of live clients may remain.
    if (createdDirectory && rmdir(directory.c_str()) == 0) createdDirectory = false;
}

bool ServiceHost::HasService(const std::string& name) const {
    return std::any_of(services.begin(), services.end(), [&](const Service& s) { return s.name == name; });
}

bool ServiceHost::Listen(const std::string& name, std::string& error) {
    for (Service& service : services) {
        // A service that is already listening is skipped, so a second Listen for the same name
        // returns true without doing anything; an unknown name also returns true.
        if (service.name != name || service.listenFd >= 0) continue;
        std::string path;
        if (!runtime_dir::SocketPath(directory, service.name, path)) {
            error = "socket path too long in " + directory;
            return false;
        }
        service.listenFd = sock::Listen(path);
        if (service.listenFd < 0) {
            error = "cannot listen at " + path + ": " + errno_text::Describe(errno);
            return false;
        }
    }
    return true;
}

// The socket goes before the connections do: a client that sees its
// connection close and reconnects at once must find the service gone, not
// reach a listener that is about to go as well.
void ServiceHost::Unlisten(const std::string& name) {
    for (Service& service : services) {
        if (service.name != name || service.listenFd < 0) continue;
        std::string path;
        if (runtime_dir::SocketPath(directory, service.name, path)) (void)unlink(path.c_str());
        sock::Close(service.listenFd);
    }
    // Connections are dropped even when the service was not listening.
    Drop(name);
    RemoveDisconnected();
}

void ServiceHost::Drop(const std::string& name) {
    for (auto& entry : connections) {
        // Only the descriptor closes; the entry stays until RemoveDisconnected, so this loop's
        // iterators stay valid.
        if (services[entry.second.service].name == name) Disconnect(entry.second);
    }
}

ServiceHost::Connection* ServiceHost::Find(ConnectionId id) {
    const auto found = connections.find(id);
    // A connection with a closed descriptor counts as gone before its entry is erased.
    return found == connections.end() || found->second.fd < 0 ? nullptr : &found->second;
}

void ServiceHost::Subscribe(ConnectionId id, Topic topic) {
    Connection* connection = Find(id);
    if (connection == nullptr) return;
    auto& topics = connection->topics;
    // Each topic is stored once, in subscription order, which Subscribers relies on when it takes
    // front().
    if (std::find(topics.begin(), topics.end(), topic) == topics.end()) topics.push_back(topic);
}

void ServiceHost::Send(ConnectionId id, const std::vector<unsigned char>& record) {
    Connection* connection = Find(id);
    // An unknown or closed id is ignored.
    if (connection != nullptr) Deliver(*connection, record);
}

void ServiceHost::Publish(const std::string& service, Topic topic, const std::vector<unsigned char>& record) {
    for (auto& entry : connections) {
        Connection& connection = entry.second;
        if (connection.fd < 0 || services[connection.service].name != service) continue;
        const auto& topics = connection.topics;
        if (std::find(topics.begin(), topics.end(), topic) != topics.end()) Deliver(connection, record);
    }
}

std::vector<std::pair<ConnectionId, Topic>> ServiceHost::Subscribers(const std::string& service) const {
    std::vector<std::pair<ConnectionId, Topic>> subscribers;
    for (const auto& entry : connections) {
        const Connection& connection = entry.second;
        if (connection.fd >= 0 && services[connection.service].name == service && !connection.topics.empty()) {
            // Only the first topic is reported, even for a connection subscribed to several.
            subscribers.emplace_back(entry.first, connection.topics.front());
        }
    }
    return subscribers;
}

void ServiceHost::Deliver(Connection& connection, const std::vector<unsigned char>& record) {
    // Queuing before flushing keeps the order: a record never overtakes records still waiting.
    if (!connection.outbox.Push(record.data(), record.size())) {
        Log(services[connection.service].name + ": dropped " + connection.endpoint + ", which stopped reading (" +
            std::to_string(Outbox::kMaxBytes >> 20) + " MiB waiting for it)");
        Disconnect(connection);
        return;
    }
    // Flush also returns true when the socket would block; the rest waits for the POLLOUT that
    // BuildPollSet requests while the outbox is not empty.
    if (!connection.outbox.Flush(connection.fd)) Disconnect(connection);
}

void ServiceHost::Disconnect(Connection& connection) { sock::Close(connection.fd); }

std::size_t ServiceHost::SubscriberCount(const std::string& service, Topic topic) const {
    std::size_t count = 0;
    for (const auto& entry : connections) {
        const Connection& connection = entry.second;
        if (connection.fd < 0 || services[connection.service].name != service) continue;
        const auto& topics = connection.topics;
        if (std::find(topics.begin(), topics.end(), topic) != topics.end()) ++count;
    }
    return count;
}

// Told here, not where the descriptor closes: a connection can close in the
// middle of a delivery, and the handler may send and publish.
void ServiceHost::RemoveDisconnected() {
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.fd >= 0) {
            ++it;
            continue;
        }
        const ConnectionId id = it->first;
        // The entry is erased before the handler runs, so a handler that sends to this id finds
        // nothing.
        it = connections.erase(it);
        if (handleDisconnect) handleDisconnect(id);
    }
}

ServiceHost::TimerId ServiceHost::Schedule(Clock::time_point when, Action action) {
    // The sequence number breaks ties: timers due at the same time run in scheduling order, and
    // every key is unique.
    const TimerId id = timerSequence++;
    timers.emplace(std::make_pair(when, id), std::move(action));
    return id;
}

void ServiceHost::Cancel(TimerId id) {
    // The search is linear because the map is ordered by time, not by id.
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->first.second == id) {
            timers.erase(it);
            return;
        }
    }
}

void ServiceHost::Wake() {
    const std::uint64_t one = 1;
    // A counter at its limit already guarantees a wake-up, so EAGAIN is fine.
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
        Log("wake-up failed: " + errno_text::Describe(errno));
    }
}

void ServiceHost::RunDueTimers() {
    const auto now = Clock::now();
    // `now` is fixed, so an action that schedules for the past still runs in this pass. An action
    // calling Quit stops the remaining due timers.
    while (!quitRequested && !timers.empty() && timers.begin()->first.first <= now) {
        // The action is moved out and erased before it runs, so it may Schedule or Cancel freely.
        Action action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        action();
    }
}

bool ServiceHost::Run(std::unique_lock<std::mutex>* lock) {
    for (;;) {
        // Timers and removals run before the quit check, so disconnect handlers fire for
        // connections closed during the last dispatch.
        RunDueTimers();
        RemoveDisconnected();
        if (quitRequested) return true;
        const auto now = Clock::now();
        BuildPollSet(now);
        const int timeoutMs = PollTimeoutMs(now);
        // Other threads get the lock only while poll waits, and they need Wake to cut the wait
        // short.
        if (lock != nullptr) lock->unlock();
        const int ready = poll(pollSet.data(), pollSet.size(), timeoutMs);
        // errno is saved before relocking, which may change it.
        const int pollError = errno;
        if (lock != nullptr) lock->lock();
        if (ready < 0 && pollError != EINTR) {
            Log("poll: " + errno_text::Describe(pollError));
            return false;
        }
        // A timeout (0) just goes round again to run the due timers.
        if (ready > 0) Dispatch();
    }
}

void ServiceHost::BuildPollSet(Clock::time_point now) {
    pollSet.clear();
    owners.clear();
    pollSet.push_back(pollfd{wakeFd, POLLIN, 0});
    owners.push_back(Owner{Owner::Wakeup, 0});
    for (const auto& entry : watched) {
        pollSet.push_back(pollfd{entry.first, POLLIN, 0});
        owners.push_back(Owner{Owner::Watched, static_cast<std::uint64_t>(entry.first)});
    }
    // During the accept backoff, listeners stay out of the poll set, so a listener with a queued
    // connection cannot make poll return at once on every turn.
    const bool accepting = now >= acceptResumes;
    for (std::size_t i = 0; accepting && i < services.size(); ++i) {
        if (services[i].listenFd < 0) continue;
        pollSet.push_back(pollfd{services[i].listenFd, POLLIN, 0});
        owners.push_back(Owner{Owner::Listener, i});
    }
    for (const auto& entry : connections) {
        // POLLOUT is requested only while records wait; otherwise an idle writable socket would
        // end every wait.
        const short events = static_cast<short>(POLLIN | (entry.second.outbox.Empty() ? 0 : POLLOUT));
        pollSet.push_back(pollfd{entry.second.fd, events, 0});
        owners.push_back(Owner{Owner::Client, entry.first});
    }
}

int ServiceHost::PollTimeoutMs(Clock::time_point now) const {
    auto next = Clock::time_point::max();
    if (!timers.empty()) next = timers.begin()->first.first;
    if (now < acceptResumes) next = std::min(next, acceptResumes);
    if (next == Clock::time_point::max()) return -1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // One millisecond is added because the cast truncates. For example, 2.7 ms left casts to 2,
    // and poll waits 3 instead of waking early and spinning. An overdue deadline clamps to 0, and
    // -1 means no limit.
    return static_cast<int>(std::max<long long>(0, wait + 1));
}

void ServiceHost::Dispatch() {
    // owners[i] describes pollSet[i]; Quit stops the dispatch at the next entry.
    for (std::size_t i = 0; i < pollSet.size() && !quitRequested; ++i) {
        const short revents = pollSet[i].revents;
        if (revents == 0) continue;
        const Owner owner = owners[i];
        if (owner.kind == Owner::Wakeup) {
            std::uint64_t count = 0;
            (void)!read(wakeFd, &count, sizeof count);  // EAGAIN: another wake-up took it
        } else if (owner.kind == Owner::Watched) {
            // It is looked up again because an earlier action in this pass may have unwatched the
            // descriptor.
            const auto found = watched.find(static_cast<int>(owner.key));
            if (found == watched.end()) continue;
            const Action action = found->second;  // the action may unwatch itself
            action();
        } else if (owner.kind == Owner::Listener) {
            Accept(owner.key);
        } else {
            Serve(owner.key, revents);
        }
    }
}

void ServiceHost::Accept(std::size_t index) {
    Service& service = services[index];
    // Accepts until none are pending, so one wake-up takes every queued connection.
    while (service.listenFd >= 0) {
        const int fd = sock::Accept(service.listenFd);
        if (fd < 0) {
            if (!OutOfResources(errno)) return;  // none pending, or that connection is gone
            // The connection stays queued and the listener readable: rest
            // instead of spinning on it.
            if (!acceptFailureLogged) {
                Log("cannot accept connections: " + errno_text::Describe(errno) + "; retrying every " +
                    std::to_string(kAcceptBackoff.count()) + " ms");
            }
            acceptFailureLogged = true;
            // BuildPollSet leaves listeners out until this time, and PollTimeoutMs wakes the loop
            // for it.
            acceptResumes = Clock::now() + kAcceptBackoff;
            return;
        }
        acceptFailureLogged = false;
        uid_t uid = 0;
        // A refused peer is closed at once and counted in refusedPeers; accepting goes on with the
        // next one.
        if (!sock::PeerAllowed(fd, &uid)) {
            Log(service.name + " refused a connection from uid " + std::to_string(uid));
            int refused = fd;
            sock::Close(refused);
            ++refusedPeers;
            continue;
        }
        // nextId only grows, so an id is never reused; the endpoint stays "?" until the client
        // sends Hello.
        Connection& connection = connections[nextId++];
        connection.fd = fd;
        connection.service = index;
    }
}

void ServiceHost::Serve(ConnectionId id, short revents) {
    Connection* connection = Find(id);
    if (connection == nullptr) return;
    // Writing is handled first; a connection lost while flushing is not read.
    if ((revents & POLLOUT) != 0 && !connection->outbox.Flush(connection->fd)) {
        Disconnect(*connection);
        return;
    }
    // POLLHUP and POLLERR also go through reading, where the receive or PeerClosed finds that the
    // peer is gone.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadMessages(id)) {
        // It is found again because a handled message may already have closed it; a closed
        // connection is not closed twice.
        connection = Find(id);
        if (connection != nullptr) Disconnect(*connection);
    }
}

// Reads until nothing is left (or the per-wake-up share is used); false
// when the client is gone.
bool ServiceHost::ReadMessages(ConnectionId id) {
    for (int n = 0; n < kReadsPerWakeup; ++n) {
        // It is looked up on each pass because the handler of the previous message may have closed
        // it.
        Connection* connection = Find(id);
        if (connection == nullptr) return true;  // a request's answer closed it
        const long size = sock::Receive(connection->fd, receiveBuffer.data(), receiveBuffer.size());
        // EAGAIN means everything was read; any other error means the client is gone.
        if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        // A zero-length read ends the client only when PeerClosed says so. Otherwise it is handled
        // as a message, which fails to parse and is logged.
        if (size == 0 && sock::PeerClosed(connection->fd)) return false;
        HandleMessage(*connection, id, static_cast<std::size_t>(size));
    }
    return true;
}

void ServiceHost::HandleMessage(Connection& connection, ConnectionId id, std::size_t size) {
    const std::string& service = services[connection.service].name;
    wire::Header header;
    const wire::ParseResult parsed =
        size > receiveBuffer.size() ? wire::ParseResult::Oversized : wire::Parse(receiveBuffer.data(), size, header);
    if (parsed != wire::ParseResult::Ok) {
        Log(service + " dropped a message from " + connection.endpoint + ": " + wire::ParseResultName(parsed));
        return;
    }
    const unsigned char* payload = receiveBuffer.data() + wire::kHeaderSize;
    if (header.type == wire::MessageType::Hello) {
        // The payload becomes the endpoint name only when ValidName accepts it; otherwise the
        // previous name, "?" at first, stays.
        const std::string name(reinterpret_cast<const char*>(payload), header.payloadLength);
        if (runtime_dir::ValidName(name)) connection.endpoint = name;
        return;
    }
    // `args` is a member reused for every request, so the Request given to the handler refers to
    // it and holds only during the call.
    if (header.type != wire::MessageType::Request || !wire::UnpackWords(payload, header.payloadLength, args)) {
        Log(service + " dropped an unexpected message from " + connection.endpoint);
        return;
    }
    if (handleRequest) handleRequest(Request{id, service, connection.endpoint, header.itemId, header.sequence, args});
}

}  // namespace ipc
