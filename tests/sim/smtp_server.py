#!/usr/bin/python3
"""SMTP peer for the tests: aiosmtpd on 127.0.0.1, plain, STARTTLS or
implicit TLS, optionally with AUTH, saving every message it accepts.

Run with /usr/bin/python3 (Debian's python3-aiosmtpd is importable only by
that interpreter). Everything lives in the --dir folder:

  certs/ca.pem         the test certificate authority the client is given
  ready                the port, written once the server listens
  commands.jsonl       one line per SMTP command: {"session", "command", "arg"}
                       (AUTH lines carry the mechanism only, never a secret;
                       a successful login adds an "AUTHENTICATED" line)
  messages/NNNN.json   one file per accepted message, parsed by Python's
                       email package: envelope, headers, decoded subject,
                       and each part with its type, charset, transfer
                       encoding and decoded text

Certificates are made at start with the openssl command: a test CA and a
server certificate for 127.0.0.1 / localhost signed by it ("good"), one for
another host name signed by it ("wrong-host"), or one signed by a second CA
the client does not know ("unknown-ca").

Stop it with SIGTERM.
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import hashlib
import hmac
import itertools
import json
import os
import signal
import ssl
import subprocess
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

BUILTIN_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5")


class CramMd5:
    """What a CRAM-MD5 client sent: its login and the digest of the challenge."""

    def __init__(self, login, challenge, digest):
        self.login = login
        self.challenge = challenge
        self.digest = digest

    def matches(self, password):
        expected = hmac.new(password.encode(), self.challenge, hashlib.md5).hexdigest()
        return hmac.compare_digest(expected.encode(), self.digest)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(cwd, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
            "-subj", f"/CN=Quelmo test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def make_server_cert(cwd, ca, san):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=quelmo-test-smtp",
            cwd=cwd)
    with open(os.path.join(cwd, "server.ext"), "w") as ext:
        ext.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
            cwd=cwd)


def make_certs(folder, kind):
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca")
    if kind == "good":
        make_server_cert(folder, "ca", "IP:127.0.0.1,DNS:localhost")
    elif kind == "wrong-host":
        make_server_cert(folder, "ca", "DNS:wrong-host.invalid")
    else:  # unknown-ca
        make_ca(folder, "other-ca")
        make_server_cert(folder, "other-ca", "IP:127.0.0.1,DNS:localhost")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "server.pem"),
                            os.path.join(folder, "server.key"))
    return context


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.sessions = itertools.count(1)
        self.messages = itertools.count(1)
        os.makedirs(os.path.join(folder, "messages"), exist_ok=True)
        self.commands = open(os.path.join(folder, "commands.jsonl"), "a", buffering=1)

    def command(self, session, command, arg):
        self.commands.write(json.dumps({"session": session, "command": command,
                                        "arg": arg}) + "\n")

    def message(self, envelope, raw):
        parsed = email.message_from_bytes(raw, policy=email.policy.compat32)
        subject = parsed.get("Subject", "")
        parts = []
        for part in parsed.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            charset = part.get_content_charset() or "us-ascii"
            parts.append({
                "content_type": part.get_content_type(),
                "charset": charset,
                "transfer_encoding": part.get("Content-Transfer-Encoding", ""),
                "text": payload.decode(charset),
            })
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "content_type": parsed.get_content_type(),
            "headers": [[name, value] for name, value in parsed.items()],
            "subject_raw": subject,
            "subject": str(email.header.make_header(email.header.decode_header(subject))),
            "parts": parts,
            "raw": raw.decode("ascii", errors="replace"),
        }
        number = next(self.messages)
        final = os.path.join(self.folder, "messages", f"{number:04d}.json")
        with open(final + ".tmp", "w") as out:
            json.dump(record, out, ensure_ascii=False)
        os.rename(final + ".tmp", final)


class Handler:
    def __init__(self, recorder, reject, delay):
        self.recorder = recorder
        self.reject = set(reject)
        self.delay = delay

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        """Advertises exactly the mechanisms the server was told to offer: no
        AUTH line at all when the list is empty, and names it cannot run
        (DIGEST-MD5, NTLM...) when told to, so a client's choice shows."""
        kept = [line for line in responses if not line[4:].upper().startswith("AUTH")]
        session.host_name = hostname
        # Without TLS under --auth-require-tls there was no AUTH line to replace.
        if server.advertised and len(kept) < len(responses):
            kept.insert(-1, "250-AUTH " + " ".join(server.advertised))
        return kept

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        self.recorder.message(envelope, envelope.original_content or envelope.content)
        return "250 Message accepted"


