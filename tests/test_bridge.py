"""The coroutine bridge: C++ coroutines behave as `async def` coroutines under asyncio."""
import asyncio
import gc
import tracemalloc
import warnings

import pytest

from kit.bridge_probe import load_bridge_probe

probe = load_bridge_probe()


async def later(value):
    await asyncio.sleep(0)
    return value


def test_results_cross_both_ways():
    assert asyncio.run(probe.add_after(later(2), 3)) == 5
    assert asyncio.run(probe.return_tuple()) == (1, 2)  # a tuple result is not unpacked
    assert asyncio.run(probe.sum_awaited([later(1), asyncio.sleep(0, 2), later(3)])) == 6


def test_is_a_coroutine_and_starts_suspended():
    log = []
    inner = later(1)
    coro = probe.guarded(inner, log)
    assert asyncio.iscoroutine(coro)
    assert coro.cr_running is False
    coro.close()
    inner.close()
    assert log == []  # closed before the first send: the body never ran


@pytest.mark.parametrize("make, name, qualname", [
    (lambda: probe.add_after(later(1), 1), "add_after", "add_after"),
    (lambda: probe.nested_via_lambda(1), "nested_via_lambda", "nested_via_lambda"),
    (lambda: probe.Stepper().step(), "step", "Stepper.step"),
])
def test_coroutines_carry_the_name_they_are_bound_under(make, name, qualname):
    coro = make()
    assert (coro.__name__, coro.__qualname__) == (name, qualname)
    coro.__qualname__ = "renamed"  # writable, as on an `async def` coroutine; __name__ stays
    assert (coro.__name__, coro.__qualname__) == (name, "renamed")
    with pytest.raises(TypeError):
        coro.__name__ = 1
    assert asyncio.run(coro) in (1, 2)


def test_a_coroutine_collected_unstarted_warns_like_async_def():
    with pytest.warns(RuntimeWarning, match="^coroutine 'Stepper.step' was never awaited$"):
        coro = probe.Stepper().step()
        del coro
        gc.collect()


@pytest.mark.parametrize("finish", [
    lambda coro: coro.close(),
    lambda coro: asyncio.run(coro),
    lambda coro: pytest.raises(KeyError, coro.throw, KeyError("before start")),
    lambda coro: (coro.send(None), coro.close()),
])
def test_a_coroutine_closed_run_or_thrown_into_does_not_warn(finish):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = probe.nested(1)
        finish(coro)
        del coro
        gc.collect()
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []


def test_nested_cpp_awaits_do_not_grow_the_stack():
    assert asyncio.run(probe.nested(20000)) == 20000


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: probe.raise_runtime("boom"), (RuntimeError, "boom")),
        (lambda: probe.add_after(later("a"), 1), (TypeError, None)),
    ],
)
def test_exceptions_map_to_python(make, expected):
    exc_type, text = expected
    with pytest.raises(exc_type) as info:
        asyncio.run(make())
    if text:
        assert str(info.value) == text


def test_python_exception_is_the_same_object():
    original = KeyError("k")
    with pytest.raises(KeyError) as info:
        asyncio.run(probe.raise_python(original))
    assert info.value is original


def test_scheduling_primitives():
    async def main():
        assert await asyncio.wait_for(probe.add_after(later(1), 1), 1) == 2
        assert await asyncio.gather(probe.nested(3), probe.add_after(later(1), 2)) == [3, 3]
        async with asyncio.TaskGroup() as group:
            task = group.create_task(probe.nested(4))
        assert task.result() == 4

    asyncio.run(main())


def test_cancellation_caught_cleaned_up_and_reraised():
    async def main():
        log = []
        task = asyncio.create_task(probe.catch_cancel(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["cleanup"]

    asyncio.run(main())


def test_cancellation_swallowed():
    async def main():
        task = asyncio.create_task(probe.swallow_cancel(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        assert await task == "swallowed"

    asyncio.run(main())


def test_timeout_and_close_run_destructors():
    async def main():
        log = []
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.guarded(asyncio.sleep(10), log), 0.01)
        assert log == ["destroyed"]
        coro = probe.guarded(asyncio.sleep(10), log)
        coro.send(None)
        coro.close()
        assert log == ["destroyed", "destroyed"]

    asyncio.run(main())


def test_protocol_misuse_is_reported():
    coro = probe.nested(1)
    with pytest.raises(TypeError):
        coro.send(1)  # non-None into a just-started coroutine
    asyncio.run(coro)
    with pytest.raises(RuntimeError):
        coro.send(None)  # already awaited
    fresh = probe.nested(1)
    with pytest.raises(ValueError):
        fresh.throw(ValueError("thrown before start"))


@pytest.mark.parametrize("make, message", [
    (lambda: probe.await_empty(), "awaiting an empty task"),
    (lambda: probe.await_twice(), "task awaited twice"),
])
def test_awaiting_a_spent_task_raises(make, message):
    start = probe.live_frames()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        asyncio.run(make())
    assert probe.live_frames() == start


def test_abandoned_task_is_collected():
    # A task left pending when its loop closes must not be kept alive by references the garbage
    # collector cannot see (the awaited future lives only in the C++ frame's awaiter).
    import weakref

    loop = asyncio.new_event_loop()
    task = loop.create_task(probe.wait_forever())
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    ref = weakref.ref(task)
    del task
    gc.collect()
    assert ref() is None


def test_no_leak_over_many_rounds():
    async def rounds(n):
        for i in range(n):
            await probe.add_after(later(i), 1)
            task = asyncio.create_task(probe.guarded(asyncio.sleep(10), []))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    asyncio.run(rounds(2000))  # warm caches
    gc.collect()
    frames = probe.live_frames()
    tracemalloc.start()
    try:
        asyncio.run(rounds(50000))
        gc.collect()
        current, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert current < 200_000
    assert probe.live_frames() == frames  # tracemalloc cannot see C++ frames; the counter can


def test_frames_live_exactly_as_long_as_their_coroutine():
    start = probe.live_frames()
    coro = probe.nested(3)
    assert probe.live_frames() == start + 1  # only the outer frame: the body has not run
    coro.close()
    assert probe.live_frames() == start

    async def main():
        task = asyncio.create_task(probe.nested(3))
        await asyncio.sleep(0)
        assert probe.live_frames() == start + 6  # nested, chain(3..0) and the innermost sleep
        assert await task == 3

    asyncio.run(main())
    with pytest.raises(RuntimeError):
        asyncio.run(probe.raise_runtime("boom"))
    assert probe.live_frames() == start
