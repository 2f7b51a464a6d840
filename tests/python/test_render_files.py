"""tarvo.render_files and tarvo_render --scheduler: many files through one
chain, on this machine and on a Dask LocalCluster of two worker processes,
each file rendered by the real tarvo_render and bridge."""
import filecmp
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tarvo

distributed = pytest.importorskip("distributed")

from conftest import CRASH_MARKER, TEST_GAIN, write_float_wav

RENDER = os.environ["TARVO_RENDER"]


def gain_job(**settings):
    parameters = {"Gain": 0.5}
    parameters.update(settings)
    return {"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": parameters}]}


def make_inputs(folder, count, frames=24000, crash_in=None):
    """count noise files, some in a sub-folder; crash_in: the index of one
    that carries the crash marker."""
    rng = np.random.default_rng(11)
    names = []
    for index in range(count):
        name = ("sub/%02d.wav" if index % 3 == 2 else "%02d.wav") % index
        audio = rng.uniform(-0.3, 0.3, (2, frames)).astype(np.float32)
        if index == crash_in:
            audio[1, frames // 2] = CRASH_MARKER
        write_float_wav(folder / name, audio)
        names.append(name)
    return names


def partials(folder):
    return [str(path) for path in pathlib.Path(folder).rglob("*") if ".partial-" in path.name]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        with distributed.Client(local) as client:
            yield local, client


def test_two_workers_and_this_machine_render_what_the_batch_renders(tmp_path, cluster):
    _, client = cluster
    names = make_inputs(tmp_path / "in", 7)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    batch = subprocess.run([RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "batch"), "--quiet"],
                           capture_output=True, text=True)
    assert batch.returncode == 0, batch.stderr

    seen = []
    on_cluster = tarvo.render_files(job, tmp_path / "in", tmp_path / "cluster", client=client,
                                    progress=lambda entry, done, total: seen.append((done, total)))
    here = tarvo.render_files(job, [tmp_path / "in"], tmp_path / "here")
    for report in (on_cluster, here):
        assert (report["total"], report["rendered"], report["failed"], report["skipped"]) == (7, 7, 0, 0)
        assert all(entry["status"] == "rendered" and entry["attempts"] == 1 for entry in report["files"])
    assert seen == [(done, 7) for done in range(1, 8)]
    assert len({address for entry in on_cluster["files"] for address in entry["workers"]}) == 2, "both workers took files"
    for name in names:
        for folder in ("cluster", "here"):
            assert filecmp.cmp(tmp_path / "batch" / name, tmp_path / folder / name, shallow=False), (folder, name)
    assert not partials(tmp_path)


def test_a_crashing_file_is_retried_on_the_other_worker_then_reported_and_the_rest_render(tmp_path, cluster):
    _, client = cluster
    make_inputs(tmp_path / "in", 5, crash_in=1)
    report = tarvo.render_files(gain_job(), tmp_path / "in", tmp_path / "out", client=client,
                                report=tmp_path / "report.json")
    assert (report["rendered"], report["failed"]) == (4, 1)
    failed = [entry for entry in report["files"] if entry["status"] == "failed"]
    assert failed[0]["input"].endswith("01.wav")
    assert failed[0]["attempts"] == 2
    assert "bridge crashed (signal 11): [CRASH] tarvo_bridge" in failed[0]["reason"]
    assert len(set(failed[0]["workers"])) == 2, "the retry went to the other worker"
    assert not (tmp_path / "out" / "01.wav").exists()
    assert json.loads((tmp_path / "report.json").read_text())["failed"] == 1
    assert not partials(tmp_path)


