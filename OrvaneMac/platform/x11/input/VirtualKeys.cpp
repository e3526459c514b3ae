#include "OrvaneMac/platform/x11/input/VirtualKeys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace orvane::x11 {
namespace {

// kVK_* of the ANSI layout. Command (54, 55) is resolved by the caller's choice.
constexpr std::pair<CGKeyCode, KeySym> kVirtualKeys[] = {
    {0, XK_a},           {1, XK_s},           {2, XK_d},           {3, XK_f},
    {4, XK_h},           {5, XK_g},           {6, XK_z},           {7, XK_x},
    {8, XK_c},           {9, XK_v},           {11, XK_b},          {12, XK_q},
    {13, XK_w},          {14, XK_e},          {15, XK_r},          {16, XK_y},
    {17, XK_t},          {18, XK_1},          {19, XK_2},          {20, XK_3},
    {21, XK_4},          {22, XK_6},          {23, XK_5},          {24, XK_equal},
    {25, XK_9},          {26, XK_7},          {27, XK_minus},      {28, XK_8},
    {29, XK_0},          {30, XK_bracketright}, {31, XK_o},        {32, XK_u},
    {33, XK_bracketleft}, {34, XK_i},         {35, XK_p},          {36, XK_Return},
    {37, XK_l},          {38, XK_j},          {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon},  {42, XK_backslash},  {43, XK_comma},      {44, XK_slash},
    {45, XK_n},          {46, XK_m},          {47, XK_period},     {48, XK_Tab},
    {49, XK_space},      {50, XK_grave},      {51, XK_BackSpace},  {53, XK_Escape},
    {56, XK_Shift_L},    {57, XK_Caps_Lock},  {58, XK_Alt_L},      {59, XK_Control_L},
    {60, XK_Shift_L},    {61, XK_Alt_L},      {62, XK_Control_L},  {64, XK_F17},
    {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},    {71, XK_Num_Lock},
    {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
    {75, XK_KP_Divide},  {76, XK_KP_Enter},   {78, XK_KP_Subtract}, {79, XK_F18},
    {80, XK_F19},        {81, XK_KP_Equal},   {82, XK_KP_0},       {83, XK_KP_1},
    {84, XK_KP_2},       {85, XK_KP_3},       {86, XK_KP_4},       {87, XK_KP_5},
    {88, XK_KP_6},       {89, XK_KP_7},       {90, XK_F20},        {91, XK_KP_8},
    {92, XK_KP_9},       {96, XK_F5},         {97, XK_F6},         {98, XK_F7},
    {99, XK_F3},         {100, XK_F8},        {101, XK_F9},        {103, XK_F11},
    {105, XK_F13},       {106, XK_F16},       {107, XK_F14},       {109, XK_F10},
    {111, XK_F12},       {113, XK_F15},       {114, XK_Insert},    {115, XK_Home},
    {116, XK_Prior},     {117, XK_Delete},    {118, XK_F4},        {119, XK_End},
    {120, XK_F2},        {121, XK_Next},      {122, XK_F1},        {123, XK_Left},
    {124, XK_Right},     {125, XK_Down},      {126, XK_Up},
};

constexpr CGKeyCode kRightCommand = 54;
constexpr CGKeyCode kCommand = 55;

constexpr auto kTable = [] {
  std::array<KeySym, 128> table{};
  for (const auto& [key, keysym] : kVirtualKeys) table[key] = keysym;
  return table;
}();

constexpr KeySym kUnicodeKeysymBase = 0x01000000;

}  // namespace

KeySym keysymForVirtualKey(CGKeyCode key, CommandKey command) {
  if (key == kCommand || key == kRightCommand) return command == CommandKey::super ? XK_Super_L : XK_Control_L;
  return key < kTable.size() ? kTable[key] : NoSymbol;
}

KeySym keysymForMediaKey(int keyType) {
  switch (keyType) {
    case 0: return XF86XK_AudioRaiseVolume;
    case 1: return XF86XK_AudioLowerVolume;
    case 2: return XF86XK_MonBrightnessUp;
    case 3: return XF86XK_MonBrightnessDown;
    case 7: return XF86XK_AudioMute;
    default: return NoSymbol;
  }
}

KeySym keysymForCharacter(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b':
    case 0x7F: return XK_BackSpace;
    case 0x1B: return XK_Escape;
    default: break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return NoSymbol;
  if (c < 0x100) return c;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  return kUnicodeKeysymBase + c;
}

}  // namespace orvane::x11
