"""A tarvo.Bridge's life and threads: the with block that stops it and removes
its block on every path, the GIL released while bridges work, one bridge
shared by threads, and bridges started from a forked process."""
import gc
import pathlib
import threading
import time

import numpy as np
import pytest

import tarvo

from module_support import noise, shared_blocks


ZAM_CHAIN = {"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                          {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]}


def test_leaving_the_with_block_stops_the_bridge_and_removes_the_block_on_every_path():
    with tarvo.Bridge({"fx_chain": []}, 48000) as bridge:
        (block,) = {name for name in shared_blocks() if not name.endswith(".ctl")}
        assert shared_blocks() == {block, block + ".ctl"}  # the block and its control block
        with pytest.raises(ValueError, match="whole blocks"):
            bridge.process(noise((2, 100)))
    assert shared_blocks() == set()
    with pytest.raises(KeyError):
        with tarvo.Bridge({"fx_chain": []}, 48000):
            raise KeyError("the caller's own error")
    assert shared_blocks() == set()
    bridge = tarvo.Bridge({"fx_chain": []}, 48000)
    with pytest.raises(tarvo.BridgeError):
        bridge.process(noise((2, 256)))  # not entered
    del bridge
    gc.collect()


@pytest.mark.skipif(not pathlib.Path("/usr/lib/vst3/ZaMaximX2.vst3").exists(), reason="zam-plugins")
def test_the_gil_is_released_while_a_bridge_works():
    audio = noise((2, 48000 * 20))
    done = threading.Event()
    results = []
    worker = threading.Thread(target=lambda: (results.append(tarvo.process(ZAM_CHAIN, audio, 48000)), done.set()))
    worker.start()
    spins = 0
    while not done.is_set():  # would stand still while the worker held the GIL
        spins += 1
    worker.join()
    assert results[0].shape == audio.shape
    assert spins > 10000

    # Threads run bridges side by side.
    outputs = [None, None]
    threads = [threading.Thread(target=lambda i=i: outputs.__setitem__(i, tarvo.process({"fx_chain": []}, audio[:, :48000], 48000)))
               for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(out, audio[:, :48000]) for out in outputs)


def test_a_bridge_is_safe_across_threads():
    audio = noise((2, 256 * 600))
    other = noise((2, 256 * 600), seed=11)
    with tarvo.Bridge({"fx_chain": []}, 48000) as bridge:
        # Two threads on one bridge: each gets its own audio back, whole.
        results = {}
        threads = [threading.Thread(target=lambda key, data: results.__setitem__(key, bridge.process(data)), args=(key, data))
                   for key, data in (("a", audio), ("b", other))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert np.array_equal(results["a"], audio) and np.array_equal(results["b"], other)

        # close() from another thread waits for the process() under way.
        started = threading.Event()
        out = []

        def work():
            started.set()
            out.append(bridge.process(audio))

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        time.sleep(0.01)
        bridge.close()
        worker.join()
        assert len(out) == 1 and np.array_equal(out[0], audio)
        with pytest.raises(tarvo.BridgeError, match="not open"):
            bridge.process(audio[:, :256])
    assert shared_blocks() == set()


def _pass_through(audio):
    return tarvo.process({"fx_chain": []}, audio, 48000)


def test_a_forked_process_starts_bridges_of_its_own():
    # The library forks bridges from one thread of its own, which a forked
    # child (multiprocessing's default on Linux) does not inherit.
    import multiprocessing
    audio = noise((2, 2048))
    assert np.array_equal(_pass_through(audio), audio)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        out = pool.apply_async(_pass_through, (audio,)).get(timeout=120)
    assert np.array_equal(out, audio)
