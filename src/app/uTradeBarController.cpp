/*
 * Plans a button's order from the exchange client's current market, filters and leverage, sends
 * it, and turns the answer or the exception into a TkyrOrderOutcome whose Kind and Text can be
 * shown as they are. Execute submits a plan a single time; if its fate stays open, control passes
 * to Resolve, which only queries. The two cancels share RunCancel, which sorts failures in much
 * the same way but asks nothing afterwards. The free functions at the top read the JSON of answers
 * and refusals into the outcome's fields. The controller borrows the exchange and the account, so
 * both must outlive it.
 */
#include "app/uTradeBarController.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "app/uTradeBarAccount.h"
#include "app/uTradeBarClient.h"
#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarINIFiles.h"
#include "json/kyrJSON.h"

namespace tradebar {

namespace {

// The whole text must be one finite number: "1.5" gives 1.5, while "", "1.5x" and "inf" give 0.
// Callers therefore treat 0 as "no value" and test for > 0 before they divide or print.
double ToNumber(const std::string& aText) {
  double value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (error != std::errc() || end != aText.data() + aText.size() || !std::isfinite(value)) return 0;
  return value;
}

std::string Short(double aValue) {
  std::array<char, 64> text{};
  // Fifteen significant digits hide the binary noise of sums and quotients: 0.1 + 0.2 comes out as
  // 0.3, not 0.30000000000000004.
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), aValue, std::chars_format::general, 15);
  return {text.data(), result.ptr};
}

// Whole-number texts as the exchange may quote them ("0.00100000" reads as 0.001).
std::string Trimmed(const std::string& aText) {
  // Anything with another character in it, such as a unit or an exponent, is passed through
  // untouched rather than being turned into 0 by ToNumber.
  if (aText.empty() || aText.find_first_not_of("0123456789.-") != std::string::npos) return aText;
  return Short(ToNumber(aText));
}

// Builds the tail of the status sentence from whatever the answer carried, e.g. " — order 123
// FILLED, executed 0.5 at 60000, cost 30000, fee 15 USDT". Price, cost and fee are left out while
// nothing has been executed.
std::string DetailsText(const TkyrOrderOutcome& aOutcome) {
  std::string text;
  if (!aOutcome.OrderID.empty()) text += " — order " + aOutcome.OrderID;
  if (!aOutcome.Status.empty()) text += " " + aOutcome.Status;
  const double executed = ToNumber(aOutcome.ExecutedQty);
  if (executed > 0) {
    text += ", executed " + Trimmed(aOutcome.ExecutedQty);
    // An average price of "0.00" counts as none, so it is not printed as a price.
    if (!aOutcome.AveragePrice.empty() && ToNumber(aOutcome.AveragePrice) > 0)
      text += " at " + Trimmed(aOutcome.AveragePrice);
    if (!aOutcome.Cost.empty()) text += ", cost " + Trimmed(aOutcome.Cost);
    if (!aOutcome.Fee.empty()) text += ", fee " + aOutcome.Fee;
  }
  return text;
}

bool IsOpenStatus(const std::string& aStatus) {
  return aStatus == "NEW" || aStatus == "PARTIALLY_FILLED";
}

}  // namespace

void ReadExchangeError(const std::string& aMessage, int& aCode, std::string& aText) {
  // The fallback result is set first, so each early return below leaves code 0 and the whole
  // message.
  aCode = 0;
  aText = aMessage;
  // The JSON may follow other text, so reading starts at its brace: a message ending in
  // {"code":-2010,"msg":"Rejected"} gives -2010 and "Rejected". The match is literal: "code" has
  // to be the first member, with no space after the brace.
  const std::size_t brace = aMessage.find("{\"code\"");
  if (brace == std::string::npos) return;
  kyr::TkyrJSON document;
  document.Read(std::string_view(aMessage).substr(brace));
  const std::string code = MemberText(document, "code");
  int value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  // A code that is not entirely an integer is treated like no code, which keeps the full message
  // instead of a half-read one.
  if (code.empty() || error != std::errc() || end != code.data() + code.size()) return;
  aCode = value;
  aText = MemberText(document, "msg");
}

std::string ExchangeErrorText(const std::string& aMessage) {
  int code = 0;
  std::string text;
  ReadExchangeError(aMessage, code, text);
  return code != 0 ? "Code " + std::to_string(code) + ": " + text : text;
}

