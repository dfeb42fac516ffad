#!/usr/bin/env python3
"""A Cisco IOS command line, enough of it for the backup tests.

Runs as the ForceCommand of a test sshd: prompts, enable (with or without a
password), terminal length, show running-config, and both copy dialogues, whose TFTP transfers
are made with a real TFTP client (curl) against the address 127.0.0.1 and
the port given here, whatever address the dialogue is told, so nothing
leaves loopback. Like a switch, it sends from an address of its own: the
one its sshd listens on, or --source-address (another interface). Options
choose the faults a switch can show.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import termios
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hostname", default="sw1")
    parser.add_argument("--banner", default="")
    parser.add_argument("--privileged", action="store_true", help="log in at the # prompt")
    parser.add_argument("--enable-password", default=None)
    parser.add_argument("--tftp-port", type=int, required=True)
    parser.add_argument("--config", required=True, help="file with the running configuration")
    parser.add_argument("--loaded", default=None, help="where a restore leaves the loaded file")
    parser.add_argument("--silent", action="store_true", help="never send any text")
    parser.add_argument("--confirm", action="store_true", help="restore asks for confirmation")
    parser.add_argument("--break-after-ok", action="store_true", help="end the session after [OK]")
    parser.add_argument("--echo-secrets", action="store_true", help="echo the enable password")
    parser.add_argument("--copy-seconds", type=float, default=0, help="how long a copy takes")
    parser.add_argument("--break-in-show-run", action="store_true",
                        help="end the session halfway through show running-config")
    parser.add_argument("--page-lines", type=int, default=0,
                        help="ignore terminal length 0 and page show running-config every N lines")
    parser.add_argument("--source-address", default=None,
                        help="send TFTP from this address (default: the session's own address)")
    args = parser.parse_args()

    fd = sys.stdin.fileno()
    if os.isatty(fd):
        attributes = termios.tcgetattr(fd)
        attributes[3] &= ~termios.ECHO  # we echo what IOS would echo ourselves
        termios.tcsetattr(fd, termios.TCSANOW, attributes)

    def write(text):
        if args.silent:
            return
        sys.stdout.write(text.replace("\n", "\r\n"))
        sys.stdout.flush()

    def write_bytes(data):
        """Configuration text as it is (any encoding), with CR LF line ends."""
        if args.silent:
            return
        sys.stdout.buffer.write(data.replace(b"\n", b"\r\n"))
        sys.stdout.flush()

    def read_key():
        """One key press, as the --More-- prompt waits for it."""
        attributes = termios.tcgetattr(fd)
        raw = list(attributes)
        raw[3] &= ~termios.ICANON
        raw[6] = list(attributes[6])
        raw[6][termios.VMIN] = 1
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, raw)
        try:
            if not os.read(fd, 1):
                sys.exit(0)
        finally:
            termios.tcsetattr(fd, termios.TCSANOW, attributes)

    def show_running_config():
        with open(args.config, "rb") as file:
            content = file.read()
        write("Building configuration...\n\nCurrent configuration : %d bytes\n" % len(content))
        if args.break_in_show_run:
            write_bytes(content[: len(content) // 2])
            os._exit(0)
        lines = content.splitlines(keepends=True)
        for number, line in enumerate(lines, 1):
            write_bytes(line)
            if args.page_lines and number % args.page_lines == 0 and number < len(lines):
                write(" --More-- ")
                read_key()
                sys.stdout.write("\b" * 9 + " " * 9 + "\b" * 9)
                sys.stdout.flush()
        if not content.endswith(b"\n"):
            write("\n")
        write("\n")

    def read_line(echo=True):
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        line = line.rstrip("\r\n")
        if echo:
            write(line + "\n")
        return line

    connection = os.environ.get("SSH_CONNECTION", "").split()
    source = args.source_address or (connection[2] if len(connection) == 4 else None)

    def tftp(verb, local, name):
        """One transfer with 127.0.0.1; True when it succeeded."""
        command = ["curl", "-sS", "--max-time", "60"]
        if source:
            command += ["--interface", source]
        url = f"tftp://127.0.0.1:{args.tftp_port}/{name}"
        command += ["-T", local, url] if verb == "put" else ["-o", local, url]
        result = subprocess.run(command, capture_output=True, text=True, timeout=70)
        return result.returncode == 0

    privileged = args.privileged
    prompt = lambda: write(args.hostname + ("#" if privileged else ">"))  # noqa: E731
    if args.banner:
        write(args.banner + "\n")
    prompt()
    while True:
        command = read_line()
        if command == "exit":
            return
        if command == "enable":
            if args.enable_password is not None and not privileged:
                write("Password: ")
                secret = read_line(echo=args.echo_secrets)
                if secret == args.enable_password:
                    privileged = True
                else:
                    write("% Access denied\n")
            else:
                privileged = True
        elif command == "terminal length 0" or command == "":
            pass
        elif command in ("show running-config", "show run") and privileged:
            show_running_config()
        elif command == "copy running-config tftp" and privileged:
            write("Address or name of remote host []? ")
            read_line()
            write(f"Destination filename [{args.hostname}-confg]? ")
            name = read_line()
            time.sleep(args.copy_seconds)
            if tftp("put", args.config, name):
                size = os.path.getsize(args.config)
                write(f"!!\n{size} bytes copied in 0.512 secs ({size * 2} bytes/sec)\n")
            else:
                write(f"%Error opening tftp://127.0.0.1/{name} (Permission denied)\n")
        elif command == "copy tftp running-config" and privileged:
            write("Address or name of remote host []? ")
            host = read_line()
            write("Source filename []? ")
            name = read_line()
            write("Destination filename [running-config]? ")
            read_line()
            if args.confirm:
                write("Confirm? [confirm]")
                read_line(echo=False)
                write("\n")
            write(f"Accessing tftp://{host}/{name}...\n")
            target = args.loaded or tempfile.mktemp()
            if tftp("get", target, name):
                size = os.path.getsize(target)
                write(f"Loading {name} from {host} (via Vlan1): !\n[OK - {size} bytes]\n")
                if args.break_after_ok:
                    os._exit(0)
                write(f"{size} bytes copied in 0.210 secs ({size * 4} bytes/sec)\n")
            else:
                write(f"%Error opening tftp://{host}/{name} (File not found)\n")
        else:
            write("          ^\n% Invalid input detected at '^' marker.\n\n")
        prompt()


if __name__ == "__main__":
    main()
