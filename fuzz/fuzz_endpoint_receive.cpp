// Fuzzes the endpoint's receive path with arbitrary records from a service.
//
// Set up once per process (LLVMFuzzerInitialize): a private runtime
// directory (mode 0700) becomes VIVU_RUNTIME_DIR, a fake UserInputHal
// listens there, and a VivuIpc endpoint subscribes to front-panel input
// (protocol::kFrontPanelInput, FrontPanelInputItem) and camera-button input
// (protocol::kCameraButtonInput, CameraButtonInputItem); a helper thread plays the
// service for the Hello and the Subscribe requests (status 0) and ends.
// Each input is then played on one thread: the service's end of the
// connection sends records, the endpoint's Receive(0) takes them.
//
// Input: a sequence of commands, each starting with a byte C.
//   0xF0 N:u16            the next N bytes (fewer when the input ends) are a record
//   0xF1 T G:u16 I:u16 S:u32 N:u16 P...
//                         a record from wire::Build: type byte T, group G, item
//                         I, sequence S and an N-byte payload from the input,
//                         zero-filled when the input ends (so records above the
//                         4096-byte payload limit cost no input)
//   0xF2                  drain: Receive until the endpoint has read everything
//   0xF3 ST:u32 K W:u32...
//                         a request while records are pending: the service
//                         queues a reply (status ST, K % 4 output words) behind
//                         them, then the endpoint calls Request(SetDisplayMode)
//                         and meets the records first (it queues events for
//                         later Receive calls)
//   any other C           the next C bytes are a record
// Multi-byte numbers are big-endian; missing bytes read as 0. The endpoint is
// drained at the end of every input.
//
// Checks, besides the sanitizers':
//   - Receive returns only 0, 110, 74 or 104 (protocol::receive; after
//     104 the harness plays the service's reconnection);
//   - each record has the outcome the wire format and the subscriptions
//     call for, in arrival order: 0 with one callback for a well-formed
//     event of a subscribed item with that item's size, 74 for anything else
//     except replies, which are ignored;
//   - the callback sees the header and payload that were sent, exactly
//     WireSize() bytes, and decodes them (Decode on a buffer of exactly that
//     size, then DecodeMsg) consistently; the decoded values have names;
//   - Request returns the status and outputs of its reply whenever no other
//     reply with its sequence number was pending (so it never times out);
//   - draining always ends (the endpoint consumed every record), with every
//     record accounted for.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FuzzCheck.h"
#include "Items.h"
#include "LogClient.h"
#include "Protocol.h"
#include "RuntimeDir.h"
#include "Socket.h"
#include "VivuIpc.h"
#include "Wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr char kService[] = "UserInputHal";
constexpr char kEndpointName[] = "fuzz_endpoint";
namespace receive = protocol::receive;
constexpr int kSubscriptions = 2;
constexpr auto kServeTimeout = std::chrono::seconds(5);
constexpr int kRequestTimeoutMs = 2000;

struct Subscribed {
    std::uint16_t group;
    std::uint16_t itemId;
    std::size_t wireSize;
};

// What Receive must make of one record.
struct Expectation {
    enum Outcome { Dispatched, Dropped, Ignored } outcome = Dropped;
    int subscription = -1;  // for Dispatched
    Bytes payload;          // for Dispatched
    bool isReply = false;   // a well-formed reply
    std::uint32_t sequence = 0;
};

struct State {
    std::string directory;
    std::string servicePath;
    int listenFd = -1;
    int serviceFd = -1;  // the service's end of the endpoint's connection
    std::uint32_t lastSequence = 0;  // of the endpoint's last request
    std::unique_ptr<VivuIpc> endpoint;
    FrontPanelInputItem frontPanel;
    CameraButtonInputItem camera;
    Subscribed subscriptions[kSubscriptions] = {
        {protocol::kFrontPanelInput.group, protocol::kFrontPanelInput.itemId, FrontPanelInputItem().WireSize()},
        {protocol::kCameraButtonInput.group, protocol::kCameraButtonInput.itemId, CameraButtonInputItem().WireSize()},
    };

