#include "DeviceSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "ErrnoText.h"
#include "Items.h"
#include "RuntimeDir.h"
#include "ServerNames.h"
#include "Socket.h"
#include "Wire.h"

namespace sim {

namespace {

constexpr std::uint16_t kVoltageGroup = 3;
constexpr std::uint16_t kVoltageItem = 0x8002;
constexpr std::uint16_t kFrontPanelGroup = 4;
constexpr std::uint16_t kFrontPanelItem = 0x8000;
constexpr std::uint16_t kCameraGroup = 5;
constexpr std::uint16_t kCameraItem = 0x8001;

constexpr int kStatusUnsupported = 38;  // ENOSYS: the service has no such operation
constexpr int kStatusInvalid = 22;      // EINVAL: arguments not understood
constexpr int kReadsPerWakeup = 64;

long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value <= max;
}

const std::string& ServiceName(e_Process process) { return VivuServerNameList::Instance().Name(process); }

// Which operations each service answers.
bool Serves(const std::string& service, wire::Op op) {
    using wire::Op;
    if (service == ServiceName(e_ProcessUserInputHal)) {
        return op == Op::Subscribe || op == Op::SetDisplayMode || op == Op::SetCameraMode ||
               op == Op::EnterDarkMode || op == Op::SetBrightness || op == Op::SetCameraBrightness ||
               op == Op::EnableDiagMode || op == Op::DisableDiagMode;
    }
    if (service == ServiceName(e_ProcessPowerHal)) return op == Op::Subscribe || op == Op::GetVoltages;
    if (service == ServiceName(e_ProcessAccelHal)) return op == Op::DoDiagnostics;
    if (service == ServiceName(e_ProcessSystemManager)) return op == Op::SetLogLevel;
    return false;
}

bool Publishes(const std::string& service, std::uint32_t group, std::uint32_t itemId) {
    if (service == ServiceName(e_ProcessUserInputHal)) {
        return (group == kFrontPanelGroup && itemId == kFrontPanelItem) ||
               (group == kCameraGroup && itemId == kCameraItem);
    }
    if (service == ServiceName(e_ProcessPowerHal)) return group == kVoltageGroup && itemId == kVoltageItem;
    return false;
}

std::vector<unsigned char> EncodeItem(const Item& item) {
    std::vector<unsigned char> bytes(item.WireSize());
    item.Encode(bytes.data());
    return bytes;
}

}  // namespace

const char* const DeviceSim::kServices[] = {"UserInputHal", "PowerHal", "AccelHal", "SystemManager"};

std::string Record::Line() const {
    std::ostringstream out;
    out << timeMs << ' ' << endpoint << ' ' << service << ' ' << op;
    for (std::uint32_t arg : args) out << ' ' << arg;
    out << " -> " << reply;
    return out.str();
}

DeviceSim::DeviceSim(std::string runtimeDir) : directory(std::move(runtimeDir)) {
    for (e_Process process : {e_ProcessUserInputHal, e_ProcessPowerHal, e_ProcessAccelHal, e_ProcessSystemManager}) {
        Service service;
        service.name = ServiceName(process);
        services.push_back(std::move(service));
    }
}

DeviceSim::~DeviceSim() {
    Stop();
    if (recordFile != nullptr) (void)std::fclose(recordFile);
}

bool DeviceSim::Start(std::string& error) {
    if (running) return true;
    if (mkdir(directory.c_str(), 0700) == 0) {
        createdDirectory = true;
    } else if (errno != EEXIST) {
        error = "cannot create " + directory + ": " + errno_text::Describe(errno);
        return false;
    }
    std::string why;
    if (runtime_dir::Verify(directory, why) != runtime_dir::Check::Ok) {
        error = why;
        return false;
    }
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "pipe2: " + errno_text::Describe(errno);
        return false;
    }
    for (Service& service : services) {
        if (!OpenService(service, error)) {
            for (Service& opened : services) CloseService(opened);
            sock::Close(wakePipe[0]);
            sock::Close(wakePipe[1]);
            return false;
        }
    }
    stopRequested = false;
    running = true;
    SchedulePeriodicVoltage(publishGeneration);
    thread = std::thread([this] { Loop(); });
    return true;
}

