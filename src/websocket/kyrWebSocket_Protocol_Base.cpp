/*
 * Decides whether a negotiated subprotocol name belongs to a component, and lists the names the
 * component offers. Both split the Protocol text at its commas, and both put the Guid and a dot
 * before a name when a Guid is set, but matching accepts the bare name too.
 */
#include "websocket/kyrWebSocket_Protocol_Base.h"

#include <algorithm>
#include <string_view>

#include "base/kyrBase_Helpers.h"

namespace kyr {

namespace {

std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

std::vector<std::string> SplitNames(std::string_view aNames) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // start may equal the size after a trailing comma, which yields an empty name that is dropped:
  // "a, ,b," gives "a" and "b". Without a further comma, end + 1 passes the size and ends the
  // loop.
  while (start <= aNames.size()) {
    std::size_t end = aNames.find(',', start);
    if (end == std::string_view::npos) end = aNames.size();
    const auto name = Trim(aNames.substr(start, end - start));
    if (!name.empty()) result.emplace_back(name);
    start = end + 1;
  }
  return result;
}

}  // namespace

// A subprotocol component hears about the owner's connections but never frees them.
TkyrWSProtocol::TkyrWSProtocol() {
  FOwnsConnections = false;
}

TkyrWSProtocol::TkyrWSProtocol(const std::string& aProtocol) : TkyrWSProtocol() {
  Protocol.Set(aProtocol);
}

bool TkyrWSProtocol::Matches(const std::string& aProtocol) const {
  const std::string names = Protocol.Get();
  const std::string guid = Guid.Get();
  // Comparing the whole text first lets an empty name match an empty Protocol, which the list
  // cannot do because SplitNames drops empty entries.
  if (SameText(aProtocol, names)) return true;
  const auto list = SplitNames(names);
  return std::any_of(list.begin(), list.end(), [&](const std::string& aName) {
    return SameText(aProtocol, aName) || (!guid.empty() && SameText(aProtocol, guid + "." + aName));
  });
}

std::vector<std::string> TkyrWSProtocol::OfferedNames() const {
  const std::string guid = Guid.Get();
  auto names = SplitNames(Protocol.Get());
  if (!guid.empty())
    for (auto& name : names) name.insert(0, guid + ".");
  return names;
}

}  // namespace kyr
