#include "VivuIpc.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ErrnoText.h"
#include "Items.h"
#include "LogClient.h"
#include "Ppoll.h"
#include "RuntimeDir.h"
#include "Socket.h"

namespace {

namespace log_level = protocol::log_level;
namespace receive = protocol::receive;

// A request's first receive waits with the descriptor's own bound, and the
// kernel ends that wait late (see sock::SetReceiveTimeout): by up to two
// ticks, 20 ms where a tick is 10 ms, and a longer bound, which it leaves
// to a coarser timer, by up to about an eighth of its length more (a 3 s
// bound has ended over 200 ms late). So the receive's bound ends that much
// before the request's limit, and poll, which keeps to the millisecond,
// waits out the rest.
constexpr int kCoarseTimerShare = 8;
constexpr int kTickAllowanceMs = 20;

int ReceiveBoundMs(int requestLimitMs) {
    return requestLimitMs - requestLimitMs / kCoarseTimerShare - kTickAllowanceMs;
}

timespec ToTimespec(std::chrono::nanoseconds span) {
    if (span.count() < 0) span = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(span.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(span.count() % 1000000000);
    return ts;
}

}  // namespace

const std::string VivuIpc::emptyString;

VivuIpc::VivuIpc(const std::string& endpointName) : name(endpointName) { current.Assign(wire::Header{}, nullptr); }

VivuIpc::~VivuIpc() {
    if (droppedUnreported != 0) LogLoss();
    for (Connection& connection : connections) sock::Close(connection.fd);
    if (listenFd >= 0) {
        sock::Close(listenFd);
        if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
            VIVU_LOG(log_level::kWarning,
                     name << ": cannot remove " << socketPath << ": " << errno_text::Describe(errno));
        }
    }
}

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
        if (err == EADDRINUSE) {
            VIVU_LOG(log_level::kError, "endpoint name '" << name << "' is already in use");
        } else if (err == EEXIST) {
            VIVU_LOG(log_level::kError, name << ": cannot listen at " << socketPath << ": " << occupant
                                             << " is there, not a stale socket of ours; left alone");
        } else {
            VIVU_LOG(log_level::kError,
                     name << ": cannot listen at " << socketPath << ": " << errno_text::Describe(err));
        }
        return err;
    }
    return 0;
}

void VivuIpc::Enqueue(const ReceivedRecord& message) {
    // Once one is dropped, the rest go too until the loss is reported: a
    // later small message must not slip in after a dropped large one.
    if (droppedUnreported == 0 && queued.Push(message)) return;
    if (droppedUnreported == 0) lossConnection = message.connection;
    ++droppedUnreported;
}

void VivuIpc::LogLoss() {
    VIVU_LOG(log_level::kError, name << ": dropped " << droppedUnreported << " messages from "
                                     << connections[lossConnection].service
                                     << " that arrived while a request waited: no room for more than "
                                     << kMaxQueuedMessages << " messages or " << kMaxQueuedBytes << " bytes");
    droppedUnreported = 0;
}

void VivuIpc::SetInterruptSignals(const sigset_t& signals) {
    interruptSignals = signals;
    haveInterruptSignals = true;
    // The calling thread's mask, less those signals, is the mask to wait with.
    if (pthread_sigmask(SIG_SETMASK, nullptr, &waitMask) != 0) sigemptyset(&waitMask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&interruptSignals, signo) == 1) sigdelset(&waitMask, signo);
    }
}

// With `wait`, the receive itself waits (up to the connection's receive
// bound); a signal handler that ran meanwhile is then nothing there either.
bool VivuIpc::ReadOne(std::size_t index, short revents, ReceivedRecord& out, bool wait) {
    out.connection = index;
    // One receive buffer for the endpoint; each record keeps only its bytes.
    if (buffer.size() != wire::kMaxMessage) buffer.resize(wire::kMaxMessage);
    const int fd = connections[index].fd;
    const long n =
        wait ? sock::ReceiveWaiting(fd, buffer.data(), buffer.size()) : sock::Receive(fd, buffer.data(), buffer.size());
    if (n < 0) {
        const bool nothing = errno == EAGAIN || errno == EWOULDBLOCK || (wait && errno == EINTR);
        if (nothing && (revents & (POLLHUP | POLLERR)) == 0) {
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
    const auto kept =
        static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(n), wire::kMaxMessage));
    out.record.assign(buffer.begin(), buffer.begin() + kept);
    return true;
}

