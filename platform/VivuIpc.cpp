/*
 * Runs one named IPC endpoint: Init makes it listen on a socket in the runtime directory, and it
 * connects to other services by name, sends them requests and delivers their subscribed events to
 * callbacks. Exchange waits for the reply to one request, and it queues every other record that
 * arrives meanwhile in a bounded Backlog. Receive later dispatches those records in arrival order,
 * and it reports an overflow of the Backlog as a loss. A lost connection that carries
 * subscriptions is retried on a timer, and an inotify watch of the runtime directory speeds this
 * up; a reconnect sends the subscriptions again. Init must succeed before Request or Receive does
 * anything.
 */
#include "VivuIpc.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ErrnoText.h"
#include "Items.h"
#include "LogClient.h"
#include "RuntimeDir.h"
#include "Socket.h"

namespace {

namespace log_level = protocol::log_level;
namespace receive = protocol::receive;
// The delay before a lost, subscribed connection is tried again. It is also the only retry pace
// when the directory cannot be watched.
constexpr auto kRetryInterval = std::chrono::milliseconds(200);
// A service creates its socket (bind) just before it listens: a connection
// refused right after the socket appeared is tried again soon, a few times.
constexpr auto kQuickRetry = std::chrono::milliseconds(1);
// A socket appearing in the directory arms up to 100 tries 1 ms apart. That is roughly 100 ms of
// fast attempts before the 200 ms pace resumes.
constexpr int kQuickRetries = 100;
// What the watch of the runtime directory reports: a socket made there,
// moved there, or given new permissions.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

// A negative span becomes zero, so a retry already due makes ppoll return at once. For example,
// 1500000000 ns gives {1, 500000000}.
timespec ToTimespec(std::chrono::nanoseconds span) {
    if (span.count() < 0) span = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(span.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(span.count() % 1000000000);
    return ts;
}

}  // namespace

const std::string VivuIpc::emptyString;

// Starts `current` from a default header with no payload, before any event has been dispatched.
VivuIpc::VivuIpc(const std::string& endpointName) : name(endpointName) {
    current.Assign(wire::Header{}, nullptr);
}

// Removes the socket file only when this endpoint is listening, so an endpoint whose Init failed
// never unlinks a file it did not make. A file already gone is not worth a warning.
VivuIpc::~VivuIpc() {
    if (droppedUnreported != 0) LogLoss();
    sock::Close(watchFd);
    for (Connection& connection : connections) sock::Close(connection.fd);
    if (listenFd >= 0) {
        sock::Close(listenFd);
        if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
            VIVU_LOG(log_level::kWarning, name << ": cannot remove " << socketPath << ": " << errno_text::Describe(errno));
        }
    }
}

// Returns 0 or an errno value, and a second call after success does nothing. The order is: check
// the name, verify the directory (Missing gives ENOENT, any other failed check gives EACCES),
// build the socket path, then listen.
int VivuIpc::Init() {
    if (Initialised()) return 0;
    if (!runtime_dir::ValidName(name)) {
        VIVU_LOG(log_level::kError, "endpoint name '" << name << "' is invalid");
        return EINVAL;
    }
    directory = runtime_dir::Path();
    std::string why;
    const runtime_dir::Check check = runtime_dir::Verify(directory, why);
    if (check != runtime_dir::Check::Ok) {
        VIVU_LOG(log_level::kError, name << ": " << why);
        return check == runtime_dir::Check::Missing ? ENOENT : EACCES;
    }
    if (!runtime_dir::SocketPath(directory, name, socketPath)) {
        // The runtime directory's path and the name together must fit a
        // socket address; a long directory leaves too little for the name.
        VIVU_LOG(log_level::kError, name << ": socket path " << socketPath << " is too long: " << socketPath.size()
                                 << " bytes, a socket address holds at most " << runtime_dir::MaxSocketPath());
        socketPath.clear();
        return ENAMETOOLONG;
    }
    std::string occupant;
    listenFd = sock::Listen(socketPath, &occupant);
    if (listenFd < 0) {
        const int err = errno;
        // EADDRINUSE means a live endpoint already answers on this name. EEXIST means something
        // that is not a stale socket occupies the path.
        if (err == EADDRINUSE) {
            VIVU_LOG(log_level::kError, "endpoint name '" << name << "' is already in use");
        } else if (err == EEXIST) {
            VIVU_LOG(log_level::kError, name << ": cannot listen at " << socketPath << ": " << occupant
                                     << " is there, not a stale socket of ours; left alone");
        } else {
            VIVU_LOG(log_level::kError, name << ": cannot listen at " << socketPath << ": " << errno_text::Describe(err));
        }
        return err;
    }
    return 0;
}