def test_a_worker_killed_in_the_middle_of_a_batch_loses_nothing(tmp_path):
    # Each file takes about half a second (the plug-in sleeps 5 ms a block).
    names = make_inputs(tmp_path / "in", 8, frames=48000 // 2 * 2)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        with distributed.Client(local) as client:
            pids = client.run(os.getpid)
            outcome = {}
            batch = threading.Thread(target=lambda: outcome.update(
                report=tarvo.render_files(gain_job(Slow=5), tmp_path / "in", tmp_path / "out", client=client)))
            batch.start()
            deadline = time.monotonic() + 120
            under_way = []
            while not under_way and time.monotonic() < deadline:
                under_way = partials(tmp_path / "out")  # (renamed a moment later: keep what was seen)
                time.sleep(0.01)
            assert under_way, "a render was under way"
            os.kill(next(iter(pids.values())), signal.SIGKILL)
            batch.join(300)
            assert not batch.is_alive()
    report = outcome["report"]
    assert report["total"] == 8
    for entry in report["files"]:
        assert entry["status"] in ("rendered", "failed")
        if entry["status"] == "failed":
            assert entry["reason"]
    assert report["rendered"] == 8, report  # Dask ran the lost tasks again
    reference = tarvo.render_files(gain_job(), tmp_path / "in", tmp_path / "reference")
    for entry in report["files"]:
        if entry["status"] == "rendered":
            name = pathlib.Path(entry["output"]).relative_to(tmp_path / "out")
            assert filecmp.cmp(entry["output"], tmp_path / "reference" / name, shallow=False), name
    assert not partials(tmp_path), "no partial output is left"
    assert len(names) == 8


def test_a_batch_run_again_with_its_report_skips_what_is_done(tmp_path, cluster):
    _, client = cluster
    names = make_inputs(tmp_path / "in", 4)
    job = gain_job()
    first = tarvo.render_files(job, tmp_path / "in", tmp_path / "out", client=client, report=tmp_path / "r.json")
    assert first["rendered"] == 4
    stamps = {name: (tmp_path / "out" / name).stat().st_mtime_ns for name in names}
    # One input changes; one output is removed; the rest stays as it was.
    time.sleep(0.01)
    write_float_wav(tmp_path / "in" / names[0], np.zeros((2, 1000), dtype=np.float32))
    (tmp_path / "out" / names[3]).unlink()
    second = tarvo.render_files(job, tmp_path / "in", tmp_path / "out", client=client, report=tmp_path / "r.json")
    status = {pathlib.Path(entry["output"]).relative_to(tmp_path / "out").as_posix(): entry["status"]
              for entry in second["files"]}
    assert status == {names[0]: "rendered", names[1]: "skipped", names[2]: "skipped", names[3]: "rendered"}
    assert (second["rendered"], second["skipped"]) == (2, 2)
    for name in names[1:3]:
        assert (tmp_path / "out" / name).stat().st_mtime_ns == stamps[name]
    # The same report read by tarvo_render's own batch: nothing left to do.
    again = subprocess.run([RENDER, second["job"], str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"),
                            "--report", str(tmp_path / "r.json")], capture_output=True, text=True)
    assert again.returncode == 0, again.stderr
    assert "0 of 4 files rendered, 0 failed, 4 skipped" in again.stderr
    assert json.loads((tmp_path / "r.json").read_text())["skipped"] == 4
    # Another job: nothing of the earlier runs counts.
    third = tarvo.render_files(gain_job(Gain=0.25), tmp_path / "in", tmp_path / "out", report=tmp_path / "r.json")
    assert third["rendered"] == 4


def test_tarvo_render_hands_a_batch_to_the_scheduler(tmp_path, cluster):
    local, _ = cluster
    make_inputs(tmp_path / "in", 3, crash_in=2)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    run = subprocess.run([RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"),
                          "--scheduler", local.scheduler_address, "--report", str(tmp_path / "r.json"),
                          "--retries", "0"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 5, run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("tarvo_render: ")]
    assert "tarvo_render: 2 of 3 files rendered, 1 failed" in lines[-2], run.stderr
    assert lines[-1].startswith("tarvo_render: failed %s: bridge crashed" % (tmp_path / "in" / "sub" / "02.wav")), lines
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["rendered"] == 2 and [e["attempts"] for e in report["files"] if e["status"] == "failed"] == [1]
    assert "RuntimeWarning" not in run.stderr, run.stderr
    unreachable = subprocess.run([RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out2"),
                                  "--scheduler", "tcp://127.0.0.1:9"], capture_output=True, text=True, timeout=600)
    assert unreachable.returncode == 3
    assert "tarvo_render: cannot reach the scheduler tcp://127.0.0.1:9" in unreachable.stderr


@pytest.mark.parametrize("option, said", [
    ("--verbose", "--verbose does not go with --scheduler: each file's bridge runs on a worker"),
    ("--jobs", "--jobs does not go with --scheduler: the cluster's workers take the files"),
    ("--plan", "--plan does not go with --scheduler"),
])
def test_a_batch_option_a_cluster_does_not_take_is_refused_not_taken_for_an_input(tmp_path, cluster, option, said):
    local, _ = cluster
    make_inputs(tmp_path / "in", 1)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    arguments = [RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"), "--scheduler",
                 local.scheduler_address, option] + (["2"] if option == "--jobs" else [])
    run = subprocess.run(arguments, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 1, run.stderr
    assert "tarvo_render: " + said in run.stderr, run.stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").rglob("*.wav"))


def test_a_plugin_that_hangs_while_loading_fails_each_file_at_the_load_timeout(tmp_path, cluster):
    local, _ = cluster
    make_inputs(tmp_path / "in", 2)
    job = tmp_path / "job.json"
    hang = os.path.join(os.environ["TARVO_FAULTY_VST3_DIR"], "HangOnLoad.vst3")
    job.write_text(json.dumps({"fx_chain": [{"type": "vst3", "path": hang}]}))
    for how in (["--jobs", "2"], ["--scheduler", local.scheduler_address]):
        started = time.monotonic()
        run = subprocess.run([RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"),
                              "--load-timeout", "1", "--retries", "0"] + how,
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 5, run.stderr
        assert run.stderr.count("the bridge did not get ready within 1 s") == 2, run.stderr
        assert time.monotonic() - started < 100, "the load timeout was not the one given"


# ---- resuming renders again whatever the output depends on ---------------------------------

def render_batch(job, inputs, out_dir, report, *options):
    return subprocess.run([RENDER, str(job)] + [str(path) for path in inputs]
                          + ["--out-dir", str(out_dir), "--report", str(report), "--quiet"] + list(options),
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("options", [
    ["--tail", "1"],
    ["--sample-rate", "44100"],
    ["--block", "64"],
    ["--no-latency-compensation"],
    ["--bridge", "LINKED_BRIDGE"],
], ids=["tail", "sample_rate", "block", "no_latency_compensation", "bridge"])
def test_a_batch_run_again_with_other_render_options_renders_everything_again(tmp_path, options):
    make_inputs(tmp_path / "in", 2)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    first = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json")
    assert first.returncode == 0, first.stderr
    same = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json")
    assert "0 of 2 files rendered, 0 failed, 2 skipped" in same.stderr
    if "LINKED_BRIDGE" in options:  # the same program by another path: another bridge as far as anyone can tell
        (tmp_path / "bridge").symlink_to(pathlib.Path(RENDER).parent / "tarvo_bridge")
        options = ["--bridge", str(tmp_path / "bridge")]
    other = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json", *options)
    assert other.returncode == 0, other.stderr
    assert "2 of 2 files rendered, 0 failed" in other.stderr
    # ...and those options are what the next run compares with.
    again = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json", *options)
    assert "0 of 2 files rendered, 0 failed, 2 skipped" in again.stderr


@pytest.mark.parametrize("how", ["tarvo_render", "render_files"])
def test_files_rendered_while_a_plugin_was_missing_are_rendered_again_once_it_is_there(tmp_path, how):
    names = make_inputs(tmp_path / "in", 2)
    later = tmp_path / "plugins" / "Later.vst3"
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 0.5}},
                                            {"type": "vst3", "path": str(later), "parameters": {"Gain": 0.5}}]}))

    def run():
        if how == "render_files":
            return tarvo.render_files(job, tmp_path / "in", tmp_path / "out", report=tmp_path / "r.json",
                                      allow_missing=True)
        batch = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json", "--allow-missing")
        assert batch.returncode == 0, batch.stderr
        return json.loads((tmp_path / "r.json").read_text())

    dry = run()
    assert [entry["complete"] for entry in dry["files"]] == [False, False]
    before = {name: (tmp_path / "out" / name).read_bytes() for name in names}
    # The plug-in is installed (a bundle's binary is named after the bundle).
    shutil.copytree(pathlib.Path(TEST_GAIN), later)
    binary = next(later.glob("Contents/*/TarvoTestGain.*"))
    binary.rename(binary.with_name("Later" + binary.suffix))
    whole = run()
    assert [(entry["status"], entry["complete"]) for entry in whole["files"]] == [("rendered", True)] * 2
    for name in names:
        assert (tmp_path / "out" / name).read_bytes() != before[name], "rendered through both gains now"
    assert [entry["status"] for entry in run()["files"]] == ["skipped"] * 2


