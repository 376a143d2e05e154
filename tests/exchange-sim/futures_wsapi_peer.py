"""A futures WebSocket API client that is not ours, for the simulator's tests.

Usage: futures_wsapi_peer.py WS_BASE HTTP_BASE CA_FILE

Runs a fixed conversation with the simulator's USDT-M (/ws-fapi/v1) and COIN-M (/ws-dapi/v1) WebSocket
APIs and prints each answer as one JSON line {"step": "MARKET:NAME", "message": MESSAGE}; a step whose
connection closed without an answer prints {"step": …, "closed": true}.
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

MARKETS = [("usdm", "/ws-fapi/v1", "BTCUSDT", "0.010"), ("coinm", "/ws-dapi/v1", "BTCUSD_PERP", "1")]


def signed(params):
    out = dict(params, apiKey=DOCS_KEY, timestamp=int(time.time() * 1000))
    payload = "&".join(f"{k}={out[k]}" for k in sorted(out))
    out["signature"] = hmac.new(DOCS_SECRET.encode(), payload.encode(), hashlib.sha256).hexdigest()
    return out


def report(step, **entry):
    print(json.dumps(dict(step=step, **entry)), flush=True)


async def main(ws_base, http_base, ca_file):
    context = ssl.create_default_context(cafile=ca_file)

    def control(path):
        with urllib.request.urlopen(http_base + path, context=context) as answer:
            return answer.read()

    for name, path, symbol, qty in MARKETS:
        control(f"/sim/price?symbol={symbol}&price=50000&venue={name}")
        limit = {"symbol": symbol, "side": "BUY", "type": "LIMIT", "timeInForce": "GTC", "price": "40000",
                 "quantity": qty}
        async with websockets.connect(ws_base + path, ssl=context) as ws:
            async def ask(step, method, params):
                request = {"id": f"{name}:{step}", "method": method, "params": params}
                await ws.send(json.dumps(request))
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if message.get("id") == request["id"]:
                        report(f"{name}:{step}", message=message)
                        return message

            placed = await ask("place", "order.place", signed(dict(limit, newClientOrderId=f"peer-{name}")))
            order_id = placed.get("result", {}).get("orderId")
            await ask("status", "order.status", signed({"symbol": symbol, "orderId": order_id}))
            await ask("cancel", "order.cancel", signed({"symbol": symbol, "orderId": order_id}))
            await ask("algo", "algoOrder.place", signed({
                "symbol": symbol, "side": "SELL", "algoType": "CONDITIONAL", "type": "STOP_MARKET",
                "quantity": qty, "triggerPrice": "45000"}))
            await ask("stop", "order.place", signed({
                "symbol": symbol, "side": "SELL", "type": "STOP_MARKET", "quantity": qty, "stopPrice": "45000"}))
            algo_id = (await ask("algo-again", "algoOrder.place", signed({
                "symbol": symbol, "side": "SELL", "algoType": "CONDITIONAL", "type": "STOP_MARKET",
                "quantity": qty, "triggerPrice": "45000"}))).get("result", {}).get("algoId")
            if algo_id is not None:
                await ask("algo-cancel", "algoOrder.cancel", signed({"algoId": algo_id}))
            await ask("position", "account.position", signed({"symbol": symbol}))
            await ask("balance", "account.balance", signed({}))
            await ask("start", "userDataStream.start", {"apiKey": DOCS_KEY})
            await ask("keepalive", "userDataStream.ping", {"apiKey": DOCS_KEY})
            await ask("stop-stream", "userDataStream.stop", {"apiKey": DOCS_KEY})
            tampered = signed(limit)
            tampered["signature"] = tampered["signature"][:-1] + ("0" if tampered["signature"][-1] != "0" else "1")
            await ask("tampered", "order.place", tampered)
            await ask("cancel-all", "openOrders.cancelAll", signed({"symbol": symbol}))
            await ask("logon", "session.logon", signed({}))

            # Carried out, then the connection ends before the answer.
            control("/sim/fault/ws-api-drop-order")
            await ws.send(json.dumps({"id": f"{name}:dropped", "method": "order.place",
                                      "params": signed(dict(limit, newClientOrderId=f"peer-{name}-dropped"))}))
            try:
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if message.get("id") == f"{name}:dropped":
                        report(f"{name}:dropped", message=message)
                        break
            except websockets.ConnectionClosed:
                report(f"{name}:dropped", closed=True)

        async with websockets.connect(ws_base + path, ssl=context) as ws:
            request = {"id": f"{name}:resolved", "method": "order.status",
                       "params": signed({"symbol": symbol, "origClientOrderId": f"peer-{name}-dropped"})}
            await ws.send(json.dumps(request))
            report(f"{name}:resolved", message=json.loads(await asyncio.wait_for(ws.recv(), 10)))


asyncio.run(main(*sys.argv[1:4]))
