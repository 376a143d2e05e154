// The bar's colours as rules a test can check without a display: an order button shows its side by
// colour (its caption keeps the text, so colour is never the only sign), with a caption that stays
// readable on it (WCAG 2 contrast of at least 4.5:1) in light and dark palettes alike.
#pragma once

#include <cstdint>

#include "app/uTradeBarOrders.h"

namespace tradebar {

struct TkyrRGB {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  bool operator==(const TkyrRGB&) const = default;
};

// WCAG 2 relative luminance (0 black … 1 white) and the contrast ratio of two colours (1 … 21).
double RelativeLuminance(TkyrRGB aColour);
double ContrastRatio(TkyrRGB aFirst, TkyrRGB aSecond);

// The least contrast a button's caption keeps against its face.
inline constexpr double kMinimumCaptionContrast = 4.5;

struct TkyrButtonColours {
  TkyrRGB Face;
  TkyrRGB Caption;
};

// Buy green, sell red: deep shades with a white caption on a light palette, bright ones with a black
// caption on a dark palette (aDarkPalette: the window colour is dark), so the buttons stand out there.
TkyrButtonColours OrderSideColours(TkyrTradeBarOrderSide aSide, bool aDarkPalette);

// Whether a palette whose window colour is aWindow is a dark one.
bool IsDarkColour(TkyrRGB aWindow);

}  // namespace tradebar