def test_a_job_or_an_input_changed_while_the_batch_runs_is_not_taken_for_what_was_rendered(tmp_path):
    # Each file takes about a second (the plug-in sleeps 20 ms a call).
    names = make_inputs(tmp_path / "in", 2, frames=48000)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job(Slow=20)))
    batch = subprocess.Popen([RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"),
                              "--report", str(tmp_path / "r.json"), "--jobs", "1", "--quiet"],
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not partials(tmp_path / "out") and time.monotonic() < deadline:
            time.sleep(0.005)
        assert partials(tmp_path / "out"), "the first file was under way"
        # While the first file renders: its input is written again, and the job is edited.
        write_float_wav(tmp_path / "in" / names[0], np.zeros((2, 48000), dtype=np.float32))
        job.write_text(json.dumps(gain_job(Slow=20)) + "\n")
        _, errors = batch.communicate(timeout=300)
    finally:
        batch.kill()
    assert batch.returncode == 5, errors
    assert "tarvo_render: failed %s: %s changed while it was rendered: render it again" % (
        tmp_path / "in" / names[0], tmp_path / "in" / names[0]) in errors
    report = json.loads((tmp_path / "r.json").read_text())
    assert [entry["status"] for entry in report["files"]] == ["failed", "rendered"]
    # The report holds the job as it was when the batch began: the next run renders everything.
    again = render_batch(job, [tmp_path / "in"], tmp_path / "out", tmp_path / "r.json")
    assert "2 of 2 files rendered, 0 failed" in again.stderr, again.stderr


# ---- Ctrl-C -------------------------------------------------------------------------------

def renders_running_for(folder):
    """tarvo_render processes whose command line names ``folder``."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            line = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue  # gone meanwhile, or not a process
        if line and line[0].endswith(b"tarvo_render") and any(str(folder).encode() in part for part in line):
            found.append(entry.name)
    return found


DRIVER = """
import sys, tarvo
client = None
if sys.argv[5]:
    import distributed
    client = distributed.Client(sys.argv[5])
def heard(entry, done, total):  # the driver has the file's outcome: the test may interrupt it
    with open(sys.argv[6], "a") as told:
        told.write(entry["status"] + "\\n")
tarvo.render_files(sys.argv[1], sys.argv[2], sys.argv[3], client=client, report=sys.argv[4], hang_timeout=3600,
                   progress=heard)
"""


@pytest.mark.parametrize("how", ["here", "cluster", "tarvo_render_scheduler"])
def test_ctrl_c_stops_a_batch_at_once_and_its_report_lets_the_next_run_skip_what_is_done(tmp_path, cluster, how):
    local, _ = cluster
    make_inputs(tmp_path / "in", 3)
    stuck = np.zeros((2, 24000), dtype=np.float32)
    stuck[0, 100] = 23456.0  # the test plug-in stalls for good on it: only a kill ends this render
    write_float_wav(tmp_path / "in" / "stuck.wav", stuck)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    out, report = tmp_path / "out", tmp_path / "r.json"
    if how == "tarvo_render_scheduler":
        command = [RENDER, str(job), str(tmp_path / "in"), "--out-dir", str(out), "--report", str(report),
                   "--scheduler", local.scheduler_address, "--hang-timeout", "3600", "--quiet"]
    else:
        command = [sys.executable, "-c", DRIVER, str(job), str(tmp_path / "in"), str(out), str(report),
                   local.scheduler_address if how == "cluster" else "", str(tmp_path / "heard")]
    # The renders of this machine keep their private job copies here.
    (tmp_path / "tmp").mkdir()
    driver = subprocess.Popen(command, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")))
    try:
        done = [out / "00.wav", out / "01.wav", out / "sub" / "02.wav"]
        deadline = time.monotonic() + 300
        while not all(path.exists() for path in done) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(path.exists() for path in done), "the other files rendered"
        if how != "tarvo_render_scheduler":
            # A file is on disk a moment before its outcome reaches the
            # driver (from a worker, on a busy machine): interrupt once it has.
            heard = tmp_path / "heard"
            while time.monotonic() < deadline and (
                    not heard.exists() or heard.read_text().split().count("rendered") < 3):
                time.sleep(0.05)
        driver.send_signal(signal.SIGINT)
        _, errors = driver.communicate(timeout=120)
    finally:
        driver.kill()
    assert driver.returncode in (130, -signal.SIGINT, 1), errors
    if how == "tarvo_render_scheduler":
        assert driver.returncode == 130 and "tarvo_render: interrupted" in errors, errors
    else:
        assert "KeyboardInterrupt" in errors, errors
    written = json.loads(report.read_text())
    assert written["interrupted"] is True
    status = {pathlib.Path(entry["input"]).name: entry["status"] for entry in written["files"]}
    assert status == {"00.wav": "rendered", "01.wav": "rendered", "02.wav": "rendered", "stuck.wav": "not rendered"}
    deadline = time.monotonic() + 30
    while renders_running_for(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not renders_running_for(tmp_path), "the stuck render was killed"
    assert not partials(tmp_path), "no partial output is left"
    if how == "here":
        assert not list((tmp_path / "tmp").iterdir()), "each render stopped in order, its job copy removed"
    # The next run, without the stuck file, has nothing left to do.
    (tmp_path / "in" / "stuck.wav").unlink()
    resumed = tarvo.render_files(job, tmp_path / "in", out, report=report)
    assert resumed["skipped"] == 3 and resumed["rendered"] == 0, resumed


def test_a_relative_bridge_given_to_the_scheduler_is_found_by_every_worker(tmp_path, cluster):
    local, _ = cluster
    make_inputs(tmp_path / "in", 2)
    job = tmp_path / "job.json"
    job.write_text(json.dumps(gain_job()))
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "my_bridge").symlink_to(pathlib.Path(RENDER).parent / "tarvo_bridge")
    # Relative to where tarvo_render runs, which is no worker's folder.
    run = subprocess.run([RENDER, "job.json", "in", "--out-dir", "out", "--scheduler", local.scheduler_address,
                          "--bridge", "bin/my_bridge"], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert "2 of 2 files rendered, 0 failed" in run.stderr


def test_a_plugin_helper_that_keeps_the_output_open_keeps_no_render_waiting(tmp_path, monkeypatch):
    # The module starts a helper that leaves the bridge's process group,
    # keeps its output open and sleeps five minutes; then it gives no
    # factory. Each render (tarvo_render run by the module, and its bridge)
    # ends while the helper still runs.
    pids = tmp_path / "helpers.txt"
    monkeypatch.setenv("TARVO_FAULTY_HELPER_PIDS", str(pids))
    helper = os.path.join(os.environ["TARVO_HELPER_VST3_DIR"], "HelperThenFail.vst3")
    make_inputs(tmp_path / "in", 2)
    try:
        report = tarvo.render_files({"fx_chain": [{"type": "vst3", "path": helper}]}, tmp_path / "in",
                                    tmp_path / "out", allow_missing=True)
        assert report["rendered"] == 2, report
        started = [int(pid) for pid in pids.read_text().split()]
        assert started, "the module started helpers"
        for pid in started:
            state = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
            assert state != "Z", "the render waited for helper %d to end" % pid
    finally:
        for pid in (int(pid) for pid in pids.read_text().split()) if pids.exists() else ():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
