/*
 * Passes every call on to the next intercept of the chain and ends quietly at a null Next, so an
 * override that leaves out the base call cuts off the intercepts behind it.
 */
#include "platform/net/kyrNet_Intercept.h"

namespace kyr::platform {

void TConnectionIntercept::Connect() {
  if (Next != nullptr) Next->Connect();
}

void TConnectionIntercept::Disconnect() {
  if (Next != nullptr) Next->Disconnect();
}

void TConnectionIntercept::Receive(const std::uint8_t* aData, std::size_t aSize) {
  if (Next != nullptr) Next->Receive(aData, aSize);
}

void TConnectionIntercept::Send(const std::uint8_t* aData, std::size_t aSize) {
  if (Next != nullptr) Next->Send(aData, aSize);
}

std::size_t TConnectionIntercept::SendChunkSize() const {
  return Next != nullptr ? Next->SendChunkSize() : 0;
}

}  // namespace kyr::platform