// A request's first wait for its reply can be the receive itself: one
// system call where a wait and a read are two. False keeps the wait in poll
// (a limit too short to leave the receive any time of its own).
bool VivuIpc::CanWaitInReceive(Connection& connection) {
    const int bound = ReceiveBoundMs(requestTimeoutMs);
    if (bound <= 0) return false;
    if (connection.receiveTimeoutMs == bound) return true;
    if (!sock::SetReceiveTimeout(connection.fd, bound)) return false;
    connection.receiveTimeoutMs = bound;
    return true;
}

RequestResult VivuIpc::NoReply(std::size_t index, const char* opName) {
    VIVU_LOG(log_level::kError, name << ": " << opName << " to " << connections[index].service
                                     << " got no reply within " << requestTimeoutMs << " ms");
    return RequestResult::Failure(RequestResult::Outcome::TimedOut, ETIMEDOUT);
}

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
    // Once the receive's own wait has ended, or something other than the
    // reply has arrived, the rest of the wait polls for what is left of the
    // limit.
    bool waitInReceive = CanWaitInReceive(connections[index]);
    for (;;) {
        pollfd waitFor{connections[index].fd, POLLIN, 0};
        if (!waitInReceive) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return NoReply(index, opName);
            // Rounded up: poll for less would end the request before its limit.
            const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const int ready = poll(&waitFor, 1, static_cast<int>(leftMs));
            if (ready < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                VIVU_LOG(log_level::kError, name << ": poll: " << errno_text::Describe(err));
                return RequestResult::Failure(Outcome::Lost, err);
            }
            if (ready == 0) continue;
        }
        ReceivedRecord message;
        if (!ReadOne(index, waitFor.revents, message, waitInReceive)) {
            Lose(index, "closed by the service");
            return RequestResult::Failure(Outcome::Lost, ECONNRESET);
        }
        waitInReceive = false;
        if (message.size < 0) continue;
        wire::Header header;
        const bool parsed =
            message.size <= static_cast<long>(wire::kMaxMessage) &&
            wire::Parse(message.record.data(), static_cast<std::size_t>(message.size), header) == wire::ParseResult::Ok;
        if (parsed && header.type == wire::MessageType::Reply) {
            if (header.sequence != sequence) continue;  // late reply to an abandoned request
            // However the wait ended (a late timer, a thread not run in
            // time), a reply read once the limit has passed came too late.
            if (Clock::now() >= deadline) return NoReply(index, opName);
            std::vector<std::uint32_t> words;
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
            VIVU_LOG(log_level::kError,
                     name << ": cannot reach service " << service << ": " << errno_text::Describe(err));
            return RequestResult::Failure(RequestResult::Outcome::Unreachable, err);
        }
        bool notSent = false;
        const RequestResult result = Exchange(index, op, args, outputs, &notSent);
        if (!notSent || attempt == 1) return result;
    }
    return RequestResult::Failure(RequestResult::Outcome::Lost, ECONNRESET);
}

int VivuIpc::Subscribe(const std::string& service, unsigned group, unsigned itemId, Item& item,
                       SubscriptionCallback callback, void* context) {
    const RequestResult result = Request(service, wire::Op::Subscribe, {group, itemId});
    if (!result.Accepted()) return result.Code();
    subscriptions.push_back(Subscription{FindConnection(service), static_cast<std::uint16_t>(group),
                                         static_cast<std::uint16_t>(itemId), &item, callback, context});
    return 0;
}

