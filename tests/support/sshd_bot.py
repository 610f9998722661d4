#!/usr/bin/python3
"""A scripted SSH client for the attack corpus: the kinds of bot an exposed server meets.

  sshd_bot.py --bind ADDR --host HOST [--port N] --mode MODE [--user U] [--tries N]
              [--password P]

MODE:
  password  up to --tries password attempts on one connection (until the server disconnects)
  kbd       the same with keyboard-interactive answers
  none      asks for the "none" method only, then leaves (a probe for user names)
  prompt    key exchange, then leaves before any authentication
  banner    sends an HTTP request instead of an SSH banner
  silent    opens the TCP connection and closes it
Exit status 0 unless the connection could not be made.
"""
import argparse
import socket
import sys
import time

import paramiko


def connect(args):
    family = socket.AF_INET6 if ':' in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.bind((args.bind, 0))
    sock.connect((args.host, args.port))
    return sock


def attempts(transport, args, attempt):
    for _ in range(args.tries):
        try:
            attempt()
        except paramiko.AuthenticationException:
            pass
        except (paramiko.SSHException, EOFError, OSError):
            return
        if not transport.is_active():
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bind', required=True)
    parser.add_argument('--host', required=True)
    parser.add_argument('--port', type=int, default=22)
    parser.add_argument('--mode', required=True)
    parser.add_argument('--user', default='root')
    parser.add_argument('--tries', type=int, default=1)
    parser.add_argument('--password', default='wrong-password')
    args = parser.parse_args()
    sock = connect(args)
    if args.mode == 'silent':
        sock.close()
        return 0
    if args.mode == 'banner':
        sock.recv(256)
        sock.sendall(b'GET / HTTP/1.0\r\n\r\n')
        time.sleep(0.5)
        sock.close()
        return 0
    transport = paramiko.Transport(sock)
    try:
        transport.start_client(timeout=30)
        if args.mode == 'password':
            attempts(transport, args, lambda: transport.auth_password(args.user, args.password))
        elif args.mode == 'kbd':
            answer = lambda title, instructions, prompts: [args.password for _ in prompts]
            attempts(transport, args, lambda: transport.auth_interactive(args.user, answer))
        elif args.mode == 'none':
            try:
                transport.auth_none(args.user)
            except paramiko.BadAuthenticationType:
                pass
        elif args.mode != 'prompt':
            print('unknown mode ' + args.mode, file=sys.stderr)
            return 2
    except (paramiko.SSHException, EOFError, OSError) as e:
        print(repr(e), file=sys.stderr)
    finally:
        transport.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