// Each entry is a header followed by the kept record bytes. The header holds the size in four
// big-endian bytes, then the connection index in two. For example, a 20-byte record from
// connection 1 gives 00 00 00 14 00 01 and then its 20 bytes. Push returns false, keeping nothing,
// when the entry count or the byte total would pass its limit.
bool VivuIpc::Backlog::Push(const Queued& message) {
    // An oversized record is reported by its size alone: none of it is kept.
    const std::size_t kept = message.size > static_cast<long>(wire::kMaxMessage) ? 0 : message.record.size();
    if (records + 1 > kMaxQueuedMessages || bytes.size() + kEntryHeader + kept > kMaxQueuedBytes) return false;
    // Sizes fit 32 bits (a record is at most a socket buffer); connections
    // are a handful.
    const auto size32 = static_cast<std::uint32_t>(message.size);
    const auto connection16 = static_cast<std::uint16_t>(message.connection);
    const unsigned char header[kEntryHeader] = {
        static_cast<unsigned char>(size32 >> 24),       static_cast<unsigned char>(size32 >> 16),
        static_cast<unsigned char>(size32 >> 8),        static_cast<unsigned char>(size32),
        static_cast<unsigned char>(connection16 >> 8), static_cast<unsigned char>(connection16)};
    bytes.insert(bytes.end(), header, header + kEntryHeader);
    bytes.insert(bytes.end(), message.record.begin(), message.record.begin() + static_cast<std::ptrdiff_t>(kept));
    ++records;
    return true;
}

// Takes entries from the front, in the order Push added them. It returns false when nothing is
// left.
bool VivuIpc::Backlog::Pop(Queued& out) {
    if (bytes.size() < kEntryHeader) return false;
    auto at = bytes.begin();
    std::uint32_t size32 = 0;
    for (std::size_t i = 0; i < 4; ++i) size32 = (size32 << 8) | *at++;
    std::size_t connection = *at++;
    connection = (connection << 8) | *at++;
    out.size = static_cast<long>(size32);
    out.connection = connection;
    // This must follow the same rule as Push, or the bytes of the next entry would be read from
    // the wrong offset.
    const std::size_t kept = out.size > static_cast<long>(wire::kMaxMessage) ? 0 : static_cast<std::size_t>(out.size);
    out.record.assign(at, at + static_cast<std::ptrdiff_t>(kept));
    bytes.erase(bytes.begin(), at + static_cast<std::ptrdiff_t>(kept));
    --records;
    return true;
}

// Remembers the connection of the first dropped message for the report, and counts every drop
// until LogLoss clears the count.
void VivuIpc::Enqueue(const Queued& message) {
    // Once one is dropped, the rest go too until the loss is reported: a
    // later small message must not slip in after a dropped large one.
    if (droppedUnreported == 0 && queued.Push(message)) return;
    if (droppedUnreported == 0) lossConnection = message.connection;
    ++droppedUnreported;
}

// Clearing the count lets Enqueue queue messages again.
void VivuIpc::LogLoss() {
    VIVU_LOG(log_level::kError, name << ": dropped " << droppedUnreported << " messages from "
                             << connections[lossConnection].service
                             << " that arrived while a request waited: no room for more than "
                             << kMaxQueuedMessages << " messages or " << kMaxQueuedBytes << " bytes");
    droppedUnreported = 0;
}