int VivuIpc::Dispatch(const ReceivedRecord& message) {
    if (message.size < 0) return kIgnored;
    const std::string& service = connections[message.connection].service;
    if (message.size > static_cast<long>(wire::kMaxMessage)) {
        VIVU_LOG(log_level::kError,
                 name << ": dropped oversized message (" << message.size << " bytes) from " << service);
        return receive::kMalformed;
    }
    wire::Header header;
    const wire::ParseResult parsed = wire::Parse(message.record.data(), static_cast<std::size_t>(message.size), header);
    if (parsed != wire::ParseResult::Ok) {
        VIVU_LOG(log_level::kError,
                 name << ": dropped malformed message from " << service << ": " << wire::ParseResultName(parsed));
        return receive::kMalformed;
    }
    if (header.type == wire::MessageType::Reply) return kIgnored;  // late reply
    if (header.type != wire::MessageType::Event) {
        VIVU_LOG(log_level::kError,
                 name << ": dropped unexpected message type " << static_cast<int>(header.type) << " from " << service);
        return receive::kMalformed;
    }
    for (const Subscription& subscription : subscriptions) {
        if (subscription.connection != message.connection || subscription.group != header.group ||
            subscription.itemId != header.itemId) {
            continue;
        }
        if (header.payloadLength != subscription.item->WireSize()) {
            VIVU_LOG(log_level::kError, name << ": dropped message for group " << header.group << " item 0x"
                                             << text::Hex{header.itemId} << " with " << header.payloadLength
                                             << " payload bytes, expected " << subscription.item->WireSize());
            return receive::kMalformed;
        }
        current.Assign(header, message.record.data() + wire::kHeaderSize);
        subscription.callback(this, subscription.context);
        return receive::kDispatched;
    }
    VIVU_LOG(log_level::kError, name << ": dropped message for unsubscribed group " << header.group << " item 0x"
                                     << text::Hex{header.itemId} << " from " << service);
    return receive::kMalformed;
}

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
    return Ppoll(nullptr, 0, &zero, &waitMask) < 0 && errno == EINTR;
}

void VivuIpc::ReadBatch(std::size_t index, short revents) {
    // One record for the batch: its buffer is reused, not allocated per event.
    ReceivedRecord message;
    for (int n = 0; n < kReadBatch; ++n) {
        if (!ReadOne(index, revents, message)) {
            Lose(index, "closed by the service");
            return;
        }
        if (message.size < 0) return;  // drained
        Enqueue(message);
    }
}

int VivuIpc::Receive(int timeout, unsigned /*flags*/, const std::string& /*filter*/, IpcMessage* /*into*/) {
    if (!Initialised()) return receive::kNotInitialised;
    const sigset_t* mask = haveInterruptSignals ? &waitMask : nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    bool waited = false;
    for (;;) {
        // A loss is told at once, before what was kept: a caller that
        // needs every event learns now that it has not got them all. Then
        // messages read earlier go first, in arrival order.
        if (droppedUnreported != 0) {
            LogLoss();
            return receive::kEventsDropped;
        }
        while (queued.Pop(taken)) {
            const int result = Dispatch(taken);
            if (result != kIgnored) return result;
        }
        for (Connection& connection : connections) {
            if (!connection.lossReported) {
                connection.lossReported = true;
                return receive::kConnectionLost;
            }
        }
        RetryLostConnections();
        if (!queued.Empty()) continue;
        if (waited && Clock::now() >= deadline) return receive::kTimedOut;

        const auto now = Clock::now();
        const auto wake = PollSet(deadline, fds, owners);
        const timespec wait = ToTimespec(wake - now);
        const int ready = Ppoll(fds.data(), fds.size(), &wait, mask);
        waited = true;
        if (ready < 0) {
            if (errno == EINTR) return receive::kTimedOut;
            const int err = errno;
            VIVU_LOG(log_level::kError, name << ": ppoll: " << errno_text::Describe(err));
            return EIO;
        }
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
