#!/usr/bin/python3
# An application of our authorization server, written with python3-oauthlib's
# WebApplicationClient over urllib (certificates verified against the test
# CA, redirects not followed). It plays the user's browser too: opens the sign-in page,
# signs in, and takes the code from the redirect it is given.
#   oauth2_app_client.py BASE CLIENT_ID CLIENT_SECRET REDIRECT CAFILE SCENARIO [h2]
# With h2 every request goes through curl over HTTP/2 (ALPN), and an answer
# that came over another version ends the run with "NOT-HTTP2".
# Prints one "KEY value" line per result; SCENARIO is one of
#   flow            authorize, sign in, exchange, refresh, then the refusals
#                   of a reused code and a wrong secret
#   wrong-redirect  a page request naming another redirect address
#   expired         gets a code, prints "CODE-READY", waits for a line on
#                   standard input, then exchanges it
import json
import re
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from oauthlib.oauth2 import WebApplicationClient
from oauthlib.oauth2.rfc6749.errors import OAuth2Error

# The bound of every wait for something that must happen (a connect, an
# answer, a read); it only matters when a run fails, so it is generous.
EVENT_BOUND = 60  # seconds

BASE, CLIENT_ID, CLIENT_SECRET, REDIRECT, CAFILE, SCENARIO = sys.argv[1:7]
HTTP2 = sys.argv[7:8] == ["h2"]
AUTH = BASE + "/kzt/oauth2/auth"
TOKEN = BASE + "/kzt/oauth2/token"
client = WebApplicationClient(CLIENT_ID)
context = ssl.create_default_context(cafile=CAFILE)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), NoRedirect)


class Answer:
    def __init__(self, status, headers, body):
        self.status_code, self.headers, self.text = status, headers, body

    def json(self):
        return json.loads(self.text)


class Headers(dict):
    def get(self, name, default=None):
        return dict.get(self, name.lower(), default)


def http2(url, data=None, headers=None):
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        args = ["curl", "-s", "-S", "--http2", "--cacert", CAFILE, "--max-time", str(EVENT_BOUND),
                "-D", head.name, "-o", body.name]
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        if data is not None:
            args += ["--data-binary", data]
        subprocess.run(args + [url], check=True, timeout=EVENT_BOUND)
        lines = head.read().decode().split("\r\n")
        if not lines[0].startswith("HTTP/2 "):
            print("NOT-HTTP2", lines[0], flush=True)
            sys.exit(1)
        fields = Headers()
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                fields[name.strip().lower()] = value.strip()
        return Answer(int(lines[0].split()[1]), fields, body.read().decode())


def http(url, data=None, headers=None):
    if HTTP2:
        return http2(url, data, headers)
    request = urllib.request.Request(url, data=data.encode() if data is not None else None,
                                     headers=headers or {})
    try:
        with opener.open(request, timeout=EVENT_BOUND) as r:
            return Answer(r.status, r.headers, r.read().decode())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.headers, e.read().decode())


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def out(key, value=""):
    print(key, value, flush=True)


def page(redirect=REDIRECT):
    url = client.prepare_request_uri(AUTH, redirect_uri=redirect, scope=["read", "write"],
                                     state="st-42")
    r = http(url)
    m = re.search(r'name="id" value="([0-9a-f]{64})"', r.text)
    return r, (m.group(1) if m else "")


def sign_in(request_id, password="pw"):
    query = urllib.parse.urlencode({"request_type": "sign-in", "username": "alice",
                                    "password": password, "id": request_id})
    return http(AUTH + "?" + query)


def exchange(code, secret=CLIENT_SECRET):
    body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=secret,
                                       include_client_id=True)
    return http(TOKEN, body, FORM)


def get_code():
    r, request_id = page()
    out("PAGE", "%d %s" % (r.status_code, (r.headers.get("Cache-Control") or "")))
    r = sign_in(request_id)
    location = (r.headers.get("Location") or "")
    out("SIGNIN", "%d" % r.status_code)
    response = client.parse_request_uri_response(location, state="st-42")
    return response["code"]


if SCENARIO == "flow":
    code = get_code()
    r = exchange(code, "wrong-" + CLIENT_SECRET)
    out("WRONGSECRET", "%d %s" % (r.status_code, json.dumps(r.json())))
    out("ECHOED", "yes" if ("wrong-" + CLIENT_SECRET) in r.text or CLIENT_SECRET in r.text else "no")
    r = exchange(code)
    token = client.parse_request_body_response(r.text)
    out("ACCESS", token["access_token"])
    out("REFRESH_TOKEN", token["refresh_token"])
    out("STORE", (r.headers.get("Cache-Control") or ""))
    r = exchange(code)
    out("REUSE", "%d %s" % (r.status_code, r.json().get("error_description", "")))
    body = client.prepare_refresh_body(refresh_token=token["refresh_token"],
                                       client_id=CLIENT_ID, client_secret=CLIENT_SECRET)
    r = http(TOKEN, body, FORM)
    refreshed = client.parse_request_body_response(r.text)
    out("REFRESHED", refreshed["access_token"])
elif SCENARIO == "wrong-redirect":
    r, request_id = page("https://evil.example/steal")
    out("STATUS", "%d %s" % (r.status_code, (r.headers.get("Location") or "no-location")))
elif SCENARIO == "expired":
    code = get_code()
    out("CODE-READY")
    sys.stdin.readline()
    r = exchange(code)
    try:
        client.parse_request_body_response(r.text)
        out("EXPIRED", "accepted")
    except OAuth2Error as e:
        out("EXPIRED", "%d %s %s" % (r.status_code, e.error, e.description))
out("DONE")
