// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// A named message endpoint of the device platform.
//
// Transport: one Unix-domain SOCK_SEQPACKET connection per service, opened
// when a client bound to the endpoint first needs that service and kept for
// the endpoint's life. Init() claims the endpoint's name by listening at
// RUNTIME_DIR/NAME, so two live endpoints can never share a name.
//
// Receive(timeout, ...) returns (named in protocol::receive)
//   0    one subscribed message was dispatched to its callback, on the
//        calling thread, inside the call;
//   110  (ETIMEDOUT) the timeout ran out, or a signal interrupted the wait:
//        a caller that polls a flag set by a signal handler sees it at once;
//   74   (EBADMSG) a malformed, unknown or wrongly sized message was dropped
//        (and logged);
//   104  (ECONNRESET) a service connection was lost. Reported once per loss;
//        later calls wait while the endpoint reconnects and renews that
//        service's subscriptions: as soon as the service's socket appears in
//        the runtime directory (inotify), else every 200 ms. Events the
//        service publishes while it is away reach nobody;
//   105  (ENOBUFS) messages were dropped: more arrived while a request
//        waited for its reply than the endpoint keeps (kMaxQueuedMessages
//        or kMaxQueuedBytes). Reported once per such episode, by the next
//        call, before the messages kept are dispatched; the log says how
//        many were dropped;
//   22   (EINVAL) the endpoint is not initialised.
// Messages for subscriptions that arrive while a request waits for its reply
// are queued and dispatched by later Receive calls, in arrival order, up to
// the bounds above; past them the rest of the episode is dropped.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DirectoryWatch.h"
#include "EventBacklog.h"
#include "IpcMessage.h"
#include "MonotonicClock.h"
#include "Protocol.h"
#include "Wire.h"

class Item;
class VivuIpc;

using SubscriptionCallback = void (*)(VivuIpc*, void*);
// Told which service came back, once its subscriptions are renewed.
using ReconnectCallback = void (*)(VivuIpc*, const std::string& service, void*);

// What became of one request: the service answered with a status, or the
// request failed here and no status came back. The two never share a
// number: a service may send any 32-bit status.
struct RequestResult {
    enum class Outcome {
        Answered,        // `status` is the service's: 0 accepted, else refused
        NotInitialised,  // the endpoint is not initialised
        Unreachable,     // the service could not be reached; `error` says why
        Lost,            // the connection was lost before the reply came
        TimedOut,        // no reply within the request timeout
        Malformed,       // the reply could not be read
    };
    Outcome outcome = Outcome::Answered;
    int error = 0;            // the errno value of a failure here
    std::int32_t status = 0;  // the service's status, when Answered

    static RequestResult Answer(std::int32_t status) { return {Outcome::Answered, 0, status}; }
    static RequestResult Failure(Outcome outcome, int error) { return {outcome, error, 0}; }

    bool Answered() const { return outcome == Outcome::Answered; }
    bool Accepted() const { return Answered() && status == 0; }
    // As one int, the way the hardware clients return a request's result:
    // 0 accepted; otherwise the service's status, or a negative errno value
    // for a failure here. Only "0 or not" is unambiguous in it.
    int Code() const { return Answered() ? status : -(error != 0 ? error : EIO); }
};

class VivuIpc {
public:
    static const std::string emptyString;
    static constexpr int kDefaultRequestTimeoutMs = 3000;
    // What may wait for Receive while requests wait for their replies. A
    // device sends a few events a second (button presses, a voltage reading
    // each second), so any real burst is small; the bounds still hold a
    // 100,000-event burst of button events (22 bytes each, 28 queued) and
    // keep the queue to 3 MiB, below what the process needs at rest, so even
    // a flood of 4 KiB messages cannot more than double its memory.
    static constexpr std::size_t kMaxQueuedMessages = 131072;
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{3} * 1024 * 1024;

    explicit VivuIpc(const std::string& name);
    ~VivuIpc();
    VivuIpc(const VivuIpc&) = delete;
    VivuIpc& operator=(const VivuIpc&) = delete;

    // 0 when ready; otherwise an errno value, with the cause in the log:
    // ENOENT/EACCES the runtime directory is missing or untrusted, EINVAL an
    // invalid name, ENAMETOOLONG the socket path does not fit a socket
    // address, EADDRINUSE a live endpoint has the name, EEXIST something
    // other than a stale socket of ours is at the path (it is left alone).
    int Init();
    int Receive(int timeout, unsigned flags, const std::string& filter, IpcMessage* into);

    // The message being dispatched; valid inside a subscription callback.
    IpcMessage& CurrentMessage() { return current; }
    const std::string& Name() const { return name; }
    bool Initialised() const { return listenFd >= 0; }

    // Sends one request and waits for its reply: the service's status, or
    // why none came (not initialised, no service, lost peer, timeout,
    // malformed reply). A request that could not be sent because the
    // service had closed the connection is sent again, once, on a new
    // connection.
    RequestResult Request(const std::string& service, wire::Op op, const std::vector<std::uint32_t>& args,
                          std::vector<std::uint32_t>* outputs = nullptr);

