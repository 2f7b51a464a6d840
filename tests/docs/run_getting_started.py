#!/usr/bin/env python3
"""Runs the tutorial's commands in order, as written, and checks what they print.

    run_getting_started.py DOC BUILD_DIR

DOC is docs/getting-started.md; BUILD_DIR the build whose programs the tutorial runs by their plain names.

What the Markdown marks, by the info string of its fenced blocks:

    ```sh [display] [jack] [save-window="TITLE"]
        run with bash -e -o pipefail, in the working folder
    ```python [display] [jack]
        run with /usr/bin/python3 (the block on its standard input), in the same folder
    ```json file=NAME
        written to NAME in the working folder, where the reader saves it
    ```text
        the output expected of the run block just before it (no other fenced block between them)

Every other block (```bash, ```console, one without an info string) is for the reader alone.

- `display`: DISPLAY is an Xvfb of the runner's (the first free one of :93..:99, then further up); the other
  blocks run without DISPLAY. `jack`: a JACK server runs, `jackd --no-realtime --sync -n NAME -d dummy -r 48000
  -p 256`, NAME unique to this run (every block has JACK_DEFAULT_SERVER=NAME and JACK_NO_START_SERVER=1). Both are
  started at the first block that asks and stopped at the end, on every path.
- `save-window="TITLE"`: does what the reader does while the block runs: once a window titled TITLE shows, clicks
  its **Save and close** (again each second until the window is gone), as tarvo_edit's own tests do.
- The working folder is a new temporary folder, HOME another; BUILD_DIR comes first on PATH, PYTHONPATH is
  BUILD_DIR/python, TARVO_SOURCE is the project's folder (DOC's folder's parent); other TARVO_* and XDG_*
  variables are removed. Each block runs in a fresh shell or interpreter: nothing but files carries over.
- A block fails when it ends with a status other than 0, takes longer than 300 s, or misses its expected output.

The expected output is checked loosely, standard output and standard error together (as the programs wrote them):
each line of the `text` block, stripped, must be found in a line of the output, stripped, and those output lines
must come in the same order (other lines may stand between them). Blank lines and lines that are only "..." (the
output shortened) are not checked. Inside a line, "..." stands for any text, and a number written with "~" before
it ("~0.26", "~15.4x") for any number: for the figures that vary from run to run.

The first failure ends the run with the block's text, what was expected and what came, and exit code 1.
Plain Python standard library only.
"""
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BLOCK_TIMEOUT = 300.0
RUN_KINDS = ("sh", "python")
OPTIONS = {"display", "jack"}
JACK_RATE, JACK_PERIOD = 48000, 256


class Failure(Exception):
    pass


# --- the Markdown ---------------------------------------------------------------------------------------------

class Block:
    def __init__(self, line, info, text):
        self.line = line      # of the opening fence, counted from 1
        self.info = info
        self.text = text
        words = shlex.split(info) if info else []
        self.kind = words[0] if words else ""
        self.options = set()
        self.save_window = None
        self.file = None
        self.expected = None  # the text block under a run block
        for word in words[1:]:
            if self.kind in RUN_KINDS and word in OPTIONS:
                self.options.add(word)
            elif self.kind == "sh" and word.startswith("save-window="):
                self.save_window = word[len("save-window="):]
            elif self.kind == "json" and word.startswith("file="):
                self.file = word[len("file="):]
            elif self.kind in RUN_KINDS + ("text",):
                raise Failure(f"line {line}: ```{info}: {word!r} is not one of this block's marks")
        if self.file is not None and (not self.file or os.path.isabs(self.file) or ".." in self.file.split("/")):
            raise Failure(f"line {line}: ```{info}: file= names a file in the working folder")
        if self.save_window is not None and "display" not in self.options:
            raise Failure(f"line {line}: ```{info}: save-window needs display")

    @property
    def runs(self):
        return self.kind in RUN_KINDS


def fenced_blocks(markdown):
    blocks, lines = [], markdown.split("\n")
    at = 0
    while at < len(lines):
        opening = re.match(r"^( {0,3})(`{3,})\s*(.*)$", lines[at])
        if not opening:
            at += 1
            continue
        indent, fence, info = len(opening.group(1)), opening.group(2), opening.group(3).strip()
        body, end = [], at + 1
        while end < len(lines) and not re.match(rf"^ {{0,3}}{fence}`*\s*$", lines[end]):
            text = lines[end]
            body.append(text[indent:] if text[:indent].strip() == "" else text.lstrip())
            end += 1
        if end == len(lines):
            raise Failure(f"line {at + 1}: a fenced block that never closes")
        blocks.append(Block(at + 1, info, "\n".join(body) + "\n"))
        at = end + 1
    return blocks


