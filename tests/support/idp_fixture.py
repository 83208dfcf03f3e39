#!/usr/bin/python3
"""A loopback OpenID Connect provider for the tests.

    /usr/bin/python3 idp_fixture.py --dir DIR [--tls]

Listens on a free 127.0.0.1 port and prints one line "ready <base URL>" once
it serves. With --tls it makes a CA and a server certificate for 127.0.0.1,
serves HTTPS and writes the CA to DIR/ca.pem.

Provider endpoints (under the base URL):
    GET  /idp/manifest.json   discovery document (only at this exact path)
    GET  /idp/authorize       redirects to redirect_uri with code and state
    POST /idp/token           token reply (authorization_code, refresh_token)
    GET  /idp/jwks            key set
    POST /idp/revoke          revocation
    POST /idp/logout          end session
Control endpoints (not recorded):
    GET  /_requests           every provider request so far, as JSON
    POST /_switch             merges a JSON object into the switches
    POST /_reset              default switches, no recorded requests
    GET  /_identity           padded URL-safe base64 of iss followed by sub

Switches:
    alg          "RS256" (default), "RS384", "RS512", "HS256" (keyed with the
                 public key's PEM bytes), "none"
    kid          "k1" (default), "absent", "unknown", "numeric" (the number 7
                 against the key "7"), "shared" (two keys of kid "twin", the
                 token signed with the first)
    exp          "valid" (an hour ahead), "absent", "expired" (an hour ago)
    id_token     false: the token reply has no id_token
    groups       the value of the claim "groups"; null leaves it out
    sub, email, preferred_username
    token_status, revoke_status, logout_status   HTTP status of the reply
    token_error  the token endpoint answers {"error": "invalid_grant"}
    delay        seconds to wait before answering the manifest
    html         the manifest is an HTML page
    omit         list of manifest keys left out
    backchannel  value of backchannel_logout_supported (default true)
"""

import argparse
import base64
import copy
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

DEFAULTS = {
    "alg": "RS256",
    "kid": "k1",
    "exp": "valid",
    "id_token": True,
    "groups": ["admins", 5, "ops"],
    "sub": "u-47110",
    "email": "carol@acme.example",
    "preferred_username": "carol",
    "token_status": 200,
    "revoke_status": 200,
    "logout_status": 200,
    "token_error": False,
    "delay": 0,
    "html": False,
    "omit": [],
    "backchannel": True,
}

HASHES = {"RS256": hashes.SHA256(), "RS384": hashes.SHA384(), "RS512": hashes.SHA512()}


def b64url(data):
    return jwt.utils.base64url_encode(data).decode()


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def jwk_of(key, kid):
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
    jwk.update({"kid": kid, "alg": "RS256", "use": "sig"})
    return jwk