// Receive passes waitMask to ppoll, so these signals can reach their handler only while the
// endpoint is waiting. If the current mask cannot be read, the endpoint starts from an empty set.
void VivuIpc::SetInterruptSignals(const sigset_t& signals) {
    interruptSignals = signals;
    haveInterruptSignals = true;
    // The calling thread's mask, less those signals, is the mask to wait with.
    if (pthread_sigmask(SIG_SETMASK, nullptr, &waitMask) != 0) sigemptyset(&waitMask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&interruptSignals, signo) == 1) sigdelset(&waitMask, signo);
    }
}

// An unknown service gets a new entry. Entries are only ever appended, so the indices held in
// subscriptions and queued messages stay valid.
std::size_t VivuIpc::FindConnection(const std::string& service) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].service == service) return i;
    }
    connections.push_back(Connection{service});
    return connections.size() - 1;
}

bool VivuIpc::HasSubscriptions(std::size_t index) const {
    return std::any_of(subscriptions.begin(), subscriptions.end(),
                       [index](const Subscription& s) { return s.connection == index; });
}

// Sets errno on every failure, and callers depend on it: Request logs it, and RetryLostConnections
// uses ECONNREFUSED or ENOENT to keep fast retries going. The Hello carries this endpoint's name
// as payload. Renewal runs before Connect returns, so a reconnected service has its subscriptions
// back before any event is awaited.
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
    if (!sock::PeerAllowed(fd, &peer)) {
        VIVU_LOG(log_level::kError, name << ": service " << connection.service << " runs as uid " << peer
                                 << ", refusing it");
        sock::Close(fd);
        errno = EACCES;
        return false;
    }
    const auto hello = wire::Build(wire::MessageType::Hello, 0, 0, 0,
                                   reinterpret_cast<const unsigned char*>(name.data()), name.size());
    if (!sock::Send(fd, hello, requestTimeoutMs)) {
        const int err = errno;
        sock::Close(fd);
        errno = err;
        return false;
    }
    connection.fd = fd;
    // A failed renewal goes through Lose, which clears lossReported. Restoring the earlier value
    // stops a connection that never came back up from being reported lost a second time.
    const bool wasReported = connection.lossReported;
    if (!Renew(index)) {
        // Lose may have closed the descriptor already, and then this Close does nothing. The 200
        // ms retry replaces the immediate one Lose may have scheduled.
        sock::Close(connections[index].fd);
        connections[index].lossReported = wasReported;
        connections[index].nextRetry = Clock::now() + kRetryInterval;
        errno = ECONNRESET;
        return false;
    }
    return true;
}

// Resends Subscribe for each subscription on this connection, and it stops at the first one that
// is refused or fails.
bool VivuIpc::Renew(std::size_t index) {
    for (const Subscription& subscription : subscriptions) {
        if (subscription.connection != index) continue;
        if (!Exchange(index, wire::Op::Subscribe, {subscription.group, subscription.itemId}, nullptr).Accepted()) {
            return false;
        }
    }
    return true;
}

// Does nothing once the connection is closed, so a burst of failures logs only once. Clearing
// lossReported makes Receive report the loss to its caller exactly once.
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

// Creates the watch only on first need and returns true while it exists. On failure the endpoint
// falls back to the timed retry alone.
bool VivuIpc::WatchDirectory() {
    if (watchFd >= 0) return true;
    watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd < 0) {
        VIVU_LOG(log_level::kWarning, name << ": cannot watch " << directory << " (inotify: "
                                   << errno_text::Describe(errno) << "); reconnecting every "
                                   << kRetryInterval.count() << " ms");
        return false;
    }
    if (inotify_add_watch(watchFd, directory.c_str(), kWatchedEvents) < 0) {
        VIVU_LOG(log_level::kWarning, name << ": cannot watch " << directory << ": " << errno_text::Describe(errno)
                                   << "; reconnecting every " << kRetryInterval.count() << " ms");
        sock::Close(watchFd);
        return false;
    }
    return true;
}

