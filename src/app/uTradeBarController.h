// The trade bar's order logic without a window: planning from a button, running a request and reporting its
// outcome as a value, and the window's and buttons' settings. The exchange client and the settings file are
// handed in, so that all of it runs in tests without a display or a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/uTradeBarOrderPlan.h"
#include "base/kyrBase_Exception.h"
#include "binance/kyrBinance_UserData.h"

namespace tradebar {

class TkyrTradeBarINIFile;
class TkyrTradeBarAccount;

// The chosen order route is down and the trader did not choose to fall back: nothing was sent.
class TkyrTradeBarRouteDownException : public kyr::Exception {
 public:
  using kyr::Exception::Exception;
};

// What the controller needs of an exchange client. A refused request raises TkyrTradeBarException with the
// exchange's answer; one whose fate is open TkyrTradeBarUnknownOutcomeException.
class TkyrTradeBarExchange {
 public:
  TkyrTradeBarExchange() = default;
  virtual ~TkyrTradeBarExchange() = default;
  TkyrTradeBarExchange(const TkyrTradeBarExchange&) = delete;
  TkyrTradeBarExchange& operator=(const TkyrTradeBarExchange&) = delete;
  TkyrTradeBarExchange(TkyrTradeBarExchange&&) = delete;
  TkyrTradeBarExchange& operator=(TkyrTradeBarExchange&&) = delete;

  // The market and the symbol's rules of the last successful login (bmNone before one).
  virtual TkyrBinanceMarket GetMarket() const = 0;
  virtual TkyrSymbolFilters GetFilters() const = 0;
  // Futures: the symbol's leverage as the exchange reported it at login, and where it was read (0 and ""
  // when it did not, and on spot).
  virtual int GetLeverage() const { return 0; }
  virtual std::string GetLeverageSource() const { return {}; }
  // Sends the plan as it is; the exchange's answer.
  virtual std::string SubmitOrder(const TkyrOrderPlan& aPlan) = 0;
  // The order of the plan as the exchange knows it, asked by its client id.
  virtual std::string QueryOrder(const TkyrOrderPlan& aPlan) = 0;
  virtual std::string CancelAllOpenOrders(const std::string& aSymbol) = 0;
  // Cancels one open order of the symbol by its exchange id (through the conditional-order service when
  // aOrder.Algo); the exchange's answer.
  virtual std::string CancelOrder(const kyr::TkyrBinanceOrderUpdate& aOrder);
};

enum TkyrOutcomeKind : std::uint8_t {
  okSent,     // the exchange took it; the answer's details below
  okRefused,  // the exchange refused it (Code, Message)
  okUnknown,  // whether it was carried out could not be learnt
  okFailed,   // it failed here (no request left, or one of ours went wrong)
  okNothing   // nothing to do (no open orders to cancel): information, not an error
};

// What became of one request.
struct TkyrOrderOutcome {
  TkyrOutcomeKind Kind = okFailed;
  // The sentence for the status line or the box.
  std::string Text;
  // A refusal's code and text as the exchange gave them (0 and the whole message when it gave no code).
  int Code = 0;
  std::string Message;
  // From the answer, where it carries them.
  std::string OrderID;
  std::string ClientOrderId;
  std::string Status;
  std::string ExecutedQty;
  std::string AveragePrice;
  std::string Cost;
  std::string Fee;  // with its asset: "0.05 USDT"
  // The exchange's answer as it came (the order's, or the query's that resolved it).
  std::string Answer;
  // True when the outcome was learnt by asking for the order after its answer went missing.
  bool Resolved = false;
};

// The code and text of an exchange's refusal, from a message that carries {"code":…,"msg":…}; Code 0 and the
// whole message otherwise.
void ReadExchangeError(const std::string& aMessage, int& aCode, std::string& aText);
// "Code -2010: Account has insufficient balance." or the message itself when it carries no code.
std::string ExchangeErrorText(const std::string& aMessage);
// Reads an order answer (spot FULL/RESULT/ACK or a query, futures RESULT/ACK, conditional orders) into
// aOutcome's details.
void ReadOrderDetails(const std::string& aAnswer, TkyrOrderOutcome& aOutcome);

class TkyrTradeBarController {
 public:
  explicit TkyrTradeBarController(TkyrTradeBarExchange& aExchange);

  // When an unknown outcome is asked about again, counted from the first failed answer; under 5 s in all.
  std::vector<std::chrono::milliseconds> ResolveSchedule = {
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
      std::chrono::milliseconds(4500)};
  // Waits between those asks; tests replace it.
  std::function<void(std::chrono::milliseconds)> Sleep;

  // Balances and positions for sizes given as a share (null: none known, such sizes are refused).
  const TkyrTradeBarAccount* Account = nullptr;

  // Plans a button's order against the logged-in market's rules.
  TkyrOrderPlanning Plan(const TkyrTradeBarOrder* aDefinition, const std::string& aButtonName,
                         const std::string& aSizeText, const std::string& aLastText) const;
  // The same with the book ticker's bid and ask, and the account's balances, positions and leverage.
  TkyrOrderPlanning Plan(const TkyrTradeBarOrder* aDefinition, const std::string& aButtonName,
                         const std::string& aSizeText, const std::string& aLastText,
                         const std::string& aBidText, const std::string& aAskText) const;
  // What the size field comes to for aDefinition (PreviewTradeBarSize), with the same inputs.
  std::string PreviewSize(const TkyrTradeBarOrder* aDefinition, const std::string& aSizeText,
                          const std::string& aLastText, const std::string& aBidText,
                          const std::string& aAskText) const;
  // Sends the plan once (never again on its own) and returns what became of it; an open fate is resolved
  // by asking for the order by its client id. Safe to call on a worker thread.
  TkyrOrderOutcome Execute(const TkyrOrderPlan& aPlan);
  TkyrOrderOutcome CancelAll(const std::string& aSymbol);
  // Cancels one open order (the Open Orders list's); an order the exchange no longer has open is
  // information, as with CancelAll.
  TkyrOrderOutcome CancelOne(const kyr::TkyrBinanceOrderUpdate& aOrder);

 private:
  TkyrOrderOutcome Resolve(const TkyrOrderPlan& aPlan, const std::string& aFirstError);
  TkyrOrderPlanInput Input(const TkyrTradeBarOrder* aDefinition, const std::string& aButtonName,
                           const std::string& aSizeText, const std::string& aLastText,
                           const std::string& aBidText, const std::string& aAskText) const;

  TkyrTradeBarExchange& FExchange;
};

// The bar's own keys in its window section, as read at the start (each is written back on its own when it
// changes).
struct TkyrTradeBarWindowSettings {
  std::string Size = "0.00";
  bool AlwaysVisible = true;
  bool FormMagnet = false;
  int FormMagnetEdge = 0;
  bool FormAutohide = false;
  std::string FloatRect;  // the floating place as written; "" when none

  void Load(const TkyrTradeBarINIFile& aFile, const std::string& aSection);
};

// One button's keys in its own section (named as the button).
struct TkyrTradeBarButtonSettings {
  bool Enabled = true;
  bool Visible = true;

  void Load(const TkyrTradeBarINIFile& aFile, const std::string& aSection);
};

}  // namespace tradebar