class Provider:
    def __init__(self):
        self.lock = threading.Lock()
        self.main = new_key()
        self.twin = new_key()
        self.switches = copy.deepcopy(DEFAULTS)
        self.requests = []
        self.base = ""
        self.codes = 0

    def issuer(self):
        return self.base + "/idp"

    def manifest(self, s):
        idp = self.issuer()
        doc = {
            "issuer": idp,
            "authorization_endpoint": idp + "/authorize",
            "token_endpoint": idp + "/token",
            "jwks_uri": idp + "/jwks",
            "revocation_endpoint": idp + "/revoke",
            "end_session_endpoint": idp + "/logout",
            "backchannel_logout_supported": s["backchannel"],
        }
        for k in s["omit"]:
            doc.pop(k, None)
        return doc

    def jwks(self):
        return {
            "keys": [
                jwk_of(self.main, "k1"),
                jwk_of(self.main, "7"),
                jwk_of(self.main, "twin"),
                jwk_of(self.twin, "twin"),
            ]
        }

    def access_token(self, s):
        claims = {
            "iss": self.issuer(),
            "sub": s["sub"],
            "email": s["email"],
            "preferred_username": s["preferred_username"],
        }
        if s["groups"] is not None:
            claims["groups"] = s["groups"]
        now = int(time.time())
        if s["exp"] == "valid":
            claims["exp"] = now + 3600
        elif s["exp"] == "expired":
            claims["exp"] = now - 3600
        header = {"alg": s["alg"], "typ": "JWT"}
        kid = {"k1": "k1", "unknown": "nosuch", "numeric": 7, "shared": "twin"}.get(s["kid"])
        if kid is not None:
            header["kid"] = kid
        signing = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
        if s["alg"] == "none":
            sig = b""
        elif s["alg"] == "HS256":
            pem = self.main.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
            )
            sig = hmac.new(pem, signing, hashlib.sha256).digest()
        else:
            sig = self.main.sign(signing, padding.PKCS1v15(), HASHES[s["alg"]])
        return signing.decode() + "." + b64url(sig)

    def token_reply(self, s):
        if s["token_error"]:
            return {"error": "invalid_grant", "error_description": "code not valid"}
        self.codes += 1
        reply = {
            "access_token": self.access_token(s),
            "refresh_token": "rt-%d-live" % self.codes,
            "expires_in": 300,
            "refresh_expires_in": 1800,
            "token_type": "Bearer",
        }
        if s["id_token"]:
            reply["id_token"] = "idt-%d-live" % self.codes
        return reply


PROVIDER = Provider()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        body = self.body()
        p = PROVIDER
        if url.path == "/_requests":
            with p.lock:
                return self.reply(200, p.requests)
        if url.path == "/_switch":
            with p.lock:
                p.switches.update(json.loads(body or "{}"))
            return self.reply(200, {})
        if url.path == "/_reset":
            with p.lock:
                p.switches = copy.deepcopy(DEFAULTS)
                p.requests = []
            return self.reply(200, {})
        if url.path == "/_identity":
            with p.lock:
                key = base64.urlsafe_b64encode((p.issuer() + p.switches["sub"]).encode()).decode()
            return self.reply(200, {"identity": key})

        with p.lock:
            p.requests.append(
                {
                    "method": method,
                    "path": url.path,
                    "query": url.query,
                    "contentType": self.headers.get("Content-Type") or "",
                    "authorization": self.headers.get("Authorization") or "",
                    "cookie": self.headers.get("Cookie") or "",
                    "body": body,
                }
            )
            s = copy.deepcopy(p.switches)

        if method == "GET" and url.path == "/idp/manifest.json":
            if s["delay"]:
                time.sleep(s["delay"])
            if s["html"]:
                return self.reply(200, b"<html><body>Sign in</body></html>", "text/html")
            return self.reply(200, p.manifest(s))
        if method == "GET" and url.path == "/idp/authorize":
            q = urllib.parse.parse_qs(url.query)
            target = q["redirect_uri"][0]
            sep = "&" if "?" in target else "?"
            loc = target + sep + urllib.parse.urlencode({"code": "code-1", "state": q.get("state", [""])[0]})
            return self.reply(302, {}, headers={"Location": loc})
        if method == "POST" and url.path == "/idp/token":
            with p.lock:
                r = p.token_reply(s)
            return self.reply(s["token_status"], r)
        if method == "GET" and url.path == "/idp/jwks":
            return self.reply(200, p.jwks())
        if method == "POST" and url.path == "/idp/revoke":
            return self.reply(s["revoke_status"], {})
        if method == "POST" and url.path == "/idp/logout":
            return self.reply(s["logout_status"], {})
        return self.reply(404, b"<html>not found</html>", "text/html")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def make_tls(directory):
    now = datetime.datetime.utcnow()
    ca_key = new_key()
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tulmar test CA")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    key = new_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(ca_key, hashes.SHA256())
    )
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
        f.write(
            key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption())
        )
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(directory, "server.pem"))
    return ctx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", action="store_true")
    a = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    scheme = "http"
    if a.tls:
        server.socket = make_tls(a.dir).wrap_socket(server.socket, server_side=True)
        scheme = "https"
    PROVIDER.base = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
    print("ready " + PROVIDER.base, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
