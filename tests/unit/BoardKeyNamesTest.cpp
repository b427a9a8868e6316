// The kernel's names of key codes, as the board file and the probe use
// them: each name to its code and back, the specific name where the kernel
// has two, and what has no name.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <optional>
#include <ostream>
#include <string>

#include "KeyNames.h"

namespace {

// A key name and the code that KeyCodeNamed must give for it. These pairs are the test's
// parameters.
struct Named {
    const char* name;
    unsigned code;
};

// gtest finds this overload by argument-dependent lookup in this namespace, so a failing case is
// reported by its key name and not as a dump of the struct's bytes.
void PrintTo(const Named& c, std::ostream* out) { *out << c.name; }

class KeyNameTest : public testing::TestWithParam<Named> {};

TEST_P(KeyNameTest, NamesItsCode) {
    // The expected value is an optional holding the code, so a name the lookup rejects fails this
    // check as surely as a wrong code does.
    EXPECT_EQ(board::KeyCodeNamed(GetParam().name), std::optional<unsigned>(GetParam().code));
}

// The list includes both names of some shared codes: BTN_0 and BTN_MISC both give 0x100, and
// KEY_HANGUEL gives 122 just as KEY_HANGEUL does. So name-to-code is many-to-one. The generator
// makes each test's name the key name, which suits gtest because these names are letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Names, KeyNameTest,
                         testing::Values(Named{"KEY_ESC", 1}, Named{"KEY_ENTER", 28}, Named{"KEY_POWER", 116},
                                         Named{"KEY_MENU", 139}, Named{"KEY_CAMERA", 212}, Named{"BTN_0", 0x100},
                                         Named{"BTN_MISC", 0x100}, Named{"BTN_LEFT", 0x110},
                                         Named{"BTN_TRIGGER_HAPPY40", 0x2e7}, Named{"KEY_HANGUEL", 122}),
                         [](const testing::TestParamInfo<Named>& info) { return std::string(info.param.name); });

TEST(KeyNames, ACodeWithTwoNamesGoesByTheSpecificOne) {
    EXPECT_STREQ(board::KeyName(0x100), "BTN_0");  // not BTN_MISC, where the range starts
    EXPECT_STREQ(board::KeyName(0x110), "BTN_LEFT");
    EXPECT_STREQ(board::KeyName(0x120), "BTN_TRIGGER");
    EXPECT_STREQ(board::KeyName(0x2c0), "BTN_TRIGGER_HAPPY1");
    EXPECT_STREQ(board::KeyName(122), "KEY_HANGEUL");
}

// This walks every code from 0 through KEY_MAX inclusive and skips unnamed codes, so only the
// round trip code→name→code is checked. The final count guards against a KeyName that names
// nothing, which would let the loop pass with no checks at all.
TEST(KeyNames, EveryNamedCodeIsNamedBackToItself) {
    int named = 0;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        const char* name = board::KeyName(code);
        if (name == nullptr) continue;
        ++named;
        EXPECT_EQ(board::KeyCodeNamed(name), std::optional<unsigned>(code)) << name;
    }
    EXPECT_GT(named, 500) << "the kernel names over five hundred keys";
}

TEST(KeyNames, NamesAreTheKernelsExactly) {
    // Lookup is exact and case-sensitive. KEY_MAX, KEY_CNT and KEY_RESERVED are kernel constants,
    // yet here they are not names, so a board file cannot map them.
    for (const char* name : {"KEY_POWR", "key_power", "POWER", "KEY_", "", "KEY_MAX", "KEY_CNT", "KEY_RESERVED"}) {
        EXPECT_EQ(board::KeyCodeNamed(name), std::nullopt) << '"' << name << '"';
    }
}

TEST(KeyNames, ACodeIsDescribedByItsNameAndNumberOrItsNumberAlone) {
    EXPECT_EQ(board::DescribeKey(KEY_POWER), "KEY_POWER (116)");
    EXPECT_EQ(board::DescribeKey(0), "0");
    EXPECT_EQ(board::KeyName(KEY_MAX), nullptr);
    EXPECT_EQ(board::DescribeKey(KEY_MAX), "767");
}

}  // namespace
