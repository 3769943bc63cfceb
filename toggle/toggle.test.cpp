// The case rule of the toggle exchange, byte by byte.
#include "toggle/toggle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts are std::string so that a row can hold a NUL, written with the s suffix; a plain
// literal would end there.
struct CaseRow {
    const char *name;
    std::string in, out;
};

// Takes a copy, since toggle_case works in place and the caller still needs its input.
std::string toggled(std::string s)
{
    toggle_case(s.data(), s.size());
    return s;
}

// Printable form of a byte string for failure messages.
std::string shown(const std::string &s)
{
    std::string r;
    char hex[8];
    // As a signed char, byte 0xc0 would be negative and print as \xffffffc0.
    for (unsigned char c : s) {
        // The backslash is escaped too, as \x5c, so that text holding a literal \x01 cannot look
        // like byte 0x01.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            r += hex;
        }
    }
    return r;
}

}  // namespace

TEST(ToggleCase, Table)
{
    using namespace std::string_literals;
    // The neighbours row holds the bytes just outside both ranges, 0x40 and 0x5b, 0x60 and 0x7b,
    // so a bound off by one shows up.
    const CaseRow rows[] = {
        {"letters", "Hello, World 123\n", "hELLO, wORLD 123\n"},
        {"whole alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"neighbours of the letters", "@[`{", "@[`{"},
        {"digits and punctuation", "0123456789 !\"#$%&'()*+,-./:;<=>?\\]^_|}~",
         "0123456789 !\"#$%&'()*+,-./:;<=>?\\]^_|}~"},
        {"NUL inside", "a\0B"s, "A\0b"s},
        {"control bytes", "\x01\t\r\n\x1b\x1f\x7f"s, "\x01\t\r\n\x1b\x1f\x7f"s},
        {"UTF-8 text", "中文 Abc Ä", "中文 aBC Ä"},
        {"Latin-1 letters", "\xc0\xe0\xc9\xe9\xff", "\xc0\xe0\xc9\xe9\xff"},
        {"empty", "", ""},
    };
    for (const CaseRow &row : rows)
        EXPECT_EQ(shown(toggled(row.in)), shown(row.out)) << "row: " << row.name;
}

// Every byte value: exactly the 52 ASCII letters change, each by 0x20, and
// applying the rule twice gives the input back.
TEST(ToggleCase, EveryByteValue)
{
    std::string all;
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    std::string once = toggled(all);
    int changed = 0;
    for (int c = 0; c < 256; c++) {
        // Unsigned, so that bytes from 0x80 up compare as 128 to 255.
        unsigned char got = static_cast<unsigned char>(once[static_cast<size_t>(c)]);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter) {
            EXPECT_EQ(got, c ^ 0x20) << "byte " << c;
            changed++;
        } else {
            EXPECT_EQ(got, c) << "byte " << c;
        }
    }
    EXPECT_EQ(changed, 52);
    // Flipping 0x20 turns 0x41 into 0x61, itself a letter, so the second pass flips it back.
    EXPECT_EQ(toggled(once), all);
}