// The watch is kept only while some subscribed connection is down.
void VivuIpc::StopWatchingIfDone() {
    if (watchFd >= 0 && !AnyLostSubscriptions()) sock::Close(watchFd);
}

// Reads until the watch is drained. An event naming a lost, subscribed service, or a queue
// overflow, makes that service due now and arms its fast retries. The event name is NUL-padded,
// and the string comparison stops at the first NUL.
void VivuIpc::ReadDirectoryEvents() {
    // Large enough for several events with names (NAME_MAX each at most),
    // aligned as struct inotify_event requires.
    alignas(inotify_event) char events[4096];
    const auto now = Clock::now();
    bool gone = false;
    for (;;) {
        const ssize_t n = read(watchFd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // drained
        if (n <= 0) {
            // A watch that cannot be read would wake every wait: the 200 ms
            // retry serves alone from here.
            VIVU_LOG(log_level::kWarning, name << ": watch of " << directory << " failed: "
                                       << errno_text::Describe(n < 0 ? errno : EIO));
            sock::Close(watchFd);
            return;
        }
        // Each event is a fixed header followed by `len` bytes of name. The loop stops when the
        // bytes left cannot hold another header.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event header{};
            std::memcpy(&header, events + at, sizeof header);
            const char* eventName = events + at + sizeof header;
            // A full queue lost events: any service may be back.
            const bool anyService = (header.mask & IN_Q_OVERFLOW) != 0;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection& connection = connections[i];
                if (connection.fd >= 0 || !HasSubscriptions(i)) continue;
                if (anyService || (header.len != 0 && connection.service == eventName)) {
                    connection.nextRetry = now;
                    connection.quickRetries = kQuickRetries;
                }
            }
            at += static_cast<ssize_t>(sizeof header + header.len);
            // The directory itself went away: the watch is gone with it.
            if ((header.mask & IN_IGNORED) != 0) gone = true;
        }
        if (gone) {
            sock::Close(watchFd);
            return;
        }
    }
}

// Returns false when the connection is gone. It returns true with size -1 when there was nothing
// to read. Otherwise size is the record's true length, which may exceed kMaxMessage, while
// `record` holds at most kMaxMessage of its bytes.
bool VivuIpc::ReadOne(std::size_t index, short revents, Queued& out) {
    out.connection = index;
    // One receive buffer for the endpoint; each record keeps only its bytes.
    if (buffer.size() != wire::kMaxMessage) buffer.resize(wire::kMaxMessage);
    const long n = sock::Receive(connections[index].fd, buffer.data(), buffer.size());
    if (n < 0) {
        // EAGAIN with no hangup or error means the readiness was spurious. With POLLHUP or
        // POLLERR, EAGAIN still means the connection is lost.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && (revents & (POLLHUP | POLLERR)) == 0) {
            out.size = -1;  // nothing there after all
            return true;
        }
        return false;
    }
    // A zero-length read is the peer's end unless the peer is still there,
    // in which case it was an (invalid) empty record. Ask the socket now:
    // `revents` may predate a close that happened during this batch.
    if (n == 0 && sock::PeerClosed(connections[index].fd)) return false;
    out.size = n;
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(n), wire::kMaxMessage));
    out.record.assign(buffer.begin(), buffer.begin() + kept);
    return true;
}

