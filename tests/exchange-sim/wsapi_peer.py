"""A WebSocket API client that is not ours, for the simulator's tests.

Usage: wsapi_peer.py WS_BASE HTTP_BASE CA_FILE

Runs a fixed conversation with the simulator's spot WebSocket API and prints each message it receives
as one JSON line {"step": NAME, "message": MESSAGE}.
"""

import asyncio
import hashlib
import hmac
import json
import ssl
import sys
import time
import urllib.request

import websockets

DOCS_KEY = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A"
DOCS_SECRET = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j"

# The documentation's worked example of a signed order.place, signature included.
WORKED = {
    "symbol": "BTCUSDT", "side": "SELL", "type": "LIMIT", "timeInForce": "GTC",
    "quantity": "0.01000000", "price": "52000.00", "recvWindow": 100,
    "timestamp": 1645423376532, "apiKey": DOCS_KEY,
    "signature": "aa1b5712c094bc4e57c05a1a5c1fd8d88dcd628338ea863fec7b88e59fe2db24",
}


def signed(params):
    payload = "&".join(f"{k}={params[k]}" for k in sorted(params))
    out = dict(params)
    out["signature"] = hmac.new(DOCS_SECRET.encode(), payload.encode(), hashlib.sha256).hexdigest()
    return out


def report(step, message):
    print(json.dumps({"step": step, "message": message}), flush=True)


async def main(ws_base, http_base, ca_file):
    context = ssl.create_default_context(cafile=ca_file)

    def control(path):
        with urllib.request.urlopen(http_base + path, context=context) as answer:
            return answer.read()

    async with websockets.connect(ws_base + "/ws-api/v3", ssl=context) as ws:
        async def ask(step, method, params=None, request_id=None):
            request = {"id": request_id or step, "method": method}
            if params is not None:
                request["params"] = params
            await ws.send(json.dumps(request))
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                report(step, message)
                if message.get("id") == request["id"]:
                    return message

        async def events(step, until):
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                report(step, message)
                if until(message):
                    return

        # The worked example is signed for a time in 2022: the exchange's clock goes there for it.
        now = int(time.time() * 1000)
        control(f"/sim/clock?offsetMs={WORKED['timestamp'] - 600 - now}")
        await ask("worked", "order.place", WORKED)
        tampered = dict(WORKED, signature=WORKED["signature"][:-1] + "5")
        await ask("tampered", "order.place", tampered)
        control("/sim/clock?offsetMs=0")

        await ask("ping", "ping")
        await ask("time", "time")
        await ask("logon", "session.logon", signed({"apiKey": DOCS_KEY, "timestamp": int(time.time() * 1000)}))
        await ask("subscribe", "userDataStream.subscribe.signature",
                  signed({"apiKey": DOCS_KEY, "timestamp": int(time.time() * 1000)}))
        await ask("status", "session.status")
        await ask("market", "order.place", signed({
            "symbol": "BTCUSDT", "side": "BUY", "type": "MARKET", "quantity": "0.001",
            "timestamp": int(time.time() * 1000), "apiKey": DOCS_KEY}))
        await events("market-events", lambda m: m.get("event", {}).get("X") == "FILLED")
        control("/sim/server-shutdown?venue=spot")
        await events("shutdown", lambda m: m.get("event", {}).get("e") == "serverShutdown")
        await ask("unsubscribe", "userDataStream.unsubscribe", {"subscriptionId": 0})
        await events("terminated", lambda m: m.get("event", {}).get("e") == "eventStreamTerminated")
        await ask("unknown", "no.such.method", request_id=77)


asyncio.run(main(*sys.argv[1:4]))
