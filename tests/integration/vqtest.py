"""Shared helpers of the process tests: a workspace with its own HOME, the real
velqor-server with log waiting, the reference client, a private Xvfb and a
private PulseAudio daemon. Every process a test starts through these helpers
ends with the workspace (Workspace.close), whatever the outcome."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SKIP = 77
# Generous: the machine running the tests may be busy with builds.
WAIT = 45.0
PULSE_ENV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pulse_env.sh")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_tools(*tools):
    """The tools of `tools` that are not on the PATH."""
    return [t for t in tools if not shutil.which(t)]


def wait_for(what, condition, proc=None, limit=WAIT, interval=0.1):
    """Polls `condition` until it holds; fails after `limit` seconds or when
    `proc` exits meanwhile."""
    end = time.time() + limit
    while not condition():
        if proc is not None:
            check(proc.poll() is None, "%s: the process exited (%s)" % (what, proc.returncode))
        check(time.time() < end, "timed out waiting until " + what)
        time.sleep(interval)


def stop_process(proc, sig=signal.SIGTERM, timeout=15):
    """Ends `proc` with `sig`, then SIGKILL after `timeout`. Its exit status,
    and whether it ended in time."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return proc.returncode, False
    return proc.returncode, True


def log_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def log_messages(path):
    """The log's lines without their time stamps."""
    return [re.sub(r"^\[[0-9T:\-]+Z\] ", "", line) for line in log_text(path).splitlines()]


class Workspace:
    """A temporary folder with a HOME and a private runtime folder, the
    environment for the processes of one test, and every process started in it."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.home = self.path("home")
        self.runtime = self.path("run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "PULSE_SERVER"):
            self.env.pop(name, None)
        self.procs = []
        self.pulse_dir = None
        self.logs = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def spawn(self, args, log_name=None, **kwargs):
        """Starts a process in this workspace's environment; its output goes to
        `log_name` in the workspace (printed on failure) or nowhere."""
        if log_name:
            out = open(self.path(log_name), "wb")
            self.logs.append(self.path(log_name))
            kwargs.setdefault("stdout", out)
            kwargs.setdefault("stderr", subprocess.STDOUT)
        else:
            kwargs.setdefault("stdout", subprocess.DEVNULL)
            kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(args, env=kwargs.pop("env", self.env), **kwargs)
        self.procs.append(proc)
        return proc

    def start_xvfb(self, size="1280x720"):
        """A private Xvfb on a display number it picks; DISPLAY set for later
        processes. Returns the display name."""
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 size + "x24", "-nolisten", "tcp", "-noreset"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=open(self.path("xvfb.log"), "wb"))
        self.procs.append(proc)
        os.close(write_fd)
        number = b""
        end = time.time() + 20
        while not number.endswith(b"\n") and time.time() < end:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        check(number.strip(), "Xvfb did not report a display")
        self.env["DISPLAY"] = ":" + number.decode().strip()
        return self.env["DISPLAY"]

    def start_pulse(self):
        """A private PulseAudio daemon with a null sink "speakers" as the
        default output; PULSE_SERVER set for later processes."""
        self.pulse_dir = self.path("pulse")
        os.makedirs(self.pulse_dir)
        r = subprocess.run(["bash", PULSE_ENV, "start", self.pulse_dir, str(os.getpid())],
                           capture_output=True, text=True, timeout=90)
        check(r.returncode == 0, "PulseAudio did not start: " + r.stderr)
        self.env["PULSE_SERVER"] = r.stdout.strip().split("=", 1)[1]
        return self.env["PULSE_SERVER"]

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                           timeout=10)
        return r.stdout.strip()

    def print_logs(self):
        for path in self.logs:
            if os.path.exists(path):
                print("--- %s\n%s" % (os.path.basename(path), log_text(path)))

    def close(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        if self.pulse_dir:
            subprocess.run(["bash", PULSE_ENV, "stop", self.pulse_dir], timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """One velqor-server process of a workspace, with its log."""

    def __init__(self, work, binary, client, log_name="server.log"):
        self.work = work
        self.binary = binary
        self.client = client
        self.port = free_port()
        self.proc = None
        self.log_path = work.path(log_name)
        work.logs.append(self.log_path)

    @property
    def env(self):
        return self.work.env

    def start(self, *args, wait=True):
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port), *args],
                                     env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file)
        self.work.procs.append(self.proc)
        if wait:
            self.wait_for_line("local control on ")
        return self

    def log(self):
        return log_text(self.log_path)

    def messages(self):
        return log_messages(self.log_path)

    def wait_for_line(self, prefix, timeout=WAIT):
        end = time.time() + timeout
        while time.time() < end:
            if any(m.startswith(prefix) for m in self.messages()):
                return
            if self.proc.poll() is not None:
                raise Failure("server exited (%s) before %r:\n%s"
                              % (self.proc.returncode, prefix, self.log()))
            time.sleep(0.05)
        raise Failure("no %r in the log:\n%s" % (prefix, self.log()))

    def ctl(self, *args, stdin=subprocess.DEVNULL):
        r = subprocess.run([self.binary, "ctl", *args], env=self.env, stdin=stdin,
                           capture_output=True, text=True, timeout=20)
        return r.returncode, r.stdout, r.stderr

    def client_args(self, command, *args):
        return [self.client, command, "--host", "127.0.0.1", "--port", str(self.port), *args]

    def client_run(self, *args, timeout=30):
        """Runs one client command against this server; (status, output)."""
        r = subprocess.run(self.client_args(args[0], *args[1:], "--timeout", "5"),
                           env=self.env, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout + r.stderr

    def psk_file(self):
        return os.path.join(self.work.home, ".velqor-psk")

    def psk_hex(self):
        with open(self.psk_file()) as f:
            return f.read().strip()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc:
            rc, in_time = stop_process(self.proc, sig, timeout)
            check(in_time, "server did not end within %ss after %s" % (timeout, sig))
            return rc
        return None

    def assert_no_secrets(self, secrets):
        text = self.log()
        for secret in secrets:
            check(secret not in text, "secret %r found in the server log" % secret)


def no_skip(code):
    """A skip (a tool or service is missing) fails when VELQOR_NO_SKIP=1, as in
    CI, so a skip cannot pass quietly."""
    if code == SKIP and os.environ.get("VELQOR_NO_SKIP") == "1":
        print("FAIL: skipped, and VELQOR_NO_SKIP=1 forbids skipping")
        return 1
    return code


def run(main, *args):
    """Runs a test's main(work, *args) in a fresh workspace and turns its
    outcome into the process's exit status (0, 1, or SKIP; see no_skip)."""
    work = Workspace(prefix="vq-test-")
    try:
        return no_skip(main(work, *args) or 0)
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("FAIL:", failure)
        work.print_logs()
        return 1
    finally:
        work.close()
