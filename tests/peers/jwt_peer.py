#!/usr/bin/python3
"""A JWT peer built on PyJWT (Debian python3-jwt), for interoperability tests.

Reads one JSON request per line on standard input and answers one line each:
  {"op": "sign", "alg": "RS256", "key": "/path/private.pem", "payload": {...}}
      -> {"token": "..."}
  {"op": "verify", "alg": "RS256", "key": "/path/public.pem", "token": "..."}
      -> {"payload": {...}} or {"error": "..."}
HS keys are the secret itself rather than a path.
"""
import json
import sys

import jwt


def key_of(request):
    if request["alg"].startswith("HS"):
        return request["key"]
    with open(request["key"], "rb") as f:
        return f.read()


for line in sys.stdin:
    request = json.loads(line)
    try:
        if request["op"] == "sign":
            token = jwt.encode(request["payload"], key_of(request), algorithm=request["alg"])
            answer = {"token": token}
        else:
            payload = jwt.decode(request["token"], key_of(request), algorithms=[request["alg"]],
                                 options={"verify_aud": False})
            answer = {"payload": payload}
    except Exception as e:  # every failure is an answer, never a crash
        answer = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(answer), flush=True)
