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
import http.cookiejar
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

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
        with opener.open(url, timeout=10) as r:
            return r.status, r.read().decode(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), e.headers


def out(key, value=""):
    print(key, value, flush=True)


if SCENARIO == "login":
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
