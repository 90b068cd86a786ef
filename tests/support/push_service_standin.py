#!/usr/bin/env python3
"""A stand-in for the push service and its OAuth2 token endpoint, for tests, on 127.0.0.1 over
HTTPS with a certificate of the test's own CA.

POST /token: a JWT-bearer grant. The JWT's RS256 signature is checked against the service
account's public key with `openssl dgst -verify`, and its claims (iss, aud, scope, iat, exp)
against what the account says; a valid grant gets a new access token, anything else 400
{"error": "invalid_grant"}.

POST /v1/projects/<project>/messages:send: needs "Authorization: Bearer <a token this stand-in
issued and has not revoked>" (else 401 UNAUTHENTICATED). The answer is 200 {"name": ...}
unless the control file (JSON, read at each request) says otherwise:
  {"errors": {"<device token>": [[404, "UNREGISTERED"], ...]},  answers used one by one; an
                                                                   answer may also be an object
         {"status": 400, "code": "INVALID_ARGUMENT", "field": "message.data",
          "retry_after": "2"}                                      (a field violation, a header)
   "unauthorized_once": true,                                    the next send gets 401 and
                                                                   every issued token is revoked
   "refuse_tokens": N}                                           the next N grants are refused
Every request is appended to the records file as one JSON line
{"path", "auth", "body", "status"}; the control file's consumed answers are written back.
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import subprocess
import tempfile
import threading
import time

LOCK = threading.Lock()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, args):
        self.args = args
        self.issued = set()
        self.count = 0


def verify_jwt(state, jwt):
    parts = jwt.split(".")
    if len(parts) != 3:
        return "not three parts"
    header = json.loads(b64url_decode(parts[0]))
    claims = json.loads(b64url_decode(parts[1]))
    if header.get("alg") != "RS256":
        return "alg is not RS256"
    signature = b64url_decode(parts[2])
    with tempfile.NamedTemporaryFile(delete=False) as sig, tempfile.NamedTemporaryFile(delete=False) as data:
        sig.write(signature)
        data.write((parts[0] + "." + parts[1]).encode())
    try:
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", state.args.pubkey, "-signature",
                                 sig.name, data.name], capture_output=True)
    finally:
        os.unlink(sig.name)
        os.unlink(data.name)
    if result.returncode != 0:
        return "bad signature"
    if list(claims.keys()) != ["iat", "aud", "exp", "iss", "scope"]:
        return "claims %s" % list(claims.keys())
    if claims["iss"] != state.args.email:
        return "iss"
    if claims["aud"] != state.args.token_uri:
        return "aud"
    if not claims["scope"].endswith("/auth/firebase.messaging"):
        return "scope"
    if claims["exp"] - claims["iat"] != 1800:
        return "lifetime"
    return None


def read_control(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def write_control(path, control):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(control, f)
    os.replace(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, document, headers=None):
        body = json.dumps(document).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body, status):
        line = json.dumps({"path": self.path, "auth": self.headers.get("Authorization", ""),
                           "content_type": self.headers.get("Content-Type", ""), "body": body,
                           "status": status})
        with open(self.server.state.args.records, "a") as f:
            f.write(line + "\n")

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        with LOCK:
            status, document, *headers = self.handle_locked(state, body)
            self.record(body, status)
        self.answer(status, document, headers[0] if headers else None)

    def handle_locked(self, state, body):
        if self.path == "/token":
            prefix = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion="
            if not body.startswith(prefix):
                return 400, {"error": "unsupported_grant_type"}
            problem = verify_jwt(state, body[len(prefix):])
            control = read_control(state.args.control)
            if not problem and control.get("refuse_tokens", 0) > 0:
                control["refuse_tokens"] -= 1
                write_control(state.args.control, control)
                problem = "refused by the test"
            if problem:
                return 400, {"error": "invalid_grant", "error_description": problem}
            state.count += 1
            token = "ya29.standin-%d-%d" % (os.getpid(), state.count)
            state.issued.add(token)
            return 200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer"}
        if self.path != "/v1/projects/%s/messages:send" % state.args.project:
            return 404, {"error": {"code": 404, "status": "NOT_FOUND"}}
        auth = self.headers.get("Authorization", "")
        control = read_control(state.args.control)
        if control.pop("unauthorized_once", False):
            state.issued.clear()
            write_control(state.args.control, control)
        if not auth.startswith("Bearer ") or auth[7:] not in state.issued:
            return 401, {"error": {"code": 401, "status": "UNAUTHENTICATED"}}
        message = json.loads(body)["message"]
        queue = control.get("errors", {}).get(message.get("token", ""), [])
        if queue:
            entry = queue.pop(0)
            write_control(state.args.control, control)
            if isinstance(entry, list):
                entry = {"status": entry[0], "code": entry[1]}
            status, code = entry["status"], entry["code"]
            details = [{"@type": "type.googleapis.com/google.firebase.fcm.v1.FcmError", "errorCode": code}]
            if "field" in entry:
                details.append({"@type": "type.googleapis.com/google.rpc.BadRequest", "fieldViolations": [
                    {"field": entry["field"], "description": "Invalid value"}]})
            headers = {"Retry-After": entry["retry_after"]} if "retry_after" in entry else {}
            return status, {"error": {"code": status, "message": code, "status": code, "details": details}}, headers
        return 200, {"name": "projects/%s/messages/%d" % (state.args.project, int(time.time() * 1000))}


def main():
    parser = argparse.ArgumentParser()
    for name in ("cert", "key", "pubkey", "port-file", "records", "control", "project", "email", "token-uri"):
        parser.add_argument("--" + name, required=name != "token-uri")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if not args.token_uri:
        args.token_uri = "https://%s:%d/token" % (args.host, port)
    server.state = State(args)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
