// The service side of the platform's IPC, shared by every program that
// serves the device's services (the simulator, the board service): it
// listens for each service in the runtime directory, lets in only peers of
// its own user, keeps every connection under an id that is never reused,
// queues what a client cannot take yet, runs timers, and waits for all of it
// in one poll loop. What a request means is not its business: it hands each
// request to the handler it was given, and says when a client has gone.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Outbox.h"

namespace ipc {

using ConnectionId = std::uint64_t;
using Topic = std::pair<std::uint16_t, std::uint16_t>;  // group, item id

struct Request {
    ConnectionId connection;
    const std::string& service;
    const std::string& endpoint;  // "?" until the client said hello
    std::uint16_t op;
    std::uint32_t sequence;
    const std::vector<std::uint32_t>& args;
};

// SIGTERM, and SIGINT unless it was ignored when the program started, as a
// descriptor for the loop to Watch (blocked in the calling thread, which
// should be the only one); -1 with errno when they cannot be taken.
int StopSignals();

class ServiceHost {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;
    using RequestHandler = std::function<void(const Request&)>;
    using DisconnectHandler = std::function<void(ConnectionId)>;
    using TimerId = std::uint64_t;

    // `program` prefixes what the host says on standard error.
    ServiceHost(std::string program, std::string directory, std::vector<std::string> names);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    void OnRequest(RequestHandler handler) { handleRequest = std::move(handler); }
    // Called on the loop once a client's connection is gone, whatever ended
    // it (the peer, a drop, Unlisten, Close), after its last request.
    void OnDisconnect(DisconnectHandler handler) { handleDisconnect = std::move(handler); }
    // Creates the directory (mode 0700) when absent, checks it is safe, and
    // listens for every service.
    bool Open(std::string& error);
    // Closes every connection and listener, removes the sockets and the
    // directory when Open created it and it is empty.
    void Close();
    const std::string& Directory() const { return directory; }

    bool HasService(const std::string& name) const;
    bool Listen(const std::string& name, std::string& error);
    void Unlisten(const std::string& name);
    void Drop(const std::string& name);

    void Subscribe(ConnectionId id, Topic topic);
    void Send(ConnectionId id, const std::vector<unsigned char>& record);
    void Publish(const std::string& service, Topic topic, const std::vector<unsigned char>& record);
    // Each subscriber of `service` with the first topic it subscribed to.
    std::vector<std::pair<ConnectionId, Topic>> Subscribers(const std::string& service) const;
    // Live connections to `service` subscribed to `topic`.
    std::size_t SubscriberCount(const std::string& service, Topic topic) const;

    TimerId Schedule(Clock::time_point when, Action action);
    // Forgets a timer that has not run yet; an unknown or spent id is fine.
    void Cancel(TimerId id);
    // Runs `onReadable` whenever `fd` is readable, until Unwatch.
    void Watch(int fd, Action onReadable) { watched[fd] = std::move(onReadable); }
    void Unwatch(int fd) { watched.erase(fd); }

    // Interrupts the loop's wait; callable from other threads while they
    // hold the loop's lock. Never raises SIGPIPE.
    void Wake();
    // The loop returns before it waits again.
    void Quit() { quitRequested = true; }
    // Serves until Quit; false when polling failed. `lock`, when given, is
    // held throughout except while waiting.
    bool Run(std::unique_lock<std::mutex>* lock = nullptr);

    int RefusedPeers() const { return refusedPeers; }

private:
    struct Service {
        std::string name;
        int listenFd = -1;
    };
    struct Connection {
        int fd = -1;
        std::size_t service = 0;
        std::string endpoint = "?";
        std::vector<Topic> topics;
        Outbox outbox;
    };
    // What a polled descriptor belongs to.
    struct Owner {
        enum Kind { Wakeup, Watched, Listener, Client } kind;
        std::uint64_t key;  // service index or connection id
    };

    void BuildPollSet(Clock::time_point now);
    int PollTimeoutMs(Clock::time_point now) const;
    void Dispatch();
    void RunDueTimers();
    void Accept(std::size_t index);
    void Serve(ConnectionId id, short revents);
    bool ReadMessages(ConnectionId id);
    void HandleMessage(Connection& connection, ConnectionId id, std::size_t size);
    void Deliver(Connection& connection, const std::vector<unsigned char>& record);
    void Log(const std::string& text) const;
    void Disconnect(Connection& connection);
    void RemoveDisconnected();
    Connection* Find(ConnectionId id);

    std::string program;
    std::string directory;
    bool createdDirectory = false;
    std::vector<Service> services;
    std::map<ConnectionId, Connection> connections;
    ConnectionId nextId = 1;
    std::map<int, Action> watched;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, Action> timers;
    std::uint64_t timerSequence = 0;
    RequestHandler handleRequest;
    DisconnectHandler handleDisconnect;
    int wakeFd = -1;
    bool quitRequested = false;
    // Out of descriptors: listeners rest until then, and it is said once.
    Clock::time_point acceptResumes{};
    bool acceptFailureLogged = false;
    int refusedPeers = 0;

    std::vector<pollfd> pollSet;
    std::vector<Owner> owners;
    std::vector<unsigned char> receiveBuffer;
    std::vector<std::uint32_t> args;
};

}  // namespace ipc