// Sends the op in the header's item field and a fresh sequence number. It then waits up to
// requestTimeoutMs after the send for the Reply carrying that sequence. Word 0 of the reply
// payload is the result, and the remaining words go to `outputs`. `notSent` is set only for the
// send errors that mean the service got nothing.
RequestResult VivuIpc::Exchange(std::size_t index, wire::Op op, const std::vector<std::uint32_t>& args,
                                std::vector<std::uint32_t>* outputs, bool* notSent) {
    using Outcome = RequestResult::Outcome;
    if (notSent != nullptr) *notSent = false;
    const std::uint32_t sequence = ++nextSequence;
    const auto payload = wire::PackWords(args);
    const auto record = wire::Build(wire::MessageType::Request, 0, static_cast<std::uint16_t>(op), sequence,
                                    payload.data(), payload.size());
    char opBuffer[16];
    const char* opName = wire::OpName(static_cast<std::uint16_t>(op), opBuffer);
    if (!sock::Send(connections[index].fd, record, requestTimeoutMs)) {
        const int err = errno;
        Lose(index, errno_text::Describe(err).c_str());
        if (notSent != nullptr) *notSent = err == EPIPE || err == ECONNRESET || err == ENOTCONN;
        if (err == ETIMEDOUT) return RequestResult::Failure(Outcome::TimedOut, ETIMEDOUT);
        return RequestResult::Failure(Outcome::Lost, ECONNRESET);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(requestTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            VIVU_LOG(log_level::kError, name << ": " << opName << " to " << connections[index].service
                                     << " got no reply within " << requestTimeoutMs << " ms");
            return RequestResult::Failure(Outcome::TimedOut, ETIMEDOUT);
        }
        pollfd waitFor{connections[index].fd, POLLIN, 0};
        const int ready = poll(&waitFor, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            VIVU_LOG(log_level::kError, name << ": poll: " << errno_text::Describe(err));
            return RequestResult::Failure(Outcome::Lost, err);
        }
        if (ready == 0) continue;
        Queued message;
        if (!ReadOne(index, waitFor.revents, message)) {
            Lose(index, "closed by the service");
            return RequestResult::Failure(Outcome::Lost, ECONNRESET);
        }
        // The socket was readable but yielded nothing, so the wait goes on.
        if (message.size < 0) continue;
        wire::Header header;
        const bool parsed = message.size <= static_cast<long>(wire::kMaxMessage) &&
                            wire::Parse(message.record.data(), static_cast<std::size_t>(message.size),
                                        header) == wire::ParseResult::Ok;
        if (parsed && header.type == wire::MessageType::Reply) {
            if (header.sequence != sequence) continue;  // late reply to an abandoned request
            std::vector<std::uint32_t> words;
            // A reply with no words lacks its result word, so it counts as malformed, as does a
            // payload that is not whole words.
            if (!wire::UnpackWords(message.record.data() + wire::kHeaderSize, header.payloadLength, words) ||
                words.empty()) {
                VIVU_LOG(log_level::kError, name << ": malformed reply to " << opName);
                return RequestResult::Failure(Outcome::Malformed, EBADMSG);
            }
            if (outputs != nullptr) outputs->assign(words.begin() + 1, words.end());
            return RequestResult::Answer(static_cast<std::int32_t>(words[0]));
        }
        // Anything else is for Receive: it dispatches events and reports
        // malformed records in the order they arrived.
        Enqueue(message);
    }
}

// Sends at most twice. The second attempt happens only when the first could not be sent over a
// stale connection, so the service never sees the request twice. A closed connection is opened
// first.
RequestResult VivuIpc::Request(const std::string& service, wire::Op op, const std::vector<std::uint32_t>& args,
                               std::vector<std::uint32_t>* outputs) {
    if (!Initialised()) {
        VIVU_LOG(log_level::kError, name << ": request on an endpoint that is not initialised");
        return RequestResult::Failure(RequestResult::Outcome::NotInitialised, EINVAL);
    }
    const std::size_t index = FindConnection(service);
    // A connection the service closed since the last request (it restarted,
    // say) shows when the request cannot be sent; nothing reached the
    // service then, so it is safe to reconnect and send it once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connections[index].fd < 0 && !Connect(index)) {
            const int err = errno;
            VIVU_LOG(log_level::kError, name << ": cannot reach service " << service << ": " << errno_text::Describe(err));
            return RequestResult::Failure(RequestResult::Outcome::Unreachable, err);
        }
        bool notSent = false;
        const RequestResult result = Exchange(index, op, args, outputs, &notSent);
        if (!notSent || attempt == 1) return result;
    }
    return RequestResult::Failure(RequestResult::Outcome::Lost, ECONNRESET);
}

