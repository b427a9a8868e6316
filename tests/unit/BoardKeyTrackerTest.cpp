// From an input device's events to the button events boardhal publishes:
// frames, auto-repeat, the time a button was held, and the resynchronisation
// after the kernel dropped events. Runs on the target too: the events are
// the target's own struct input_event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <ostream>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "KeyTracker.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

using board::Button;
using board::ButtonKey;

// A panel with three buttons and a keypad with two camera buttons, as one
// device for the tracker.
std::vector<ButtonKey> MappedKeys() {
    // The first number after the group varies between 0 and 1 only for the camera keys. Described
    // shows these five as power, menu, select, front.snapshot and rear.pair. KEY_A is left out so
    // that some tests have an unmapped key.
    return {{KEY_POWER, Button{Button::Group::FrontPanel, 0, 0}},
            {KEY_MENU, Button{Button::Group::FrontPanel, 0, 1}},
            {KEY_ENTER, Button{Button::Group::FrontPanel, 0, 4}},
            {KEY_CAMERA, Button{Button::Group::Camera, 0, 0}},
            {BTN_0, Button{Button::Group::Camera, 1, 2}}};
}

// One event from the device, at a time in milliseconds.
struct Step {
    // Steps are given in milliseconds so the cases read as small numbers. EventOf splits this
    // value into the event's seconds and microseconds.
    long long ms;
    unsigned short type;
    unsigned short code;
    int value;
};

// For example, 2042 ms becomes sec 2 and usec 42000. The decltype casts follow the width of the
// timestamp fields in the target's struct input_event, whatever that width is.
input_event EventOf(const Step& step) {
    input_event event{};
    event.input_event_sec = static_cast<decltype(event.input_event_sec)>(step.ms / 1000);
    event.input_event_usec = static_cast<decltype(event.input_event_usec)>(step.ms % 1000 * 1000);
    event.type = step.type;
    event.code = step.code;
    event.value = step.value;
    return event;
}

// A key press or release and the frame that closes it.
std::vector<Step> Key(long long ms, unsigned short code, int value) {
    // The tracker publishes only when a frame is closed, so each press or release comes with its
    // own SYN_REPORT at the same time.
    return {{ms, EV_KEY, code, value}, {ms, EV_SYN, SYN_REPORT, 0}};
}

