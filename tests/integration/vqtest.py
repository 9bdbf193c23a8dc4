"""Shared helpers of the process tests and the benches: a workspace with its own
HOME, the real velqor-server with log waiting, the reference client, a private
Xvfb (or another X server) and a private PulseAudio daemon, helper processes
spoken to in lines (the probe window, the check programs), and readings of a
process's CPU time and RSS. Every process a test starts through these helpers
ends with the workspace (Workspace.close), whatever the outcome."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SKIP = 77
# Generous: the machine running the tests may be busy with builds.
WAIT = 45.0
# The system interpreter: python3-gi is installed for it, not for another python3 on PATH.
GTK_PYTHON = "/usr/bin/python3"
# The unprivileged user of tests whose compositor refuses root (sway).
TEST_USER = "velqor-test"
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
    """Polls `condition` until it returns a true value, and returns that value;
    fails after `limit` seconds or when `proc` exits meanwhile."""
    end = time.time() + limit
    value = condition()
    while not value:
        if proc is not None:
            check(proc.poll() is None, "%s: the process exited (%s)" % (what, proc.returncode))
        check(time.time() < end, "timed out waiting until " + what)
        time.sleep(interval)
        value = condition()
    return value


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
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def log_messages(path):
    """The log's lines without their time stamps."""
    return [re.sub(r"^\[[0-9T:\-]+Z\] ", "", line) for line in log_text(path).splitlines()]