def tutorial_steps(markdown):
    """The blocks the runner acts on, in order, each text block hung on its run block."""
    steps, previous = [], None
    for block in fenced_blocks(markdown):
        if block.kind == "text":
            if previous is None or not previous.runs or previous.expected is not None:
                raise Failure(f"line {block.line}: a text block that follows no run block")
            previous.expected = block
        elif block.runs or block.file is not None:
            steps.append(block)
        previous = block
    if not any(step.runs for step in steps):
        raise Failure("no run blocks")
    return steps


# --- the loose comparison ---------------------------------------------------------------------------------------

TOKEN = re.compile(r"(\.\.\.|~-?\d+(?:\.\d+)?)")


def line_pattern(line):
    parts = []
    for piece in TOKEN.split(line):
        if piece == "...":
            parts.append(".*?")
        elif piece.startswith("~") and len(piece) > 1:
            parts.append(r"-?\d+(?:\.\d+)?")
        else:
            parts.append(re.escape(piece))
    return re.compile("".join(parts))


def first_mismatch(expected_text, output):
    """None when every expected line is found in order, else the expected line that was not."""
    lines = [line.strip() for line in re.split(r"\r\n|\r|\n", output)]
    at = 0
    for wanted in expected_text.split("\n"):
        wanted = wanted.strip()
        if not wanted or wanted == "...":
            continue
        pattern = line_pattern(wanted)
        while at < len(lines) and not pattern.search(lines[at]):
            at += 1
        if at == len(lines):
            return wanted
        at += 1
    return None


# --- Xvfb and jackd ----------------------------------------------------------------------------------------------

