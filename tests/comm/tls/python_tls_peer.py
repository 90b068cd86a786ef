#!/usr/bin/env python3
"""A foreign TLS peer for the TLS socket tests (standard library only).

It connects to the test's plain TCP listener, trades a few plain bytes, and then upgrades the
same, already used socket object to TLS 1.3 in place with mutual certificates:

  python_tls_peer.py PORT ROLE SCENARIO CA CERT KEY [ECHO_BYTES]

ROLE is the peer's TLS role (client or server). SCENARIO:
  echo     echo every byte until ECHO_BYTES have gone back, then send close_notify (unwrap),
           which waits for the test's own close_notify
  not-tls  send text instead of a ClientHello and wait for the test to close the link

Exit code 0 when the scenario ran as planned; a message on stderr otherwise.
"""

import socket
import ssl
import sys

PLAIN_HELLO = b"PLAIN-HELLO\n"   # peer -> test
PLAIN_READY = b"PLAIN-READY\n"   # test -> peer
PLAIN_UPGRADE = b"UPGRADE\n"     # peer -> test, right before the first TLS bytes


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise RuntimeError("plain stream ended after %r" % data)
        data += chunk
    return data


def make_context(role, ca, cert, key):
    if role == "server":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = True
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(ca)
    ctx.verify_mode = ssl.CERT_REQUIRED  # the test's side must show its certificate too
    return ctx


def main(argv):
    port, role, scenario, ca, cert, key = int(argv[1]), argv[2], argv[3], argv[4], argv[5], argv[6]
    echo_bytes = int(argv[7]) if len(argv) > 7 else 0
    ctx = make_context(role, ca, cert, key)

    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(PLAIN_HELLO)
    if read_exactly(sock, len(PLAIN_READY)) != PLAIN_READY:
        raise RuntimeError("unexpected plain answer")

    if scenario == "not-tls":
        sock.sendall(b"THIS IS NOT A TLS CLIENT HELLO\r\n" * 8)
        # The test's handshake fails; it closes the link (an alert may come first, and a close
        # with our bytes still unread arrives as a reset).
        try:
            while sock.recv(4096):
                pass
        except ConnectionResetError:
            pass
        return 0

    if role == "client":
        # MSG_MORE holds these bytes back until the ClientHello is sent, so both leave in one
        # TCP segment: the test's last plain read takes TLS bytes along with it.
        sock.send(PLAIN_UPGRADE, socket.MSG_MORE)
        tls = ctx.wrap_socket(sock, server_side=False, server_hostname="localhost")
    else:
        tls = ctx.wrap_socket(sock, server_side=True)
    if tls.version() != "TLSv1.3":
        raise RuntimeError("negotiated %s" % tls.version())
    if not tls.getpeercert():
        raise RuntimeError("no peer certificate")

    echoed = 0
    while echoed < echo_bytes:
        data = tls.recv(65536)
        if not data:
            raise RuntimeError("TLS stream ended after %d echoed bytes" % echoed)
        tls.sendall(data)
        echoed += len(data)
    # Our close_notify first; unwrap returns once the test's close_notify has come back.
    plain = tls.unwrap()
    plain.close()
    print("echoed %d bytes, closed cleanly" % echoed)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # the test reads stderr
        print("python peer failed: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