void ReadOrderDetails(const std::string& aAnswer, TkyrOrderOutcome& aOutcome) {
  kyr::TkyrJSON document;
  document.Read(aAnswer);
  aOutcome.OrderID = MemberText(document, "orderId");
  // Conditional orders name their id, client id and status differently; those names are tried only
  // when the ordinary ones gave nothing.
  if (aOutcome.OrderID.empty()) aOutcome.OrderID = MemberText(document, "algoId");
  aOutcome.ClientOrderId = MemberText(document, "clientOrderId");
  if (aOutcome.ClientOrderId.empty()) aOutcome.ClientOrderId = MemberText(document, "clientAlgoId");
  aOutcome.Status = MemberText(document, "status");
  if (aOutcome.Status.empty()) aOutcome.Status = MemberText(document, "algoStatus");
  aOutcome.ExecutedQty = MemberText(document, "executedQty");
  // Spot's cost is cummulativeQuoteQty; USDⓈ-M's cumQuote, COIN-M's cumBase (both only where present).
  for (const char* cost : {"cummulativeQuoteQty", "cumQuote", "cumBase"}) {
    if (aOutcome.Cost = MemberText(document, cost); !aOutcome.Cost.empty()) break;
  }
  aOutcome.AveragePrice = MemberText(document, "avgPrice");
  const double executed = ToNumber(aOutcome.ExecutedQty);
  // Without an avgPrice, the average is worked out from spot's quote total: cost 30000 over 0.5
  // executed gives 60000. The check for that member keeps the futures totals out of this division,
  // and executed > 0 prevents dividing by zero.
  if (aOutcome.AveragePrice.empty() && executed > 0 && document.GetNode("cummulativeQuoteQty") != nullptr)
    aOutcome.AveragePrice = Short(ToNumber(aOutcome.Cost) / executed);
  // Spot FULL: the fills carry the fees, possibly in more than one asset.
  if (const kyr::TkyrObjectJSON* fills = document.GetNode("fills");
      fills != nullptr && fills->GetCount() > 0) {
    // Fees are summed per asset because amounts in different assets can't be added. Fills of 0.01
    // BNB, 0.05 USDT and 0.02 BNB become "0.03 BNB + 0.05 USDT"; the map puts the assets in name
    // order.
    std::map<std::string, double> fees;
    for (std::int64_t i = 0; i < fills->GetCount(); ++i) {
      const kyr::TkyrObjectJSON* fill = fills->GetItem(i);
      fees[MemberText(fill, "commissionAsset")] += ToNumber(MemberText(fill, "commission"));
    }
    std::string fee;
    for (const auto& [asset, amount] : fees)
      fee += (fee.empty() ? "" : " + ") + Short(amount) + (asset.empty() ? "" : " " + asset);
    aOutcome.Fee = fee;
  }
}

// Default for clients that don't override it. As a TkyrTradeBarException without a code, it
// reaches the user through CancelOne as "Cancel refused: " and this sentence.
std::string TkyrTradeBarExchange::CancelOrder(const kyr::TkyrBinanceOrderUpdate& /*aOrder*/) {
  throw TkyrTradeBarException("Cancelling a single order is not available on this exchange client.");
}

TkyrTradeBarController::TkyrTradeBarController(TkyrTradeBarExchange& aExchange)
    : Sleep([](std::chrono::milliseconds aTime) { std::this_thread::sleep_for(aTime); }),
      FExchange(aExchange) {}

TkyrOrderPlanInput TkyrTradeBarController::Input(const TkyrTradeBarOrder* aDefinition,
                                                 const std::string& aButtonName, const std::string& aSizeText,
                                                 const std::string& aLastText, const std::string& aBidText,
                                                 const std::string& aAskText) const {
  // Order and preview both get their inputs here, so the size shown is worked out from the same
  // rules and basis as the order itself.
  TkyrOrderPlanInput input;
  input.Definition = aDefinition;
  input.ButtonName = aButtonName;
  input.SizeText = aSizeText;
  input.LastText = aLastText;
  input.BidText = aBidText;
  input.AskText = aAskText;
  input.Market = FExchange.GetMarket();
  input.Rules = FExchange.GetFilters();
  if (Account != nullptr) input.Basis = Account->SizeBasis();
  // Leverage has to be set after the account's basis, since that assignment replaces the whole
  // Basis. It comes from the exchange client even when there is no account.
  input.Basis.Leverage = FExchange.GetLeverage();
  input.Basis.LeverageSource = FExchange.GetLeverageSource();
  return input;
}

TkyrOrderPlanning TkyrTradeBarController::Plan(const TkyrTradeBarOrder* aDefinition,
                                               const std::string& aButtonName, const std::string& aSizeText,
                                               const std::string& aLastText) const {
  // Empty bid and ask texts stand for a book ticker that is not known.
  return Plan(aDefinition, aButtonName, aSizeText, aLastText, {}, {});
}

