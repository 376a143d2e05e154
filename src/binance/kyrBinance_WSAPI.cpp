#include "binance/kyrBinance_WSAPI.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "json/kyrJSON.h"
#include "platform/net/kyrNet_Socket.h"
#include "websocket/kyrWebSocket_Connection_Indy.h"

namespace kyr {

namespace {

std::string Quoted(const std::string& aText) {
  return "\"" + EscapeString(aText) + "\"";
}

std::string NodeJSON(const TkyrObjectJSON* aNode) {
  if (aNode == nullptr) return {};
  // A list's or object's value is its JSON text; a string's value is the text it holds.
  if (aNode->GetJSONType() == kyrJSONString) return Quoted(aNode->GetValueText());
  return aNode->GetValueText();
}

std::string NodeText(const TkyrObjectJSON* aNode) {
  return aNode == nullptr || aNode->GetJSONType() == kyrJSONNull ? std::string() : aNode->GetValueText();
}

int NodeInt(const TkyrObjectJSON* aNode) {
  const std::string text = NodeText(aNode);
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// How long a caller woken by its connection's data looks for its answer before it sleeps again: the
// read thread needs a few microseconds to read, decrypt and hand over an answer once it is awake.
constexpr auto kAnswerLook = std::chrono::microseconds(50);

// The descriptor of a connection's socket, -1 when it has none (a transport of another kind, or one
// that is closing).
int SocketOf(TkyrWSConnection* aConnection) {
  auto* connection = dynamic_cast<TkyrWSConnection_Indy*>(aConnection);
  TkyrIdTCPClient* tcp = connection == nullptr ? nullptr : connection->GetTCPConnection();
  platform::TIOHandler* handler = tcp == nullptr ? nullptr : tcp->IOHandler();
  platform::TSocket* socket = handler == nullptr ? nullptr : handler->Socket();
  if (socket == nullptr) return -1;
  try {
    const platform::TSocket::TUse use(*socket);
    return use.Handle();
  } catch (const std::exception&) {
    return -1;
  }
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TkyrBinanceWSAPI::TkyrBinanceWSAPI() : FClient(std::make_unique<TkyrWebSocketClient>()) {
  FClient->SetNotifyEvents(neNoSync);
  // The exchange pings every 20 s and drops a connection that has not answered within a minute; the
  // frame layer answers its pings. Ours find a connection that went silent, and the watchdog reconnects.
  FClient->HeartBeat.Enabled = true;
  FClient->HeartBeat.Interval = 30;
  FClient->HeartBeat.Timeout = 60;
  FClient->WatchDog.Enabled = true;
  FClient->WatchDog.Interval = 5;
  FClient->OnConnect = [this](TkyrWSConnection* aConnection) { DoConnect(aConnection); };
  FClient->OnDisconnect = [this](TkyrWSConnection*, int) { DoDisconnect(); };
  FClient->OnMessage = [this](TkyrWSConnection*, const std::string& aText) { DoMessage(aText); };
  FClient->OnException = [this](TkyrWSConnection*, const std::exception& E) { ReportError(E.what()); };
  FTimeouts = std::thread([this] { RunTimeouts(); });
}

TkyrBinanceWSAPI::~TkyrBinanceWSAPI() {
  FReconnect.Stop();
  if (Connected()) Disconnect(5000);
  FClient->Disconnect(5000);
  {
    std::lock_guard guard(FPendingLock);
    FStop = true;
  }
  FPendingChanged.notify_all();
  FTimeouts.join();
  FClient.reset();
  FailPending(true);
}

bool TkyrBinanceWSAPI::Connected() const {
  return FClient->Connection() != nullptr;
}

std::string TkyrBinanceWSAPI::GetURL() const {
  switch (Market) {
    case bwmUSDT:
      return TestNet ? Endpoints.USDTWSAPITestNet : Endpoints.USDTWSAPILive;
    case bwmCOIN:
      return TestNet ? Endpoints.COINWSAPITestNet : Endpoints.COINWSAPILive;
    case bwmSpot:
      break;
  }
  return TestNet ? Endpoints.SpotWSAPITestNet : Endpoints.SpotWSAPILive;
}

std::shared_ptr<const TkyrBinanceSigner> TkyrBinanceWSAPI::GetSigner() {
  std::lock_guard guard(FSignerLock);
  return FActiveSigner;
}

bool TkyrBinanceWSAPI::LogsOn() const {
  // Only Ed25519 keys may log a session on, and only the spot WebSocket API offers it.
  std::shared_ptr<const TkyrBinanceSigner> signer;
  {
    std::lock_guard guard(FSignerLock);
    signer = FActiveSigner;
  }
  return Market == bwmSpot && signer != nullptr && signer->Kind() == bkkEd25519;
}

bool TkyrBinanceWSAPI::Ready() const {
  return Connected() && (!LogsOn() || FLoggedOn.load());
}

bool TkyrBinanceWSAPI::Connect(int aTimeout) {
  FReconnect.Allow();
  {
    std::lock_guard guard(FSignerLock);
    FActiveSigner = Signer;
    if (FActiveSigner == nullptr && !ApiSecret.empty())
      FActiveSigner = TkyrBinanceSigner::FromSecret(ApiSecret);
  }
  FClient->SetURL(GetURL());
  return FClient->Connect(aTimeout);
}

bool TkyrBinanceWSAPI::Disconnect(int aTimeout) {
  FReconnect.Stop();
  const std::int64_t subscription = FSubscriptionId.load();
  if (subscription >= 0 && Connected()) {
    try {
      const auto answer =
          Call("userDataStream.unsubscribe", {{"subscriptionId", std::to_string(subscription), true}}, false);
      if (!answer.Ok()) ReportError("user data unsubscribe failed: " + answer.ErrorMessage);
    } catch (const std::exception& e) {
      ReportError(std::string("user data unsubscribe failed: ") + e.what());
    }
  }
  FSubscriptionId = -1;
  return FClient->Disconnect(aTimeout);
}

std::string TkyrBinanceWSAPI::SigningPayload(const TkyrBinanceWSAPIParams& aParams) {
  std::vector<const TkyrBinanceWSAPIParam*> sorted;
  for (const auto& p : aParams) {
    if (p.Name != "signature") sorted.push_back(&p);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Name < b->Name; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += p->Name;
    out += '=';
    out += p->Value;
  }
  return out;
}

std::string TkyrBinanceWSAPI::Request(const std::string& aMethod, TkyrBinanceWSAPIParams aParams,
                                      bool aSigned, TkyrBinanceWSAPIAnswerEvent aDone) {
  TPending pending;
  pending.Done = std::move(aDone);
  return Send(aMethod, std::move(aParams), aSigned, std::move(pending));
}

std::string TkyrBinanceWSAPI::Send(const std::string& aMethod, TkyrBinanceWSAPIParams aParams, bool aSigned,
                                   TPending aPending) {
  if (aSigned) {
    const std::shared_ptr<const TkyrBinanceSigner> signer = GetSigner();
    if (ApiKey.empty() || signer == nullptr) throw Exception("a signed request needs an API key and its key");
    const auto has = [&](const char* aName) {
      return std::any_of(aParams.begin(), aParams.end(), [&](const auto& p) { return p.Name == aName; });
    };
    if (!has("timestamp"))
      aParams.push_back({"timestamp", std::to_string(NowMs() + ClockOffset.load()), true});
    // A logged-on session signs for its requests: they carry neither key nor signature.
    if (!FLoggedOn.load() || aMethod == "session.logon") {
      if (!has("apiKey")) aParams.push_back({"apiKey", ApiKey, false});
      aParams.push_back({"signature", signer->Sign(SigningPayload(aParams)), false});
    }
  }
  std::string id = std::to_string(++FNextId);
  std::string text = R"({"id":")" + id + R"(","method":)" + Quoted(aMethod);
  if (!aParams.empty()) {
    text += R"(,"params":{)";
    bool first = true;
    for (const auto& p : aParams) {
      if (!first) text += ',';
      first = false;
      text += Quoted(p.Name) + ":" + (p.Number ? p.Value : Quoted(p.Value));
    }
    text += '}';
  }
  text += '}';
  if (!Connected()) throw Exception("the WebSocket API is not connected: " + aMethod + " was not sent");
  bool sooner = false;
  {
    std::lock_guard guard(FPendingLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RequestTimeout.load());
    aPending.Method = aMethod;
    aPending.Deadline = deadline;
    FPending[id] = std::move(aPending);
    sooner = deadline < FNextWake;
  }
  // The time-out thread is woken only when it would wake too late: a wake-up per order costs as much
  // as the order's own work.
  if (sooner) FPendingChanged.notify_all();
  try {
    FClient->WriteData(text);
  } catch (...) {
    std::lock_guard guard(FPendingLock);
    FPending.erase(id);
    throw;
  }
  return id;
}

TkyrBinanceWSAPIAnswer TkyrBinanceWSAPI::Call(const std::string& aMethod, TkyrBinanceWSAPIParams aParams,
                                              bool aSigned) {
  // The thread's waiter is made once: no allocation for the answer's hand-over. A waiter still held by
  // the completion of this thread's previous call is fine to reuse: that completion has stored its
  // answer and at most still writes Told, which wakes this call early to find its flag unset.
  thread_local const std::shared_ptr<TWaiter> tWaiter = std::make_shared<TWaiter>();
  tWaiter->Answered.store(0, std::memory_order_relaxed);
  TPending pending;
  pending.Waiter = tWaiter;
  Send(aMethod, std::move(aParams), aSigned, std::move(pending));
  Wait(*tWaiter);  // the time-out thread ends every wait
  return std::move(tWaiter->Answer);
}

void TkyrBinanceWSAPI::Wait(TWaiter& aWaiter) const {
  // Woken only by the read thread's hand-over, the caller would start to wake once the answer has been
  // read: on a loaded or virtual machine a second wake-up as long as the first. So it also wakes when
  // the answer's bytes reach the socket, as the read thread does, and looks for the answer briefly
  // while the read thread reads it. Data that is not its answer, or a read thread busy elsewhere, sends
  // it back to sleep until it is told.
  int socket = FSocketHint.load();
  const int timeout = aWaiter.Told >= 0 ? -1 : 1;
  for (;;) {
    // Sleeping and Answered are stored and loaded in one total order (seq_cst): either the caller sees
    // the answer before it sleeps, or the completion sees it sleeping and writes Told.
    aWaiter.Sleeping.store(true);
    if (aWaiter.Answered.load() != 0) break;
    std::array<pollfd, 2> watched{pollfd{aWaiter.Told, POLLIN, 0}, pollfd{socket, POLLIN, 0}};
    poll(watched.data(), socket >= 0 ? 2 : 1, timeout);
    aWaiter.Sleeping.store(false);
    if ((watched[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t taken = read(aWaiter.Told, &count, sizeof count);
    }
    if (aWaiter.Answered.load() != 0) break;
    if (socket < 0) continue;
    if ((watched[1].revents & (POLLNVAL | POLLERR | POLLHUP)) != 0) {
      socket = -1;
    } else if ((watched[1].revents & POLLIN) != 0) {
      const auto until = std::chrono::steady_clock::now() + kAnswerLook;
      while (aWaiter.Answered.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
      }
      if (aWaiter.Answered.load() != 0) break;
      socket = -1;
    }
  }
  aWaiter.Sleeping.store(false);
}

void TkyrBinanceWSAPI::Complete(TPending& aPending, TkyrBinanceWSAPIAnswer&& aAnswer) {
  if (aPending.Waiter != nullptr) {
    TWaiter& waiter = *aPending.Waiter;
    waiter.Answer = std::move(aAnswer);
    waiter.Answered.store(1);
    if (waiter.Sleeping.load()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(waiter.Told, &one, sizeof one);
    }
    return;
  }
  if (aPending.Done) aPending.Done(aAnswer);
}

TkyrBinanceWSAPI::TWaiter::TWaiter() : Told(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TkyrBinanceWSAPI::TWaiter::~TWaiter() {
  if (Told >= 0) close(Told);
}

void TkyrBinanceWSAPI::DoConnect(TkyrWSConnection* aConnection) {
  FSocketHint = SocketOf(aConnection);
  ++FConnects;
  FSubscriptionId = -1;
  FLoggedOn = false;
  FConnectedAt = SteadyMs();
  if (LogsOn()) {
    Logon();  // the subscription follows it
    return;
  }
  if (Market == bwmSpot && UserData && !ApiKey.empty() && GetSigner() != nullptr) Subscribe();
}

void TkyrBinanceWSAPI::Logon() {
  try {
    Request("session.logon", {}, true, [this](const TkyrBinanceWSAPIAnswer& aAnswer) {
      if (!aAnswer.Ok()) {
        ReportError("session logon failed: " + std::to_string(aAnswer.ErrorCode) + " " +
                    aAnswer.ErrorMessage);
        return;
      }
      FLoggedOn = true;
      if (UserData) Subscribe();
    });
  } catch (const std::exception& e) {
    ReportError(std::string("session logon failed: ") + e.what());
  }
}

void TkyrBinanceWSAPI::DoDisconnect() {
  FSocketHint = -1;
  FSubscriptionId = -1;
  FLoggedOn = false;
  FConnectedAt = 0;
  FailPending(true);
  if (OnDisconnected) OnDisconnected();
}

void TkyrBinanceWSAPI::Subscribe() {
  try {
    const bool loggedOn = FLoggedOn.load();
    Request(loggedOn ? "userDataStream.subscribe" : "userDataStream.subscribe.signature", {}, !loggedOn,
            [this](const TkyrBinanceWSAPIAnswer& aAnswer) {
              if (!aAnswer.Ok()) {
                ReportError("user data subscription failed: " + aAnswer.ErrorMessage);
                return;
              }
              TkyrJSON result;
              result.Read(aAnswer.Result);
              std::int64_t id = -1;
              const std::string text = NodeText(result.GetNode("subscriptionId"));
              std::from_chars(text.data(), text.data() + text.size(), id);
              FSubscriptionId = id;
              if (OnSubscribed) OnSubscribed(id);
            });
  } catch (const std::exception& e) {
    ReportError(std::string("user data subscription failed: ") + e.what());
  }
}

void TkyrBinanceWSAPI::DoMessage(const std::string& aText) {
  TkyrJSON document;
  document.Read(aText);
  if (document.GetNode("status") != nullptr && document.GetNode("id") != nullptr) {
    Answered(document, aText);
    return;
  }
  if (OnEvent) OnEvent(aText);
  const TkyrObjectJSON* event = document.GetNode("event");
  if (event == nullptr) return;
  // Maintenance: the exchange is about to close the connection; a new one goes to a server that stays.
  if (NodeText(event->GetNode("e")) == "serverShutdown") {
    FReconnect.Start(*FClient);
    return;
  }
  for (const auto& typed : ParseBinanceUserEvents(document)) {
    if (OnUserEvent) OnUserEvent(typed);
    if (typed.Kind == bueStreamEnded && typed.SubscriptionId >= 0 &&
        typed.SubscriptionId == FSubscriptionId.load()) {
      FSubscriptionId = -1;
      // Ended by the exchange rather than by us: user data is wanted still.
      if (!FReconnect.Leaving()) Subscribe();
    }
  }
}

void TkyrBinanceWSAPI::Answered(const TkyrJSON& aDocument, const std::string& aText) {
  const std::string id = NodeText(aDocument.GetNode("id"));
  TPending pending;
  {
    std::lock_guard guard(FPendingLock);
    const auto it = FPending.find(id);
    if (it == FPending.end()) return;  // timed out already
    pending = std::move(it->second);
    FPending.erase(it);
  }
  TkyrBinanceWSAPIAnswer answer;
  answer.Id = id;
  answer.Method = pending.Method;
  answer.Status = NodeInt(aDocument.GetNode("status"));
  answer.Text = aText;
  answer.Result = NodeJSON(aDocument.GetNode("result"));
  if (const TkyrObjectJSON* error = aDocument.GetNode("error")) {
    answer.ErrorCode = NodeInt(error->GetNode("code"));
    answer.ErrorMessage = NodeText(error->GetNode("msg"));
  }
  Complete(pending, std::move(answer));
}

void TkyrBinanceWSAPI::FailPending(bool aLost) {
  std::map<std::string, TPending> failed;
  {
    std::lock_guard guard(FPendingLock);
    failed.swap(FPending);
  }
  for (auto& [id, pending] : failed) {
    TkyrBinanceWSAPIAnswer answer;
    answer.Id = id;
    answer.Method = pending.Method;
    answer.Lost = aLost;
    answer.ErrorMessage = "the connection ended before the answer to " + pending.Method + " (request " + id +
                          "): its outcome is unknown";
    Complete(pending, std::move(answer));
  }
}

void TkyrBinanceWSAPI::RunTimeouts() {
  std::unique_lock lock(FPendingLock);
  while (!FStop) {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& [id, pending] : FPending) next = std::min(next, pending.Deadline);
    FNextWake = next;
    FPendingChanged.wait_until(lock, next);
    FNextWake = std::chrono::steady_clock::time_point::min();
    const auto now = std::chrono::steady_clock::now();
    // The planned replacement before the exchange's age limit, between requests: none is lost to it.
    const int lifetime = SessionLifetime.load();
    const std::int64_t since = FConnectedAt.load();
    if (lifetime > 0 && since > 0 && FPending.empty() &&
        SteadyMs() - since >= std::int64_t{lifetime} * 1000 && Connected()) {
      FConnectedAt = 0;
      lock.unlock();
      FReconnect.Start(*FClient);
      lock.lock();
      continue;
    }
    std::vector<std::pair<std::string, TPending>> expired;
    for (auto it = FPending.begin(); it != FPending.end();) {
      if (it->second.Deadline <= now) {
        expired.emplace_back(it->first, std::move(it->second));
        it = FPending.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    for (auto& [id, pending] : expired) {
      TkyrBinanceWSAPIAnswer answer;
      answer.Id = id;
      answer.Method = pending.Method;
      answer.TimedOut = true;
      answer.ErrorMessage = "no answer to " + pending.Method + " (request " + id + ") within " +
                            std::to_string(RequestTimeout.load()) + " ms";
      Complete(pending, std::move(answer));
    }
    lock.lock();
  }
}

void TkyrBinanceWSAPI::ReportError(const std::string& aError) {
  if (OnError) OnError(aError);
}

}  // namespace kyr
