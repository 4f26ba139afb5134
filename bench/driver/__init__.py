"""The relay benchmark's driver: bench/run.py puts these modules together."""