TkyrOrderPlanning TkyrTradeBarController::Plan(const TkyrTradeBarOrder* aDefinition,
                                               const std::string& aButtonName, const std::string& aSizeText,
                                               const std::string& aLastText, const std::string& aBidText,
                                               const std::string& aAskText) const {
  return PlanTradeBarOrder(Input(aDefinition, aButtonName, aSizeText, aLastText, aBidText, aAskText));
}

std::string TkyrTradeBarController::PreviewSize(const TkyrTradeBarOrder* aDefinition,
                                                const std::string& aSizeText, const std::string& aLastText,
                                                const std::string& aBidText,
                                                const std::string& aAskText) const {
  return PreviewTradeBarSize(Input(aDefinition, {}, aSizeText, aLastText, aBidText, aAskText));
}

TkyrOrderOutcome TkyrTradeBarController::Execute(const TkyrOrderPlan& aPlan) {
  TkyrOrderOutcome outcome;
  outcome.ClientOrderId = aPlan.ClientOrderId;
  const std::string what = aPlan.Describe();
  try {
    outcome.Answer = FExchange.SubmitOrder(aPlan);
    ReadOrderDetails(outcome.Answer, outcome);
    outcome.Kind = okSent;
    outcome.Text = what + DetailsText(outcome);
  } catch (const TkyrTradeBarUnknownOutcomeException& e) {
    // This handler must stay ahead of the TkyrTradeBarException one, its base class; otherwise an
    // open fate would be reported as a refusal. Resolve starts a fresh outcome and never submits
    // again.
    return Resolve(aPlan, e.what());
  } catch (const TkyrTradeBarRouteDownException& e) {
    outcome.Kind = okFailed;
    outcome.Message = e.what();
    outcome.Text = what + " not sent: " + outcome.Message;
  } catch (const TkyrTradeBarException& e) {
    outcome.Kind = okRefused;
    ReadExchangeError(e.what(), outcome.Code, outcome.Message);
    outcome.Text = what + " refused: " + ExchangeErrorText(e.what());
  } catch (const std::exception& e) {
    outcome.Kind = okFailed;
    outcome.Message = e.what();
    outcome.Text = what + " failed here: " + outcome.Message;
  }
  return outcome;
}

// Asks for the order by plan until an answer arrives or the schedule ends. An early "not found" is
// not final, because the order may not be visible yet; only the last ask decides between not
// placed and unknown. An empty schedule gives okUnknown with the first error.
TkyrOrderOutcome TkyrTradeBarController::Resolve(const TkyrOrderPlan& aPlan, const std::string& aFirstError) {
  TkyrOrderOutcome outcome;
  outcome.ClientOrderId = aPlan.ClientOrderId;
  outcome.Resolved = true;
  const std::string what = aPlan.Describe();
  std::chrono::milliseconds waited{0};
  bool lastNotFound = false;
  std::string lastError = aFirstError;
  for (const std::chrono::milliseconds at : ResolveSchedule) {
    // Schedule entries are offsets, not pauses: 500, 1000, 2000 and 4500 ms mean sleeps of 500,
    // 500, 1000 and 2500 ms. Time spent in the queries is not deducted. An entry no later than the
    // previous ones is asked at once.
    if (at > waited && Sleep) Sleep(at - waited);
    waited = std::max(waited, at);
    try {
      outcome.Answer = FExchange.QueryOrder(aPlan);
      ReadOrderDetails(outcome.Answer, outcome);
      outcome.Kind = okSent;
      if (outcome.Status == "FILLED" || outcome.Status == "FINISHED") {
        outcome.Text = what + ": filled" + DetailsText(outcome);
      } else if (IsOpenStatus(outcome.Status)) {
        outcome.Text = what + ": open" + DetailsText(outcome);
      } else {
        // Any other status, a cancelled order's for instance, is still okSent: the exchange knows
        // the order, and DetailsText names the status.
        outcome.Text = what + DetailsText(outcome);
      }
      return outcome;
    } catch (const TkyrTradeBarUnknownOutcomeException& e) {
      // A failed ask cancels an earlier "not found", since it leaves the order's fate open again.
      lastNotFound = false;
      lastError = e.what();
    } catch (const TkyrTradeBarException& e) {
      int code = 0;
      std::string text;
      ReadExchangeError(e.what(), code, text);
      // -2013: the exchange does not know the order (yet).
      lastNotFound = code == -2013;
      lastError = e.what();
    } catch (const std::exception& e) {
      lastNotFound = false;
      lastError = e.what();
    }
  }
  if (lastNotFound) {
    outcome.Kind = okFailed;
    outcome.Text = what + ": not found after 5 s: not placed.";
    return outcome;
  }
  outcome.Kind = okUnknown;
  outcome.Message = lastError;
  outcome.Text = what + ": no answer, and the exchange could not be asked about order " +
                 aPlan.ClientOrderId + ": whether it was placed is unknown. Check the open orders. (" +
                 ExchangeErrorText(lastError) + ")";
  return outcome;
}

