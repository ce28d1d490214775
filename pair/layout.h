#pragma once
// The US keyboard layout that the pair's tests type with and decode by:
// each character's HID usage, unshifted and shifted, and the Linux key code
// of the same key. Header only, so the tools that run inside a test machine
// (without the test bed) share it with the rig.
#include <linux/input.h>

#include <array>
#include <cstdint>

namespace pairrig {

// HID usage of each character of the US layout, unshifted and shifted, and
// the Linux key code of the same key. The host decodes with the first two
// columns; the simulated keyboard types with the third.
struct LayoutKey {
    uint8_t usage;
    char plain;
    char shifted;
    uint16_t code;
};

inline constexpr std::array<LayoutKey, 51> kLayout{{
    {4, 'a', 'A', KEY_A},          {5, 'b', 'B', KEY_B},          {6, 'c', 'C', KEY_C},
    {7, 'd', 'D', KEY_D},          {8, 'e', 'E', KEY_E},          {9, 'f', 'F', KEY_F},
    {10, 'g', 'G', KEY_G},         {11, 'h', 'H', KEY_H},         {12, 'i', 'I', KEY_I},
    {13, 'j', 'J', KEY_J},         {14, 'k', 'K', KEY_K},         {15, 'l', 'L', KEY_L},
    {16, 'm', 'M', KEY_M},         {17, 'n', 'N', KEY_N},         {18, 'o', 'O', KEY_O},
    {19, 'p', 'P', KEY_P},         {20, 'q', 'Q', KEY_Q},         {21, 'r', 'R', KEY_R},
    {22, 's', 'S', KEY_S},         {23, 't', 'T', KEY_T},         {24, 'u', 'U', KEY_U},
    {25, 'v', 'V', KEY_V},         {26, 'w', 'W', KEY_W},         {27, 'x', 'X', KEY_X},
    {28, 'y', 'Y', KEY_Y},         {29, 'z', 'Z', KEY_Z},         {30, '1', '!', KEY_1},
    {31, '2', '@', KEY_2},         {32, '3', '#', KEY_3},         {33, '4', '$', KEY_4},
    {34, '5', '%', KEY_5},         {35, '6', '^', KEY_6},         {36, '7', '&', KEY_7},
    {37, '8', '*', KEY_8},         {38, '9', '(', KEY_9},         {39, '0', ')', KEY_0},
    {40, '\n', '\n', KEY_ENTER},   {42, '\b', '\b', KEY_BACKSPACE}, {43, '\t', '\t', KEY_TAB},
    {44, ' ', ' ', KEY_SPACE},     {45, '-', '_', KEY_MINUS},     {46, '=', '+', KEY_EQUAL},
    {47, '[', '{', KEY_LEFTBRACE}, {48, ']', '}', KEY_RIGHTBRACE}, {49, '\\', '|', KEY_BACKSLASH},
    {51, ';', ':', KEY_SEMICOLON}, {52, '\'', '"', KEY_APOSTROPHE}, {53, '`', '~', KEY_GRAVE},
    {54, ',', '<', KEY_COMMA},     {55, '.', '>', KEY_DOT},       {56, '/', '?', KEY_SLASH},
}};

inline const LayoutKey* find_usage(uint8_t usage) {
    for (const auto& k : kLayout)
        if (k.usage == usage) return &k;
    return nullptr;
}

struct KeyStroke {
    uint16_t code;   // Linux key code
    bool shift;
};

// The key (and Shift) that types c; false for a character the layout lacks.
// '\n' is Enter, '\b' is Backspace.
inline bool key_for_char(char c, KeyStroke* out) {
    for (const auto& k : kLayout) {
        if (k.plain == c) { *out = {k.code, false}; return true; }
        if (k.shifted == c) { *out = {k.code, true}; return true; }
    }
    return false;
}

// The layout key of a Linux key code, or null.
inline const LayoutKey* find_code(uint16_t code) {
    for (const auto& k : kLayout)
        if (k.code == code) return &k;
    return nullptr;
}

}  // namespace pairrig