    std::deque<Expectation> expected;             // records sent, not yet reported by Receive
    std::multiset<std::uint32_t> pendingReplies;  // sequences of well-formed replies sent since the last drain
    std::size_t sentSinceDrain = 0;
    unsigned callbacks = 0;
    bool lost = false;  // Receive or Request reported the connection lost
    bool reconnecting = false;  // records from before the loss may still be dispatched
    unsigned long reconnects = 0;
    unsigned long results[4] = {};  // Receive results 0, 74, 110, 104
};

State* g = nullptr;

// ---------------------------------------------------------------- the service

bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = poll(&waitFor, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool ReadRecord(int fd, Clock::time_point deadline, Bytes& record, wire::Header& header, std::string& error) {
    if (!WaitReadable(fd, deadline)) {
        error = "no record from the endpoint in time";
        return false;
    }
    record.assign(wire::kMaxMessage, 0);
    const long n = sock::Receive(fd, record.data(), record.size());
    if (n <= 0 || n > static_cast<long>(record.size())) {
        error = "bad read from the endpoint: " + std::to_string(n) + " (" + std::strerror(errno) + ")";
        return false;
    }
    record.resize(static_cast<std::size_t>(n));
    const wire::ParseResult parsed = wire::Parse(record.data(), record.size(), header);
    if (parsed != wire::ParseResult::Ok) {
        error = std::string("the endpoint sent a malformed record: ") + wire::ParseResultName(parsed);
        return false;
    }
    return true;
}

struct Served {
    int fd = -1;
    std::uint32_t lastSequence = 0;
    std::string error;
};

// Accepts the endpoint's connection, reads its Hello and answers
// `requests` Subscribe requests with status 0. Every wait is bounded.
Served Serve(int listenFd, int requests) {
    Served served;
    const auto deadline = Clock::now() + kServeTimeout;
    if (!WaitReadable(listenFd, deadline)) {
        served.error = "the endpoint did not connect in time";
        return served;
    }
    int fd = sock::Accept(listenFd);
    if (fd < 0) {
        served.error = std::string("accept: ") + std::strerror(errno);
        return served;
    }
    Bytes record;
    wire::Header header;
    if (!ReadRecord(fd, deadline, record, header, served.error)) {
        sock::Close(fd);
        return served;
    }
    const std::string hello(record.begin() + wire::kHeaderSize, record.end());
    if (header.type != wire::MessageType::Hello || hello != kEndpointName) {
        served.error = "the first record was not the endpoint's Hello";
        sock::Close(fd);
        return served;
    }
    for (int i = 0; i < requests; ++i) {
        std::vector<std::uint32_t> args;
        if (!ReadRecord(fd, deadline, record, header, served.error)) {
            sock::Close(fd);
            return served;
        }
        if (header.type != wire::MessageType::Request ||
            header.itemId != static_cast<std::uint16_t>(wire::Op::Subscribe) ||
            !wire::UnpackWords(record.data() + wire::kHeaderSize, header.payloadLength, args) || args.size() != 2) {
            served.error = "expected a Subscribe request";
            sock::Close(fd);
            return served;
        }
        const Bytes status = wire::PackWords({0});
        const Bytes reply =
            wire::Build(wire::MessageType::Reply, 0, 0, header.sequence, status.data(), status.size());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!sock::Send(fd, reply, static_cast<int>(std::max<long long>(left, 0)))) {
            served.error = std::string("reply: ") + std::strerror(errno);
            sock::Close(fd);
            return served;
        }
        served.lastSequence = header.sequence;
    }
    served.fd = fd;
    return served;
}

// Bytes the endpoint has not read yet from the service's end.
int Unread(int fd) {
    int bytes = 0;
    FUZZ_CHECK(ioctl(fd, SIOCOUTQ, &bytes) == 0, "SIOCOUTQ: %s", std::strerror(errno));
    return bytes;
}

// The endpoint closed its end of the connection.
bool PeerClosed(int fd) {
    pollfd check{fd, POLLIN, 0};
    return poll(&check, 1, 0) > 0 && (check.revents & (POLLHUP | POLLERR)) != 0;
}

// ---------------------------------------------------------------- the endpoint