namespace {

// Both cancels sort the exchange's answer the same way; only the words about what was cancelled differ.
template <typename TSend>
TkyrOrderOutcome RunCancel(TkyrOrderOutcome aOutcome, TSend&& aSend, const std::string& aNoAnswer,
                           const std::string& aNothingOpen) {
  // aSend fills in the answer and the success text. The outcome comes in by value, so ids the
  // caller has already set are still there when the request fails.
  try {
    aSend(aOutcome);
    aOutcome.Kind = okSent;
  } catch (const TkyrTradeBarUnknownOutcomeException& e) {
    aOutcome.Kind = okUnknown;
    aOutcome.Message = e.what();
    aOutcome.Text = aNoAnswer + " Check the open orders. (" + ExchangeErrorText(e.what()) + ")";
  } catch (const TkyrTradeBarRouteDownException& e) {
    aOutcome.Kind = okFailed;
    aOutcome.Message = e.what();
    aOutcome.Text = "Cancel not sent: " + aOutcome.Message;
  } catch (const TkyrTradeBarException& e) {
    ReadExchangeError(e.what(), aOutcome.Code, aOutcome.Message);
    // "Unknown order sent.": nothing open, or it was filled or cancelled in the meantime.
    if (aOutcome.Code == -2011) {
      aOutcome.Kind = okNothing;
      aOutcome.Text = aNothingOpen;
    } else {
      aOutcome.Kind = okRefused;
      aOutcome.Text = "Cancel refused: " + ExchangeErrorText(e.what());
    }
  } catch (const std::exception& e) {
    aOutcome.Kind = okFailed;
    aOutcome.Message = e.what();
    aOutcome.Text = "Cancel failed here: " + aOutcome.Message;
  }
  return aOutcome;
}

}  // namespace

TkyrOrderOutcome TkyrTradeBarController::CancelAll(const std::string& aSymbol) {
  return RunCancel(
      TkyrOrderOutcome(),
      [&](TkyrOrderOutcome& aOutcome) {
        // The answer is kept as it came and not read for details, as it doesn't describe one
        // single order.
        aOutcome.Answer = FExchange.CancelAllOpenOrders(aSymbol);
        aOutcome.Text = "Open orders of " + aSymbol + " cancelled";
      },
      "No answer to the cancel of " + aSymbol + "'s orders: whether they were cancelled is unknown.",
      "No open orders for " + aSymbol + ".");
}

TkyrOrderOutcome TkyrTradeBarController::CancelOne(const kyr::TkyrBinanceOrderUpdate& aOrder) {
  TkyrOrderOutcome outcome;
  // The ids are set before sending so that a refused or unanswered cancel still names its order.
  // The description is built from them before the outcome is moved into RunCancel.
  outcome.OrderID = std::to_string(aOrder.OrderId);
  outcome.ClientOrderId = aOrder.ClientOrderId;
  const std::string what = std::string(aOrder.Algo ? "conditional order " : "order ") + outcome.OrderID +
                           " (" + DescribeAccountOrder(aOrder, FExchange.GetFilters()) + ")";
  return RunCancel(
      std::move(outcome),
      [&](TkyrOrderOutcome& aOutcome) {
        aOutcome.Answer = FExchange.CancelOrder(aOrder);
        ReadOrderDetails(aOutcome.Answer, aOutcome);
        aOutcome.Text = "Cancelled " + what;
      },
      "No answer to the cancel of " + what + ": whether it was cancelled is unknown.",
      "The " + what + " is no longer open.");
}

// The defaults repeat the struct's initial values, so a missing key leaves the same setting as no
// Load at all; change both together.
void TkyrTradeBarWindowSettings::Load(const TkyrTradeBarINIFile& aFile, const std::string& aSection) {
  Size = aFile.ReadString(aSection, "Size", "0.00");
  AlwaysVisible = aFile.ReadBool(aSection, "AlwaysVisible", true);
  FormMagnet = aFile.ReadBool(aSection, "FormMagnet", false);
  FormMagnetEdge = aFile.ReadInteger(aSection, "FormMagnetEdge", 0);
  FormAutohide = aFile.ReadBool(aSection, "FormAutohide", false);
  FloatRect = aFile.ReadString(aSection, "FloatRect", "");
}

void TkyrTradeBarButtonSettings::Load(const TkyrTradeBarINIFile& aFile, const std::string& aSection) {
  Enabled = aFile.ReadBool(aSection, "Enabled", true);
  Visible = aFile.ReadBool(aSection, "Visible", true);
}

}  // namespace tradebar