void DeviceSim::Stop() {
    if (!running) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
    }
    Wake();
    thread.join();
    running = false;
    for (Service& service : services) CloseService(service);
    sock::Close(wakePipe[0]);
    sock::Close(wakePipe[1]);
    timers.clear();
    // Only an empty directory goes: endpoints of live clients may remain.
    if (createdDirectory && rmdir(directory.c_str()) == 0) createdDirectory = false;
}

bool DeviceSim::RecordTo(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + errno_text::Describe(errno);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (recordFile != nullptr) (void)std::fclose(recordFile);
    recordFile = file;
    return true;
}

std::vector<Record> DeviceSim::Records() const {
    std::lock_guard<std::mutex> guard(lock);
    return records;
}

bool DeviceSim::WaitForRecords(const std::function<bool(const std::vector<Record>&)>& predicate,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    return recordsChanged.wait_for(guard, timeout, [&] { return predicate(records); });
}

int DeviceSim::RefusedPeers() const {
    std::lock_guard<std::mutex> guard(lock);
    return refusedPeers;
}

void DeviceSim::AddRecord(Record record) {
    if (recordFile != nullptr) {
        (void)std::fprintf(recordFile, "%s\n", record.Line().c_str());
        (void)std::fflush(recordFile);
    }
    records.push_back(std::move(record));
    recordsChanged.notify_all();
}

DeviceSim::Service* DeviceSim::FindService(const std::string& name) {
    for (Service& service : services) {
        if (service.name == name) return &service;
    }
    return nullptr;
}

DeviceSim::Client* DeviceSim::FindClient(int fd) {
    for (Service& service : services) {
        for (auto& client : service.clients) {
            if (client->fd == fd) return client.get();
        }
    }
    return nullptr;
}

bool DeviceSim::OpenService(Service& service, std::string& error) {
    if (service.listenFd >= 0) return true;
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
    return true;
}

void DeviceSim::CloseService(Service& service) {
    for (auto& client : service.clients) sock::Close(client->fd);
    service.clients.clear();
    if (service.listenFd < 0) return;
    sock::Close(service.listenFd);
    std::string path;
    if (runtime_dir::SocketPath(directory, service.name, path)) unlink(path.c_str());
}

void DeviceSim::Wake() {
    const char byte = 1;
    // A full pipe already guarantees a wake-up, so EAGAIN is fine.
    if (wakePipe[1] >= 0 && write(wakePipe[1], &byte, 1) < 0 && errno != EAGAIN) {
        (void)std::fprintf(stderr, "devicesim: wake-up failed: %s\n", errno_text::Describe(errno).c_str());
    }
}

void DeviceSim::Schedule(Clock::time_point when, Action action) {
    timers.emplace(std::make_pair(when, timerSequence++), std::move(action));
}

void DeviceSim::RunDueActions() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first.first <= now) {
        Action action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        action();
    }
}

void DeviceSim::Loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Service*, int>> owners;  // (service, client fd or -1 for the listener)
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        RunDueActions();
        if (stopRequested) return;
        fds.clear();
        owners.clear();
        fds.push_back(pollfd{wakePipe[0], POLLIN, 0});
        owners.emplace_back(nullptr, -1);
        for (Service& service : services) {
            if (service.listenFd >= 0) {
                fds.push_back(pollfd{service.listenFd, POLLIN, 0});
                owners.emplace_back(&service, -1);
            }
            for (auto& client : service.clients) {
                const short events = static_cast<short>(POLLIN | (client->outbox.empty() ? 0 : POLLOUT));
                fds.push_back(pollfd{client->fd, events, 0});
                owners.emplace_back(&service, client->fd);
            }
        }
        int timeoutMs = -1;
        if (!timers.empty()) {
            const auto wait = timers.begin()->first.first - Clock::now();
            timeoutMs = static_cast<int>(
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1));
        }
        guard.unlock();
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        const int pollError = errno;
        guard.lock();
        if (ready < 0) {
            if (pollError == EINTR) continue;
            (void)std::fprintf(stderr, "devicesim: poll: %s\n", errno_text::Describe(pollError).c_str());
            return;
        }
        if (fds[0].revents != 0) {
            // Commands came in: run them before serving anything that
            // arrived after them. Descriptors stay ready for the next poll.
            char drain[64];
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
            continue;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Service& service = *owners[i].first;
            if (owners[i].second < 0) {
                AcceptClients(service);
                continue;
            }
            Client* client = FindClient(owners[i].second);
            if (client == nullptr) continue;
            bool alive = true;
            if (fds[i].revents & POLLOUT) alive = FlushClient(*client);
            if (alive && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                for (int n = 0; n < kReadsPerWakeup && alive; ++n) {
                    alive = ReadFromClient(service, *client);
                    if (!alive || !(fds[i].revents & POLLIN)) break;
                    pollfd again{client->fd, POLLIN, 0};
                    if (poll(&again, 1, 0) <= 0) break;
                }
            }
            if (!alive) sock::Close(client->fd);
        }
        for (Service& service : services) {
            service.clients.erase(std::remove_if(service.clients.begin(), service.clients.end(),
                                                 [](const std::unique_ptr<Client>& c) { return c->fd < 0; }),
                                  service.clients.end());
        }
    }
}

