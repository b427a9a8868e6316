// From an input device's events to the button events boardhal publishes.
//
// The kernel reports a device's changes as frames: events closed by a
// SYN_REPORT. A frame's key presses (value 1) and releases (value 0) of the
// keys the board file maps become button events when the frame is
// complete, in the frame's order. Auto-repeat (value 2) is no press: the
// button is still down, and nothing is published for it.
//
// When a reader falls behind, the kernel throws away what it had queued
// and says so with SYN_DROPPED; what follows up to the next SYN_REPORT is
// a torn frame. The tracker drops it too, and the caller then asks the
// device which keys are down now (EVIOCGKEY) and hands the answer to
// Resync: the differences from what was last reported are published, so
// that no press is invented and none is lost without a trace.
//
// Only what was reported counts: a press of a key already reported down,
// or a release of one already up, changes nothing and publishes nothing.
#pragma once

#include <linux/input.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BoardFile.h"

namespace board {

// The keys a device holds down: bit N for code N.
using KeyState = std::bitset<KEY_CNT>;
// EVIOCGKEY's answer, `count` words of the C library's long with bit N of
// the bitmap at bit N % width of word N / width, whatever the byte order.
KeyState KeyStateFromWords(const unsigned long* words, std::size_t count);

// An event's time on the device's clock, in microseconds.
std::int64_t MicrosecondsOf(const input_event& event);

// A press (down) or release (up) of a button, as published. `ticks` is the
// time the button was held, in milliseconds, on its release; 0 on a press.
struct ButtonEvent {
    Button button;
    bool up = false;
    std::uint16_t ticks = 0;
};

// Longer presses are reported as this long (65.535 s).
constexpr std::uint16_t kMaxTicks = 0xFFFF;
// Milliseconds from `downUs` to `upUs`, held to 0..kMaxTicks.
std::uint16_t TicksBetween(std::int64_t downUs, std::int64_t upUs);

class KeyTracker {
public:
    explicit KeyTracker(const std::vector<ButtonKey>& mapped);

    // The keys already held when the device was opened, found at `nowUs`
    // on the device's clock. Nothing is published for them: they were
    // down before anyone watched. Their presses count from `nowUs`.
    void Start(const KeyState& held, std::int64_t nowUs);
    // Takes the device's next event; a completed frame's button events go
    // to `out`. True when a loss of events has just ended: call Resync.
    bool Take(const input_event& event, std::vector<ButtonEvent>& out);
    // After a loss: `held` is what the device holds now, `whenUs` the time
    // of the SYN_REPORT that ended the loss. Each mapped key reported down
    // and no longer held is released, then each held and reported up is
    // pressed, in key-code order; presses found this way count from
    // `whenUs`, and so do the releases' ends.
    void Resync(const KeyState& held, std::int64_t whenUs, std::vector<ButtonEvent>& out);

    // What has been reported: the mapped keys reported down.
    KeyState Reported() const;
    bool Dropping() const { return dropping; }

private:
    struct Tracked {
        ButtonKey key;
        bool down = false;
        std::int64_t downUs = 0;
    };
    struct Change {
        unsigned code;
        bool down;
        std::int64_t timeUs;
    };

    Tracked* Find(unsigned code);
    void Report(Tracked& tracked, bool down, std::int64_t timeUs, std::vector<ButtonEvent>& out);
    void CloseFrame(std::vector<ButtonEvent>& out);

    std::vector<Tracked> keys;  // in key-code order
    std::vector<Change> frame;  // the frame so far
    bool dropping = false;      // from SYN_DROPPED to the end of the torn frame
};

}  // namespace board
