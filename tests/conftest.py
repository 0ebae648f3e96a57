import pytest


class Recorder:
    """Wraps a callable, counting its calls and keeping copies of their arguments.

    Vectors are stored as lists of floats, so later changes to the objects the
    library passed do not rewrite history.
    """

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    @staticmethod
    def _snapshot(arg):
        if hasattr(arg, "size") and hasattr(arg, "__getitem__") and callable(arg.size):
            try:
                return [arg[i] for i in range(arg.size())]
            except TypeError:
                return arg
        return arg

    def __call__(self, *args):
        self.calls.append(tuple(self._snapshot(a) for a in args))
        return self.fn(*args)

    @property
    def count(self):
        return len(self.calls)


@pytest.fixture
def record():
    """record(fn) -> a Recorder wrapping fn."""
    return Recorder


class Emptying:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, value):
        self.value, self.holder = float(value), None

    def __float__(self):
        self.holder.clear()
        return self.value


def _emptying_list(first, *rest):
    item = Emptying(first)
    item.holder = [item, *rest]
    return item.holder


@pytest.fixture
def emptying_list():
    """emptying_list(first, *rest) -> [first, *rest], emptied when its first item converts."""
    return _emptying_list
