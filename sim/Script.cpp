/*
 * Turns one script line into a Step. ParseLine drops everything from '#' on, splits the rest on
 * whitespace and passes the words to the parser of the first Commands() row whose name equals the
 * first word. Parsers that change the device check every value first and capture the results in an
 * Operation lambda, so running the step parses nothing again; sleep, quit and help only set the
 * step's kind. A parser that rejects a line's shape returns Usage, which puts that row's usage
 * text in `error`.
 */
#include "Script.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Names.h"
#include "ServiceRoles.h"

namespace sim {

namespace {

constexpr unsigned long kMaxMs = 3600000;  // an hour: longer waits are typing errors

// Base 0 accepts "0x1F" and octal "017", but "08" stops at the '8' and fails the end check. A sign
// is refused up front because strtoul would take "-1" and wrap it to a huge value that could still
// pass `max`.
bool Number(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value <= max;
}

// Always returns false, so a parser can end with `return Usage(...)`. It uses the first row with
// the name, so both forms of refuse report the first refuse usage.
bool Usage(const Words& words, std::string& error) {
    for (const Command& command : Commands()) {
        if (words[0] == command.name) {
            error = std::string("usage: ") + command.usage;
            break;
        }
    }
    return false;
}

// Returns true so that a parser can end with `return Apply(...)`.
bool Apply(Step& step, Operation operation) {
    step.kind = Step::Apply;
    step.operation = std::move(operation);
    return true;
}

// Callers run this before checking the word count, so "drop Foo extra" reports the unknown service
// and not the usage. A missing second word never matches any role.
bool ServiceArg(const Words& words, e_Process& service, std::string& error) {
    const std::string name = words.size() < 2 ? std::string() : words[1];
    for (const ipc::ServiceRole& role : ipc::ServiceRoles()) {
        if (ipc::NameOf(role.process) == name) {
            service = role.process;
            return true;
        }
    }
    error = words[0] + ": unknown service '" + name + "' (UserInputHal, PowerHal, AccelHal, SystemManager)";
    return false;
}

// refuse OP [ARG...] [status S] | refuse OP call N [status S]
bool ParseRefuse(const Words& words, Step& step, std::string& error) {
    // The Subscribe value is only a starting value; OpFromName replaces it. The trailing "status
    // S" is removed first, then "call N", and any words left are the argument prefix. For example,
    // "refuse SetBrightness 3 status 5" gives rest {"3","status","5"}, then status 5, rest {"3"},
    // then an Arguments rule with args {3}.
    wire::Op op = wire::Op::Subscribe;
    if (words.size() < 2 || !OpFromName(words[1], op)) return Usage(words, error);
    Rule rule;
    Words rest(words.begin() + 2, words.end());
    unsigned long value = 0;
    if (rest.size() >= 2 && rest[rest.size() - 2] == "status") {
        // Any 32-bit status a service can send, e.g. 4294967186: a client
        // must not take one that reads as a negative errno value (-110)
        // for a failure of its own.
        if (!Number(rest.back(), 0xFFFFFFFF, value) || value == 0) {
            error = "refuse: status must be a non-zero number";
            return false;
        }
        // Converting through uint32 first turns values above INT32_MAX into negative statuses
        // instead of leaving them out of range for int32.
        rule.status = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        rest.resize(rest.size() - 2);
    }
    // Only the exact pair "call N" is taken here. "call 2 7" goes on to the argument loop, which
    // fails on the word "call".
    if (rest.size() == 2 && rest[0] == "call") {
        if (!Number(rest[1], 0xFFFFFFFF, value) || value == 0) {
            error = "refuse: call N counts from 1";
            return false;
        }
        rule = Rule::OnCall(static_cast<unsigned>(value), rule.status);
    }
    // After "call N" the loop does not run. When no words are left, the rule keeps Rule's default
    // kind.
    for (std::size_t i = 0; rule.kind != Rule::NthCall && i < rest.size(); ++i) {
        if (!Number(rest[i], 0xFFFFFFFF, value)) {
            error = "refuse: argument '" + rest[i] + "' is not a number";
            return false;
        }
        rule.kind = Rule::Arguments;
        rule.args.push_back(static_cast<std::uint32_t>(value));
    }
    return Apply(step, [op, rule](Device& device) { device.Refuse(op, rule); });
}

bool ParseAccept(const Words& words, Step& step, std::string& error) {
    wire::Op op = wire::Op::Subscribe;
    // "all" is tested as a whole second word before any operation name is looked up.
    if (words.size() == 2 && words[1] == "all") return Apply(step, [](Device& device) { device.AcceptAll(); });
    if (words.size() != 2 || !OpFromName(words[1], op)) return Usage(words, error);
    return Apply(step, [op](Device& device) { device.Accept(op); });
}

bool ParseDelay(const Words& words, Step& step, std::string& error) {
    wire::Op op = wire::Op::Subscribe;
    unsigned long ms = 0;
    // MS may be 0 and goes up to kMaxMs.
    if (words.size() != 3 || !OpFromName(words[1], op) || !Number(words[2], kMaxMs, ms)) return Usage(words, error);
    return Apply(step, [op, ms](Device& device) { device.Delay(op, static_cast<unsigned>(ms)); });
}

bool ParseSilent(const Words& words, Step& step, std::string& error) {
    wire::Op op = wire::Op::Subscribe;
    if (words.size() != 2 || !OpFromName(words[1], op)) return Usage(words, error);
    return Apply(step, [op](Device& device) { device.Silence(op); });
}

bool ParseAccel(const Words& words, Step& step, std::string& error) {
    if (words.size() != 2 || (words[1] != "pass" && words[1] != "fail")) return Usage(words, error);
    const bool passes = words[1] == "pass";
    return Apply(step, [passes](Device& device) { device.SetAccel(passes); });
}

bool ParseVoltage(const Words& words, Step& step, std::string& error) {
    unsigned long car = 0;
    unsigned long coin = 0;
    // Each reading must fit the uint16_t it is cast to, so 65536 is refused instead of wrapping to
    // 0.
    if (words.size() != 3 || !Number(words[1], 0xFFFF, car) || !Number(words[2], 0xFFFF, coin)) {
        return Usage(words, error);
    }
    return Apply(step, [car, coin](Device& device) {
        device.SetVoltages(static_cast<std::uint16_t>(car), static_cast<std::uint16_t>(coin));
    });
}

// Every word other than "now" marks the mode as changed. "every MS" needs MS from 1 to kMaxMs, and
// "request" turns onRequest on. "never" changes the mode and leaves {false, 0}. For example,
// "publish request every 500 now" publishes at once and then sets {true, 500}. "publish every 0"
// and "publish every" without a number both fall through to Usage.
bool ParsePublish(const Words& words, Step& step, std::string& error) {
    Publishing publishing{false, 0};
    bool now = false;
    bool changesMode = false;  // "publish now" alone keeps the current mode
    unsigned long period = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        changesMode = changesMode || words[i] != "now";
        if (words[i] == "every" && i + 1 < words.size() && Number(words[i + 1], kMaxMs, period) && period > 0) {
            publishing.periodMs = static_cast<unsigned>(period);
            ++i;
        } else if (words[i] == "request" || words[i] == "never" || words[i] == "now") {
            publishing.onRequest = publishing.onRequest || words[i] == "request";
            now = now || words[i] == "now";
        } else {
            return Usage(words, error);
        }
    }
    // A bare "publish" passes the empty loop and is refused here.
    if (words.size() < 2) return Usage(words, error);
    return Apply(step, [publishing, now, changesMode](Device& device) {
        // The current voltages are published before the new mode is applied.
        if (now) device.PublishVoltages();
        if (changesMode) device.SetPublishing(publishing);
    });
}

// A button option that takes a number: its word and the numbers it accepts.
struct NumberOption {
    // Number checks only the upper bound, so OptionNumber tests `min` separately; burst must be at
    // least 1.
    const char* word;
    unsigned long min;
    unsigned long max;
};
constexpr NumberOption kTicks{"ticks", 0, 0xFFFF};
constexpr NumberOption kAfter{"after", 0, kMaxMs};
constexpr NumberOption kBurst{"burst", 1, 10000000};

// The number after `option` at words[i + 1]; false, with the value named
// in `error`, when it is missing or out of range.
bool OptionNumber(const Words& words, std::size_t i, const NumberOption& option, unsigned long& value,
                  std::string& error) {
    // For example, "burst 0" gives "'0' after burst is not a number from 1 to 10000000".
    const std::string range = std::to_string(option.min) + " to " + std::to_string(option.max);
    if (i + 1 >= words.size()) {
        error = std::string(option.word) + " needs a number from " + range + " after it";
        return false;
    }
    if (!Number(words[i + 1], option.max, value) || value < option.min) {
        error = "'" + words[i + 1] + "' after " + option.word + " is not a number from " + range;
        return false;
    }
    return true;
}

// The options after a button's state: [hw|sw] (front only) [ticks N] [after MS] [burst N].
template <typename Press>
bool PressOptions(const Words& words, std::size_t first, bool front, Press& press, bool& hardware, std::string& error) {
    // Works for any press type with ticks, afterMs and burst fields. If an option is repeated, the
    // later value wins.
    for (std::size_t i = first; i < words.size(); ++i) {
        unsigned long value = 0;
        // hw and sw take no number, so `continue` skips the ++i that steps over an option's value.
        if (front && (words[i] == "hw" || words[i] == "sw")) {
            hardware = words[i] == "hw";
            continue;
        }
        if (words[i] == kTicks.word) {
            if (!OptionNumber(words, i, kTicks, value, error)) return false;
            press.ticks = static_cast<std::uint16_t>(value);
        } else if (words[i] == kAfter.word) {
            if (!OptionNumber(words, i, kAfter, value, error)) return false;
            press.afterMs = static_cast<unsigned>(value);
        } else if (words[i] == kBurst.word) {
            if (!OptionNumber(words, i, kBurst, value, error)) return false;
            press.burst = value;
        } else {
            error =
                "unexpected '" + words[i] + "' (options: " + (front ? "hw|sw, " : "") + "ticks N, after MS, burst N)";
            return false;
        }
        // Skips the number that OptionNumber just read.
        ++i;
    }
    return true;
}

bool State(const std::string& word, bool& up, std::string& error) {
    // `up` is set before the word is checked; callers stop on false, so the value set on failure
    // is never used.
    up = word == "up";
    if (word == "up" || word == "down") return true;
    error = "button state must be up or down";
    return false;
}

bool ParseFront(const Words& words, Step& step, std::string& error) {
    FrontPress press;
    // Ensures the button and state words exist before words[1] and words[2] are read.
    if (words.size() < 3) return Usage(words, error);
    if (!FrontPanelButtonFromStr(words[1].c_str(), press.button)) {
        error = "unknown front-panel button '" + words[1] + "' (" + FrontPanelButtonChoices() + ")";
        return false;
    }
    if (!State(words[2], press.up, error) || !PressOptions(words, 3, true, press, press.hardware, error)) return false;
    return Apply(step, [press](Device& device) { device.PressFront(press); });
}

bool ParseCamera(const Words& words, Step& step, std::string& error) {
    CameraPress press;
    // PressOptions needs a bool to write hw or sw into. With `front` false it never writes it, so
    // this one only fills the parameter.
    bool unused = false;
    if (words.size() < 4) return Usage(words, error);
    if (!CameraPortFromStr(words[1].c_str(), press.port)) {
        error = "unknown camera port '" + words[1] + "' (" + CameraPortChoices() + ")";
        return false;
    }
    if (!CameraButtonFromStr(words[2].c_str(), press.button)) {
        error = "unknown camera button '" + words[2] + "' (" + CameraButtonChoices() + ")";
        return false;
    }
    if (!State(words[3], press.up, error) || !PressOptions(words, 4, false, press, unused, error)) return false;
    return Apply(step, [press](Device& device) { device.PressCamera(press); });
}

bool ParseDrop(const Words& words, Step& step, std::string& error) {
    // The service is checked before the word count, so "drop PowerHal extra" gets the usage text
    // but "drop Foo" names the unknown service.
    e_Process service = e_ProcessUserInputHal;
    if (!ServiceArg(words, service, error)) return false;
    if (words.size() != 2) return Usage(words, error);
    return Apply(step, [service](Device& device) { device.Drop(service); });
}

bool ParseMalformed(const Words& words, Step& step, std::string& error) {
    // BadSize is used when no kind word is given. Several kind words may appear, and the last one
    // wins.
    static const std::pair<const char*, Malformation> kKinds[] = {
        {"short", Malformation::Short},         {"empty", Malformation::Empty},
        {"badmagic", Malformation::BadMagic},   {"unknown", Malformation::UnknownType},
        {"oversized", Malformation::Oversized}, {"unsubscribed", Malformation::Unsubscribed},
        {"badsize", Malformation::BadSize}};
    e_Process service = e_ProcessUserInputHal;
    if (!ServiceArg(words, service, error)) return false;
    Malformation kind = Malformation::BadSize;
    unsigned long burst = 1;
    for (std::size_t i = 2; i < words.size(); ++i) {
        // "burst N" uses two words and allows N up to 1000000. If "burst" is not followed by a
        // valid number, it is also not a kind word, so the line gets Usage.
        bool known = words[i] == "burst" && i + 1 < words.size() && Number(words[i + 1], 1000000, burst);
        if (known) ++i;
        for (const auto& entry : kKinds) {
            if (!known && words[i] == entry.first) {
                kind = entry.second;
                known = true;
            }
        }
        if (!known) return Usage(words, error);
    }
    return Apply(step, [service, kind, burst](Device& device) { device.SendMalformed(service, kind, burst); });
}

bool ParseStop(const Words& words, Step& step, std::string& error) {
    e_Process service = e_ProcessUserInputHal;
    if (!ServiceArg(words, service, error)) return false;
    if (words.size() != 2) return Usage(words, error);
    // A service that cannot listen is said on standard error; the line itself was understood.
    if (words[0] == "start") return Apply(step, [service](Device& device) { (void)device.Start(service); });
    return Apply(step, [service](Device& device) { device.Stop(service); });
}

bool ParseRestart(const Words& words, Step& step, std::string& error) {
    e_Process service = e_ProcessUserInputHal;
    // 500 ms is the delay when MS is left out; a given MS is capped at kMaxMs.
    unsigned long ms = 500;
    if (!ServiceArg(words, service, error)) return false;
    if (words.size() > 3 || (words.size() == 3 && !Number(words[2], kMaxMs, ms))) return Usage(words, error);
    return Apply(step, [service, ms](Device& device) { device.Restart(service, static_cast<unsigned>(ms)); });
}

bool ParseSleep(const Words& words, Step& step, std::string& error) {
    // The value is parsed straight into the step, which ParseLine has just reset.
    if (words.size() != 2 || !Number(words[1], kMaxMs, step.sleepMs)) return Usage(words, error);
    step.kind = Step::Sleep;
    return true;
}

bool ParseEcho(const Words& words, Step& step, std::string&) {
    std::string text;
    // Words are joined again with single spaces, so "echo a   b # c" prints "a b": the space runs
    // collapse and Split has already cut the text at '#'.
    for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
    return Apply(step, [text](Device& device) { device.Echo(text); });
}

bool ParseQuit(const Words& words, Step& step, std::string& error) {
    if (words.size() != 1) return Usage(words, error);
    step.kind = Step::Quit;
    return true;
}

bool ParseHelp(const Words& words, Step& step, std::string& error) {
    if (words.size() != 1) return Usage(words, error);
    step.kind = Step::Help;
    return true;
}

Words Split(const std::string& line) {
    // '#' cuts the line even inside a word: "echo a#b" becomes "echo a".
    std::istringstream in(line.substr(0, line.find('#')));
    Words words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

const std::vector<Command>& Commands() {
    // The table is built once on first use. ParseLine stops at the first row with a matching name,
    // so the second refuse row is reached only through CommandHelp, while its parser is the same
    // ParseRefuse.
    static const std::vector<Command> commands = {
        {"refuse", "refuse OP [ARG...] [status S]",
         "refuse OP always, or when its first arguments are ARG... (status S, default 1)", ParseRefuse},
        {"refuse", "refuse OP call N [status S]", "refuse only the Nth call of OP", ParseRefuse},
        {"accept", "accept OP|all", "forget the refusals of OP (all: of every operation, and accel pass)", ParseAccept},
        {"delay", "delay OP MS", "answer OP after MS milliseconds (0: at once)", ParseDelay},
        {"silent", "silent OP", "never answer OP (recorded with the reply none)", ParseSilent},
        {"accel", "accel pass|fail", "the accelerometer's self-test result", ParseAccel},
        {"voltage", "voltage CAR COIN", "readings in tenths and hundredths of a volt", ParseVoltage},
        {"publish", "publish [request] [every MS] [now] | publish never",
         "how voltage status is published (default: request every 1000)", ParsePublish},
        {"front", "front BUTTON up|down [hw|sw] [ticks N] [after MS] [burst N]",
         "front-panel event(s); BUTTON: Power Menu Up Down Select Back or a number", ParseFront},
        {"camera", "camera PORT BUTTON up|down [ticks N] [after MS] [burst N]",
         "camera event(s); PORT: Front Rear Left Right; BUTTON: Snapshot Record Pair; or numbers", ParseCamera},
        {"drop", "drop SERVICE", "close every connection to SERVICE", ParseDrop},
        {"malformed", "malformed SERVICE [short|empty|badmagic|unknown|oversized|unsubscribed|badsize] [burst N]",
         "send bad messages to SERVICE's subscribers", ParseMalformed},
        {"stop", "stop SERVICE", "take SERVICE away: its connections and its socket", ParseStop},
        {"start", "start SERVICE", "serve SERVICE again", ParseStop},
        {"restart", "restart SERVICE [MS]", "stop SERVICE and start it MS milliseconds later (default 500)",
         ParseRestart},
        {"sleep", "sleep MS", "pause the script (devicesim; in-process, the caller)", ParseSleep},
        {"echo", "echo TEXT", "print TEXT once the lines before it have run (tests synchronise on it)", ParseEcho},
        {"quit", "quit", "exit (devicesim only)", ParseQuit},
        {"help", "help", "list these commands on standard error (devicesim only)", ParseHelp},
    };
    return commands;
}

bool ParseLine(const std::string& line, Step& step, std::string& error) {
    // The reset keeps an operation or sleepMs from an earlier line out of this step. A blank or
    // comment-only line returns true with kind Nothing.
    step = Step{};
    const Words words = Split(line);
    if (words.empty()) return true;
    for (const Command& command : Commands()) {
        if (words[0] == command.name) return command.parse(words, step, error);
    }
    error = "unknown command '" + words[0] + "' ('help' lists the commands)";
    return false;
}

std::string CommandHelp() {
    std::string help;
    for (const Command& command : Commands()) {
        // Each row prints as its usage indented two spaces, then its effect indented six on the
        // next line.
        help += std::string("  ") + command.usage + "\n      " + command.effect + "\n";
    }
    return help;
}

}  // namespace sim
