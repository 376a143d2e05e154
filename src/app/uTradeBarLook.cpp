/*
 * Measures how light a colour is and how far two colours contrast, picks an order button's face
 * and caption by side and palette, and classes a window colour as dark by the same luminance.
 */
#include "app/uTradeBarLook.h"

#include <algorithm>
#include <cmath>

namespace tradebar {

namespace {

double Linear(std::uint8_t aChannel) {
  const double c = aChannel / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double RelativeLuminance(TkyrRGB aColour) {
  return 0.2126 * Linear(aColour.R) + 0.7152 * Linear(aColour.G) + 0.0722 * Linear(aColour.B);
}

double ContrastRatio(TkyrRGB aFirst, TkyrRGB aSecond) {
  const double first = RelativeLuminance(aFirst);
  const double second = RelativeLuminance(aSecond);
  // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05 keeps
  // the divisor above 0: black and white give 1.05 / 0.05 = 21.
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

TkyrButtonColours OrderSideColours(TkyrTradeBarOrderSide aSide, bool aDarkPalette) {
  constexpr TkyrRGB kWhite{0xFF, 0xFF, 0xFF};
  constexpr TkyrRGB kBlack{0x00, 0x00, 0x00};
  if (aDarkPalette) {
    return aSide == tbosSell ? TkyrButtonColours{{0xF2, 0x70, 0x6A}, kBlack}
                             : TkyrButtonColours{{0x4C, 0xC2, 0x6A}, kBlack};
  }
  return aSide == tbosSell ? TkyrButtonColours{{0xC6, 0x28, 0x28}, kWhite}
                           : TkyrButtonColours{{0x1B, 0x7F, 0x3A}, kWhite};
}

bool IsDarkColour(TkyrRGB aWindow) {
  // Darker than the middle grey by luminance: black text would be the harder one to read on it.
  return RelativeLuminance(aWindow) < RelativeLuminance({0x80, 0x80, 0x80});
}

}  // namespace tradebar