def decoded_luma(video, index, width, height, folder):
    """The Y plane of frame `index` of a recorded stream, as coded (a conversion
    to grey would stretch the video range); fails when ffmpeg reports any error."""
    out = os.path.join(folder, "frame%d.yuv" % index)
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf",
                        "select=eq(n\\,%d)" % index, "-frames:v", "1", "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", out], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stderr == "", "ffmpeg frame %d: %s" % (index, r.stderr))
    with open(out, "rb") as f:
        data = f.read()
    check(len(data) == width * height * 3 // 2, "frame %d has %d bytes" % (index, len(data)))
    return data[:width * height]


def cpu_seconds(pid):
    """utime + stime of the process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        # Fields after the command: state is field 3, utime 14 and stime 15.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    """The process's resident set in kB (0 when /proc does not say)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssSampler(threading.Thread):
    """Samples a process's RSS every 50 ms into `samples` as (monotonic time,
    kB) until `stop` or until the process is gone."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True

    def run(self):
        while self.running:
            try:
                self.samples.append((time.monotonic(), rss_kb(self.pid)))
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join()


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
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                     "XDG_SESSION_TYPE", "PULSE_SERVER"):
            self.env.pop(name, None)
        self.procs = []
        self.pulse_dir = None
        self.logs = []
        self.user = None  # (uid, gid) of the unprivileged user later processes run as

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def use_test_user(self, name=TEST_USER):
        """Runs later processes (spawn, Server, the probe window) as the
        unprivileged user `name`, made when missing (a compositor that refuses
        root, such as sway); the workspace becomes theirs. Programs they run
        from a folder they cannot reach are copied in first (user_binary)."""
        if self.user:
            return
        if subprocess.run(["id", "-u", name], capture_output=True).returncode != 0:
            r = subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                                "/usr/sbin/nologin", name], capture_output=True, text=True,
                               timeout=60)
            check(r.returncode == 0, "useradd %s: %s" % (name, r.stderr))
        import pwd
        entry = pwd.getpwnam(name)
        self.user = (entry.pw_uid, entry.pw_gid)
        for folder, dirs, files in os.walk(self.dir):
            for item in [folder] + [os.path.join(folder, f) for f in dirs + files]:
                os.lchown(item, *self.user)
        os.chmod(self.dir, 0o700)
        self._sanitizer_files_for_user()

    def _sanitizer_files_for_user(self):
        """A sanitizer build names its suppressions and report folder by paths
        in the source tree, which the test user may not reach: copies of the
        suppressions go into the workspace, and reports are written there and
        moved to the named folder when the workspace closes."""
        folder = self.path("sanitizer")
        os.makedirs(folder)
        os.chown(folder, *self.user)
        self.report_moves = []
        for var in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if var not in self.env:
                continue
            options = []
            for option in re.split(r"[ :]+", self.env[var].strip()):
                key, _, value = option.partition("=")
                if key == "suppressions" and value:
                    copy = os.path.join(folder, var + "-" + os.path.basename(value))
                    shutil.copy(value, copy)
                    os.chown(copy, *self.user)
                    option = "suppressions=" + copy
                elif key == "log_path" and value:
                    self.report_moves.append(os.path.dirname(value))
                    option = "log_path=" + os.path.join(folder, os.path.basename(value))
                if option:
                    options.append(option)
            self.env[var] = " ".join(options)

    def _move_sanitizer_reports(self):
        folder = self.path("sanitizer")
        for target in getattr(self, "report_moves", []):
            for name in os.listdir(folder):
                if not name.startswith(("ASAN_", "LSAN_", "UBSAN_", "TSAN_")):
                    shutil.copy(os.path.join(folder, name), os.path.join(target, name))

    def as_user(self, args):
        """`args` run as the test user when there is one (the environment kept)."""
        if not self.user:
            return list(args)
        uid, gid = self.user
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--init-groups", "--",
                *args]

    def user_binary(self, path):
        """`path`, or for the test user a copy of it in the workspace (the
        build tree may sit in a folder only root can enter)."""
        if not self.user:
            return path
        folder = self.path("bin")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, *self.user)
        copy = os.path.join(folder, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy2(path, copy)
            os.chown(copy, *self.user)
        return copy

    def start_sway(self, outputs=("1280x720",), limit=WAIT):
        """A private headless sway (a wlroots compositor) as the test user, one
        headless output per entry of `outputs` (WIDTHxHEIGHT, laid out left to
        right), rendering in software. WAYLAND_DISPLAY, SWAYSOCK and
        XDG_SESSION_TYPE=wayland are set for later processes. Returns the
        Wayland display name."""
        missing = missing_tools("sway", "swaymsg", "setpriv")
        check(not missing, "the wlroots session needs " + ", ".join(missing))
        self.use_test_user()
        config = self.path("sway.conf")
        x = 0
        with open(config, "w") as f:
            f.write("xwayland disable\n")
            for number, size in enumerate(outputs, 1):
                width, _ = size.split("x")
                f.write("output HEADLESS-%d resolution %s position %d 0\n" % (number, size, x))
                x += int(width)
        os.chown(config, *self.user)
        env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                   WLR_RENDERER="pixman", WLR_HEADLESS_OUTPUTS=str(len(outputs)))
        self.spawn(["sway", "-c", config], log_name="sway.log", env=env)

        def socket_named(prefix):
            names = [n for n in os.listdir(self.runtime) if n.startswith(prefix)
                     and not n.endswith(".lock")]
            return names[0] if names else None

        wait_for("sway's Wayland socket", lambda: socket_named("wayland-"), limit=limit)
        wait_for("sway's IPC socket", lambda: socket_named("sway-ipc."), limit=limit)
        self.env["WAYLAND_DISPLAY"] = socket_named("wayland-")
        self.env["SWAYSOCK"] = os.path.join(self.runtime, socket_named("sway-ipc."))
        self.env["XDG_SESSION_TYPE"] = "wayland"
        wait_for("sway's outputs", lambda: self.swaymsg("-t", "get_outputs").count(
            '"name"') >= len(outputs), limit=limit)
        return self.env["WAYLAND_DISPLAY"]

    def swaymsg(self, *args):
        r = subprocess.run(self.as_user(["swaymsg", *args]), env=self.env, capture_output=True,
                           text=True, timeout=20)
        return r.stdout

    def spawn(self, args, log_name=None, **kwargs):
        """Starts a process in this workspace's environment (as the test user
        when there is one); its output goes to `log_name` in the workspace
        (printed on failure) or nowhere."""
        if log_name:
            out = open(self.path(log_name), "wb")
            self.logs.append(self.path(log_name))
            kwargs.setdefault("stdout", out)
            kwargs.setdefault("stderr", subprocess.STDOUT)
        else:
            kwargs.setdefault("stdout", subprocess.DEVNULL)
            kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(self.as_user(args), env=kwargs.pop("env", self.env), **kwargs)
        self.procs.append(proc)
        return proc

    def start_xvfb(self, size="1280x720"):
        """A private Xvfb of `size` (WIDTHxHEIGHT) on a display number it picks;
        DISPLAY set for later processes. Returns the display name."""
        return self.start_x_server(["Xvfb", "-screen", "0", size + "x24", "-nolisten", "tcp",
                                    "-noreset"], stderr_name="xvfb.log")

    def start_x_server(self, args, limit=30, stderr_name=None):
        """Starts the X server `args` (its program, then its options) with
        -displayfd, so that it picks a free display number; DISPLAY set for
        later processes. Its stderr goes to `stderr_name` in the workspace or
        nowhere. Returns the display name."""
        read_fd, write_fd = os.pipe()
        stderr = open(self.path(stderr_name), "wb") if stderr_name else subprocess.DEVNULL
        proc = subprocess.Popen([args[0], "-displayfd", str(write_fd), *args[1:]],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=stderr)
        self.procs.append(proc)
        os.close(write_fd)
        number = b""
        end = time.time() + limit
        while not number.endswith(b"\n"):
            left = end - time.time()
            if left <= 0 or not select.select([read_fd], [], [], left)[0]:
                break
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        check(number.strip(), "%s did not report a display" % os.path.basename(args[0]))
        self.env["DISPLAY"] = ":" + number.decode().strip()
        return self.env["DISPLAY"]

    def start_gnome(self, monitors=("1280x720",), pulse=False, limit=WAIT):
        """A private headless GNOME Wayland session: a session bus, PipeWire and
        WirePlumber, then mutter with one virtual monitor per entry of
        `monitors` (WIDTHxHEIGHT); with pulse=True also PipeWire's PulseAudio
        layer (PULSE_SERVER set). DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY and
        XDG_SESSION_TYPE=wayland are set for later processes. Returns the
        Wayland display name."""
        missing = missing_tools("dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus")
        check(not missing, "the GNOME session needs " + ", ".join(missing))
        bus_socket = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_socket
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]], log_name="dbus.log")
        wait_for("the session bus", lambda: os.path.exists(bus_socket), limit=limit)
        self.spawn(["pipewire"], log_name="pipewire.log")
        wait_for("PipeWire", lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")),
                 limit=limit)
        self.spawn(["wireplumber"], log_name="wireplumber.log")
        if pulse:
            self.spawn(["pipewire-pulse"], log_name="pipewire-pulse.log")
            native = os.path.join(self.runtime, "pulse", "native")
            wait_for("pipewire-pulse", lambda: os.path.exists(native), limit=limit)
            self.env["PULSE_SERVER"] = "unix:" + native
        display = "vq-wayland-%d" % os.getpid()
        args = ["mutter", "--headless", "--no-x11", "--wayland-display", display]
        for size in monitors:
            args += ["--virtual-monitor", size]
        self.spawn(args, log_name="mutter.log")

        def has(name):
            r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus",
                                "-o", "/org/freedesktop/DBus", "-m",
                                "org.freedesktop.DBus.NameHasOwner", name],
                               env=self.env, capture_output=True, text=True, timeout=10)
            return "true" in r.stdout

        wait_for("mutter's remote-desktop service",
                 lambda: all(has("org.gnome.Mutter." + n)
                             for n in ("RemoteDesktop", "ScreenCast", "DisplayConfig")),
                 limit=limit, interval=0.2)
        wait_for("the Wayland socket", lambda: os.path.exists(os.path.join(self.runtime, display)),
                 limit=limit)
        self.env["WAYLAND_DISPLAY"] = display
        self.env["XDG_SESSION_TYPE"] = "wayland"
        return display

    def start_wayland_probe(self, colour="20a040", backend="wayland", at=None):
        """The probe window (gnome/wayland_probe.py) on this workspace's Wayland
        display (or its X display with backend="x11"), full screen in `colour`
        on the primary monitor or the one holding layout point `at` (X, Y);
        returns a WaylandProbe once it has drawn."""
        return WaylandProbe(self, colour, backend, at)

    def start_pulse(self, restart=False):
        """A private PulseAudio daemon with a null sink "speakers" as the
        default output; PULSE_SERVER set for later processes. restart=True
        starts it again after stop_pulse, at the same address, and leaves the
        default output to whatever its returning clients choose."""
        env = None
        if restart:
            env = dict(os.environ, VQ_PULSE_RESTART="1")
        else:
            self.pulse_dir = self.path("pulse")
            os.makedirs(self.pulse_dir)
        r = subprocess.run(["bash", PULSE_ENV, "start", self.pulse_dir, str(os.getpid())],
                           capture_output=True, text=True, timeout=90, env=env)
        check(r.returncode == 0, "PulseAudio did not start: " + r.stderr)
        self.env["PULSE_SERVER"] = r.stdout.strip().split("=", 1)[1]
        return self.env["PULSE_SERVER"]

    def stop_pulse(self):
        subprocess.run(["bash", PULSE_ENV, "stop", self.pulse_dir], timeout=30)

    def pulse_pid(self):
        with open(os.path.join(self.pulse_dir, "pulse.pid")) as f:
            return int(f.read())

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
        if self.user:
            self._move_sanitizer_reports()
        if self.pulse_dir:
            self.stop_pulse()
        shutil.rmtree(self.dir, ignore_errors=True)


class LineProcess:
    """A helper process of a workspace spoken to in lines: commands on its
    stdin, answers on its stdout, collected by a thread as they come so that
    a wait never blocks on the pipe. Runs as the test user when there is one;
    its stderr goes to `log_name` in the workspace, and it ends with it."""

    def __init__(self, work, args, log_name, env=None):
        self.log_path = work.path(log_name)
        work.logs.append(self.log_path)
        self.proc = subprocess.Popen(work.as_user(args), env=work.env if env is None else env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.log_path, "wb"), text=True)
        work.procs.append(self.proc)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        """The lines it wrote so far."""
        with self.lock:
            return list(self.lines)

    def wait_for(self, what, condition, limit=WAIT):
        """Polls `condition` on the lines so far (see wait_for); fails when the
        process exits first."""
        return wait_for(what, lambda: condition(self.output()), proc=self.proc, limit=limit)

    def send(self, *commands):
        for command in commands:
            self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def ask(self, command, answer_prefix):
        """Sends `command`; the first new line starting with `answer_prefix`."""
        before = len(self.output())
        self.send(command)
        return self.wait_for("the answer to " + command, lambda lines: next(
            (line for line in lines[before:] if line.startswith(answer_prefix)), None))


class WaylandProbe(LineProcess):
    """The full-screen probe window: its event lines, and its clipboard commands."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gnome", "wayland_probe.py")

    def __init__(self, work, colour, backend="wayland", at=None):
        env = dict(work.env, GDK_BACKEND=backend, NO_AT_BRIDGE="1")
        script = work.user_binary(self.SCRIPT)
        args, log_name = [GTK_PYTHON, "-u", script, colour], "probe.log"
        if at:
            args.append("%d,%d" % at)
            log_name = "probe-at-%d-%d.log" % at
        super().__init__(work, args, log_name, env=env)
        self.wait_for("the probe window", lambda lines: "ready" in lines)

    def events(self):
        return self.output()

    def since(self, mark, kind):
        """The fields after `kind` of its `kind` lines (button, key, scroll)
        from line `mark` on."""
        return [line.split()[1:] for line in self.events()[mark:] if line.split()[0] == kind]

    def texts(self, mark=0):
        """The entry's text after each of its changes from line `mark` on."""
        return [json.loads(line[5:]) for line in self.events()[mark:] if line.startswith("text ")]

    def text(self):
        """The entry's text after its last change."""
        texts = self.texts()
        return texts[-1] if texts else ""

    def read_clipboard(self):
        """The window's answer to one read of its clipboard (its "clipboard" line)."""
        return self.ask("read", "clipboard ")