class RecordingSMTP(SMTP):
    """Writes each command it sees to the recorder before handling it."""

    def __init__(self, *args, recorder, advertised, **kwargs):
        super().__init__(*args, **kwargs)
        self.recorder = recorder
        self.advertised = advertised
        self.session_number = next(recorder.sessions)

    async def auth_CRAM__MD5(self, _, args):
        """CRAM-MD5 (RFC 2195), which aiosmtpd does not bring."""
        challenge = f"<{os.getpid()}.{self.session_number}@smtp.test.invalid>".encode()
        answer = await self.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False)
        login, _, digest = answer.partition(b" ")
        accepted = self._authenticator(self, self.session, self.envelope, "CRAM-MD5",
                                       CramMd5(login, challenge, digest))
        return accepted

    def _note(self, command, arg):
        self.recorder.command(self.session_number, command, arg)

    async def smtp_EHLO(self, hostname):
        self._note("EHLO", hostname)
        return await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        self._note("HELO", hostname)
        return await super().smtp_HELO(hostname)

    async def smtp_STARTTLS(self, arg):
        self._note("STARTTLS", arg)
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self._note("AUTH", (arg or "").split(" ")[0])
        result = await super().smtp_AUTH(arg)
        if self.session.authenticated:
            self._note("AUTHENTICATED", "")
        return result

    async def smtp_MAIL(self, arg):
        self._note("MAIL", arg)
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self._note("RCPT", arg)
        return await super().smtp_RCPT(arg)

    async def smtp_QUIT(self, arg):
        self._note("QUIT", arg)
        return await super().smtp_QUIT(arg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    parser.add_argument("--certificate", choices=["good", "wrong-host", "unknown-ca"],
                        default="good")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--auth", help="user:password the server accepts; AUTH offered")
    parser.add_argument("--auth-require-tls", action="store_true")
    parser.add_argument("--mechanisms", default="PLAIN LOGIN",
                        help="AUTH mechanisms offered, space-separated; empty: no AUTH line."
                             " Of them, PLAIN, LOGIN and CRAM-MD5 work, others are refused")
    parser.add_argument("--reject", action="append", default=[],
                        help="recipient address refused with 550")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to wait before answering DATA")
    options = parser.parse_args()

    recorder = Recorder(options.dir)
    # The CA file exists in every mode so that a client can always be given it.
    context = make_certs(os.path.join(options.dir, "certs"), options.certificate)

    if options.auth:
        user, password = options.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            if isinstance(auth_data, CramMd5):
                ok = auth_data.login.decode() == user and auth_data.matches(password)
            else:
                ok = (isinstance(auth_data, LoginPassword)
                      and auth_data.login.decode() == user
                      and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False)
    else:
        def authenticator(server, session, envelope, mechanism, auth_data):
            return AuthResult(success=False, handled=False)

    advertised = options.mechanisms.split()
    # Mechanisms not offered are refused too, not only left unsaid.
    excluded = [m for m in BUILTIN_MECHANISMS if m not in advertised]

    handler = Handler(recorder, options.reject, options.delay)

    def factory():
        return RecordingSMTP(
            handler, recorder=recorder, hostname="smtp.test.invalid",
            tls_context=context if options.tls == "starttls" else None,
            require_starttls=options.require_starttls,
            authenticator=authenticator,
            auth_exclude_mechanism=excluded,
            advertised=advertised,
            auth_required=False,
            auth_require_tls=options.auth_require_tls,
            decode_data=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host=options.host, port=options.port,
        ssl=context if options.tls == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(options.dir, "ready.tmp"), "w") as ready:
        ready.write(str(port))
    os.rename(os.path.join(options.dir, "ready.tmp"), os.path.join(options.dir, "ready"))

    loop.add_signal_handler(signal.SIGTERM, loop.stop)

    # A test process that crashed cannot stop us: end when the parent is gone.
    parent = os.getppid()

    def watch_parent():
        if os.getppid() != parent:
            loop.stop()
        else:
            loop.call_later(1.0, watch_parent)

    loop.call_later(1.0, watch_parent)
    loop.run_forever()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
