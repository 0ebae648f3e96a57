"""Hypothesis settings for the property tests, imported by the modules that use Hypothesis.

The default profile is moderate and derandomised, so an ordinary test run is quick and
always explores the same examples. `make fuzz` selects the "fuzz" profile through
TAVILON_HYPOTHESIS_PROFILE: many more examples, a fresh random seed every run.
No deadline: the sanitizer build runs the same tests several times slower.
"""
import os

from hypothesis import HealthCheck, settings

_common = dict(
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("default", max_examples=40, derandomize=True, **_common)
settings.register_profile("fuzz", max_examples=1500, **_common)
settings.load_profile(os.environ.get("TAVILON_HYPOTHESIS_PROFILE", "default"))