class CheckProgram(LineProcess):
    """A check program (a small driver of one backend's adapters that speaks a
    line protocol): commands in, answer lines out, its log in check.log; ready
    for commands once constructed."""

    def __init__(self, work, program):
        super().__init__(work, [work.user_binary(program)], "check.log")
        self.wait_for("the check program", lambda lines: "ready" in lines)

    def log(self):
        return log_messages(self.log_path)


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

    def start(self, *args, wait=True, wrapper=()):
        """Starts the server with `args` after --port, behind the command
        `wrapper` if one is given; waits for its local control line unless
        wait=False."""
        self.log_file = open(self.log_path, "wb")
        binary = self.work.user_binary(self.binary)
        self.proc = subprocess.Popen(self.work.as_user([*wrapper, binary, "--port",
                                                        str(self.port), *args]),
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

    def wait_for_line(self, prefix, timeout=WAIT, count=1):
        """Waits until `count` log lines start with `prefix`; fails when the
        server exits first."""
        end = time.time() + timeout
        while time.time() < end:
            if sum(1 for m in self.messages() if m.startswith(prefix)) >= count:
                return
            if self.proc.poll() is not None:
                raise Failure("server exited (%s) before %r:\n%s"
                              % (self.proc.returncode, prefix, self.log()))
            time.sleep(0.05)
        raise Failure("no %r (x%d) in the log:\n%s" % (prefix, count, self.log()))

    def ctl(self, *args, stdin=subprocess.DEVNULL):
        r = subprocess.run(self.work.as_user([self.work.user_binary(self.binary), "ctl", *args]),
                           env=self.env, stdin=stdin,
                           capture_output=True, text=True, timeout=20)
        return r.returncode, r.stdout, r.stderr

    def client_args(self, command, *args):
        return [self.client, command, "--host", "127.0.0.1", "--port", str(self.port), *args]

    def client_command(self, *args, answer_wait=10, key=True):
        """The client command line that runs `args` against this server: the
        client's command and its operand first (it wants them there), then the
        options; with the server's key file unless key=False, and --timeout
        `answer_wait` (seconds for connecting and for each answer) unless None."""
        command = [self.client, *args, "--host", "127.0.0.1", "--port", str(self.port)]
        if key:
            command += ["--psk-file", self.psk_file()]
        if answer_wait is not None:
            command += ["--timeout", str(answer_wait)]
        return command

    def _client(self, command, timeout):
        return subprocess.run(command, env=self.env, capture_output=True, encoding="utf-8",
                              errors="replace", timeout=timeout)

    def client_run(self, *args, timeout=30, answer_wait=5, key=False):
        """Runs one client command against this server (see client_command;
        without the server's key unless key=True); (status, stdout + stderr)."""
        r = self._client(self.client_command(*args, answer_wait=answer_wait, key=key), timeout)
        return r.returncode, r.stdout + r.stderr

    def client_ok(self, *args, timeout=120, answer_wait=10):
        """Runs one client command with the server's key; fails unless it exits
        with 0. Returns its standard output."""
        r = self._client(self.client_command(*args, answer_wait=answer_wait), timeout)
        check(r.returncode == 0, "velqor-client %s failed (%d):\n%s\nserver log:\n%s"
              % (args[0], r.returncode, r.stdout + r.stderr, self.log()))
        return r.stdout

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


def run_case(cases, args):
    """Runs the case that args[0] names in `cases` (functions of a workspace
    and the rest of `args`) in a fresh workspace, as run does; "PASS" when it
    returns."""
    def main(work, case, *case_args):
        cases[case](work, *case_args)
        print("PASS")
        return 0
    return run(main, *args)
