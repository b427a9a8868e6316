/*
 * Turns one device's raw input_event stream into ButtonEvents for the mapped keys. Start seeds the
 * reported state from the keys held at open, and Take then collects the mapped key changes of each
 * frame, reporting them at SYN_REPORT only where they differ from what was last reported. After
 * SYN_DROPPED the frame is discarded and Take returns true at the next SYN_REPORT, telling the
 * caller to read the held keys and call Resync. Each release carries the press's length in
 * milliseconds.
 */
#include "KeyTracker.h"

#include <algorithm>
#include <climits>

namespace board {

namespace {

// An EV_KEY event's value; 2 is the kernel's auto-repeat.
constexpr int kReleased = 0;
constexpr int kPressed = 1;

}  // namespace

KeyState KeyStateFromWords(const unsigned long* words, std::size_t count) {
    constexpr std::size_t kWordBits = CHAR_BIT * sizeof(unsigned long);
    KeyState state;
    // Code c is bit c % kWordBits of word c / kWordBits (with 64-bit words, code 116 is bit 52 of
    // word 1); codes past the given words stay clear.
    for (std::size_t code = 0; code < state.size() && code / kWordBits < count; ++code) {
        if (((words[code / kWordBits] >> (code % kWordBits)) & 1UL) != 0) state.set(code);
    }
    return state;
}

std::int64_t MicrosecondsOf(const input_event& event) {
    return static_cast<std::int64_t>(event.input_event_sec) * 1000000 +
           static_cast<std::int64_t>(event.input_event_usec);
}

std::uint16_t TicksBetween(std::int64_t downUs, std::int64_t upUs) {
    if (upUs <= downUs) return 0;  // a clock set back: no measure of it
    // Truncated to whole milliseconds: down at 1000 us and up at 251999 us gives 250; anything
    // longer than kMaxTicks is clamped so it fits the uint16_t.
    const std::int64_t ms = (upUs - downUs) / 1000;
    return static_cast<std::uint16_t>(std::min<std::int64_t>(ms, kMaxTicks));
}

KeyTracker::KeyTracker(const std::vector<ButtonKey>& mapped) {
    for (const ButtonKey& key : mapped) keys.push_back(Tracked{key, false, 0});
    // Ascending code fixes the order in which Resync reports keys.
    std::sort(keys.begin(), keys.end(), [](const Tracked& a, const Tracked& b) { return a.key.code < b.key.code; });
}

void KeyTracker::Start(const KeyState& held, std::int64_t nowUs) {
    for (Tracked& tracked : keys) {
        // A key held at open is timed from the moment of opening.
        tracked.down = tracked.key.code < held.size() && held.test(tracked.key.code);
        tracked.downUs = nowUs;
    }
    frame.clear();
    dropping = false;
}

bool KeyTracker::Take(const input_event& event, std::vector<ButtonEvent>& out) {
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
        dropping = true;
        frame.clear();
        return false;
    }
    if (event.type == EV_SYN && event.code == SYN_REPORT) {
        // dropping stays set until Resync clears it.
        if (dropping) return true;  // the torn frame is over; its events are gone
        CloseFrame(out);
        return false;
    }
    if (dropping || event.type != EV_KEY || (event.value != kPressed && event.value != kReleased)) return false;
    // Only mapped codes enter a frame, so CloseFrame's Find always finds its key.
    if (Find(event.code) != nullptr)
        frame.push_back(Change{event.code, event.value == kPressed, MicrosecondsOf(event)});
    return false;
}

void KeyTracker::CloseFrame(std::vector<ButtonEvent>& out) {
    for (const Change& change : frame) {
        Tracked* tracked = Find(change.code);
        // Compared with the state as updated by earlier changes in the frame, so a press and a
        // release in one frame are both reported, and a repeated press is not.
        if (tracked->down != change.down) Report(*tracked, change.down, change.timeUs, out);
    }
    frame.clear();
}

void KeyTracker::Resync(const KeyState& held, std::int64_t whenUs, std::vector<ButtonEvent>& out) {
    for (Tracked& tracked : keys) {
        // Releases before presses, each stamped whenUs.
        if (tracked.down && !held.test(tracked.key.code)) Report(tracked, false, whenUs, out);
    }
    for (Tracked& tracked : keys) {
        if (!tracked.down && held.test(tracked.key.code)) Report(tracked, true, whenUs, out);
    }
    frame.clear();
    dropping = false;
}

KeyState KeyTracker::Reported() const {
    KeyState state;
    for (const Tracked& tracked : keys) {
        if (tracked.down) state.set(tracked.key.code);
    }
    return state;
}

KeyTracker::Tracked* KeyTracker::Find(unsigned code) {
    const auto found = std::find_if(keys.begin(), keys.end(), [code](const Tracked& t) { return t.key.code == code; });
    return found == keys.end() ? nullptr : &*found;
}

void KeyTracker::Report(Tracked& tracked, bool down, std::int64_t timeUs, std::vector<ButtonEvent>& out) {
    ButtonEvent event;
    event.button = tracked.key.button;
    event.up = !down;
    // downUs changes only on a press, so a release is measured from its press.
    event.ticks = down ? 0 : TicksBetween(tracked.downUs, timeUs);
    tracked.down = down;
    if (down) tracked.downUs = timeUs;
    out.push_back(event);
}

}  // namespace board
