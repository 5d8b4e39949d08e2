#!/usr/bin/python3
# A browser with a cookie jar (urllib and http.cookiejar, certificates
# verified against the test CA) for the sign-in through an external provider.
#   oauth2_browser.py LOGIN_URL PRIVATE_URL CAFILE SCENARIO
# Prints one "KEY value" line per result, then "DONE". SCENARIO:
#   login    follows the login through the provider back to the callback,
#            then opens the private page with the cookie it got
#   csrf     stops at the provider's redirect back and hands the callback
#            address to a second browser without this one's cookies
#   forged   a callback with a state no login produced
#   login-h2 the login of "login", step by step with curl over HTTP/2 (ALPN)
#            and a cookie jar; each answer of our server prints its version
import http.cookiejar
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

# The bound of every wait for something that must happen (a connect, an
# answer, a read); it only matters when a run fails, so it is generous.
EVENT_BOUND = 60  # seconds

LOGIN, PRIVATE, CAFILE, SCENARIO = sys.argv[1:5]
context = ssl.create_default_context(cafile=CAFILE)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def browser(follow=True):
    jar = http.cookiejar.CookieJar()
    handlers = [urllib.request.HTTPSHandler(context=context),
                urllib.request.HTTPCookieProcessor(jar)]
    if not follow:
        handlers.append(NoRedirect)
    return urllib.request.build_opener(*handlers), jar


def get(opener, url):
    try:
        with opener.open(url, timeout=EVENT_BOUND) as r:
            return r.status, r.read().decode(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), e.headers


def out(key, value=""):
    print(key, value, flush=True)


def curl_get(url, jar):
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        subprocess.run(["curl", "-s", "-S", "--http2", "--cacert", CAFILE, "--max-time", str(EVENT_BOUND),
                        "-b", jar, "-c", jar, "-D", head.name, "-o", body.name, url],
                       check=True, timeout=EVENT_BOUND)
        lines = head.read().decode().split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                fields[name.strip().lower()] = value.strip()
        version, status = lines[0].split()[:2]
        return version, int(status), fields, body.read().decode()


if SCENARIO == "login-h2":
    jar = tempfile.NamedTemporaryFile(delete=False).name
    try:
        version, status, fields, _ = curl_get(LOGIN, jar)
        out("LOGIN", "%s %d" % (version, status))
        # The provider (HTTP/1.1) sends the browser back with a code.
        _, _, fields, _ = curl_get(fields.get("location", ""), jar)
        version, status, _, body = curl_get(fields.get("location", ""), jar)
        out("CALLBACK", "%s %d %s" % (version, status, body))
        with open(jar) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 7:
                    out("COOKIE_" + parts[5], parts[6])
        version, status, _, body = curl_get(PRIVATE, jar)
        out("PRIVATE", "%s %d %s" % (version, status, body))
    finally:
        os.remove(jar)
elif SCENARIO == "login":
    opener, jar = browser()
    status, body, _ = get(opener, LOGIN)
    out("CALLBACK", "%d %s" % (status, body))
    for cookie in jar:
        out("COOKIE_" + cookie.name, cookie.value)
    status, body, _ = get(opener, PRIVATE)
    out("PRIVATE", "%d %s" % (status, body))
elif SCENARIO == "csrf":
    attacker, _ = browser(follow=False)
    status, _, headers = get(attacker, LOGIN)          # our server: to the provider
    status, _, headers = get(attacker, headers["Location"])  # the provider: back with a code
    callback = headers["Location"]
    out("CODE", "yes" if "code=" in callback else "no")
    victim, jar = browser(follow=False)
    status, body, _ = get(victim, callback)
    out("VICTIM", "%d" % status)
    out("VICTIM_COOKIES", ",".join(c.name for c in jar) or "none")
elif SCENARIO == "forged":
    opener, _ = browser(follow=False)
    status, body, _ = get(opener, PRIVATE + "?code=abc&state=" + "0" * 64)
    out("FORGED", "%d %s" % (status, body))
out("DONE")
