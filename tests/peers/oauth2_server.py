#!/usr/bin/python3
# A test authorization server over https: python3-oauthlib's web-application
# (authorization code and refresh) and backend-application (client
# credentials) servers behind http.server. Prints "PORT n" when listening and
# ends when standard input closes.
#   oauth2_server.py CERT KEY CLIENT_ID CLIENT_SECRET [MODE]
# A scope "deny" makes the authorization endpoint deny the request; refresh
# grants get expires_in 2, the others 3600. MODE "noexpiry" leaves expires_in
# out of the token answers, "badexpiry" makes it a text. GET and PUT of
# /api/me answer a bearer token issued here with a JSON echo (401 otherwise).
import json
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from oauthlib.oauth2 import BackendApplicationServer, RequestValidator, WebApplicationServer

CERT, KEY, CLIENT_ID, CLIENT_SECRET = sys.argv[1:5]
MODE = sys.argv[5] if len(sys.argv) > 5 else "normal"
codes = {}
refresh_tokens = set()
access_tokens = set()


class Validator(RequestValidator):
    def validate_client_id(self, client_id, request, *a, **k):
        return client_id == CLIENT_ID

    def validate_redirect_uri(self, client_id, redirect_uri, request, *a, **k):
        return redirect_uri.startswith(("http://127.0.0.1:", "https://localhost:"))

    def get_default_redirect_uri(self, client_id, request, *a, **k):
        return None

    def validate_scopes(self, client_id, scopes, client, request, *a, **k):
        return True

    def get_default_scopes(self, client_id, request, *a, **k):
        return ["read"]

    def validate_response_type(self, client_id, response_type, client, request, *a, **k):
        return response_type == "code"

    def save_authorization_code(self, client_id, code, request, *a, **k):
        codes[code["code"]] = (request.redirect_uri, request.scopes)

    def client_authentication_required(self, request, *a, **k):
        return True

    def authenticate_client(self, request, *a, **k):
        ok = request.client_id == CLIENT_ID and request.client_secret == CLIENT_SECRET
        if ok:
            request.client = type("Client", (), {"client_id": CLIENT_ID})()
        return ok

    def authenticate_client_id(self, client_id, request, *a, **k):
        return False

    def validate_code(self, client_id, code, client, request, *a, **k):
        if code not in codes:
            return False
        request.scopes = codes[code][1]
        request.user = "user"
        return True

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *a, **k):
        return code in codes and codes[code][0] == redirect_uri

    def validate_grant_type(self, client_id, grant_type, client, request, *a, **k):
        return grant_type in ("authorization_code", "refresh_token", "client_credentials")

    def save_bearer_token(self, token, request, *a, **k):
        access_tokens.add(token["access_token"])
        if "refresh_token" in token:
            refresh_tokens.add(token["refresh_token"])

    def invalidate_authorization_code(self, client_id, code, request, *a, **k):
        codes.pop(code, None)

    def validate_refresh_token(self, refresh_token, client, request, *a, **k):
        return refresh_token in refresh_tokens

    def get_original_scopes(self, refresh_token, request, *a, **k):
        return ["read"]

    def rotate_refresh_token(self, request):
        return True

    def is_pkce_required(self, client_id, request):
        return False

    def get_code_challenge(self, code, request):
        return None


def expires_in(request):
    return 2 if request.grant_type == "refresh_token" else 3600


validator = Validator()
web = WebApplicationServer(validator, token_expires_in=expires_in)
backend = BackendApplicationServer(validator, token_expires_in=expires_in)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, headers, body, status):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        data = (body or "").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def api(self):
        bearer = (self.headers.get("Authorization") or "")[len("Bearer "):]
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode() if length else ""
        if bearer not in access_tokens:
            self.answer({}, "", 401)
            return
        self.answer({"Content-Type": "application/json"},
                    json.dumps({"bearer": bearer, "method": self.command, "body": body}), 200)

    def do_PUT(self):
        self.api()

    def do_GET(self):
        if self.path.startswith("/api/me"):
            self.api()
            return
        uri = "https://localhost:%d%s" % (self.server.server_port, self.path)
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        scopes, info = web.validate_authorization_request(uri)
        if "deny" in scopes:
            target = info["redirect_uri"] + "?" + urllib.parse.urlencode(
                {"error": "access_denied", "error_description": "The user said no.",
                 "state": query.get("state", "")})
            self.answer({"Location": target}, "", 302)
            return
        headers, body, status = web.create_authorization_response(uri, scopes=scopes)
        self.answer(headers, body, status)

    def do_POST(self):
        uri = "https://localhost:%d%s" % (self.server.server_port, self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        form = dict(urllib.parse.parse_qsl(body))
        server = backend if form.get("grant_type") == "client_credentials" else web
        headers, body, status = server.create_token_response(uri, "POST", body, dict(self.headers))
        if status == 200 and MODE != "normal":
            token = json.loads(body)
            if MODE == "noexpiry":
                token.pop("expires_in", None)
            else:
                token["expires_in"] = "soon"
            body = json.dumps(token)
        self.answer(headers, body, status)


os.environ["OAUTHLIB_INSECURE_TRANSPORT"] = "1"
httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
print("PORT %d" % httpd.server_port, flush=True)
sys.stdin.read()
httpd.shutdown()
