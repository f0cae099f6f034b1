# Shared fixtures of the Python tests live in testing/fixtures.py.
pytest_plugins = ["testing.fixtures"]
