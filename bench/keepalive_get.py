"""GET one path N times on one keep-alive connection; any answer but 200 stops it.

    keepalive_get.py PORT TOKEN PATH N
"""
import http.client
import sys


def main():
    port, token, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for _ in range(count):
        conn.request("GET", path, headers={"authorization": "Bearer " + token})
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200:
            sys.exit(f"{path}: {answer.status} {body[:200]!r}")


if __name__ == "__main__":
    main()