bool ValidResult(int rc) {
    return rc == receive::kDispatched || rc == receive::kTimedOut || rc == receive::kMalformed ||
           rc == receive::kConnectionLost;
}

template <class T>
void CheckDecoded(const T& item);

template <>
void CheckDecoded(const FrontPanelInputItem& item) {
    for (bool pretty : {true, false}) {
        const EnumName named = FrontPanelInputItem::FrontPanelButtonToStr(item.button, pretty);
        const char* text = named.c_str();
        FUZZ_CHECK(text != nullptr && text[0] != '\0', "FrontPanelButtonToStr(%d) gave no text",
                   static_cast<int>(item.button));
    }
}

template <>
void CheckDecoded(const CameraButtonInputItem& item) {
    for (bool pretty : {true, false}) {
        const EnumName named = CameraButtonInputItem::CameraButtonToStr(item.button, pretty);
        const char* text = named.c_str();
        FUZZ_CHECK(text != nullptr && text[0] != '\0', "CameraButtonToStr(%d) gave no text",
                   static_cast<int>(item.button));
    }
    const EnumName portNamed = EnumToString::CameraPortToStr(item.port);
    const char* port = portNamed.c_str();
    FUZZ_CHECK(port != nullptr && port[0] != '\0', "CameraPortToStr(%d) gave no text", static_cast<int>(item.port));
}

Bytes Encoded(const Item& item) {
    Bytes bytes(item.WireSize());
    item.Encode(bytes.data());
    return bytes;
}

template <class T>
void OnItem(VivuIpc* ipc, T& item, int index) {
    FUZZ_CHECK(ipc == g->endpoint.get(), "callback for another endpoint");
    const Subscribed& subscription = g->subscriptions[index];
    IpcMessage& message = ipc->CurrentMessage();
    const wire::Header& header = message.Header();
    FUZZ_CHECK(header.type == wire::MessageType::Event && header.group == subscription.group &&
                   header.itemId == subscription.itemId,
               "callback for group %u item 0x%x got type %u group %u item 0x%x", subscription.group,
               subscription.itemId, static_cast<unsigned>(header.type), header.group, header.itemId);
    const std::size_t length = message.PayloadLength();
    FUZZ_CHECK(length == item.WireSize(), "dispatched a %zu-byte payload for a %zu-byte item", length,
               item.WireSize());
    unsigned char* payload = message.Payload();
    FUZZ_CHECK(payload != nullptr, "null payload");

    // Decode as the platform's contract allows: exactly WireSize() bytes.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length]);
    std::memcpy(exact.get(), payload, length);
    if (!g->reconnecting) {
        FUZZ_CHECK(!g->expected.empty(), "a callback for a record that was never sent");
        const Expectation& expected = g->expected.front();
        FUZZ_CHECK(expected.outcome == Expectation::Dispatched && expected.subscription == index,
                   "a callback for the wrong record (expected outcome %d, subscription %d)",
                   static_cast<int>(expected.outcome), expected.subscription);
        FUZZ_CHECK(expected.payload.size() == length &&
                       std::memcmp(exact.get(), expected.payload.data(), length) == 0,
                   "the callback's payload differs from the one sent");
    }
    T direct;
    const int directRc = direct.Decode(exact.get());
    const int rc = item.DecodeMsg(message);
    FUZZ_CHECK(rc == directRc && Encoded(item) == Encoded(direct),
               "DecodeMsg (%d) and Decode (%d) disagree on the same payload", rc, directRc);
    CheckDecoded(item);
    ++g->callbacks;
}

void OnFrontPanel(VivuIpc* ipc, void* context) {
    OnItem(ipc, *static_cast<FrontPanelInputItem*>(context), 0);
}

void OnCamera(VivuIpc* ipc, void* context) { OnItem(ipc, *static_cast<CameraButtonInputItem*>(context), 1); }

