#!/usr/bin/python3
"""Writes key_vectors.h: key pairs and signatures made by python3-cryptography, an implementation
independent of ours, so the tests compare our signatures with bytes we did not make.

    /usr/bin/python3 tests/binance/make_key_vectors.py > tests/binance/key_vectors.h
    clang-format -i tests/binance/key_vectors.h

Keys are new on every run: rerunning changes every value (the tests only need them to agree)."""
import base64

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

# A signed order as it travels, with "+" "/" "=" in values so percent-encoding shows.
PAYLOAD = (b"symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01000000"
           b"&price=52000.00&newClientOrderId=a%2Bb%2Fc%3D&recvWindow=5000&timestamp=1700000000000")
PASSPHRASE = b"correct horse battery staple"


def pem(key, password=None):
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             encryption).decode()


def public(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def literal(name, text):
    print(f'inline constexpr std::string_view {name} = R"({text})";')


ed = ed25519.Ed25519PrivateKey.generate()
other_ed = ed25519.Ed25519PrivateKey.generate()
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())

print("// Made by make_key_vectors.py (python3-cryptography); see there. Test keys only, registered nowhere.")
print("#pragma once\n\n#include <string_view>\n\nnamespace key_vectors {\n")
literal("kPayload", PAYLOAD.decode())
literal("kPassphrase", PASSPHRASE.decode())
literal("kEd25519Private", pem(ed))
literal("kEd25519PrivateEncrypted", pem(ed, PASSPHRASE))
literal("kEd25519Public", public(ed))
literal("kEd25519Signature", base64.b64encode(ed.sign(PAYLOAD)).decode())
literal("kOtherEd25519Private", pem(other_ed))
literal("kRSAPrivate", pem(rsa_key))
literal("kRSAPrivateEncrypted", pem(rsa_key, PASSPHRASE))
literal("kRSAPublic", public(rsa_key))
literal("kRSASignature",
        base64.b64encode(rsa_key.sign(PAYLOAD, padding.PKCS1v15(), hashes.SHA256())).decode())
literal("kECPrivate", pem(ec_key))
print("\n}  // namespace key_vectors")
