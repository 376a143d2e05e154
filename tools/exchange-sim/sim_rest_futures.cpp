#include "sim_rest_futures.h"

#include "sim_exchange.h"

namespace exsim {

void AddFuturesRoutes(Core& core) { (void)core; }

}  // namespace exsim