    // Asks `service` for (group, itemId) and, when it accepts, delivers each
    // such message to `callback` from Receive. 0 when subscribed; otherwise
    // the request's result as RequestResult::Code() gives it.
    int Subscribe(const std::string& service, unsigned group, unsigned itemId, Item& item,
                  SubscriptionCallback callback, void* context);

    void SetRequestTimeout(int milliseconds) { requestTimeoutMs = milliseconds; }

    // Calls `callback` on the thread in Receive each time a lost service
    // with subscriptions is reached again and has renewed them, before any
    // later message of that service is dispatched: what the service lost
    // when it went (a mode the caller had set, say) can be set again first.
    void OnReconnect(ReconnectCallback callback, void* context) {
        reconnected = callback;
        reconnectedContext = context;
    }

    // Signals that the calling thread keeps blocked and wants delivered only
    // while Receive waits. A flag that their handler sets can then be tested
    // before Receive with no window in which a signal waits a whole timeout.
    // Receive waits with the calling thread's mask as it is now, less these.
    void SetInterruptSignals(const sigset_t& signals);

private:
    using Clock = MonotonicClock;

    struct Connection {
        std::string service;
        int fd = -1;
        bool lossReported = true;  // nothing to report before a first loss
        Clock::time_point nextRetry{};
        int quickRetries = 0;      // left after its socket appeared, see kQuickRetry
        int receiveTimeoutMs = 0;  // the descriptor's receive bound; 0: none, it never blocks
    };
    struct Subscription {
        std::size_t connection;
        std::uint16_t group;
        std::uint16_t itemId;
        Item* item;
        SubscriptionCallback callback;
        void* context;
    };
    enum : int { kIgnored = -1, kReadBatch = 16 };
    // Receive's poll set: the owner of the directory watch's entry.
    static constexpr std::size_t kWatchOwner = static_cast<std::size_t>(-1);

    std::size_t FindConnection(const std::string& service);
    bool Connect(std::size_t index);
    bool Renew(std::size_t index);
    void Lose(std::size_t index, const char* why);
    // `notSent` (optional) tells that the request never left because the
    // service had closed the connection.
    RequestResult Exchange(std::size_t index, wire::Op op, const std::vector<std::uint32_t>& args,
                           std::vector<std::uint32_t>* outputs, bool* notSent = nullptr);
    bool ReadOne(std::size_t index, short revents, ReceivedRecord& out, bool wait = false);
    bool CanWaitInReceive(Connection& connection);
    // Logs that a request got no reply within its limit, and says so.
    RequestResult NoReply(std::size_t index, const char* opName);
    // Queues a record for Receive; past the bounds, drops it and every
    // later one until Receive has reported the loss.
    void Enqueue(const ReceivedRecord& message);
    // Logs a loss Receive reports (or never will), with its count.
    void LogLoss();
    int Dispatch(const ReceivedRecord& message);
    // Reads what a service sent, up to kReadBatch records, into the queue.
    void ReadBatch(std::size_t index, short revents);
    bool DeliverPendingInterrupt();
    void RetryLostConnections();
    bool HasSubscriptions(std::size_t index) const;
    bool AnyLostSubscriptions() const;
    // Watches the runtime directory for the sockets of lost connections
    // while there are any (false when inotify cannot be used: the 200 ms
    // retry alone serves then), and stops watching once none is left.
    bool WatchDirectory();
    void StopWatchingIfDone();
    // Reads what the watch saw; a lost service's socket that appeared is
    // retried at once.
    void ReadDirectoryEvents();
    // Receive's poll set: the watch and every open connection. Returns when
    // the first lost subscribed connection is due for a retry, if sooner
    // than `deadline`.
    Clock::time_point PollSet(Clock::time_point deadline, std::vector<pollfd>& fds,
                              std::vector<std::size_t>& owners) const;

    std::string name;
    std::string directory;
    std::string socketPath;
    int listenFd = -1;
    DirectoryWatch watch;  // of `directory`, while a subscribed connection is lost
    int requestTimeoutMs = kDefaultRequestTimeoutMs;
    std::uint32_t nextSequence = 0;
    bool haveInterruptSignals = false;
    sigset_t interruptSignals{};
    sigset_t waitMask{};  // the caller's mask less interruptSignals
    std::vector<Connection> connections;
    std::vector<Subscription> subscriptions;
    ReconnectCallback reconnected = nullptr;
    void* reconnectedContext = nullptr;
    EventBacklog queued{kMaxQueuedMessages, kMaxQueuedBytes};
    std::size_t droppedUnreported = 0;  // messages dropped since the last loss report
    std::size_t lossConnection = 0;     // where the first of them came from
    ReceivedRecord taken;               // the record Receive is dispatching
    std::vector<unsigned char> buffer;
    IpcMessage current;
};