// One Receive call, checked against the expected outcomes.
int ReceiveOnce(int timeoutMs) {
    const unsigned before = g->callbacks;
    const int rc = g->endpoint->Receive(timeoutMs, 0, VivuIpc::emptyString, nullptr);
    FUZZ_CHECK(ValidResult(rc), "Receive returned %d", rc);
    switch (rc) {
        case receive::kDispatched:
            ++g->results[0];
            FUZZ_CHECK(g->callbacks == before + 1, "Receive returned 0 after %u callbacks", g->callbacks - before);
            g->expected.pop_front();
            break;
        case receive::kMalformed:
            ++g->results[1];
            FUZZ_CHECK(g->callbacks == before, "Receive returned 74 after a callback");
            FUZZ_CHECK(!g->expected.empty(), "Receive dropped a record that was never sent");
            FUZZ_CHECK(g->expected.front().outcome == Expectation::Dropped,
                       "Receive dropped (74) a record it should have %s",
                       g->expected.front().outcome == Expectation::Dispatched ? "dispatched" : "ignored");
            g->expected.pop_front();
            break;
        case receive::kTimedOut:
            ++g->results[2];
            FUZZ_CHECK(g->callbacks == before, "Receive returned 110 after a callback");
            break;
        default:  // receive::kConnectionLost
            ++g->results[3];
            FUZZ_CHECK(g->callbacks == before, "Receive returned 104 after a callback");
            g->lost = true;
            break;
    }
    return rc;
}

// The endpoint dropped its connection: serve the reconnection it makes
// (every 200 ms) and the renewal of both subscriptions. Bounded by the
// helper's deadline.
void Reconnect() {
    ++g->reconnects;
    sock::Close(g->serviceFd);
    g->expected.clear();
    g->pendingReplies.clear();
    g->sentSinceDrain = 0;
    std::atomic<bool> done{false};
    Served served;
    g->reconnecting = true;
    std::thread helper([&] {
        served = Serve(g->listenFd, kSubscriptions);
        done.store(true);
    });
    while (!done.load()) {
        const int rc = g->endpoint->Receive(50, 0, VivuIpc::emptyString, nullptr);
        FUZZ_CHECK(ValidResult(rc), "Receive returned %d while reconnecting", rc);
    }
    helper.join();
    g->reconnecting = false;
    FUZZ_CHECK(served.fd >= 0, "the endpoint did not reconnect: %s", served.error.c_str());
    g->serviceFd = served.fd;
    g->lastSequence = served.lastSequence;
    g->lost = false;
}

// ---------------------------------------------------------------- records

// The outcome the wire format and the subscriptions call for, decided
// independently of the endpoint's code.
Expectation Classify(const Bytes& record) {
    Expectation e;
    const std::size_t size = record.size();
    if (size < 16 || size > 16 + 4096) return e;
    const unsigned char* p = record.data();
    if (p[0] != 0x56 || p[1] != 0x49 || p[2] != 1 || p[3] < 1 || p[3] > 4) return e;
    const std::uint32_t length = wire::GetU32(p + 12);
    if (length != size - 16) return e;
    const auto type = static_cast<wire::MessageType>(p[3]);
    if (type == wire::MessageType::Reply) {
        e.outcome = Expectation::Ignored;
        e.isReply = true;
        e.sequence = wire::GetU32(p + 8);
        return e;
    }
    if (type != wire::MessageType::Event) return e;
    const std::uint16_t group = wire::GetU16(p + 4);
    const std::uint16_t itemId = wire::GetU16(p + 6);
    for (int i = 0; i < kSubscriptions; ++i) {
        if (g->subscriptions[i].group != group || g->subscriptions[i].itemId != itemId) continue;
        if (length == g->subscriptions[i].wireSize) {
            e.outcome = Expectation::Dispatched;
            e.subscription = i;
            e.payload.assign(record.begin() + 16, record.end());
        }
        return e;
    }
    return e;
}

// Sends one record from the service; when the endpoint's queue is full, lets
// the endpoint take one record first.
void SendRecord(const Bytes& record) {
    if (g->lost) return;
    Expectation e = Classify(record);
    for (unsigned attempt = 0;; ++attempt) {
        if (sock::Send(g->serviceFd, record, 0)) break;
        const int err = errno;
        if (err == EMSGSIZE || err == ENOBUFS) return;  // too large for the socket: never sent
        FUZZ_CHECK(err == ETIMEDOUT, "send to the endpoint failed: %s (the endpoint dropped the connection "
                                     "without reporting it?)", std::strerror(err));
        FUZZ_CHECK(attempt < 100000, "the endpoint's queue never drained");
        ReceiveOnce(0);
        if (g->lost) return;
    }
    ++g->sentSinceDrain;
    if (e.isReply) g->pendingReplies.insert(e.sequence);
    if (e.outcome != Expectation::Ignored) g->expected.push_back(std::move(e));
}

