#!/usr/bin/env python3
"""A Cisco IOS command line, enough of it for the backup tests.

Runs as the ForceCommand of a test sshd: prompts, enable (with or without a
password), terminal length, and both copy dialogues, whose TFTP transfers
are made with a real TFTP client against the address 127.0.0.1 and the port
given here, whatever address the dialogue is told, so nothing leaves
loopback. Options choose the faults a switch can show.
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

    def read_line(echo=True):
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        line = line.rstrip("\r\n")
        if echo:
            write(line + "\n")
        return line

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
        elif command == "copy running-config tftp" and privileged:
            write("Address or name of remote host []? ")
            read_line()
            write(f"Destination filename [{args.hostname}-confg]? ")
            name = read_line()
            time.sleep(args.copy_seconds)
            result = subprocess.run(
                ["tftp", "-m", "binary", "127.0.0.1", str(args.tftp_port), "-c", "put", args.config, name],
                capture_output=True, text=True, timeout=60)
            if result.returncode == 0 and "Error" not in result.stdout + result.stderr:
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
            result = subprocess.run(
                ["tftp", "-m", "binary", "127.0.0.1", str(args.tftp_port), "-c", "get", name, target],
                capture_output=True, text=True, timeout=60)
            if result.returncode == 0 and "Error" not in result.stdout + result.stderr:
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