// The subscription is stored only after the service accepts it. Subscribing to the same group and
// item again stores a second entry, and Dispatch uses the first.
int VivuIpc::Subscribe(const std::string& service, unsigned group, unsigned itemId, Item& item,
                       SubscriptionCallback callback, void* context) {
    const RequestResult result = Request(service, wire::Op::Subscribe, {group, itemId});
    if (!result.Accepted()) return result.Code();
    subscriptions.push_back(Subscription{FindConnection(service), static_cast<std::uint16_t>(group),
                                         static_cast<std::uint16_t>(itemId), &item, callback, context});
    return 0;
}

// Returns kIgnored for an empty read or a late reply, so Receive moves on to the next record. It
// returns kDispatched after the callback, and kMalformed for anything else. The payload must be
// exactly the item's WireSize.
int VivuIpc::Dispatch(const Queued& message) {
    if (message.size < 0) return kIgnored;
    const std::string& service = connections[message.connection].service;
    if (message.size > static_cast<long>(wire::kMaxMessage)) {
        VIVU_LOG(log_level::kError, name << ": dropped oversized message (" << message.size << " bytes) from " << service);
        return receive::kMalformed;
    }
    wire::Header header;
    const wire::ParseResult parsed =
        wire::Parse(message.record.data(), static_cast<std::size_t>(message.size), header);
    if (parsed != wire::ParseResult::Ok) {
        VIVU_LOG(log_level::kError, name << ": dropped malformed message from " << service << ": "
                                 << wire::ParseResultName(parsed));
        return receive::kMalformed;
    }
    if (header.type == wire::MessageType::Reply) return kIgnored;  // late reply
    if (header.type != wire::MessageType::Event) {
        VIVU_LOG(log_level::kError, name << ": dropped unexpected message type " << static_cast<int>(header.type)
                                 << " from " << service);
        return receive::kMalformed;
    }
    for (const Subscription& subscription : subscriptions) {
        if (subscription.connection != message.connection || subscription.group != header.group ||
            subscription.itemId != header.itemId) {
            continue;
        }
        if (header.payloadLength != subscription.item->WireSize()) {
            VIVU_LOG(log_level::kError, name << ": dropped message for group " << header.group << " item 0x" << std::hex
                                     << header.itemId << std::dec << " with " << header.payloadLength
                                     << " payload bytes, expected " << subscription.item->WireSize());
            return receive::kMalformed;
        }
        // The callback reads the event through `current`, so `current` is assigned first.
        current.Assign(header, message.record.data() + wire::kHeaderSize);
        subscription.callback(this, subscription.context);
        return receive::kDispatched;
    }
    VIVU_LOG(log_level::kError, name << ": dropped message for unsubscribed group " << header.group << " item 0x"
                             << std::hex << header.itemId << std::dec << " from " << service);
    return receive::kMalformed;
}

// Checks whether an interrupt signal is pending. If one is, a zero-timeout ppoll with waitMask
// unblocks it briefly. Returns true only when a handler ran, which ppoll shows with EINTR.
bool VivuIpc::DeliverPendingInterrupt() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    bool any = false;
    for (int signo = 1; signo < NSIG && !any; ++signo) {
        any = sigismember(&interruptSignals, signo) == 1 && sigismember(&pending, signo) == 1;
    }
    if (!any) return false;
    // Unblocking for an instant lets the handler run on this thread now.
    const timespec zero{};
    return ppoll(nullptr, 0, &zero, &waitMask) < 0 && errno == EINTR;
}