def stop(process, grace=10.0):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Services:
    def __init__(self, work, env):
        self.work, self.env = work, env
        self.xvfb = self.jackd = None
        self.display = None
        self.jack_name = f"tarvo_docs_{os.getpid()}"

    def start_display(self):
        if self.xvfb is not None:
            return
        if shutil.which("Xvfb") is None:
            raise Failure("a display block, and no Xvfb (Debian's xvfb)")
        for number in list(range(93, 100)) + list(range(100, 300)):
            server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                       "-nolisten", "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            ready, _, _ = select.select([server.stdout], [], [], 30.0)
            said = server.stdout.readline().decode().strip() if ready else ""
            server.stdout.close()
            if said:  # written once it takes clients
                self.xvfb, self.display = server, f":{number}"
                return
            stop(server)  # another server holds that number: the next one
        raise Failure("Xvfb did not start on any display from :93 up")

    def start_jack(self):
        if self.jackd is not None:
            return
        if shutil.which("jackd") is None:
            raise Failure("a jack block, and no jackd (Debian's jackd2)")
        log_path = os.path.join(self.work, "jackd.log")
        with open(log_path, "wb") as log:
            self.jackd = subprocess.Popen(["jackd", "--no-realtime", "--sync", "-n", self.jack_name, "-d", "dummy",
                                           "-r", str(JACK_RATE), "-p", str(JACK_PERIOD)],
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                          env=self.env, start_new_session=True)
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            if self.jackd.poll() is not None:
                break
            probe = subprocess.run(["jack_lsp"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=30)
            if probe.returncode == 0:
                return
            time.sleep(0.2)
        with open(log_path, "rb") as log:
            said = log.read().decode(errors="replace")
        raise Failure(f"jackd did not come up within 30 s:\n{said}")

    def stop(self):
        stop(self.jackd)
        stop(self.xvfb)


# --- the blocks ---------------------------------------------------------------------------------------------------

def xdotool(env, *arguments, timeout=30):
    try:
        return subprocess.run(["xdotool", *arguments], env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(arguments, 1, "", "")


def click_save_and_close(title, process, env, until):
    """What the reader does: Save and close on the window titled `title`, once it shows, until it is gone."""
    pattern = re.escape(title)  # xdotool takes a regular expression
    while process.poll() is None and time.monotonic() < until:
        windows = xdotool(env, "search", "--onlyvisible", "--name", pattern).stdout.split()
        if not windows:
            time.sleep(0.2)
            continue
        window = windows[0]
        time.sleep(0.5)  # a window takes input a moment after it shows
        geometry = dict(re.findall(r"^(\w+)=(\d+)$", xdotool(env, "getwindowgeometry", "--shell", window).stdout,
                                   re.MULTILINE))
        if "WIDTH" in geometry and "HEIGHT" in geometry:
            # The bar under the editor: Save and close 76 pixels from its right edge, 20 from the bottom.
            xdotool(env, "windowraise", window)
            # (Not --sync: that waits for the pointer to arrive, which it never does when the window has gone or
            # changed its size meanwhile; the move and the click reach the server in order all the same.)
            xdotool(env, "mousemove", "--window", window, str(int(geometry["WIDTH"]) - 76),
                    str(int(geometry["HEIGHT"]) - 20), "click", "1", timeout=5)
        for _ in range(10):  # a click before the window takes input is lost: again in a second
            if process.poll() is not None or xdotool(env, "getwindowname", window).returncode != 0:
                break
            time.sleep(0.1)


def run_block(block, work_dir, env, services):
    block_env = dict(env)
    if "display" in block.options:
        services.start_display()
        block_env["DISPLAY"] = services.display
    if "jack" in block.options:
        services.start_jack()
    if block.kind == "sh":
        command, given = ["bash", "-e", "-o", "pipefail", "-c", block.text], None
    else:
        command, given = ["/usr/bin/python3", "-"], block.text.encode()
    process = subprocess.Popen(command, cwd=work_dir, env=block_env, start_new_session=True,
                               stdin=subprocess.PIPE if given is not None else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + BLOCK_TIMEOUT
    clicker = None
    if block.save_window is not None:
        clicker = threading.Thread(target=click_save_and_close,
                                   args=(block.save_window, process, block_env, deadline), daemon=True)
        clicker.start()
    timed_out = False
    try:
        output, _ = process.communicate(given, timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired:
        timed_out = True
        output = b""
    finally:
        # Whatever the block left running (its process group) goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if timed_out:
            try:
                output, _ = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                output = b"(its output could not be read: a process outside its group holds it)"
        process.wait()
        if clicker is not None:
            clicker.join(60)
    return process.returncode, output.decode(errors="replace"), timed_out


def describe(block, expected_line, output, why):
    said = [f"run_getting_started: line {block.line}: {why}", f"--- the block (```{block.info}):", block.text.rstrip()]
    if block.expected is not None:
        said += [f"--- expected (line {block.expected.line}):", block.expected.text.rstrip()]
    if expected_line is not None:
        said += [f"--- not found, in order: {expected_line}"]
    said += ["--- the output:", output.rstrip() or "(nothing)"]
    return "\n".join(said)


def main(arguments):
    if len(arguments) != 2:
        print("usage: run_getting_started.py DOC BUILD_DIR", file=sys.stderr)
        return 2
    doc, build_dir = (os.path.abspath(a) for a in arguments)
    source_dir = os.path.dirname(os.path.dirname(doc))
    if not os.path.isfile(os.path.join(build_dir, "tarvo_render")):
        print(f"run_getting_started: no tarvo_render in {build_dir}", file=sys.stderr)
        return 2
    started = time.monotonic()
    with open(doc, encoding="utf-8") as f:
        markdown = f.read()
    work = tempfile.mkdtemp(prefix="tarvo_getting_started_")
    services = None
    try:
        steps = tutorial_steps(markdown)
        home, work_dir = os.path.join(work, "home"), os.path.join(work, "tour")
        os.makedirs(home)
        os.makedirs(work_dir)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TARVO_", "XDG_", "JACK_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, PATH=build_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   PYTHONPATH=os.path.join(build_dir, "python"), TARVO_SOURCE=source_dir,
                   PYTHONDONTWRITEBYTECODE="1", JACK_NO_START_SERVER="1", JACK_NO_AUDIO_RESERVATION="1")
        services = Services(work, env)
        env["JACK_DEFAULT_SERVER"] = services.jack_name
        checked = 0
        for block in steps:
            if block.file is not None:
                with open(os.path.join(work_dir, block.file), "w", encoding="utf-8") as f:
                    f.write(block.text)
                print(f"run_getting_started: line {block.line}: wrote {block.file}", flush=True)
                continue
            began = time.monotonic()
            code, output, timed_out = run_block(block, work_dir, env, services)
            if timed_out:
                raise Failure(describe(block, None, output, f"still running after {BLOCK_TIMEOUT:.0f} s"))
            if code != 0:
                raise Failure(describe(block, None, output, f"ended with status {code}"))
            if block.expected is not None:
                missing = first_mismatch(block.expected.text, output)
                if missing is not None:
                    raise Failure(describe(block, missing, output, "the output is not what the tutorial shows"))
                checked += 1
            first = block.text.strip().split("\n")[0]
            marks = " ".join(sorted(block.options))
            print(f"run_getting_started: line {block.line}: ok ({time.monotonic() - began:.1f} s, {block.kind}"
                  f"{' ' + marks if marks else ''}{', output checked' if block.expected is not None else ''}): "
                  f"{first[:70]}", flush=True)
        runs = sum(1 for block in steps if block.runs)
        print(f"run_getting_started: {runs} blocks run, {checked} outputs checked, "
              f"in {time.monotonic() - started:.0f} s: {os.path.relpath(doc, source_dir)} works as written")
        return 0
    except Failure as failure:
        print(str(failure), file=sys.stderr)
        return 1
    finally:
        if services is not None:
            services.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
