"""A TLS front for a plain relay on this machine, as a real relay stands behind one.

Usage: tls_front.py CERT KEY TARGET_PORT. Prints "TLS-PORT <port>" once it listens on 127.0.0.1 and
serves until its standard input closes.
"""
import select
import socket
import ssl
import sys
import threading

CONNECT_TIMEOUT_S = 10
IDLE_LIMIT_S = 120


def close_all(*sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass


def serve(raw, context, target):
    try:
        raw.settimeout(CONNECT_TIMEOUT_S)
        tls = context.wrap_socket(raw, server_side=True)
        upstream = socket.create_connection(("127.0.0.1", target), timeout=CONNECT_TIMEOUT_S)
    except (OSError, ssl.SSLError):
        close_all(raw)
        return
    tls.settimeout(IDLE_LIMIT_S)
    upstream.settimeout(IDLE_LIMIT_S)
    try:
        while True:
            ready = [tls] if tls.pending() else select.select([tls, upstream], [], [], IDLE_LIMIT_S)[0]
            if not ready:
                break
            for source in ready:
                data = source.recv(65536)
                if not data:
                    return
                (upstream if source is tls else tls).sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        close_all(tls, upstream)


def main():
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("TLS-PORT", listener.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(raw, context, target), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