void DeviceSim::AcceptClients(Service& service) {
    for (;;) {
        int fd = sock::Accept(service.listenFd);
        if (fd < 0) return;
        uid_t uid = 0;
        if (!sock::PeerAllowed(fd, &uid)) {
            (void)std::fprintf(stderr, "devicesim: %s refused a connection from uid %u\n", service.name.c_str(),
                         static_cast<unsigned>(uid));
            sock::Close(fd);
            ++refusedPeers;
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        service.clients.push_back(std::move(client));
    }
}

bool DeviceSim::FlushClient(Client& client) {
    while (!client.outbox.empty()) {
        const auto& record = client.outbox.front();
        const ssize_t n = send(client.fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        client.outbox.pop_front();
    }
    return true;
}

bool DeviceSim::ReadFromClient(Service& service, Client& client) {
    std::vector<unsigned char> buffer(wire::kMaxMessage);
    const long n = sock::Receive(client.fd, buffer.data(), buffer.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0 && sock::PeerClosed(client.fd)) return false;
    wire::Header header;
    const wire::ParseResult parsed =
        n > static_cast<long>(buffer.size()) ? wire::ParseResult::Oversized
                                             : wire::Parse(buffer.data(), static_cast<std::size_t>(n), header);
    if (parsed != wire::ParseResult::Ok) {
        (void)std::fprintf(stderr, "devicesim: %s dropped a message from %s: %s\n", service.name.c_str(),
                     client.endpoint.c_str(), wire::ParseResultName(parsed));
        return true;
    }
    const unsigned char* payload = buffer.data() + wire::kHeaderSize;
    if (header.type == wire::MessageType::Hello) {
        const std::string name(reinterpret_cast<const char*>(payload), header.payloadLength);
        if (runtime_dir::ValidName(name)) client.endpoint = name;
        return true;
    }
    std::vector<std::uint32_t> args;
    if (header.type != wire::MessageType::Request ||
        !wire::UnpackWords(payload, header.payloadLength, args)) {
        (void)std::fprintf(stderr, "devicesim: %s dropped an unexpected message from %s\n", service.name.c_str(),
                     client.endpoint.c_str());
        return true;
    }
    HandleRequest(service, client, header.itemId, header.sequence, args);
    return client.fd >= 0;
}

int DeviceSim::Evaluate(std::uint16_t opCode, const std::vector<std::uint32_t>& args) {
    OpState& state = ops[opCode];
    ++state.calls;
    for (const Rule& rule : state.rules) {
        switch (rule.kind) {
            case Rule::Always:
                return rule.status;
            case Rule::NthCall:
                if (state.calls == rule.call) return rule.status;
                break;
            case Rule::Arguments:
                if (args.size() >= rule.args.size() && std::equal(rule.args.begin(), rule.args.end(), args.begin())) {
                    return rule.status;
                }
                break;
        }
    }
    if (opCode == static_cast<std::uint16_t>(wire::Op::DoDiagnostics) && !accelPasses) return 1;
    return 0;
}

void DeviceSim::HandleRequest(Service& service, Client& client, std::uint16_t opCode, std::uint32_t sequence,
                              const std::vector<std::uint32_t>& args) {
    char opBuffer[16];
    Record record;
    record.timeMs = MonotonicMs();
    record.endpoint = client.endpoint;
    record.service = service.name;
    record.op = wire::OpName(opCode, opBuffer);
    record.args = args;

    const auto op = static_cast<wire::Op>(opCode);
    int status = 0;
    std::vector<std::uint32_t> outputs;
    if (!Serves(service.name, op)) {
        status = kStatusUnsupported;
    } else if (op == wire::Op::Subscribe && (args.size() != 2 || !Publishes(service.name, args[0], args[1]))) {
        status = kStatusInvalid;
    } else {
        status = Evaluate(opCode, args);
    }
    if (status == 0) {
        if (op == wire::Op::Subscribe) {
            client.subscriptions.emplace(static_cast<std::uint16_t>(args[0]), static_cast<std::uint16_t>(args[1]));
        } else if (op == wire::Op::GetVoltages) {
            outputs = {carVoltage, coinVoltage};
        } else if (op == wire::Op::SetLogLevel && !args.empty()) {
            logLevel = args[0];
        }
    }
    const int delayMs = ops[opCode].delayMs;
    std::ostringstream reply;
    if (delayMs < 0) {
        reply << "none";
    } else {
        reply << status;
        for (std::uint32_t value : outputs) reply << ' ' << value;
    }
    record.reply = reply.str();
    AddRecord(std::move(record));
    if (delayMs < 0) return;

    const bool publishAfter = op == wire::Op::GetVoltages && status == 0 && publishOnRequest;
    const int fd = client.fd;
    auto answer = [this, fd, sequence, status, outputs, publishAfter] {
        Reply(fd, sequence, status, outputs);
        if (publishAfter) PublishVoltage();
    };
    if (delayMs == 0) {
        answer();
    } else {
        Schedule(Clock::now() + std::chrono::milliseconds(delayMs), answer);
    }
}

void DeviceSim::Reply(int clientFd, std::uint32_t sequence, int status, const std::vector<std::uint32_t>& outputs) {
    Client* client = FindClient(clientFd);
    if (client == nullptr) return;
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(status)};
    words.insert(words.end(), outputs.begin(), outputs.end());
    const auto payload = wire::PackWords(words);
    client->outbox.push_back(wire::Build(wire::MessageType::Reply, 0, 0, sequence, payload.data(), payload.size()));
    if (!FlushClient(*client)) sock::Close(client->fd);
}

void DeviceSim::Publish(const std::string& serviceName, std::uint16_t group, std::uint16_t itemId,
                        const std::vector<unsigned char>& payload) {
    Service* service = FindService(serviceName);
    if (service == nullptr) return;
    const auto record = wire::Build(wire::MessageType::Event, group, itemId, 0, payload.data(), payload.size());
    for (auto& client : service->clients) {
        if (client->fd < 0 || client->subscriptions.count({group, itemId}) == 0) continue;
        client->outbox.push_back(record);
        if (!FlushClient(*client)) sock::Close(client->fd);
    }
}

void DeviceSim::PublishVoltage() {
    VoltageStatusItem item;
    item.carVoltage = carVoltage;
    item.coinVoltage = coinVoltage;
    Publish(ServiceName(e_ProcessPowerHal), kVoltageGroup, kVoltageItem, EncodeItem(item));
}

void DeviceSim::SchedulePeriodicVoltage(unsigned generation) {
    if (publishPeriodMs == 0 || generation != publishGeneration) return;
    Schedule(Clock::now() + std::chrono::milliseconds(publishPeriodMs), [this, generation] {
        if (generation != publishGeneration) return;
        PublishVoltage();
        SchedulePeriodicVoltage(generation);
    });
}

void DeviceSim::SendMalformed(const std::string& serviceName, const std::string& kind) {
    Service* service = FindService(serviceName);
    if (service == nullptr) return;
    for (auto& client : service->clients) {
        if (client->fd < 0 || client->subscriptions.empty()) continue;
        const auto subscription = *client->subscriptions.begin();
        std::vector<unsigned char> record;
        const unsigned char three[3] = {1, 2, 3};
        if (kind == "short") {
            record = {0x56, 0x49, 0x01, 0x04, 0x00};
        } else if (kind == "empty") {
            record.clear();  // a zero-length record from a live peer
        } else if (kind == "badmagic") {
            record = wire::Build(wire::MessageType::Event, subscription.first, subscription.second, 0, three, 3);
            record[0] = 0xDE;
        } else if (kind == "unknown") {
            record = wire::Build(wire::MessageType::Event, subscription.first, subscription.second, 0, three, 3);
            record[3] = 0x7F;
        } else if (kind == "oversized") {
            std::vector<unsigned char> big(wire::kMaxPayload + 64, 0xAB);
            record = wire::Build(wire::MessageType::Event, subscription.first, subscription.second, 0, big.data(),
                                 big.size());
        } else if (kind == "unsubscribed") {
            record = wire::Build(wire::MessageType::Event, 99, 0x9999, 0, three, 3);
        } else {  // badsize: a known item with the wrong number of bytes
            record = wire::Build(wire::MessageType::Event, subscription.first, subscription.second, 0, three, 3);
        }
        client->outbox.push_back(std::move(record));
        if (!FlushClient(*client)) sock::Close(client->fd);
    }
}

bool DeviceSim::Execute(const std::string& line, std::string& error) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return true;
    if (words[0] == "sleep") {
        unsigned long ms = 0;
        if (words.size() != 2 || !ParseNumber(words[1], 3600000, ms)) {
            error = "usage: sleep MS";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        ok = Parse(words, error);
    }
    Wake();
    return ok;
}

bool DeviceSim::ParseRule(const std::vector<std::string>& words, std::string& error) {
    // refuse OP [ARG...] [status S] | refuse OP call N [status S]
    wire::Op op = wire::Op::Subscribe;
    if (words.size() < 2 || !wire::OpFromName(words[1], op)) {
        error = "usage: refuse OP [ARG...|call N] [status S]";
        return false;
    }
    Rule rule;
    std::vector<std::string> rest(words.begin() + 2, words.end());
    if (rest.size() >= 2 && rest[rest.size() - 2] == "status") {
        unsigned long status = 0;
        if (!ParseNumber(rest.back(), 0x7FFFFFFF, status) || status == 0) {
            error = "refuse: status must be a non-zero number";
            return false;
        }
        rule.status = static_cast<int>(status);
        rest.resize(rest.size() - 2);
    }
    unsigned long value = 0;
    if (rest.size() == 2 && rest[0] == "call") {
        if (!ParseNumber(rest[1], 0xFFFFFFFF, value) || value == 0) {
            error = "refuse: call N counts from 1";
            return false;
        }
        rule.kind = Rule::NthCall;
        rule.call = static_cast<unsigned>(value);
    } else if (!rest.empty()) {
        rule.kind = Rule::Arguments;
        for (const std::string& word : rest) {
            if (!ParseNumber(word, 0xFFFFFFFF, value)) {
                error = "refuse: argument '" + word + "' is not a number";
                return false;
            }
            rule.args.push_back(static_cast<std::uint32_t>(value));
        }
    }
    const auto code = static_cast<std::uint16_t>(op);
    Schedule(Clock::now(), [this, code, rule] { ops[code].rules.push_back(rule); });
    return true;
}

bool DeviceSim::ParseButton(const std::vector<std::string>& words, bool camera, std::string& error) {
    // front BUTTON up|down [hw|sw] [ticks N] [after MS] [burst N]
    // camera PORT BUTTON up|down [ticks N] [after MS] [burst N]
    const std::size_t first = camera ? 2 : 1;
    if (words.size() < first + 2) {
        error = camera ? "usage: camera PORT BUTTON up|down [ticks N] [after MS] [burst N]"
                       : "usage: front BUTTON up|down [hw|sw] [ticks N] [after MS] [burst N]";
        return false;
    }
    FrontPanelInputItem panel;
    CameraButtonInputItem cameraItem;
    if (camera) {
        if (!CameraPortFromStr(words[1].c_str(), cameraItem.port)) {
            error = "unknown camera port '" + words[1] + "'";
            return false;
        }
        if (!CameraButtonFromStr(words[2].c_str(), cameraItem.button)) {
            error = "unknown camera button '" + words[2] + "'";
            return false;
        }
    } else if (!FrontPanelButtonFromStr(words[1].c_str(), panel.button)) {
        error = "unknown front-panel button '" + words[1] + "'";
        return false;
    }
    const std::string& state = words[first + 1];
    if (state != "up" && state != "down") {
        error = "button state must be up or down";
        return false;
    }
    panel.state = cameraItem.state = state == "up";
    panel.fromHardware = true;
    unsigned long afterMs = 0;
    unsigned long burst = 1;
    for (std::size_t i = first + 2; i < words.size(); ++i) {
        unsigned long value = 0;
        const bool hasValue = i + 1 < words.size();
        if (!camera && (words[i] == "hw" || words[i] == "sw")) {
            panel.fromHardware = words[i] == "hw";
        } else if (words[i] == "ticks" && hasValue && ParseNumber(words[i + 1], 0xFFFF, value)) {
            panel.ticks.Value(static_cast<std::uint16_t>(value));
            cameraItem.ticks.Value(static_cast<std::uint16_t>(value));
            ++i;
        } else if ((words[i] == "after" && hasValue && ParseNumber(words[i + 1], 3600000, afterMs)) ||
                   (words[i] == "burst" && hasValue && ParseNumber(words[i + 1], 10000000, burst) && burst > 0)) {
            ++i;  // the condition parsed the value
        } else {
            error = "unexpected '" + words[i] + "'";
            return false;
        }
    }
    const auto payload = camera ? EncodeItem(cameraItem) : EncodeItem(panel);
    const std::uint16_t group = camera ? kCameraGroup : kFrontPanelGroup;
    const std::uint16_t itemId = camera ? kCameraItem : kFrontPanelItem;
    Schedule(Clock::now() + std::chrono::milliseconds(afterMs), [this, payload, group, itemId, burst] {
        for (unsigned long n = 0; n < burst; ++n) Publish(ServiceName(e_ProcessUserInputHal), group, itemId, payload);
    });
    return true;
}

bool DeviceSim::Parse(const std::vector<std::string>& words, std::string& error) {
    const std::string& command = words[0];
    const auto now = Clock::now();
    unsigned long a = 0;
    unsigned long b = 0;
    auto needService = [&](Service*& service) {
        if (words.size() < 2 || (service = FindService(words[1])) == nullptr) {
            error = command + ": unknown service '" + (words.size() < 2 ? std::string() : words[1]) +
                    "' (UserInputHal, PowerHal, AccelHal, SystemManager)";
            return false;
        }
        return true;
    };
    Service* service = nullptr;

    if (command == "echo") {
        std::string text;
        for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
        Schedule(now, [this, text] {
            (void)std::fprintf(echoStream, "%s\n", text.c_str());
            (void)std::fflush(echoStream);
        });
        return true;
    }
    if (command == "refuse") return ParseRule(words, error);
    if (command == "accept") {
        wire::Op op = wire::Op::Subscribe;
        const bool all = words.size() == 2 && words[1] == "all";
        if (!all && (words.size() != 2 || !wire::OpFromName(words[1], op))) {
            error = "usage: accept OP|all";
            return false;
        }
        const auto code = static_cast<std::uint16_t>(op);
        Schedule(now, [this, all, code] {
            for (auto& entry : ops) {
                if (all || entry.first == code) entry.second.rules.clear();
            }
            if (all) accelPasses = true;
        });
        return true;
    }
    if (command == "delay" || command == "silent") {
        wire::Op op = wire::Op::Subscribe;
        const bool silent = command == "silent";
        if (words.size() != (silent ? 2u : 3u) || !wire::OpFromName(words[1], op) ||
            (!silent && !ParseNumber(words[2], 3600000, a))) {
            error = silent ? "usage: silent OP" : "usage: delay OP MS";
            return false;
        }
        const int delay = silent ? -1 : static_cast<int>(a);
        const auto code = static_cast<std::uint16_t>(op);
        Schedule(now, [this, code, delay] { ops[code].delayMs = delay; });
        return true;
    }
    if (command == "accel") {
        if (words.size() != 2 || (words[1] != "pass" && words[1] != "fail")) {
            error = "usage: accel pass|fail";
            return false;
        }
        const bool passes = words[1] == "pass";
        Schedule(now, [this, passes] { accelPasses = passes; });
        return true;
    }
    if (command == "voltage") {
        if (words.size() != 3 || !ParseNumber(words[1], 0xFFFF, a) || !ParseNumber(words[2], 0xFFFF, b)) {
            error = "usage: voltage CAR COIN (tenths and hundredths of a volt)";
            return false;
        }
        Schedule(now, [this, a, b] {
            carVoltage = static_cast<std::uint16_t>(a);
            coinVoltage = static_cast<std::uint16_t>(b);
        });
        return true;
    }
    if (command == "publish") {
        bool onRequest = false;
        bool publishNow = false;
        unsigned long period = 0;
        bool changesMode = false;  // "publish now" alone keeps the current mode
        bool ok = words.size() > 1;
        for (std::size_t i = 1; ok && i < words.size(); ++i) {
            changesMode = changesMode || words[i] != "now";
            if (words[i] == "request") {
                onRequest = true;
            } else if (words[i] == "never") {
                onRequest = false;
                period = 0;
            } else if (words[i] == "every" && i + 1 < words.size() && ParseNumber(words[i + 1], 3600000, period) &&
                       period > 0) {
                ++i;
            } else if (words[i] == "now") {
                publishNow = true;
            } else {
                ok = false;
            }
        }
        if (!ok) {
            error = "usage: publish [request] [every MS] [now] | publish never";
            return false;
        }
        // Only a line understood as a whole takes effect.
        if (publishNow) Schedule(now, [this] { PublishVoltage(); });
        if (!changesMode) return true;
        Schedule(now, [this, onRequest, period] {
            publishOnRequest = onRequest;
            publishPeriodMs = static_cast<unsigned>(period);
            SchedulePeriodicVoltage(++publishGeneration);
        });
        return true;
    }
    if (command == "front" || command == "camera") return ParseButton(words, command == "camera", error);
    if (command == "drop") {
        if (!needService(service)) return false;
        Schedule(now, [service] {
            for (auto& client : service->clients) sock::Close(client->fd);
        });
        return true;
    }
    if (command == "malformed") {
        if (!needService(service)) return false;
        std::string kind = "badsize";
        unsigned long burst = 1;
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "burst" && i + 1 < words.size() && ParseNumber(words[i + 1], 1000000, burst)) {
                ++i;
            } else if (words[i] == "short" || words[i] == "empty" || words[i] == "badmagic" || words[i] == "unknown" ||
                       words[i] == "oversized" || words[i] == "unsubscribed" || words[i] == "badsize") {
                kind = words[i];
            } else {
                error = "usage: malformed SERVICE [short|empty|badmagic|unknown|oversized|unsubscribed|badsize] [burst N]";
                return false;
            }
        }
        const std::string name = service->name;
        Schedule(now, [this, name, kind, burst] {
            for (unsigned long n = 0; n < burst; ++n) SendMalformed(name, kind);
        });
        return true;
    }
    if (command == "stop" || command == "start" || command == "restart") {
        if (!needService(service)) return false;
        a = 500;
        if (command == "restart" && words.size() == 3 && !ParseNumber(words[2], 3600000, a)) {
            error = "usage: restart SERVICE [MS]";
            return false;
        }
        auto open = [this, service] {
            std::string why;
            if (!OpenService(*service, why)) (void)std::fprintf(stderr, "devicesim: %s\n", why.c_str());
        };
        if (command == "start") {
            Schedule(now, open);
        } else {
            Schedule(now, [this, service] { CloseService(*service); });
            if (command == "restart") Schedule(now + std::chrono::milliseconds(a), open);
        }
        return true;
    }
    error = "unknown command '" + command + "'";
    return false;
}

}  // namespace sim