void Drain() {
    const std::size_t bound = 2 * g->sentSinceDrain + 16;
    for (std::size_t i = 0;; ++i) {
        FUZZ_CHECK(i <= bound, "Receive(0) did not consume %zu pending records in %zu calls", g->sentSinceDrain,
                   bound);
        const int rc = ReceiveOnce(0);
        if (g->lost) return;
        if (rc == receive::kTimedOut && Unread(g->serviceFd) == 0) break;
    }
    FUZZ_CHECK(g->expected.empty(), "%zu records were never reported by Receive", g->expected.size());
    g->pendingReplies.clear();
    g->sentSinceDrain = 0;
}

// A request that meets the pending records before its reply.
void RequestWithPending(std::uint32_t status, const std::vector<std::uint32_t>& outputs) {
    if (g->lost) return;
    const std::uint32_t sequence = g->lastSequence + 1;  // the endpoint numbers its requests 1, 2, ...
    const bool contested = g->pendingReplies.count(sequence) != 0;
    std::vector<std::uint32_t> words{status};
    words.insert(words.end(), outputs.begin(), outputs.end());
    const Bytes payload = wire::PackWords(words);
    SendRecord(wire::Build(wire::MessageType::Reply, 0, 0, sequence, payload.data(), payload.size()));
    if (g->lost) return;

    std::vector<std::uint32_t> got;
    const RequestResult result = g->endpoint->Request(kService, wire::Op::SetDisplayMode, {0}, &got);
    if (PeerClosed(g->serviceFd)) {
        g->lost = true;
        return;
    }
    // Whatever the status (-104 and -110 included), it is the service's.
    if (!contested) {
        FUZZ_CHECK(result.Answered() && result.status == static_cast<std::int32_t>(status) && got == outputs,
                   "Request ended with outcome %d, status %d and %zu outputs; its reply (sequence %u) said %d with %zu",
                   static_cast<int>(result.outcome), result.status, got.size(), sequence,
                   static_cast<std::int32_t>(status), outputs.size());
    }

    // The request itself, as the service sees it.
    Bytes record;
    wire::Header header;
    std::string error;
    FUZZ_CHECK(ReadRecord(g->serviceFd, Clock::now() + kServeTimeout, record, header, error), "%s", error.c_str());
    std::vector<std::uint32_t> args;
    FUZZ_CHECK(header.type == wire::MessageType::Request &&
                   header.itemId == static_cast<std::uint16_t>(wire::Op::SetDisplayMode) &&
                   wire::UnpackWords(record.data() + wire::kHeaderSize, header.payloadLength, args) &&
                   args == std::vector<std::uint32_t>{0},
               "the endpoint sent an unexpected request");
    FUZZ_CHECK(header.sequence == sequence, "the request had sequence %u, expected %u", header.sequence, sequence);
    g->lastSequence = header.sequence;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool Done() const { return offset >= size; }
    std::uint8_t U8() { return offset < size ? data[offset++] : 0; }
    std::uint16_t U16() {
        const unsigned high = U8();
        return static_cast<std::uint16_t>((high << 8) | U8());
    }
    std::uint32_t U32() {
        const std::uint32_t high = U16();
        return (high << 16) | U16();
    }
    // `n` bytes, fewer when the input ends; zero-filled to `n` when `fill`.
    Bytes Take(std::size_t n, bool fill) {
        const std::size_t available = std::min(n, size - std::min(offset, size));
        Bytes bytes(data + offset, data + offset + available);
        offset += available;
        if (fill) bytes.resize(n, 0);
        return bytes;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
};

void Cleanup() {
    if (g == nullptr) return;
    g->endpoint.reset();  // removes the endpoint's socket
    sock::Close(g->serviceFd);
    sock::Close(g->listenFd);
    if (!g->servicePath.empty()) unlink(g->servicePath.c_str());
    if (!g->directory.empty()) rmdir(g->directory.c_str());
    std::fprintf(stderr,
                 "fuzz_endpoint_receive: Receive results: 0 x%lu, 74 x%lu, 110 x%lu, 104 x%lu; reconnections %lu\n",
                 g->results[0], g->results[1], g->results[2], g->results[3], g->reconnects);
    delete g;
    g = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Dropped records are logged as errors; keep the system log out of it
    // unless asked (FUZZ_LOG_MASK=0x3, with VIVU_LOG_FILE to see them).
    const char* mask = std::getenv("FUZZ_LOG_MASK");
    LogClient::Instance().Level(mask != nullptr ? static_cast<unsigned>(std::strtoul(mask, nullptr, 0)) : 0u);

    g = new State;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-endpoint-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    FUZZ_CHECK(mkdtemp(buffer.data()) != nullptr, "mkdtemp %s: %s", pattern.c_str(), std::strerror(errno));
    g->directory = buffer.data();
    FUZZ_CHECK(chmod(g->directory.c_str(), 0700) == 0, "chmod: %s", std::strerror(errno));
    std::atexit(Cleanup);
    FUZZ_CHECK(setenv("VIVU_RUNTIME_DIR", g->directory.c_str(), 1) == 0, "setenv: %s", std::strerror(errno));

    FUZZ_CHECK(runtime_dir::SocketPath(g->directory, kService, g->servicePath), "runtime directory path too long");
    g->listenFd = sock::Listen(g->servicePath);
    FUZZ_CHECK(g->listenFd >= 0, "listen at %s: %s", g->servicePath.c_str(), std::strerror(errno));

    g->endpoint = std::make_unique<VivuIpc>(kEndpointName);
    const int init = g->endpoint->Init();
    FUZZ_CHECK(init == 0, "endpoint Init: %s", std::strerror(init));
    g->endpoint->SetRequestTimeout(kRequestTimeoutMs);

    Served served;
    std::thread helper([&served] { served = Serve(g->listenFd, kSubscriptions); });
    const int front = g->endpoint->Subscribe(kService, protocol::kFrontPanelInput.group,
                                             protocol::kFrontPanelInput.itemId, g->frontPanel, OnFrontPanel,
                                             &g->frontPanel);
    const int camera =
        g->endpoint->Subscribe(kService, protocol::kCameraButtonInput.group, protocol::kCameraButtonInput.itemId,
                               g->camera, OnCamera, &g->camera);
    helper.join();
    FUZZ_CHECK(served.fd >= 0, "fake service: %s", served.error.c_str());
    FUZZ_CHECK(front == 0 && camera == 0, "Subscribe returned %d and %d", front, camera);
    g->serviceFd = served.fd;
    g->lastSequence = served.lastSequence;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    while (!in.Done()) {
        if (g->lost) Reconnect();
        const std::uint8_t command = in.U8();
        switch (command) {
            case 0xF0:
                SendRecord(in.Take(in.U16(), false));
                break;
            case 0xF1: {
                const std::uint8_t type = in.U8();
                const std::uint16_t group = in.U16();
                const std::uint16_t itemId = in.U16();
                const std::uint32_t sequence = in.U32();
                const Bytes payload = in.Take(in.U16(), true);
                SendRecord(wire::Build(static_cast<wire::MessageType>(type), group, itemId, sequence, payload.data(),
                                       payload.size()));
                break;
            }
            case 0xF2:
                Drain();
                break;
            case 0xF3: {
                const std::uint32_t status = in.U32();
                std::vector<std::uint32_t> outputs(in.U8() % 4);
                for (std::uint32_t& word : outputs) word = in.U32();
                RequestWithPending(status, outputs);
                break;
            }
            default:
                SendRecord(in.Take(command, false));
                break;
        }
    }
    if (g->lost) Reconnect();
    Drain();
    if (g->lost) Reconnect();

    // Nothing left over: the endpoint sent no request of its own.
    unsigned char byte = 0;
    FUZZ_CHECK(recv(g->serviceFd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN,
               "the endpoint sent something unexpected");
    return 0;
}