// Reads at most kReadBatch records per connection on each pass, so one busy service cannot keep
// the others from being read. Everything read is queued, and Receive dispatches it at the top of
// its loop.
void VivuIpc::ReadBatch(std::size_t index, short revents) {
    for (int n = 0; n < kReadBatch; ++n) {
        Queued message;
        if (!ReadOne(index, revents, message)) {
            Lose(index, "closed by the service");
            return;
        }
        if (message.size < 0) return;  // drained
        Enqueue(message);
    }
}

// Only subscribed connections that are down and due are tried. After a socket event sets
// quickRetries to 100, each refusal or missing socket uses one fast retry. Any other failure drops
// straight back to the 200 ms pace.
void VivuIpc::RetryLostConnections() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const Connection& connection = connections[i];
        if (connection.fd >= 0 || !HasSubscriptions(i) || now < connection.nextRetry) continue;
        if (Connect(i)) {
            VIVU_LOG(log_level::kWarning, name << ": reconnected to " << connections[i].service << ", subscriptions renewed");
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
    StopWatchingIfDone();
}

// Returns one result per call: a loss of queued events, one dispatched or malformed record, one
// lost connection, a timeout, or EIO. A negative timeout counts as 0, and there is always at least
// one wait. A signal during the wait returns kTimedOut, so the caller can check why it was woken.
int VivuIpc::Receive(int timeout, unsigned /*flags*/, const std::string& /*filter*/, IpcMessage* /*into*/) {
    if (!Initialised()) return receive::kNotInitialised;
    const sigset_t* mask = haveInterruptSignals ? &waitMask : nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    bool waited = false;
    for (;;) {
        // Messages read earlier go first, in arrival order; a loss is
        // reported only after what arrived before it.
        // A loss is told at once, before what was kept: a caller that
        // needs every event learns now that it has not got them all.
        if (droppedUnreported != 0) {
            LogLoss();
            return receive::kEventsDropped;
        }
        while (queued.Pop(taken)) {
            const int result = Dispatch(taken);
            if (result != kIgnored) return result;
        }
        // Each loss is reported once, and only one connection per call.
        for (Connection& connection : connections) {
            if (!connection.lossReported) {
                connection.lossReported = true;
                return receive::kConnectionLost;
            }
        }
        RetryLostConnections();
        // Retrying can queue records, because a reconnect renews subscriptions through Exchange.
        // Those records are dispatched before any wait.
        if (!queued.Empty()) continue;
        if (waited && Clock::now() >= deadline) return receive::kTimedOut;

        fds.clear();
        owners.clear();
        const auto now = Clock::now();
        auto wake = deadline;
        if (watchFd >= 0) {
            fds.push_back(pollfd{watchFd, POLLIN, 0});
            owners.push_back(kWatchOwner);
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (connections[i].fd >= 0) {
                fds.push_back(pollfd{connections[i].fd, POLLIN, 0});
                owners.push_back(i);
            } else if (HasSubscriptions(i)) {
                // A lost connection has no descriptor to poll, so the wait ends when its retry
                // falls due.
                wake = std::min(wake, connections[i].nextRetry);
            }
        }
        const timespec wait = ToTimespec(wake - now);
        const int ready = ppoll(fds.data(), fds.size(), &wait, mask);
        waited = true;
        if (ready < 0) {
            if (errno == EINTR) return receive::kTimedOut;
            const int err = errno;
            VIVU_LOG(log_level::kError, name << ": ppoll: " << errno_text::Describe(err));
            return EIO;
        }
        // A timeout here means the deadline passed or a retry fell due; the top of the loop
        // handles both.
        if (ready == 0) continue;
        // With messages waiting, ppoll returns without delivering a pending
        // interrupt signal: deliver it here so a flood cannot hold it back.
        if (haveInterruptSignals && DeliverPendingInterrupt()) return receive::kTimedOut;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            if (owners[k] == kWatchOwner) {
                ReadDirectoryEvents();
            } else {
                ReadBatch(owners[k], fds[k].revents);
            }
        }
    }
}
