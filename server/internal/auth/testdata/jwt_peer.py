#!/usr/bin/python3
"""PyJWT as the other side of our tokens.

  jwt_peer.py decode <key> <token>            prints {"header": ..., "payload": ...}
                                             or "error: <reason>"
  jwt_peer.py encode <key> <alg> <payload>    prints the token; alg "none" signs nothing

<key> and <payload> (JSON text) are given in unpadded URL-safe Base64.
"""
import base64
import json
import sys

import jwt


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main(argv):
    cmd, key = argv[1], unb64(argv[2])
    if cmd == "decode":
        token = argv[3]
        try:
            payload = jwt.decode(token, key, algorithms=["HS256"])
        except jwt.PyJWTError as e:
            print("error: " + type(e).__name__)
            return 0
        header = jwt.get_unverified_header(token)
        print(json.dumps({"header": header, "payload": payload}, separators=(",", ":")))
    elif cmd == "encode":
        alg, payload = argv[3], json.loads(unb64(argv[4]))
        print(jwt.encode(payload, None if alg == "none" else key, algorithm=alg))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
