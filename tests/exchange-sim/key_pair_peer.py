"""Signs with python3-cryptography, not with our library, to show the simulator checks key pair
signatures as the exchange does.

Usage: key_pair_peer.py HTTP_BASE WS_BASE CA_FILE KEY_DIR

KEY_DIR holds ed25519.pem, rsa.pem and other-ed25519.pem (PKCS#8 private keys); the simulator knows
edKey1 by ed25519.pem's public key and rsaKey1 by rsa.pem's. Prints one JSON line
{"step": NAME, "status": HTTP_OR_WS_STATUS, "code": ERROR_CODE_OR_NULL} per request.
"""

import asyncio
import base64
import json
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding

http_base, ws_base, ca_file, key_dir = sys.argv[1:5]
context = ssl.create_default_context(cafile=ca_file)


def load(name):
    with open(f"{key_dir}/{name}", "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


ED, RSA, OTHER = load("ed25519.pem"), load("rsa.pem"), load("other-ed25519.pem")


def sign(key, payload):
    raw = key.sign(payload.encode()) if isinstance(key, ed25519.Ed25519PrivateKey) else \
        key.sign(payload.encode(), padding.PKCS1v15(), hashes.SHA256())
    return base64.b64encode(raw).decode()


def report(step, status, code):
    print(json.dumps({"step": step, "status": status, "code": code}), flush=True)


def rest(step, api_key, key, path="/api/v3/account", encode=True, method="GET", tamper=False):
    query = f"omitZeroBalances=true&timestamp={int(time.time() * 1000)}"
    signature = sign(key, query)
    if tamper:
        query = query.replace("true", "false")
    query += "&signature=" + (urllib.parse.quote(signature, safe="") if encode else signature)
    request = urllib.request.Request(f"{http_base}{path}?{query}", method=method,
                                     headers={"X-MBX-APIKEY": api_key})
    try:
        with urllib.request.urlopen(request, context=context) as answer:
            report(step, answer.status, None)
    except urllib.error.HTTPError as error:
        report(step, error.code, json.loads(error.read()).get("code"))


def raw_plus_query(key):
    # A timestamp whose signature holds a "+": sent without percent-encoding it reads as a blank.
    stamp = int(time.time() * 1000)
    while "+" not in sign(key, f"omitZeroBalances=true&timestamp={stamp}"):
        stamp -= 1
    return stamp


rest("rest-ed25519", "edKey1", ED)
rest("rest-rsa", "rsaKey1", RSA)
rest("rest-usdm-ed25519", "edKey1", ED, path="/fapi/v2/balance")
rest("rest-other-key", "edKey1", OTHER)
rest("rest-rsa-for-ed25519", "edKey1", RSA)
rest("rest-tampered", "edKey1", ED, tamper=True)
stamp = raw_plus_query(ED)
query = f"omitZeroBalances=true&timestamp={stamp}"
request = urllib.request.Request(f"{http_base}/api/v3/account?{query}&signature={sign(ED, query)}",
                                 headers={"X-MBX-APIKEY": "edKey1"})
try:
    urllib.request.urlopen(request, context=context)
    report("rest-unencoded", 200, None)
except urllib.error.HTTPError as error:
    report("rest-unencoded", error.code, json.loads(error.read()).get("code"))


async def ws_api():
    async with websockets.connect(ws_base + "/ws-api/v3", ssl=context) as ws:
        async def ask(step, method, api_key, key, extra=None, timestamp=True):
            params = dict(extra or {})
            if timestamp:
                params["timestamp"] = int(time.time() * 1000)
            if key is not None:
                params["apiKey"] = api_key
                payload = "&".join(f"{k}={params[k]}" for k in sorted(params))
                params["signature"] = sign(key, payload)
            request = {"id": step, "method": method}
            if params:
                request["params"] = params
            await ws.send(json.dumps(request))
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if message.get("id") == step:
                    report(step, message["status"], message.get("error", {}).get("code"))
                    return message

        await ask("ws-subscribe-ed25519", "userDataStream.subscribe.signature", "edKey1", ED)
        await ask("ws-subscribe-rsa", "userDataStream.subscribe.signature", "rsaKey1", RSA)
        await ask("ws-subscribe-other-key", "userDataStream.subscribe.signature", "edKey1", OTHER)
        await ask("ws-order-ed25519", "order.place", "edKey1", ED,
                  {"symbol": "BTCUSDT", "side": "BUY", "type": "MARKET", "quantity": "0.001"})
        await ask("ws-order-rsa", "order.place", "rsaKey1", RSA,
                  {"symbol": "BTCUSDT", "side": "BUY", "type": "MARKET", "quantity": "0.001"})
        await ask("ws-order-other-key", "order.place", "rsaKey1", ED,
                  {"symbol": "BTCUSDT", "side": "BUY", "type": "MARKET", "quantity": "0.001"})

        # Only an Ed25519 key logs a session in; afterwards requests carry neither key nor signature.
        order = {"symbol": "BTCUSDT", "side": "BUY", "type": "MARKET", "quantity": "0.001"}
        await ask("logon-rsa", "session.logon", "rsaKey1", RSA)
        await ask("logon-other-key", "session.logon", "edKey1", OTHER)
        await ask("order-before-logon", "order.place", None, None, order)
        await ask("logon-ed25519", "session.logon", "edKey1", ED)
        status = await ask("status", "session.status", None, None, timestamp=False)
        report("status-key", 200 if status["result"]["apiKey"] == "edKey1" else 0, None)
        await ask("session-order", "order.place", None, None, order)
        await ask("session-subscribe", "userDataStream.subscribe", None, None, timestamp=False)
        await ask("logout", "session.logout", None, None, timestamp=False)
        await ask("order-after-logout", "order.place", None, None, order)


asyncio.run(ws_api())