// Concatenates the parts in order, so one case can mix Key frames with raw steps such as a lone
// SYN_DROPPED or an unclosed event.
std::vector<Step> Joined(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// "menu down", "front.snapshot up 9".
std::string Described(const board::ButtonEvent& event) {
    // Only up events carry a held time. The cases show that the ticks are the milliseconds held:
    // down at 2000 and up at 2042 gives "menu up 42".
    return event.button.Describe() + (event.up ? " up " + std::to_string(event.ticks) : " down");
}

// Sets one bit per code, so a repeated code just sets the same bit again.
board::KeyState Held(std::initializer_list<unsigned> codes) {
    board::KeyState state;
    for (unsigned code : codes) state.set(code);
    return state;
}

// The published field lists the expected Described strings, one per published event, in order.
struct TrackCase {
    const char* name;
    std::vector<unsigned> heldAtStart;  // the device opened at 1000 ms with these down
    std::vector<Step> steps;
    std::vector<unsigned> heldAfterLoss;  // what the device says after a drop
    std::vector<std::string> published;
};

void PrintTo(const TrackCase& c, std::ostream* out) { *out << c.name; }

class KeyTrackerTest : public testing::TestWithParam<TrackCase> {};

// Feeds the steps in order; where the tracker asks for it, resynchronises
// with the case's state at that step's time.
TEST_P(KeyTrackerTest, PublishesWhatTheDevicesEventsMean) {
    const TrackCase& c = GetParam();
    board::KeyTracker tracker(MappedKeys());
    board::KeyState atStart;
    for (unsigned code : c.heldAtStart) atStart.set(code);
    // Start takes the held keys and a time in microseconds. Here 1000000 is 1000 ms, so a key held
    // at start and released at 3500 ms is held for 2500.
    tracker.Start(atStart, 1000000);
    board::KeyState afterLoss;
    for (unsigned code : c.heldAfterLoss) afterLoss.set(code);
    std::vector<board::ButtonEvent> events;
    for (const Step& step : c.steps) {
        const input_event event = EventOf(step);
        // Take appends the events of each completed frame. It returns true only when a drop has
        // ended, and only then does Resync run, with the case's state after the loss. Resync is
        // timed at that event, so a release found there is measured up to the report: menu down at
        // 2000 and the report at 2300 gives "menu up 300".
        if (tracker.Take(event, events)) tracker.Resync(afterLoss, board::MicrosecondsOf(event), events);
    }
    std::vector<std::string> published;
    published.reserve(events.size());
    for (const board::ButtonEvent& event : events) published.push_back(Described(event));
    // ElementsAreArray checks both the count and the order, so an extra, missing or reordered
    // event fails.
    EXPECT_THAT(published, ElementsAreArray(c.published));
}

// The cases fix several rules. A hold of 70000 ms exceeds what ticks can carry and is published as
// 65535. A release stamped before its press gives 0, not a negative value. The last case has power
// and menu held from 1000 ms and the report at 2600, so each is up 1600. Releases come first, in
// code order (KEY_POWER 116 before KEY_MENU 139), then presses (KEY_ENTER 28 before KEY_CAMERA
// 212). In the torn-frame case, the power press seen during the drop is never published, because
// the state after the loss lacks it.
INSTANTIATE_TEST_SUITE_P(
    Events, KeyTrackerTest,
    testing::Values(
        TrackCase{"APressAndItsReleaseAreADownAndAnUpWithTheMillisecondsHeld",
                  {},
                  Joined({Key(2000, KEY_MENU, 1), Key(2042, KEY_MENU, 0)}),
                  {},
                  {"menu down", "menu up 42"}},
        TrackCase{"NothingIsPublishedBeforeItsFrameEnds", {}, {{2000, EV_KEY, KEY_MENU, 1}}, {}, {}},
        TrackCase{
            "AutoRepeatPublishesNothing",
            {},
            Joined({Key(2000, KEY_MENU, 1), Key(2250, KEY_MENU, 2), Key(2283, KEY_MENU, 2), Key(2500, KEY_MENU, 0)}),
            {},
            {"menu down", "menu up 500"}},
        TrackCase{"KeysTheBoardDoesNotMapAndOtherEventsPublishNothing",
                  {},
                  Joined({Key(2000, KEY_A, 1),
                          {{2001, EV_MSC, MSC_SCAN, 30}, {2001, EV_REL, REL_X, 4}},
                          Key(2002, KEY_A, 0)}),
                  {},
                  {}},
        TrackCase{"ThePressOfAButtonAlreadyDownAndTheReleaseOfOneUpChangeNothing",
                  {},
                  Joined({Key(2000, KEY_POWER, 0), Key(2010, KEY_POWER, 1), Key(2020, KEY_POWER, 1),
                          Key(2030, KEY_POWER, 0)}),
                  {},
                  {"power down", "power up 20"}},
        TrackCase{"AButtonHeldWhenTheDeviceWasOpenedIsHeldFromThen",
                  {KEY_ENTER},
                  Key(3500, KEY_ENTER, 0),
                  {},
                  {"select up 2500"}},
        TrackCase{"CameraKeysAreTheirPortsButtons",
                  {},
                  Joined({Key(2000, KEY_CAMERA, 1), Key(2009, KEY_CAMERA, 0), Key(2100, BTN_0, 1)}),
                  {},
                  {"front.snapshot down", "front.snapshot up 9", "rear.pair down"}},
        TrackCase{"ChangesInOneFrameComeInTheFramesOrder",
                  {},
                  {{2000, EV_KEY, KEY_MENU, 1}, {2000, EV_KEY, KEY_ENTER, 1}, {2000, EV_SYN, SYN_REPORT, 0}},
                  {},
                  {"menu down", "select down"}},
        TrackCase{"APressLongerThanTicksCanTellIsTheLongest",
                  {},
                  Joined({Key(2000, KEY_MENU, 1), Key(72000, KEY_MENU, 0)}),
                  {},
                  {"menu down", "menu up 65535"}},
        TrackCase{"AClockSetBackDuringAPressMakesItZeroLong",
                  {},
                  Joined({Key(5000, KEY_MENU, 1), Key(4000, KEY_MENU, 0)}),
                  {},
                  {"menu down", "menu up 0"}},
        TrackCase{"AfterADropTheTornFrameIsDiscardedAndTheDifferencesArePublished",
                  {},
                  Joined({Key(2000, KEY_MENU, 1),
                          {{2100, EV_SYN, SYN_DROPPED, 0}, {2150, EV_KEY, KEY_MENU, 0}, {2150, EV_KEY, KEY_POWER, 1}},
                          {{2300, EV_SYN, SYN_REPORT, 0}},
                          Key(2400, KEY_ENTER, 0)}),
                  {KEY_ENTER},
                  {"menu down", "menu up 300", "select down", "select up 100"}},
        TrackCase{"ADropThatChangedNothingPublishesNothing",
                  {},
                  Joined({Key(2000, KEY_MENU, 1), {{2100, EV_SYN, SYN_DROPPED, 0}, {2300, EV_SYN, SYN_REPORT, 0}}}),
                  {KEY_MENU},
                  {"menu down"}},
        TrackCase{"AFrameCutShortByADropInventsNoPress",
                  {},
                  {{2000, EV_KEY, KEY_MENU, 1}, {2000, EV_SYN, SYN_DROPPED, 0}, {2010, EV_SYN, SYN_REPORT, 0}},
                  {},
                  {}},
        TrackCase{"AResyncReleasesFirstThenPressesEachInKeyCodeOrder",
                  {KEY_MENU, KEY_POWER},
                  {{2000, EV_SYN, SYN_DROPPED, 0}, {2600, EV_SYN, SYN_REPORT, 0}},
                  {KEY_CAMERA, KEY_ENTER},
                  {"power up 1600", "menu up 1600", "select down", "front.snapshot down"}}),
    [](const testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST(KeyTrackerState, WhatWasReportedIsTheMappedKeysDown) {
    // Start is given KEY_A, which is unmapped, along with KEY_MENU. After a camera press, Reported
    // holds only MENU and CAMERA, so the reported state covers mapped keys alone.
    board::KeyTracker tracker(MappedKeys());
    tracker.Start(Held({KEY_MENU, KEY_A}), 0);
    std::vector<board::ButtonEvent> events;
    // The (void) discards Take's resync flag, which no event here raises.
    for (const Step& step : Key(10, KEY_CAMERA, 1)) (void)tracker.Take(EventOf(step), events);
    EXPECT_EQ(tracker.Reported(), Held({KEY_MENU, KEY_CAMERA}));
}

TEST(KeyTrackerState, IsDroppingFromTheDropUntilTheResync) {
    // Take returns false for SYN_DROPPED itself and for every event while dropping. The menu press
    // inside the drop is thrown away. The SYN_REPORT that ends the drop returns true, but Dropping
    // stays true until Resync. Because the state after the loss is empty, nothing is published.
    board::KeyTracker tracker(MappedKeys());
    tracker.Start({}, 0);
    std::vector<board::ButtonEvent> events;
    EXPECT_FALSE(tracker.Take(EventOf({10, EV_SYN, SYN_DROPPED, 0}), events));
    EXPECT_TRUE(tracker.Dropping());
    EXPECT_FALSE(tracker.Take(EventOf({11, EV_KEY, KEY_MENU, 1}), events));
    EXPECT_TRUE(tracker.Take(EventOf({12, EV_SYN, SYN_REPORT, 0}), events));
    tracker.Resync({}, 12000, events);
    EXPECT_FALSE(tracker.Dropping());
    EXPECT_THAT(events, ElementsAre());
}

// EVIOCGKEY fills an array of the C library's long: bit N of the bitmap is
// bit N % width of word N / width, whatever the machine's byte order.
TEST(KeyTrackerState, TheKernelsKeyBitmapReadsAsTheKeysDown) {
    // The kernel's words are the C library's unsigned long, so this is 64 bits on LP64 targets and
    // 32 on 32-bit ones. The array gets one extra word so KEY_MAX (767) always fits: 768/64 + 1 =
    // 13 words, or 25 with 32-bit words.
    constexpr unsigned kWordBits = 8 * sizeof(unsigned long);
    unsigned long words[KEY_CNT / kWordBits + 1] = {};
    // With 64-bit words, KEY_POWER (116) lands in word 1 at bit 52.
    for (unsigned code : {1, KEY_POWER, BTN_0, KEY_MAX}) words[code / kWordBits] |= 1UL << (code % kWordBits);
    EXPECT_EQ(board::KeyStateFromWords(words, sizeof words / sizeof words[0]), Held({1, KEY_POWER, BTN_0, KEY_MAX}));
    // Passing a count of 1 limits the read to the first word, so of the four codes only 1 remains.
    EXPECT_EQ(board::KeyStateFromWords(words, 1), Held({1})) << "only the words given count";
}

}  // namespace
