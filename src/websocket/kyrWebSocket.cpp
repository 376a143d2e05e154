#include "websocket/kyrWebSocket.h"
